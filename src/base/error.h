#pragma once
// Errors are values: a text, an optional wrapped cause, and a kind so that
// cancellation and deadlines can be recognised through any number of wraps.
//
//   base::Result<Image> r = Decode(bytes);
//   if (!r) return std::unexpected(base::Wrap("decode JPEG for scaling: ", r.error()));

#include <fmt/core.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

enum class ErrorKind { kOther, kCanceled, kDeadlineExceeded };

class Error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kOther)
      : text_(std::move(text)), kind_(kind) {}

  // The full text, context phrases first, as the system prints it (Go's %v).
  const std::string& Text() const { return text_; }
  const char* what() const { return text_.c_str(); }
  // The wrapped cause, or null for an error made from scratch.
  const Error* Cause() const { return cause_.get(); }
  // The kind of the innermost cause.
  ErrorKind Kind() const { return cause_ ? cause_->Kind() : kind_; }
  bool IsCanceled() const { return Kind() == ErrorKind::kCanceled; }
  bool IsDeadlineExceeded() const { return Kind() == ErrorKind::kDeadlineExceeded; }

  friend Error Wrap(std::string_view context, Error cause);

 private:
  std::string text_;
  ErrorKind kind_;
  std::shared_ptr<const Error> cause_;
};

// Prefixes `context` (for instance "JPEG encode: ") to the cause's text and keeps the cause.
[[nodiscard]] inline Error Wrap(std::string_view context, Error cause) {
  Error e(std::string(context) + cause.Text());
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

template <typename... Args>
[[nodiscard]] Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// The error of a cancelled or expired base::Context.
[[nodiscard]] inline Error Canceled() { return Error("context canceled", ErrorKind::kCanceled); }
[[nodiscard]] inline Error DeadlineExceeded() {
  return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded);
}

template <typename T = void>
using Result = std::expected<T, Error>;

[[nodiscard]] inline Result<void> Ok() { return {}; }

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace base

// Returns the error of a failed base::Result<...> expression from the enclosing function.
#define PELKO_RETURN_IF_ERROR(expr)                                            \
  do {                                                                         \
    if (auto pelko_result_ = (expr); !pelko_result_)                           \
      return std::unexpected<::base::Error>(std::move(pelko_result_).error()); \
  } while (0)
