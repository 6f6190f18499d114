#pragma once
// base::StartThread starts a thread and reports a failure to start one (the
// process is out of threads or memory) as an error instead of throwing.
//
//   auto t = base::StartThread([this] { Run(); });
//   if (!t) return base::Fail(t.error());  // "cannot start a thread: Resource temporarily
//   unavailable" worker_ = *std::move(t);

#include <functional>
#include <system_error>
#include <thread>

#include "base/error.h"

namespace base {

// How a thread is started; tests put one in that fails.
using ThreadStarter = std::function<Result<std::thread>(std::function<void()>)>;

[[nodiscard]] inline Result<std::thread> StartThread(std::function<void()> fn) {
  try {
    return std::thread(std::move(fn));
  } catch (const std::system_error& e) {
    return Fail(Error(std::string("cannot start a thread: ") + e.code().message()));
  }
}

}  // namespace base
