#pragma once
// input::ApprovalGateway: decides whether an action an AI agent asked for may run.
// Four stages, always in this order: the action guardrails; a risk class from a table
// of action names, raised by what the parameters hold; automatic approval; otherwise a
// person asked through a notifier, within a time limit. Every decision is audited
// through the guardrails and logged.
//
//   auto gateway = input::NewApprovalGateway({.Guardrails = guardrails, .Enabled = true,
//                                             .Timeout = 60s});
//   auto d = gateway->CheckAndApprove(ctx, "click", R"({"x":1,"y":2})", "mcp", nullptr);
//   // without a notifier: "approval required but no notifier configured for action ..."
//
// Built once at start-up and shared; thread-safe (the notifier is called with no lock held).

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "input/action_risk_level.h"
#include "input/action_service.h"
#include "input/guardrails.h"

namespace input {

struct ScreenContext {
  std::string scene_description{};  // left out of JSON when empty
  std::string screenshot_b64{};     // left out of JSON when empty
};

// The question put to the approver.
struct ApprovalRequest {
  std::string id;
  std::string action_type;
  std::string description;
  ActionRiskLevel risk_level = RiskLow;
  std::optional<ScreenContext> context;
  std::optional<std::string> params;  // raw JSON as the caller gave it; null when none
  double timestamp = 0;               // Unix milliseconds / 1000
};

[[nodiscard]] nlohmann::ordered_json ToJSON(const ApprovalRequest& request);

// The approver's answer.
struct ApprovalResponse {
  bool approved = false;
  std::string reason{};
  std::optional<std::string> modified_params{};  // raw JSON replacement parameters
  std::string approved_by{};
};

// How a person is asked. Must return once the person has decided or `ctx` has ended.
class ApprovalNotifier {
 public:
  virtual ~ApprovalNotifier() = default;
  [[nodiscard]] virtual base::Result<ApprovalResponse> RequestApproval(
      const base::Context& ctx, const ApprovalRequest& request) = 0;
};

struct GatewayConfig {
  std::shared_ptr<ActionGuardrails> Guardrails{};  // null: the guardrail stage is skipped
  std::shared_ptr<ApprovalNotifier> Notifier{};    // null: what needs a person is refused
  std::chrono::milliseconds Timeout{0};            // 0: no limit beyond the caller's
  bool Enabled = false;   // a disabled gateway approves whatever passes the guardrails
  bool AutoMode = false;  // so does automatic mode
  std::vector<std::string> AutoApproveList{};  // action names approved without asking
};

// What CheckAndApprove decided when it did not fail.
struct ApprovalDecision {
  bool approved = false;
  // The approver's replacement parameters; absent when none or empty were given.
  std::optional<std::string> modifiedParams{};
};

// The key combinations that raise a key action to high risk.
extern const std::array<std::span<const Key>, 3> highRiskHotkeys;

// "ap-<Unix ms>-<sequence of at least four digits>"; the sequence is process-wide.
[[nodiscard]] std::string newApprovalID();

// Also the approval step of the one action path (input::ActionService): as its
// ActionApprover it runs CheckAndApprove, guardrails included, so a service with a
// gateway takes no guardrails of its own.
class ApprovalGateway final : public ActionApprover {
 public:
  explicit ApprovalGateway(GatewayConfig cfg);

  // ActionApprover: CheckAndApprove without a screen context. A person's refusal is
  // a verdict that does not approve; the errors (the guardrails' refusal, no notifier,
  // a failed request) stay errors.
  [[nodiscard]] base::Result<ApprovalVerdict> Approve(const base::Context& ctx,
                                                      std::string_view action,
                                                      std::optional<std::string_view> params,
                                                      std::string_view source) override;

  // Errors: "blocked by guardrails: %s", "approval required but no notifier configured
  // for action %q (risk=%s)", "approval request failed: %w". A person's refusal is not
  // an error. `params` is the raw JSON text, absent when there is none.
  [[nodiscard]] base::Result<ApprovalDecision> CheckAndApprove(
      const base::Context& ctx, std::string_view action, std::optional<std::string_view> params,
      std::string_view source, const ScreenContext* screenCtx);

  [[nodiscard]] ActionRiskLevel ClassifyRisk(std::string_view action,
                                             std::optional<std::string_view> params) const {
    return classifyRisk(action, params);
  }
  [[nodiscard]] bool IsAutoMode() const { return isAutoMode(); }
  [[nodiscard]] bool IsEnabled() const { return enabled_; }
  void SetAutoMode(bool on);
  void SetEnabled(bool on) { enabled_ = on; }

 private:
  ActionRiskLevel classifyRisk(std::string_view action,
                               std::optional<std::string_view> params) const;
  bool isAutoMode() const;
  bool isAutoApproved(std::string_view action) const;
  void auditApproval(std::string_view action, std::string_view source, ActionRiskLevel risk,
                     bool approved, std::string_view reason, std::string_view approvedBy) const;

  mutable std::shared_mutex mu_;  // guards autoMode_ and autoApprove_
  std::shared_ptr<ActionGuardrails> guardrails_;
  std::shared_ptr<ApprovalNotifier> notifier_;
  std::set<std::string, std::less<>> autoApprove_;
  std::chrono::milliseconds timeout_;
  std::atomic<bool> enabled_;
  bool autoMode_;
};

// The approver's description of an action, in the texts the approver reads.
[[nodiscard]] std::string buildDescription(std::string_view action,
                                           std::optional<std::string_view> params);

[[nodiscard]] std::shared_ptr<ApprovalGateway> NewApprovalGateway(GatewayConfig cfg);

}  // namespace input
