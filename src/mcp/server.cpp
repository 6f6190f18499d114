/*
 * Runs a line-oriented JSON-RPC loop. Run pulls lines from readLine, and handleLine decodes and
 * checks each one. Requests are dispatched by method, notifications are only logged, and every
 * reply goes through sendResult or sendError to writeResponse. A successful initialize sets
 * initialized_, which tools/list and tools/call require. Stop cancels ctx_, the context every tool
 * runs under, and writes to the wake_ eventfd so a read blocked in poll returns; buf_ keeps unread
 * bytes between readLine calls.
 */
#include "mcp/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "mcp/args.h"

namespace mcp {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kNotInitializedData =
    "client must send 'initialize' before other requests";

// A message with no id, or whose id is the literal null, gets no reply at all:
// {"id":null,"method":"ping"} is treated as a notification and, since no notification has that
// name, only logged.
bool IsNotification(const jsonRPCRequest& req) { return !req.id || *req.id == "null"; }

// Fails when the line does not parse or when String reports an error for jsonrpc or method.
base::Result<jsonRPCRequest> DecodeRequest(std::string_view line) {
  auto args = Args::Parse(line, "jsonRPCRequest");
  if (!args) return base::Fail(args.error());
  jsonRPCRequest req;
  PELKO_RETURN_IF_ERROR(args->String("jsonrpc", req.jsonrpc));
  PELKO_RETURN_IF_ERROR(args->String("method", req.method));
  if (auto id = args->Raw("id")) req.id = std::string(*id);
  if (auto params = args->Raw("params")) req.params = std::string(*params);
  return req;
}

// Content as the agent reads it: a table as indented JSON, a string as it stands,
// anything else as compact JSON.
std::string ContentText(const nlohmann::json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (content.is_object())
    return content.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  return base::json::Dump(content);
}

}  // namespace

Json resultToMCPContent(const ToolResult& result) {
  // An error result shows only its Error text; Content is then not used.
  const std::string text = result.IsError ? result.Error : ContentText(result.Content);
  Json item;
  item["type"] = "text";
  if (!text.empty()) item["text"] = text;
  return Json::array({std::move(item)});
}

Server::Server(std::shared_ptr<Registry> registry)
    : registry_(std::move(registry)),
      ctx_(base::Context::Background().WithCancel()),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Server::~Server() {
  if (wake_ >= 0) close(wake_);
}

std::unique_ptr<Server> NewServer(std::shared_ptr<Registry> registry,
                                  const std::vector<ServerOption>& options) {
  auto server = std::make_unique<Server>(std::move(registry));
  // Options run after construction in list order, so a later option overrides what an earlier one
  // set, e.g. two SetIO calls.
  for (const auto& option : options) option(*server);
  return server;
}

void Server::Stop() {
  ctx_.Cancel();
  const std::uint64_t one = 1;
  // The descriptor stays open: closing it under the pending read could let it be reused.
  [[maybe_unused]] const auto n = write(wake_, &one, sizeof one);
}

base::Result<Server::ReadStatus> Server::readLine(std::string& line) {
  while (true) {
    const std::string_view held(buf_.data() + start_, len_);
    // The search resumes at scanned_: with 100 held bytes and no line feed, scanned_ becomes 100,
    // and after 50 more arrive only those 50 are searched.
    const auto nl = held.find('\n', scanned_);
    // At end of input, trailing bytes without a line feed still come out as a last line; the next
    // call then finds an empty buffer and reports kEnd.
    if (nl != std::string_view::npos || (eof_ && !held.empty())) {
      const std::size_t end = nl == std::string_view::npos ? held.size() : nl;
      line.assign(held.substr(0, end));
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::size_t used = nl == std::string_view::npos ? end : end + 1;
      start_ += used;
      len_ -= used;
      scanned_ = 0;
      return ReadStatus::kLine;
    }
    if (eof_) return ReadStatus::kEnd;
    scanned_ = len_;
    if (len_ >= kMaxLineBuffer)
      return base::Fail(
          base::Errorf("stdin read error: line longer than the {}-byte buffer", kMaxLineBuffer));

    pollfd fds[2] = {{reader_, POLLIN, 0}, {wake_, POLLIN, 0}};
    // With an infinite timeout, only input, end of input or Stop's eventfd wakes the loop; EINTR
    // simply polls again.
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Errorf("stdin read error: poll: {}", std::strerror(errno)));
    }
    // The wake descriptor is checked first, so Stop wins even when input is also ready.
    if (fds[1].revents != 0) return ReadStatus::kStopped;
    if (fds[0].revents == 0) continue;

    // Keep the held bytes at the front; grow by doubling from 64 KiB up to the limit.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, len_);
      start_ = 0;
    }
    if (buf_.size() < kInitialLineBuffer) buf_.resize(kInitialLineBuffer);
    // Growth goes 64 KiB, 128 KiB and so on up to 8 MiB, then 10 MiB, because the doubling is
    // capped at kMaxLineBuffer.
    if (len_ == buf_.size()) buf_.resize(std::min(buf_.size() * 2, kMaxLineBuffer));
    const ssize_t n = read(reader_, buf_.data() + len_, buf_.size() - len_);
    if (n > 0) len_ += static_cast<std::size_t>(n);
    if (n == 0) eof_ = true;
    // EAGAIN and EINTR loop back to poll. A zero read marks end of input, and the held bytes are
    // still handed out.
    if (n < 0 && errno != EINTR && errno != EAGAIN)
      return base::Fail(base::Errorf("stdin read error: read: {}", std::strerror(errno)));
  }
}

