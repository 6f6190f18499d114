#pragma once
// testsupport::FakeModelService: a tiny HTTP/1.1 server on 127.0.0.1 (port 0) that
// stands in for a model service in tests and benchmarks. It records every request
// (method, target, headers, body) and hands each one to a handler, which answers
// whole, streams chunks with pauses, stalls, drops the connection or writes raw
// garbage. Connections are kept alive between requests. Owned by the test; the
// destructor stops the server and joins its threads. Thread-safe.
//
//   testsupport::FakeModelService svc(testsupport::ReplyWith(200, R"({"id":"x"})"));
//   ... point a provider at svc.URL() ...
//   EXPECT_EQ(svc.LastRequest().Header("Authorization"), "Bearer k");

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/stop_signal.h"

namespace testsupport {

struct ReceivedRequest {
  std::string method;
  std::string target;  // as sent: a path, or an absolute URL when the service acts as a proxy
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (case-insensitive).
  std::optional<std::string> Header(std::string_view name) const;
  // The target without its query.
  std::string Path() const;
};

// One request and the means to answer it, given to the handler.
class Exchange {
 public:
  const ReceivedRequest& request;

  // A whole response with Content-Length.
  void Reply(int status, std::string_view body, std::string_view contentType = "application/json");
  // Starts a chunked response; each Send is one chunk, on the wire at once.
  void StartChunked(int status, std::string_view contentType);
  bool Send(std::string_view data);
  void EndChunked();
  // Bytes exactly as given (a head of one's own, garbage); the connection closes afterwards.
  bool WriteRaw(std::string_view bytes);
  // Sleeps; cut short when the service stops.
  void Pause(std::chrono::milliseconds d);
  // Waits until the client goes away or the service stops; true when the client went away.
  bool Stall();
  // Closes the connection at once, whatever was sent.
  void Drop();

 private:
  friend class FakeModelService;
  Exchange(const ReceivedRequest& r, int fd, const base::StopSignal& stop)
      : request(r), fd_(fd), stop_(stop) {}
  bool WriteAll(std::string_view bytes);

  int fd_;
  const base::StopSignal& stop_;
  bool answered_ = false;
  bool chunked_ = false;
  bool close_ = false;
};

using Handler = std::function<void(Exchange&)>;

class FakeModelService {
 public:
  explicit FakeModelService(Handler handler);
  ~FakeModelService();
  FakeModelService(const FakeModelService&) = delete;
  FakeModelService& operator=(const FakeModelService&) = delete;

  int Port() const { return port_; }
  std::string URL() const;  // "http://127.0.0.1:<port>"
  void SetHandler(Handler handler);

  // Whether requests are kept for Requests() and LastRequest() (on by default;
  // benchmarks turn it off).
  void SetRecording(bool on);
  std::vector<ReceivedRequest> Requests() const;
  ReceivedRequest LastRequest() const;  // empty when none came
  int Connections() const { return connections_.load(); }

  // Stops accepting, cuts open connections and joins every thread. Idempotent.
  void Stop();

 private:
  void AcceptLoop();
  void Serve(int fd);

  int listenFd_ = -1;
  int port_ = 0;
  base::StopSignal stop_;
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<ReceivedRequest> requests_;
  bool recording_ = true;
  std::list<int> openFds_;
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
  bool stopped_ = false;
};

// Handlers for the common cases.
Handler ReplyWith(int status, std::string body, std::string contentType = "application/json");
// A chunked answer of `lines`, each followed by "\n" and sent as its own chunk, `gap` apart.
Handler StreamLines(std::vector<std::string> lines, std::chrono::milliseconds gap = {},
                    std::string contentType = "text/event-stream");

// Bodies in the services' wire shapes.
std::string OpenAIChatBody(std::string_view content, std::string_view model = "gpt-test");
// One "data: " line of an OpenAI event stream.
std::string OpenAIStreamLine(std::string_view content, std::string_view finishReason = {});
std::string GeminiBody(std::string_view text, std::string_view finishReason = "STOP");
// One line of an Ollama NDJSON stream (or its whole answer when `done`).
std::string OllamaLine(std::string_view content, bool done, std::string_view doneReason = {},
                       std::string_view model = "llava");

}  // namespace testsupport
