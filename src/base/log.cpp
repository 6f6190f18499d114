#include "base/log.h"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <mutex>

#include "base/text.h"

namespace base {
namespace {

std::mutex captureMu;
// The newest living LogCapture, or null; a plain pointer, so that nothing here is
// destroyed while threads may still log as the process ends.
LogCapture* newestCapture = nullptr;

spdlog::logger& Logger() {
  // Leaked on purpose: threads may still log while the process ends.
  static spdlog::logger* logger = [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto* l = new spdlog::logger("pelko", std::move(sink));
    l->set_pattern("%Y/%m/%d %H:%M:%S %v", spdlog::pattern_time_type::local);
    l->flush_on(spdlog::level::trace);
    return l;
  }();
  return *logger;
}

// Whether `rune` (of `size` bytes) would end a line in some reader or is no text at all.
bool BreaksLine(char32_t rune, size_t size) {
  return rune < 0x20 || (rune >= 0x7F && rune < 0xA0) || rune == 0x2028 || rune == 0x2029 ||
         (rune == 0xFFFD && size == 1);
}

// `message` with what BreaksLine finds escaped as %q escapes it (without the quotes) and
// everything else as it stands, so that one call is one line whatever its values hold.
std::string OneLine(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  while (!message.empty()) {
    const auto [rune, size] = DecodeRune(message);
    if (BreaksLine(rune, size)) {
      const std::string quoted = Quote(message.substr(0, size));
      out.append(quoted, 1, quoted.size() - 2);
    } else {
      out.append(message.substr(0, size));
    }
    message.remove_prefix(size);
  }
  return out;
}

}  // namespace

void LogLine(std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  const std::string line = OneLine(message);
  {
    std::lock_guard lock(captureMu);
    if (newestCapture) {
      for (auto* c = newestCapture; c; c = c->prev_) c->lines_.push_back(line);
      return;
    }
  }
  Logger().info(line);
}

std::string LogValue(std::string_view value) {
  for (std::string_view rest = value; !rest.empty();) {
    const auto [rune, size] = DecodeRune(rest);
    rest.remove_prefix(size);
    if (BreaksLine(rune, size)) return Quote(value);
  }
  return std::string(value);
}

void FlushLog() { Logger().flush(); }

LogCapture::LogCapture() {
  std::lock_guard lock(captureMu);
  prev_ = newestCapture;
  if (prev_) prev_->next_ = this;
  newestCapture = this;
}

LogCapture::~LogCapture() {
  std::lock_guard lock(captureMu);
  if (prev_) prev_->next_ = next_;
  if (next_)
    next_->prev_ = prev_;
  else
    newestCapture = prev_;
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(captureMu);
  return lines_;
}

bool LogCapture::Contains(std::string_view fragment) const {
  std::lock_guard lock(captureMu);
  for (const auto& line : lines_)
    if (line.find(fragment) != std::string::npos) return true;
  return false;
}

void LogCapture::Clear() {
  std::lock_guard lock(captureMu);
  lines_.clear();
}

}  // namespace base
