#pragma once
// The executable's entry: mode choice, banner, start-up and shutdown.

namespace server {

// Runs the program; returns the exit status of an orderly end.
int main(int argc, char** argv);

// The server mode's three-line banner.
void printBanner();

}  // namespace server
