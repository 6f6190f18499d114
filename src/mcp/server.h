#pragma once
// mcp::Server: the MCP protocol engine. It reads JSON-RPC 2.0 messages, one JSON
// object per line, answers every request with exactly one compact JSON line and hands
// tools/call to the tools of the registry. One thread runs Run and does everything:
// messages are handled strictly one after another; the engine starts no threads.
// Stop may be called from any thread (the signal thread); nothing else is thread-safe.
//
//   auto server = mcp::NewServer(registry);   // standard input and output
//   base::Result<void> end = server->Run();   // until the input ends or Stop

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "mcp/registry.h"

namespace mcp {

inline constexpr std::string_view kProtocolVersion = "2024-11-05";

inline constexpr int rpcParseError = -32700;
inline constexpr int rpcInvalidRequest = -32600;
inline constexpr int rpcMethodNotFound = -32601;
inline constexpr int rpcInvalidParams = -32602;
inline constexpr int rpcInternalError = -32603;

// The line buffer starts at 64 KiB and grows to 10 MiB; a line that with its line
// feed does not fit ends Run with a read error.
inline constexpr std::size_t kInitialLineBuffer = 64 * 1024;
inline constexpr std::size_t kMaxLineBuffer = 10 * 1024 * 1024;

// One decoded message; "id" and "params" stay the exact text received.
struct jsonRPCRequest {
  std::string jsonrpc;
  std::optional<std::string> id;
  std::string method;
  std::optional<std::string> params;
};

struct mcpClientInfo {
  std::string name;
  std::string version;
};

// The tool result as MCP content: always one item of type "text", its "text" left
// out when empty.
[[nodiscard]] nlohmann::ordered_json resultToMCPContent(const ToolResult& result);

class Server;
// Changes a new server before it runs; applied in order by NewServer.
using ServerOption = std::function<void(Server&)>;

class Server {
 public:
  explicit Server(std::shared_ptr<Registry> registry);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Reads until the input ends (no error), a read fails ("stdin read error: %w") or a
  // line arrives after Stop (the cancellation error, the line unanswered). Called once.
  [[nodiscard]] base::Result<void> Run();
  // Cancels the context the tools run with and wakes a pending read, so that Run
  // returns the cancellation error at once. Does not wait for Run.
  void Stop();

  // The descriptors the engine reads and writes; standard input and output unless an
  // option changed them. Not owned.
  void SetIO(int readFd, int writeFd) {
    reader_ = readFd;
    writer_ = writeFd;
  }

 private:
  enum class ReadStatus { kLine, kEnd, kStopped };
  // The next line without its line end, or why there is none.
  base::Result<ReadStatus> readLine(std::string& line);

  void handleLine(std::string_view line);
  void handleRequest(const jsonRPCRequest& req);
  void handleNotification(const jsonRPCRequest& req);
  void handleInitialize(const jsonRPCRequest& req);
  void handleToolsList(const jsonRPCRequest& req);
  void handleToolsCall(const jsonRPCRequest& req);
  void sendResult(const std::optional<std::string>& id, const nlohmann::ordered_json& result);
  void sendError(const std::optional<std::string>& id, int code, std::string_view message,
                 std::string_view data);
  void writeResponse(const std::optional<std::string>& id, std::string_view member,
                     const nlohmann::ordered_json& value);

  std::shared_ptr<Registry> registry_;
  int reader_ = 0;
  int writer_ = 1;
  std::mutex mu_;  // one response written at a time
  bool initialized_ = false;
  mcpClientInfo clientInfo_;
  base::Context ctx_;
  int wake_ = -1;  // an eventfd that Stop makes readable

  std::vector<char> buf_;  // bytes start_ .. start_ + len_ are read, not yet handed out
  std::size_t start_ = 0;
  std::size_t len_ = 0;
  std::size_t scanned_ = 0;  // held bytes known to hold no line feed
  bool eof_ = false;
};

[[nodiscard]] std::unique_ptr<Server> NewServer(std::shared_ptr<Registry> registry,
                                                const std::vector<ServerOption>& options = {});

}  // namespace mcp
