/*
 * Runs the line-oriented JSON-RPC server end to end over real pipes. Session fills a fresh
 * registry with fake tools, points the server's input and output at pipe ends through the option
 * given to NewServer, and runs it. Meanwhile one thread feeds and then closes the input, and
 * another drains the output. Each table case compares the whole output, or its start, then checks
 * that every output line parses as JSON and that the server logged its stdin-closed shutdown. The
 * other tests cover the line-length limit, the exact arguments a tool receives, and Stop before or
 * during Run.
 */
#include "mcp/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/log.h"

namespace mcp {
namespace {

// A tool whose Execute returns what it was made with.
class FakeTool final : public Tool {
 public:
  // The outcome is stored once and returned by every Execute, so one class can stand for a
  // success, an error result or an outright failure.
  FakeTool(std::string name, base::Result<ToolResult> outcome)
      : name_(std::move(name)), outcome_(std::move(outcome)) {}
  ToolCategory Category() const override { return CategoryAction; }
  std::string Description() const override { return "fake " + name_; }
  // Records the raw argument text before returning; the echo test reads lastArguments to see
  // exactly which bytes the server handed over.
  base::Result<ToolResult> Execute(const base::Context&, std::string_view arguments) override {
    lastArguments = std::string(arguments);
    return outcome_;
  }
  ToolSchema InputSchema() const override { return {}; }
  std::string Name() const override { return name_; }
  RiskLevel Risk() const override { return RiskMedium; }

  std::string lastArguments;

 private:
  std::string name_;
  base::Result<ToolResult> outcome_;
};

// Keys are inserted as y then x, yet the server test expects x before y in the rendered text, so
// the output does not follow insertion order.
ToolResult Table() {
  ToolResult r;
  r.Content = {{"y", 2}, {"x", 1}};
  return r;
}

ToolResult Text(std::string s) {
  ToolResult r;
  r.Content = std::move(s);
  return r;
}

// Owns both ends and closes whichever are still open when destroyed. O_CLOEXEC keeps the
// descriptors from being inherited by any process started meanwhile.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    if (read >= 0) close(read);
    if (write >= 0) close(write);
  }
  // Setting the field to -1 stops the destructor from closing the descriptor a second time.
  void CloseWrite() {
    close(write);
    write = -1;
  }
};

// Loops until read returns 0, which means end of file once every write end is closed, or -1; an
// error ends the loop quietly with what was read so far.
std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// The engine over two pipes: `input` is written from another thread, then closed.
struct Session {
  // Every Session builds its own registry, so cases share no tool state.
  std::shared_ptr<Registry> registry = NewRegistry();
  std::shared_ptr<FakeTool> echo;
  std::string output;
  base::Result<void> end;

  Session() {
    (void)registry->Register(std::make_shared<FakeTool>("table", Table()));
    (void)registry->Register(std::make_shared<FakeTool>("text", Text("plain words")));
    (void)registry->Register(std::make_shared<FakeTool>("refused", ErrorResult("")));
    (void)registry->Register(
        std::make_shared<FakeTool>("broken", base::Fail(base::Error("input gone"))));
    // Kept in a field so a test can read lastArguments after Run.
    echo = std::make_shared<FakeTool>("echo", Text("ok"));
    (void)registry->Register(echo);
  }

  // The order matters. The writer closes the input so the server sees end of file and Run returns.
  // The reader drains concurrently so the server never blocks on a full output pipe. The output
  // write end is closed only after Run has returned, and the reader is joined last; with that end
  // still open, ReadAll would never see end of file and the join would hang.
  void Run(const std::string& input) {
    Pipe in, out;
    // The option is a callback run on the server being built; here it makes the server read
    // in.read and write out.write.
    auto server = NewServer(registry, {[&](Server& s) { s.SetIO(in.read, out.write); }});
    std::thread writer([&] {
      std::string_view rest = input;
      while (!rest.empty()) {
        const ssize_t n = ::write(in.write, rest.data(), rest.size());
        // On a failed or zero-length write the rest of the input is dropped; the close below still
        // ends the server's input.
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
      in.CloseWrite();
    });
    std::thread reader([&] { output = ReadAll(out.read); });
    end = server->Run();
    writer.join();
    // Run has returned, so the server is released before the output end is closed and drained.
    server.reset();
    out.CloseWrite();
    reader.join();
  }
};

// Asks for a protocol version the server does not use; kInitReply carries the server's own version
// anyway. The client name and version reappear in the connect log line checked in the echo test.
constexpr char kInit[] =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2099-01-01","clientInfo":{"name":"t","version":"1"}}})"
    "\n";
constexpr char kInitReply[] =
    R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{}},"serverInfo":{"name":"pelko-sablune","version":"1.0.0"}}})"
    "\n";

