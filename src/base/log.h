#pragma once
// The process logger: one instance, thread-safe, writing to standard error.
// Every line starts with the local time as "YYYY/MM/DD HH:MM:SS ".
//
//   base::Logf("[Capture] Backend: {}", name);

#include <fmt/core.h>

#include <string>
#include <string_view>
#include <vector>

namespace base {

// Writes one line (a trailing line end in `message` is not doubled).
void LogLine(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// A value from outside (a name, an address, an upstream's text) for a log line:
// as it stands, unless it holds a control character, a line separator or bytes
// that are not UTF-8; then quoted with %q escapes, so that it can never forge a
// line of its own.
[[nodiscard]] std::string LogValue(std::string_view value);

// Flushes the logger; the entry calls it before it ends the process.
void FlushLog();

// For tests: while alive, log lines are kept here (without their time prefix)
// instead of going to standard error. Captures may nest and end in any order:
// each keeps every line logged while it lives; lines reach standard error again
// only when none is alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const;
  bool Contains(std::string_view fragment) const;
  void Clear();

 private:
  // All guarded by the capture lock in log.cpp; the living captures form a list.
  std::vector<std::string> lines_;
  LogCapture* prev_ = nullptr;
  LogCapture* next_ = nullptr;
  friend void LogLine(std::string_view message);
};

}  // namespace base