base::Result<void> Server::Run() {
  base::Logf("[MCP] Server starting (protocol={})", kProtocolVersion);
  std::string line;
  while (true) {
    auto status = readLine(line);
    if (!status) return base::Fail(status.error());
    if (*status == ReadStatus::kEnd) {
      base::LogLine("[MCP] Server shutting down (stdin closed)");
      return base::Ok();
    }
    // A stop reported by readLine, or a context already cancelled when a line arrives, returns the
    // context's error and leaves that line unanswered.
    if (*status == ReadStatus::kStopped || ctx_.Done()) return base::Fail(*ctx_.Err());
    // Blank lines, including a lone \r\n, are skipped without a reply.
    if (line.empty()) continue;
    handleLine(line);
  }
}

void Server::handleLine(std::string_view line) {
  // Bytes that are not UTF-8 read as U+FFFD, so that nothing invalid is echoed.
  const std::string text = base::ValidUTF8(line);
  auto req = DecodeRequest(text);
  if (!req) return sendError(std::nullopt, rpcParseError, "Parse error", req.error().Text());
  // The version check comes before the notification check, so a notification with a bad jsonrpc
  // still gets an error reply.
  if (req->jsonrpc != "2.0")
    return sendError(req->id, rpcInvalidRequest, "Invalid Request", R"(jsonrpc must be "2.0")");
  if (IsNotification(*req)) return handleNotification(*req);
  handleRequest(*req);
}

void Server::handleRequest(const jsonRPCRequest& req) {
  if (req.method == "ping") return sendResult(req.id, Json::object());
  if (req.method == "initialize") return handleInitialize(req);
  if (req.method == "tools/list") return handleToolsList(req);
  if (req.method == "tools/call") return handleToolsCall(req);
  sendError(req.id, rpcMethodNotFound, "Method not found",
            "unknown method: " + base::Quote(req.method));
}

void Server::handleNotification(const jsonRPCRequest& req) {
  if (req.method == "notifications/initialized") {
    base::LogLine("[MCP] Client confirmed initialization");
  } else if (req.method == "notifications/cancelled") {
    // Messages are handled one at a time: the request it names has been answered.
    base::LogLine("[MCP] Client cancelled request");
  } else {
    base::Logf("[MCP] Ignoring notification: {}", base::LogValue(req.method));
  }
}