// prefix is set where the tail of the reply is too long or too variable to spell out, such as the
// tool list or a parser's message.
struct Case {
  const char* name;
  std::string input;
  std::string want;  // exact output; a prefix when `prefix`
  bool prefix = false;
};

TEST(ServerTest, AnswersEachLineAsTheProtocolSays) {
  // The error tail a request gets when it is neither ping nor initialize and no initialize with an
  // id has succeeded; it is spliced in after each id.
  const std::string notInit =
      R"("error":{"code":-32603,"message":"Not initialized","data":"client must send 'initialize' before other requests"}})";
  // Rules the cases pin down: ping works before initialize; an initialize without an id does not
  // initialise. A message without an id, and a ping with a null id, get no reply, even for a
  // failing tool. A bad request with no usable id is answered with id null. Ids are echoed in
  // their written form (1.50, 1e3, -0, a 30-digit integer), with only object whitespace compacted.
  // CR before LF and empty lines are dropped, but a line of spaces is a parse error.
  const std::vector<Case> cases = {
      {"ping before initialize", R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":1,"result":{}})"
       "\n"},
      {"tools before initialize",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
       "\n"
       R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"text"}})",
       R"({"jsonrpc":"2.0","id":1,)" + notInit + "\n" + R"({"jsonrpc":"2.0","id":2,)" + notInit +
           "\n"},
      {"initialize without id initialises nothing",
       R"({"jsonrpc":"2.0","method":"initialize","params":{}})"
       "\n"
       R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})",
       R"({"jsonrpc":"2.0","id":3,)" + notInit + "\n"},
      {"any protocol version gets ours", kInit, kInitReply},
      {"initialize params of the wrong type",
       R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":{"clientInfo":[]}})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"Invalid params","data":"cannot unmarshal array into mcpClientInfo"}})"
       "\n"},
      {"ids echoed as sent",
       R"({"jsonrpc":"2.0","id":"abc","method":"ping"})"
       "\n"
       R"({"jsonrpc":"2.0","id":1.50,"method":"ping"})"
       "\n"
       R"({"jsonrpc":"2.0","id":1e3,"method":"ping"})"
       "\n"
       R"({"jsonrpc":"2.0","id":-0,"method":"ping"})"
       "\n"
       R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"})"
       "\n"
       R"({"jsonrpc":"2.0","id": { "a" : [1, 2] },"method":"ping"})"
       "\n"
       R"({"jsonrpc":"2.0","id":true,"method":"ping"})"
       "\n"
       R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":"abc","result":{}})"
       "\n"
       R"({"jsonrpc":"2.0","id":1.50,"result":{}})"
       "\n"
       R"({"jsonrpc":"2.0","id":1e3,"result":{}})"
       "\n"
       R"({"jsonrpc":"2.0","id":-0,"result":{}})"
       "\n"
       R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"result":{}})"
       "\n"
       R"({"jsonrpc":"2.0","id":{"a":[1,2]},"result":{}})"
       "\n"
       R"({"jsonrpc":"2.0","id":true,"result":{}})"
       "\n"},
      {"notifications are never answered",
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
       "\n"
       R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"
       "\n"
       R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"broken"}})"
       "\n"
       R"({"jsonrpc":"2.0","method":"nothing/at/all"})",
       ""},
      {"wrong jsonrpc", R"({"jsonrpc":"1.0","id":3,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"Invalid Request","data":"jsonrpc must be \"2.0\""}})"
       "\n"},
      {"missing jsonrpc on a notification", R"({"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request","data":"jsonrpc must be \"2.0\""}})"
       "\n"},
      {"a null line", "null",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request","data":"jsonrpc must be \"2.0\""}})"
       "\n"},
      {"jsonrpc as a number", R"({"jsonrpc":2.0,"id":3,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error","data":"cannot unmarshal number 2.0 into field jsonRPCRequest.jsonrpc of type string"}})"
       "\n"},
      {"a batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error","data":"cannot unmarshal array into jsonRPCRequest"}})"
       "\n"},
      {"not JSON", "hello",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error","data":"parse error)",
       true},
      {"blanks are a parse error", "   ",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error")", true},
      {"empty lines and a lone CR are skipped; CRLF works",
       "\n\r\n"
       R"({"jsonrpc":"2.0","id":5,"method":"ping"})"
       "\r\n",
       R"({"jsonrpc":"2.0","id":5,"result":{}})"
       "\n"},
      {"unknown method", R"({"jsonrpc":"2.0","id":6,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32601,"message":"Method not found","data":"unknown method: \"resources/list\""}})"
       "\n"},
      {"tools/list", kInit + std::string(R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})"),
       kInitReply + std::string(R"({"jsonrpc":"2.0","id":7,"result":{"tools":[)"), true},
      {"tools/call without params",
       kInit + std::string(R"({"jsonrpc":"2.0","id":8,"method":"tools/call"})"),
       kInitReply +
           std::string(
               R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"Invalid params","data":")"),
       true},
      {"unknown tool",
       kInit + std::string(
                   R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"nope"}})"
                   "\n"
                   R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":null})"
                   "\n"
                   R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"Text"}})"),
       kInitReply +
           std::string(
               R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"Unknown tool","data":"tool \"nope\" not found"}})"
               "\n"
               R"({"jsonrpc":"2.0","id":10,"error":{"code":-32602,"message":"Unknown tool","data":"tool \"\" not found"}})"
               "\n"
               R"({"jsonrpc":"2.0","id":11,"error":{"code":-32602,"message":"Unknown tool","data":"tool \"Text\" not found"}})"
               "\n")},
      {"tool results become one text item",
       kInit + std::string(
                   R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"table"}})"
                   "\n"
                   R"({"jsonrpc":"2.0","id":13,"method":"tools/call","params":{"name":"text"}})"
                   "\n"
                   R"({"jsonrpc":"2.0","id":14,"method":"tools/call","params":{"name":"refused"}})"
                   "\n"
                   R"({"jsonrpc":"2.0","id":15,"method":"tools/call","params":{"name":"broken"}})"),
       kInitReply +
           std::string(
               R"({"jsonrpc":"2.0","id":12,"result":{"content":[{"type":"text","text":"{\n  \"x\": 1,\n  \"y\": 2\n}"}]}})"
               "\n"
               R"({"jsonrpc":"2.0","id":13,"result":{"content":[{"type":"text","text":"plain words"}]}})"
               "\n"
               R"({"jsonrpc":"2.0","id":14,"result":{"content":[{"type":"text"}],"isError":true}})"
               "\n"
               R"({"jsonrpc":"2.0","id":15,"error":{"code":-32603,"message":"Tool execution failed","data":"input gone"}})"
               "\n")},
      {"bytes that are not UTF-8 come back as U+FFFD",
       "{\"jsonrpc\":\"2.0\",\"id\":\"a\xff\",\"method\":\"ping\"}",
       "{\"jsonrpc\":\"2.0\",\"id\":\"a\xef\xbf\xbd\",\"result\":{}}\n"},
      {"the last line needs no line feed", R"({"jsonrpc":"2.0","id":16,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":16,"result":{}})"
       "\n"},
  };
  // Each case gets a fresh Session and log capture, so no state or log line carries over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::LogCapture log;
    Session s;
    s.Run(c.input);
    // The end of input is a normal end, even when lines before it were errors.
    EXPECT_TRUE(s.end.has_value());
    if (c.prefix) {
      EXPECT_TRUE(s.output.starts_with(c.want)) << s.output;
    } else {
      EXPECT_EQ(s.output, c.want);
    }
    // Whatever came in, standard output holds only JSON lines.
    std::string_view rest = s.output;
    // Walks the output line by line: an unterminated tail fails the assertion, and each complete
    // line must be valid JSON.
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      ASSERT_NE(nl, std::string_view::npos) << s.output;
      EXPECT_TRUE(nlohmann::json::accept(rest.substr(0, nl))) << rest.substr(0, nl);
      rest.remove_prefix(nl + 1);
    }
    // Every case ends by input closing, so every case must log the stdin-closed shutdown.
    EXPECT_TRUE(log.Contains("[MCP] Server shutting down (stdin closed)"));
  }
}

