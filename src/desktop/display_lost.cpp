#include "desktop/display_lost.h"

#include <mutex>

#include "base/log.h"

namespace desktop {
namespace {

std::mutex mu;
std::function<void()> handler;
bool lost = false;
bool handled = false;

// Calls the handler once, outside the lock: it may take long and report again.
void PassOn(std::unique_lock<std::mutex> lock) {
  if (!lost || handled || !handler) return;
  handled = true;
  std::function<void()> call = handler;
  lock.unlock();
  call();
}

}  // namespace

void SetDisplayLostHandler(std::function<void()> h) {
  std::unique_lock lock(mu);
  handler = std::move(h);
  PassOn(std::move(lock));
}

void ReportDisplayLost(std::string_view display) {
  std::unique_lock lock(mu);
  if (lost) return;
  lost = true;
  base::Logf("[Desktop] Lost the connection to X display {}: shutting down",
             base::LogValue(display));
  PassOn(std::move(lock));
}

}  // namespace desktop
