#pragma once
// input::ActionGuardrails: the fixed check every remote or agent action passes
// before it reaches the input controller. It refuses text holding a sensitive
// keyword and two dangerous key combinations, and records every decision:
// refusals and denials in the log, all of them as JSON lines in an audit file
// when it was given one.
//
//   auto guardrails = input::NewActionGuardrails("");   // no audit file
//   auto [allowed, reason] = guardrails->CheckAction("type", R"({"text":"sudo"})", "rest-api");
//
// Created once at start-up and shared by reference; thread-safe.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "input/action_risk_level.h"
#include "input/key.h"

namespace input {

// A macOS virtual key code.

struct blockedHotkey {
  std::span<const Key> keys;
  std::string_view display;
};

// The refused key combinations, in the order they are tested.
extern const std::array<blockedHotkey, 2> blockedHotkeys;

// Lower-case keywords refused anywhere inside typed text, in the order they are tested.
extern const std::array<std::string_view, 9> sensitiveKeywords;

// Whether `pressed` is the combination `entry`: the same number of keys, each
// pressed key one of the entry's. A set test: order is free, repeats count once.
[[nodiscard]] bool matchKeys(std::span<const Key> pressed, std::span<const Key> entry);

// Whether every key of `entry` is among `pressed`, whatever else is pressed with them.
[[nodiscard]] bool containsKeys(std::span<const Key> pressed, std::span<const Key> entry);

// The refusal text for a chord that is a blocked combination (matchKeys) or holds one
// among other keys, empty when none applies.
[[nodiscard]] std::string checkBlockedHotkey(std::span<const Key> keys);

// The refusal text for text holding a sensitive keyword (after Unicode
// lower-casing), empty when none applies.
[[nodiscard]] std::string checkSensitiveText(std::string_view text);

// One decision of the audit record.
struct AuditEntry {
  double ts = 0;  // Unix time in milliseconds / 1000
  std::string action;
  std::string source;
  std::string result;  // "allowed", "blocked", "approved", "denied"
  std::string reason;
  std::string approvalID;
  std::string approvedBy;
  ActionRiskLevel riskLevel = RiskLow;
};

// The entry as one compact JSON line ending in a line feed; empty texts and a
// zero risk level are left out.
[[nodiscard]] std::string EncodeAuditEntry(const AuditEntry& entry);

struct GuardrailDecision {
  bool allowed = true;
  std::string reason;  // empty when allowed
};

class ActionGuardrails {
 public:
  // Use NewActionGuardrails.
  explicit ActionGuardrails(base::UniqueFd auditFd) : auditLog_(std::move(auditFd)) {}
  ~ActionGuardrails();
  ActionGuardrails(const ActionGuardrails&) = delete;
  ActionGuardrails& operator=(const ActionGuardrails&) = delete;

  // Decides on the action name and its raw JSON parameters and audits the
  // decision. Parameters that do not decode are allowed: the executor reports them.
  [[nodiscard]] GuardrailDecision CheckAction(std::string_view action, std::string_view params,
                                              std::string_view source);

  // Records an approval-gateway decision with its risk level and approver.
  void auditWithApproval(std::string_view action, std::string_view source, std::string_view result,
                         std::string_view reason, ActionRiskLevel riskLevel,
                         std::string_view approvedBy);

  // Releases the audit file; later entries are only logged.
  void Close();

  // Lines written to the audit file so far.
  [[nodiscard]] std::int64_t AuditEntries() const;

 private:
  void audit(std::string_view action, std::string_view source, std::string_view result,
             std::string_view reason);
  void writeAuditEntry(const AuditEntry& entry);

  mutable std::mutex mu_;    // serialises the appends
  base::UniqueFd auditLog_;  // none without an audit file
  std::int64_t auditEntries_ = 0;
};

// An empty path gives no audit file. Otherwise the file is opened for appending
// (created 0644); when that fails a warning is logged and there is no file.
[[nodiscard]] std::unique_ptr<ActionGuardrails> NewActionGuardrails(const std::string& logPath);

}  // namespace input