TEST(ServerTest, ToolsGetTheirArgumentsExactlyAsSent) {
  base::LogCapture log;
  Session s;
  s.Run(
      kInit +
      std::string(
          R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{ "x" : 1.50 }}})"));
  // The spaces and the 1.50 survive, so the tool receives the arguments as the raw text of the
  // request, not a re-encoded copy.
  EXPECT_EQ(s.echo->lastArguments, R"({ "x" : 1.50 })");
  // The fake tool's RiskMedium prints as risk=1.
  EXPECT_TRUE(log.Contains("[MCP] Executing tool: echo (risk=1)"));
  // The client's name, version and requested protocol from kInit are logged as sent.
  EXPECT_TRUE(log.Contains("[MCP] Client connected: t 1 (protocol=2099-01-01)"));
}

// Pins the buffer limit from both sides: a line of kMaxLineBuffer bytes counting its LF is
// answered, and one of kMaxLineBuffer bytes without its LF ends Run with a read error.
TEST(ServerTest, ALineOfTheBufferSizeEndsTheServerOneByteLessIsRead) {
  // A ping whose string id pads the line to exactly `size` bytes.
  const std::string head = R"({"jsonrpc":"2.0","method":"ping","id":")";
  // head is 39 bytes and the closing quote and brace add 2, so pad(size) is size - 41 letters and
  // the line without LF is exactly size bytes; for size 100 that is 59 letters.
  const auto pad = [&](std::size_t size) { return std::string(size - head.size() - 2, 'a'); };
  {
    base::LogCapture log;
    Session s;
    // kMaxLineBuffer - 1 bytes of text plus the LF fill the buffer exactly, and the ping is
    // answered with the long id echoed.
    s.Run(head + pad(kMaxLineBuffer - 1) + "\"}\n");
    ASSERT_TRUE(s.end.has_value());
    EXPECT_EQ(s.output, R"({"jsonrpc":"2.0","id":")" + pad(kMaxLineBuffer - 1) +
                            R"(","result":{}})"
                            "\n");
  }
  {
    base::LogCapture log;
    Session s;
    // kMaxLineBuffer bytes with no line feed: Run fails with a read error, nothing is written, and
    // the stdin-closed shutdown is not logged.
    s.Run(head + pad(kMaxLineBuffer) + "\"}");
    ASSERT_FALSE(s.end.has_value());
    EXPECT_TRUE(s.end.error().Text().starts_with("stdin read error: ")) << s.end.error().Text();
    EXPECT_EQ(s.output, "");
    EXPECT_FALSE(log.Contains("shutting down"));
  }
}

