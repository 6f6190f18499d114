#pragma once
// api::Hub: the table of connected frame-stream clients, each with its own capture
// subscription, and the count "/api/status" reports. The API server owns one. Thread-safe:
// its lock is held only while the table changes or is counted, never across a call into
// the capturer.
//
//   auto frames = hub->Register(ws.RemoteAddr());
//   while (auto frame = frames->Receive(ctx)) Send(**frame);
//   hub->Unregister(frames);

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "capture/capturer.h"

namespace api {

struct ClientInfo {
  std::string RemoteAddr;   // the handshake's Origin
  int64_t ConnectedAt = 0;  // seconds since the Unix epoch
};

// The current time in whole seconds since the Unix epoch.
[[nodiscard]] int64_t captureTimeNow();

class Hub {
 public:
  explicit Hub(std::shared_ptr<capture::Capturer> capturer);

  // A new subscription for the client at `remoteAddr` (several clients may share one
  // address: each has its own entry). Logs the new count.
  [[nodiscard]] std::shared_ptr<capture::FrameQueue> Register(const std::string& remoteAddr);
  // Forgets the client of `queue` and ends its subscription (also for a queue it does not
  // know). Logs the new count when a client was forgotten.
  void Unregister(const std::shared_ptr<capture::FrameQueue>& queue);
  [[nodiscard]] std::size_t ClientCount() const;

 private:
  const std::shared_ptr<capture::Capturer> capturer_;
  mutable std::shared_mutex clientsMu_;
  std::map<std::shared_ptr<capture::FrameQueue>, ClientInfo> clients_;
};

[[nodiscard]] std::unique_ptr<Hub> NewHub(std::shared_ptr<capture::Capturer> capturer);

// A stream client's next frame: it waits for one, then takes the newest one queued and
// lets the older ones go. A client that fell behind so skips to the present, and frames
// it would only send late no longer hold their pixel buffers. Nothing once the queue is
// closed and drained, or `ctx` ends.
[[nodiscard]] std::optional<capture::FramePtr> ReceiveNewest(capture::FrameQueue& frames,
                                                             const base::Context& ctx);

}  // namespace api
