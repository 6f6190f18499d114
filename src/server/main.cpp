#include "server/process.h"
#include "server/server.h"

int main(int argc, char** argv) { server::exitProcess(server::main(argc, argv)); }
