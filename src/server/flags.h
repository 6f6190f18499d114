#pragma once
// The command line: one settings record, parsed once at process start.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace server {

struct cliFlags {
  int fps = 0;  // 0 or less: automatic
  int port = 8090;
  std::string backend = "sck";
  bool shmEnabled = true;
  bool openBrowser = true;
  std::string vlmConfigPath;
  bool mcpMode = false;
};

// The outcome of parsing: the settings, or the exit status and the text for
// standard error (-h and -help: 0 with the usage text; a bad option: 2 with
// the error and the usage text).
struct ParsedFlags {
  cliFlags flags;
  std::optional<int> exitStatus;
  std::string message;
};

// Parses the arguments after the program name. Pure: no bundle lookup, no exit.
ParsedFlags parseArgs(std::string_view program, std::span<const std::string> args);

// The usage text: every option with its type, help text and default.
std::string usageText(std::string_view program);

// Parses the process's command line; ends the process on -h or a bad option.
// When -vlm-config is empty, the application bundle's configuration is looked up.
cliFlags parseFlags(int argc, char** argv);

// The bundle's Contents/Resources/vlm-config.json when the running executable
// lies at <name>.app/Contents/MacOS/<exe> (links resolved) and the file exists;
// empty otherwise.
std::string detectBundleVLMConfig();

}  // namespace server
