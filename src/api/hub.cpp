/*
 * Keeps a table of stream clients keyed by their capture subscription queue, under a shared mutex
 * taken exclusively to change the table and shared to count it. Register subscribes before taking
 * the lock, and Unregister unsubscribes after releasing it.
 */
#include "api/hub.h"

#include <mutex>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/time.h"

namespace api {

int64_t captureTimeNow() { return base::UnixSeconds(); }

Hub::Hub(std::shared_ptr<capture::Capturer> capturer) : capturer_(std::move(capturer)) {}

std::shared_ptr<capture::FrameQueue> Hub::Register(const std::string& remoteAddr) {
  auto queue = capturer_->Subscribe();
  std::size_t total = 0;
  {
    std::unique_lock lock(clientsMu_);
    clients_[queue] = ClientInfo{.RemoteAddr = remoteAddr, .ConnectedAt = captureTimeNow()};
    total = clients_.size();
  }
  base::Logf("[Hub] Client registered: {} (total: {})", base::LogValue(remoteAddr), total);
  return queue;
}

void Hub::Unregister(const std::shared_ptr<capture::FrameQueue>& queue) {
  std::optional<ClientInfo> removed;
  std::size_t total = 0;
  {
    std::unique_lock lock(clientsMu_);
    if (auto it = clients_.find(queue); it != clients_.end()) {
      removed = std::move(it->second);
      clients_.erase(it);
    }
    total = clients_.size();
  }
  // Runs even for a queue the table did not hold, which logs nothing.
  capturer_->Unsubscribe(queue);
  if (removed)
    base::Logf("[Hub] Client unregistered: {} (total: {})", base::LogValue(removed->RemoteAddr),
               total);
}

std::size_t Hub::ClientCount() const {
  std::shared_lock lock(clientsMu_);
  return clients_.size();
}

std::optional<capture::FramePtr> ReceiveNewest(capture::FrameQueue& frames,
                                               const base::Context& ctx) {
  auto frame = frames.Receive(ctx);
  if (!frame) return std::nullopt;
  while (auto newer = frames.TryReceive()) frame = std::move(newer);
  return frame;
}

std::unique_ptr<Hub> NewHub(std::shared_ptr<capture::Capturer> capturer) {
  return std::make_unique<Hub>(std::move(capturer));
}

}  // namespace api