void Server::handleInitialize(const jsonRPCRequest& req) {
  std::string protocolVersion;
  mcpClientInfo client;
  if (req.params) {
    // The lambda gathers every decode error into one Result, so all failures take the single
    // Invalid params reply below.
    auto decoded = [&]() -> base::Result<void> {
      auto params = Args::Parse(*req.params, "mcpInitializeParams");
      if (!params) return base::Fail(params.error());
      PELKO_RETURN_IF_ERROR(params->String("protocolVersion", protocolVersion));
      // capabilities is only checked to parse; nothing in it is kept.
      if (auto caps = params->Raw("capabilities")) {
        auto c = Args::Parse(*caps, "mcpInitializeParams.capabilities");
        if (!c) return base::Fail(c.error());
      }
      if (auto info = params->Raw("clientInfo")) {
        auto i = Args::Parse(*info, "mcpClientInfo");
        if (!i) return base::Fail(i.error());
        PELKO_RETURN_IF_ERROR(i->String("name", client.name));
        PELKO_RETURN_IF_ERROR(i->String("version", client.version));
      }
      return base::Ok();
    }();
    if (!decoded)
      return sendError(req.id, rpcInvalidParams, "Invalid params", decoded.error().Text());
  }
  // Set only after params decode: a failed initialize leaves the session uninitialized, and a
  // repeated one replaces clientInfo_.
  initialized_ = true;
  clientInfo_ = client;
  base::Logf("[MCP] Client connected: {} {} (protocol={})", base::LogValue(client.name),
             base::LogValue(client.version), base::LogValue(protocolVersion));
  Json result;
  // The server's own protocol version is always returned, whatever the client asked for.
  result["protocolVersion"] = kProtocolVersion;
  result["capabilities"] = {{"tools", Json::object()}};
  result["serverInfo"] = {{"name", "pelko-sablune"}, {"version", "1.0.0"}};
  sendResult(req.id, result);
}

void Server::handleToolsList(const jsonRPCRequest& req) {
  if (!initialized_)
    return sendError(req.id, rpcInternalError, "Not initialized", kNotInitializedData);
  Json tools = Json::array();
  for (const ToolCapability& c : registry_->Capabilities()) tools.push_back(ToJSON(c));
  sendResult(req.id, {{"tools", std::move(tools)}});
}

void Server::handleToolsCall(const jsonRPCRequest& req) {
  if (!initialized_)
    return sendError(req.id, rpcInternalError, "Not initialized", kNotInitializedData);
  // Missing params are an empty text, which does not decode.
  const std::string_view paramsText = req.params ? std::string_view(*req.params) : "";
  auto params = Args::Parse(paramsText, "mcpToolsCallParams");
  std::string name;
  if (params) {
    // A name error replaces the parse result, so both failures share the Invalid params reply.
    if (auto named = params->String("name", name); !named) params = base::Fail(named.error());
  }
  if (!params) return sendError(req.id, rpcInvalidParams, "Invalid params", params.error().Text());
  // arguments stays raw JSON text for the tool to parse; absent arguments become an empty string.
  const std::string arguments(params->Raw("arguments").value_or(""));

  ToolPtr tool = registry_->Get(name);
  if (!tool)
    return sendError(req.id, rpcInvalidParams, "Unknown tool",
                     "tool " + base::Quote(name) + " not found");
  base::Logf("[MCP] Executing tool: {} (risk={})", name, static_cast<int>(tool->Risk()));
  auto result = tool->Execute(ctx_, arguments);
  // A failed Result becomes a JSON-RPC error, while a ToolResult with IsError is a normal result
  // carrying isError true.
  if (!result)
    return sendError(req.id, rpcInternalError, "Tool execution failed", result.error().Text());
  Json out;
  out["content"] = resultToMCPContent(*result);
  if (result->IsError) out["isError"] = true;
  sendResult(req.id, out);
}

void Server::sendResult(const std::optional<std::string>& id, const Json& result) {
  writeResponse(id, "result", result);
}

void Server::sendError(const std::optional<std::string>& id, int code, std::string_view message,
                       std::string_view data) {
  Json error;
  error["code"] = code;
  error["message"] = message;
  if (!data.empty()) error["data"] = data;
  writeResponse(id, "error", error);
}

void Server::writeResponse(const std::optional<std::string>& id, std::string_view member,
                           const Json& value) {
  std::string line = R"({"jsonrpc":"2.0","id":)";
  // The id is written back from its received JSON text, so a numeric id stays a number and a
  // string id a string; with no id the reply carries null.
  line += id ? CompactJSON(*id) : "null";
  line += ",\"";
  line += member;
  line += "\":";
  line += base::json::Dump(value);
  line += "}\n";

  // The lock spans the whole write loop, so two responses never interleave on the output
  // descriptor.
  std::lock_guard lock(mu_);
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = write(writer_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write or a real error logs and drops the rest of the line; the reply is not
    // retried.
    if (n <= 0) {
      base::Logf("[MCP] Failed to write response: {}", std::strerror(errno));
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace mcp
