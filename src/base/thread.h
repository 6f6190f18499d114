#pragma once
// base::StartThread is how every thread of the program starts. A failure to start one (the
// process or its user is out of threads or memory) is an error instead of an exception,
// and whatever escapes the thread's body is caught at its boundary and logged as one line:
// that thread ends, the process lives on. The caller owns the thread and joins it.
//
//   auto t = base::StartThread("pipeline", [this] { Run(); });
//   if (!t) return base::Fail(t.error());  // "cannot start a thread: Resource temporarily
//   unavailable" worker_ = *std::move(t);

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"

namespace base {

// How a thread is started; tests put one in that fails.
using ThreadStarter = std::function<Result<std::thread>(std::function<void()>)>;

namespace detail {
[[nodiscard]] Result<std::thread> StartNamedThread(std::string name, std::function<void()> fn);

// One object, so that StartThread can also be passed where a ThreadStarter is asked for.
struct ThreadStart {
  // `name` says in the log line whose body failed ("thread pipeline: ended by an exception: ...").
  [[nodiscard]] Result<std::thread> operator()(std::string name, std::function<void()> fn) const {
    return StartNamedThread(std::move(name), std::move(fn));
  }
  [[nodiscard]] Result<std::thread> operator()(std::function<void()> fn) const {
    return StartNamedThread("", std::move(fn));
  }
};
}  // namespace detail

inline constexpr detail::ThreadStart StartThread{};

// Runs `fn`, catching what escapes it and logging it as one line naming `name`; whether
// it returned normally. For bodies that run on threads started elsewhere.
bool RunGuarded(std::string_view name, const std::function<void()>& fn) noexcept;

}  // namespace base
