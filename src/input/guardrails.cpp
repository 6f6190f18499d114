#include "input/guardrails.h"

#include <X11/keysym.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "base/json.h"
#include "base/json_decode.h"
#include "base/json_fields.h"
#include "base/log.h"
#include "base/text.h"
#include "desktop/chords.h"

namespace input {
namespace {

constexpr std::array<Key, 2> kQuitKeys = {KeyCommand, KeyQ};
constexpr std::array<Key, 3> kEmptyTrashKeys = {KeyCommand, KeyShift, KeyDelete};

std::optional<nlohmann::json> ParseObject(std::string_view params) {
  auto value = base::json::Decode<nlohmann::json>(params);
  if (!value || !value->is_object()) return std::nullopt;
  return *std::move(value);
}

// The "text" of type parameters, read as the executor reads it; nothing when
// they do not decode.
std::optional<std::string> TypeText(std::string_view params) {
  const auto value = ParseObject(params);
  if (!value) return std::nullopt;
  std::string text;
  if (!base::json::ReadString(*value, "text", text, "TypeParams")) return std::nullopt;
  return text;
}

// The "keys" of hotkey parameters, read as the executor reads them; nothing
// when they do not decode.
std::optional<std::vector<Key>> HotkeyKeys(std::string_view params) {
  const auto value = ParseObject(params);
  if (!value) return std::nullopt;
  std::vector<std::uint16_t> codes;
  if (!base::json::ReadInts(*value, "keys", codes, "HotkeyParams")) return std::nullopt;
  std::vector<Key> keys;
  keys.reserve(codes.size());
  for (std::uint16_t code : codes) keys.push_back(static_cast<Key>(code));
  return keys;
}

// The text a shell reads from these keys: a backspace takes back the character
// before it, and characters that are never typed (other control characters)
// are dropped.
std::string EffectiveText(std::string_view s) {
  std::vector<char32_t> kept;
  while (!s.empty()) {
    const auto [rune, size] = base::DecodeRune(s);
    s.remove_prefix(size);
    if (rune == U'\b') {
      if (!kept.empty()) kept.pop_back();
    } else if (rune == U'\n' || rune == U'\r' || rune == U'\t' ||
               !(rune < 0x20 || (rune >= 0x7F && rune < 0xA0))) {
      kept.push_back(rune);
    }
  }
  std::string out;
  for (char32_t r : kept) base::AppendUTF8(out, r);
  return out;
}

// A right-hand modifier does what its left-hand twin does.
Key LeftHand(Key k) {
  switch (static_cast<std::uint16_t>(k)) {
    case 54:  // right Command
      return KeyCommand;
    case 60:  // right Shift
      return KeyShift;
    case 61:  // right Option
      return KeyOption;
    case 62:  // right Control
      return KeyControl;
    default:
      return k;
  }
}

// The keysyms a chord posts on this desktop, the modifiers of either hand as the left
// one's; empty when it posts nothing.
std::vector<uint32_t> PostedSyms(std::span<const Key> keys) {
  const std::vector<uint16_t> codes(keys.begin(), keys.end());
  auto chord = desktop::PostedChord(codes);
  if (!chord) return {};
  std::vector<uint32_t> syms;
  for (const auto& k : *chord) {
    switch (k.keysym) {
      case XK_Control_R:
        syms.push_back(XK_Control_L);
        break;
      case XK_Shift_R:
        syms.push_back(XK_Shift_L);
        break;
      case XK_Alt_R:
        syms.push_back(XK_Alt_L);
        break;
      default:
        if (k.keysym != 0) syms.push_back(k.keysym);
    }
  }
  return syms;
}

bool ContainsAll(const std::vector<uint32_t>& posted, const std::vector<uint32_t>& entry) {
  for (uint32_t k : entry)
    if (std::find(posted.begin(), posted.end(), k) == posted.end()) return false;
  return true;
}

double NowSeconds() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return static_cast<double>(ms.count()) / 1000.0;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

const std::array<blockedHotkey, 2> blockedHotkeys = {{
    {kQuitKeys, "Cmd+Q (Quit application)"},
    {kEmptyTrashKeys, "Cmd+Shift+Delete (Empty Trash)"},
}};

const std::array<std::string_view, 9> sensitiveKeywords = {
    "sudo", "rm ", "rm\t", "mkfs", "fdisk", "format", "shutdown", "reboot", "halt",
};

bool matchKeys(std::span<const Key> pressed, std::span<const Key> entry) {
  if (pressed.size() != entry.size()) return false;
  for (Key k : pressed)
    if (std::find(entry.begin(), entry.end(), k) == entry.end()) return false;
  return true;
}

bool containsKeys(std::span<const Key> pressed, std::span<const Key> entry) {
  for (Key k : entry)
    if (std::find(pressed.begin(), pressed.end(), k) == pressed.end()) return false;
  return true;
}

std::string checkBlockedHotkey(std::span<const Key> pressed) {
  std::vector<Key> keys(pressed.begin(), pressed.end());
  std::transform(keys.begin(), keys.end(), keys.begin(), LeftHand);
  // What the desktop posts for them: other macOS keys may post the same chord here
  // (Control+Q is what Cmd+Q posts on X11).
  const std::vector<uint32_t> posted = PostedSyms(keys);
  // All keys are held until the last is pressed, so further keys around a blocked
  // combination still make it.
  for (const auto& b : blockedHotkeys) {
    if (matchKeys(keys, b.keys) || containsKeys(keys, b.keys))
      return "Blocked dangerous hotkey: " + std::string(b.display);
    const std::vector<uint32_t> entry = PostedSyms(b.keys);
    if (!posted.empty() && !entry.empty() && ContainsAll(posted, entry))
      return "Blocked dangerous hotkey: " + std::string(b.display);
  }
  return {};
}

std::string checkSensitiveText(std::string_view text) {
  // Both the text as given and the text the keys leave behind.
  const std::string lower = base::ToLower(text);
  const std::string effective = base::ToLower(EffectiveText(text));
  for (std::string_view keyword : sensitiveKeywords) {
    if (lower.find(keyword) != std::string::npos || effective.find(keyword) != std::string::npos) {
      return "Text contains sensitive keyword '" + std::string(base::Trim(keyword)) +
             "', action blocked";
    }
  }
  return {};
}

std::string EncodeAuditEntry(const AuditEntry& entry) {
  nlohmann::ordered_json j;
  j["ts"] = entry.ts;
  j["action"] = entry.action;
  j["source"] = entry.source;
  j["result"] = entry.result;
  if (!entry.reason.empty()) j["reason"] = entry.reason;
  if (!entry.approvalID.empty()) j["approval_id"] = entry.approvalID;
  if (!entry.approvedBy.empty()) j["approved_by"] = entry.approvedBy;
  if (entry.riskLevel != RiskLow) j["risk_level"] = static_cast<int>(entry.riskLevel);
  return base::json::Dump(j) + "\n";
}

std::unique_ptr<ActionGuardrails> NewActionGuardrails(const std::string& logPath) {
  base::UniqueFd fd;
  if (!logPath.empty()) {
    fd.Reset(::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) {
      std::string cause = std::strerror(errno);
      if (!cause.empty() && cause[0] >= 'A' && cause[0] <= 'Z') cause[0] += 'a' - 'A';
      base::Logf("[Guardrails] Warning: cannot open audit log {}: open {}: {}", logPath, logPath,
                 cause);
    }
  }
  return std::make_unique<ActionGuardrails>(std::move(fd));
}

ActionGuardrails::~ActionGuardrails() { Close(); }

GuardrailDecision ActionGuardrails::CheckAction(std::string_view action, std::string_view params,
                                                std::string_view source) {
  std::string reason;
  if (action == "type") {
    if (auto text = TypeText(params)) reason = checkSensitiveText(*text);
  } else if (action == "hotkey") {
    if (auto keys = HotkeyKeys(params)) reason = checkBlockedHotkey(*keys);
  }
  if (!reason.empty()) {
    audit(action, source, "blocked", reason);
    return {false, std::move(reason)};
  }
  audit(action, source, "allowed", "");
  return {true, {}};
}

void ActionGuardrails::auditWithApproval(std::string_view action, std::string_view source,
                                         std::string_view result, std::string_view reason,
                                         ActionRiskLevel riskLevel, std::string_view approvedBy) {
  AuditEntry e;
  e.ts = NowSeconds();
  e.action = action;
  e.source = source;
  e.result = result;
  e.reason = reason;
  e.riskLevel = riskLevel;
  e.approvedBy = approvedBy;
  writeAuditEntry(e);
}

void ActionGuardrails::audit(std::string_view action, std::string_view source,
                             std::string_view result, std::string_view reason) {
  AuditEntry e;
  e.ts = NowSeconds();
  e.action = action;
  e.source = source;
  e.result = result;
  e.reason = reason;
  writeAuditEntry(e);
}

void ActionGuardrails::writeAuditEntry(const AuditEntry& entry) {
  if (entry.result == "blocked" || entry.result == "denied") {
    base::Logf("[Guardrails] {} {} from {}: {}", Upper(entry.result), base::LogValue(entry.action),
               base::LogValue(entry.source), base::LogValue(entry.reason));
  }
  std::lock_guard lock(mu_);
  if (!auditLog_) return;
  const std::string line = EncodeAuditEntry(entry);
  // One write a line, so that lines never interleave; a failed write loses the entry.
  if (::write(auditLog_.Get(), line.data(), line.size()) == static_cast<ssize_t>(line.size()))
    ++auditEntries_;
}

void ActionGuardrails::Close() {
  std::lock_guard lock(mu_);
  auditLog_.Reset();
}

std::int64_t ActionGuardrails::AuditEntries() const {
  std::lock_guard lock(mu_);
  return auditEntries_;
}

}  // namespace input