// Run blocks on an empty pipe whose write end stays open; Stop from another thread must end it.
// The 50 ms sleep only makes it likely that Run is already waiting.
TEST(ServerTest, StopEndsAPendingReadWithTheCancellation) {
  base::LogCapture log;
  Pipe in, out;
  auto server = NewServer(NewRegistry(), {[&](Server& s) { s.SetIO(in.read, out.write); }});
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    server->Stop();
  });
  auto end = server->Run();
  stopper.join();
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().IsCanceled());
  // The cancellation carries no cause.
  EXPECT_EQ(end.error().Cause(), nullptr);
}

// Stop comes before Run, and a complete ping is already waiting in the pipe; Run must return the
// cancellation without answering it.
TEST(ServerTest, ALineReadAfterStopIsNotAnswered) {
  base::LogCapture log;
  Pipe in, out;
  auto server = NewServer(NewRegistry(), {[&](Server& s) { s.SetIO(in.read, out.write); }});
  server->Stop();
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                           "\n";
  ASSERT_EQ(::write(in.write, ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
  auto end = server->Run();
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().IsCanceled());
  // Closing the write end lets ReadAll reach end of file and show that nothing was written.
  out.CloseWrite();
  EXPECT_EQ(ReadAll(out.read), "");
}

}  // namespace
}  // namespace mcp
