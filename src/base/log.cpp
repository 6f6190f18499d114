#include "base/log.h"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <mutex>

#include "base/text.h"

namespace base {
namespace {

std::mutex captureMu;
std::vector<std::string>* captured = nullptr;  // set while a LogCapture lives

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

}  // namespace

void LogLine(std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  {
    std::lock_guard lock(captureMu);
    if (captured) {
      captured->emplace_back(message);
      return;
    }
  }
  Logger().info(message);
}

std::string LogValue(std::string_view value) {
  for (std::string_view rest = value; !rest.empty();) {
    const auto [rune, size] = DecodeRune(rest);
    rest.remove_prefix(size);
    const bool breaks = rune < 0x20 || (rune >= 0x7F && rune < 0xA0) || rune == 0x2028 ||
                        rune == 0x2029 || (rune == 0xFFFD && size == 1);
    if (breaks) return Quote(value);
  }
  return std::string(value);
}

void FlushLog() { Logger().flush(); }

LogCapture::LogCapture() {
  std::lock_guard lock(captureMu);
  captured = new std::vector<std::string>();
}

LogCapture::~LogCapture() {
  std::lock_guard lock(captureMu);
  delete captured;
  captured = nullptr;
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(captureMu);
  return captured ? *captured : std::vector<std::string>{};
}

bool LogCapture::Contains(std::string_view fragment) const {
  std::lock_guard lock(captureMu);
  if (!captured) return false;
  for (const auto& line : *captured)
    if (line.find(fragment) != std::string::npos) return true;
  return false;
}

void LogCapture::Clear() {
  std::lock_guard lock(captureMu);
  if (captured) captured->clear();
}

}  // namespace base
