/*
 * Runs each thread body inside RunGuarded, so an exception from a body becomes one log line and a
 * false result rather than ending the process. When std::thread cannot start, the exception it
 * throws becomes an error returned to the caller.
 */
#include "base/thread.h"

#include <exception>
#include <system_error>

#include "base/log.h"

namespace base {

bool RunGuarded(std::string_view name, const std::function<void()>& fn) noexcept {
  std::string what;
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  // Logging itself may throw (out of memory): nothing more can be said then.
  try {
    Logf("thread {}: ended by an exception: {}", name.empty() ? "(unnamed)" : name, what);
  } catch (...) {
  }
  return false;
}

namespace detail {

Result<std::thread> StartNamedThread(std::string name, std::function<void()> fn) {
  try {
    // The name and body are moved into the lambda, so the thread owns them after this call
    // returns.
    return std::thread(
        [name = std::move(name), fn = std::move(fn)] { (void)RunGuarded(name, fn); });
  } catch (const std::system_error& e) {
    return Fail(Error(std::string("cannot start a thread: ") + e.code().message()));
  } catch (const std::bad_alloc&) {
    return Fail(Error("cannot start a thread: out of memory"));
  }
}

}  // namespace detail
}  // namespace base
