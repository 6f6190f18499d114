#include "input/approval_gateway.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "base/json_fields.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"

namespace input {
namespace {

using Json = nlohmann::json;

constexpr std::array<Key, 2> kCtrlC = {KeyControl, KeyC};
constexpr std::array<Key, 2> kCtrlD = {KeyControl, KeyD};
constexpr std::array<Key, 2> kCtrlZ = {KeyControl, KeyZ};

const std::unordered_map<std::string_view, ActionRiskLevel>& RiskRules() {
  static const auto* rules = new std::unordered_map<std::string_view, ActionRiskLevel>{
      {"capture_screen", RiskLow},
      {"describe_scene", RiskLow},
      {"locate_element", RiskLow},
      {"read_text", RiskLow},
      {"detect_dialog", RiskLow},
      {"watch_for_change", RiskLow},
      {"tui_read_prompt", RiskLow},
      {"tui_read_diff", RiskLow},
      {"tui_wait_prompt", RiskLow},
      {"scroll", RiskLow},
      {"macos_copy", RiskLow},
      {"macos_select_all", RiskLow},
      {"macos_find", RiskLow},
      {"macos_minimize", RiskLow},
      {"macos_hide", RiskLow},
      {"macos_fullscreen", RiskLow},
      {"macos_screenshot", RiskLow},
      {"macos_screenshot_region", RiskLow},
      {"macos_back", RiskLow},
      {"macos_forward", RiskLow},
      {"click", RiskMedium},
      {"click_element", RiskMedium},
      {"type_text", RiskMedium},
      {"press_key", RiskMedium},
      {"tui_respond", RiskMedium},
      {"tui_send_keys", RiskMedium},
      {"tui_run_command", RiskMedium},
      {"tui_dismiss_dialog", RiskMedium},
      {"macos_switch_app", RiskMedium},
      {"macos_spotlight", RiskMedium},
      {"macos_save", RiskMedium},
      {"macos_paste", RiskMedium},
      {"macos_cut", RiskMedium},
      {"macos_undo", RiskMedium},
      {"macos_redo", RiskMedium},
      {"macos_close_window", RiskMedium},
      {"macos_new_tab", RiskMedium},
      {"macos_close_tab", RiskMedium},
      {"open_url", RiskMedium},
      {"run_shell", RiskHigh},
  };
  return *rules;
}

// Fixed descriptions of actions that read no parameters.
const std::unordered_map<std::string_view, std::string_view>& FixedDescriptions() {
  static const auto* texts = new std::unordered_map<std::string_view, std::string_view>{
      {"macos_copy", "复制 (⌘C)"},
      {"macos_save", "保存 (⌘S)"},
      {"macos_undo", "撤销 (⌘Z)"},
      {"macos_paste", "粘贴 (⌘V)"},
      {"macos_spotlight", "打开 Spotlight (⌘Space)"},
      {"macos_switch_app", "切换应用 (⌘Tab)"},
      {"macos_close_window", "关闭窗口 (⌘W)"},
      {"tui_dismiss_dialog", "关闭系统对话框/弹窗"},
  };
  return *texts;
}

// The parameters as a record: an object, or null for one without members. Nothing
// when they do not decode.
std::optional<Json> Record(std::optional<std::string_view> params) {
  // Only members and the elements of their lists are read: what lies deeper is dropped as
  // it is parsed, so deeply nested parameters cost no memory.
  const auto shallow = [](int depth, Json::parse_event_t, Json&) { return depth <= 2; };
  Json v = Json::parse(params.value_or(""), shallow, /*allow_exceptions=*/false);
  if (v.is_null()) return Json::object();
  if (!v.is_object()) return std::nullopt;
  return v;
}

// A string member; empty when missing, nothing when of another type.
std::optional<std::string> String(const Json& record, const char* key) {
  std::string out;
  if (!base::json::ReadString(record, key, out, "params")) return std::nullopt;
  return out;
}

std::optional<std::string> StringParam(std::optional<std::string_view> params, const char* key) {
  const auto record = Record(params);
  return record ? String(*record, key) : std::nullopt;
}

// An integer member; 0 when missing, nothing for a fraction, a value out of range or
// another type.
std::optional<std::int64_t> Int(const Json& record, const char* key) {
  std::int64_t out = 0;
  if (!base::json::ReadInt(record, key, out, "params")) return std::nullopt;
  return out;
}

// A list of whole numbers within [lo, hi]; empty when missing.
std::optional<std::vector<std::int64_t>> Numbers(std::optional<std::string_view> params,
                                                 std::int64_t lo, std::int64_t hi) {
  const auto record = Record(params);
  if (!record) return std::nullopt;
  std::vector<std::int64_t> out;
  if (!base::json::ReadInts(*record, "keys", out, "params")) return std::nullopt;
  for (const std::int64_t n : out)
    if (n < lo || n > hi) return std::nullopt;
  return out;
}

bool IsHighRiskHotkey(const std::vector<std::int64_t>& keys, bool orBlocked) {
  std::vector<Key> pressed;
  for (const std::int64_t k : keys) pressed.push_back(static_cast<Key>(k));
  for (const auto entry : highRiskHotkeys)
    if (matchKeys(pressed, entry)) return true;
  if (orBlocked)
    for (const auto& entry : blockedHotkeys)
      if (matchKeys(pressed, entry.keys)) return true;
  return false;
}

// A text of at most 80 bytes, else its first 80 bytes and "...".
std::string Cut(std::string_view text) {
  if (text.size() <= 80) return std::string(text);
  return std::string(text.substr(0, 80)) + "...";
}

double NowSeconds() { return static_cast<double>(base::UnixNanos() / 1'000'000) / 1000.0; }

}  // namespace

const std::array<std::span<const Key>, 3> highRiskHotkeys = {kCtrlC, kCtrlD, kCtrlZ};

std::string newApprovalID() {
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t n = counter.fetch_add(1) + 1;
  return fmt::format("ap-{}-{:04d}", base::UnixNanos() / 1'000'000, n);
}

nlohmann::ordered_json ToJSON(const ApprovalRequest& request) {
  nlohmann::ordered_json out;
  out["id"] = request.id;
  out["action_type"] = request.action_type;
  out["description"] = request.description;
  out["risk_level"] = static_cast<int>(request.risk_level);
  if (request.context) {
    nlohmann::ordered_json c = nlohmann::ordered_json::object();
    if (!request.context->scene_description.empty())
      c["scene_description"] = request.context->scene_description;
    if (!request.context->screenshot_b64.empty())
      c["screenshot_b64"] = request.context->screenshot_b64;
    out["context"] = std::move(c);
  }
  out["params"] = request.params ? nlohmann::ordered_json::parse(*request.params, nullptr, false)
                                 : nlohmann::ordered_json();
  out["timestamp"] = request.timestamp;
  return out;
}

std::string buildDescription(std::string_view action, std::optional<std::string_view> params) {
  const auto fallback = [&] { return fmt::format("执行操作: {}", action); };
  if (action == "click" || action == "click_element") {
    const auto record = Record(params);
    if (!record) return fallback();
    const auto x = Int(*record, "x");
    const auto y = Int(*record, "y");
    const auto target = String(*record, "target");
    if (!x || !y || !target) return fallback();
    if (!target->empty()) return "点击元素: " + base::Quote(*target);
    return fmt::format("点击坐标: ({}, {})", *x, *y);
  }
  if (action == "type" || action == "type_text" || action == "tui_run_command" ||
      action == "tui_respond") {
    const char* key = action == "tui_run_command" ? "command"
                      : action == "tui_respond"   ? "input"
                                                  : "text";
    const auto text = StringParam(params, key);
    if (!text) return fallback();
    if (action == "tui_respond") return "回应终端提示: " + base::Quote(*text);
    if (action == "tui_run_command") return "执行终端命令: " + base::Quote(Cut(*text));
    return "输入文本: " + base::Quote(Cut(*text));
  }
  if (action == "press_key") {
    const auto keys = StringParam(params, "keys");
    if (!keys) return fallback();
    return "按键: " + *keys;
  }
  if (action == "hotkey" || action == "tui_send_keys") {
    const auto keys = Numbers(params, std::numeric_limits<std::int64_t>::min(),
                              std::numeric_limits<std::int64_t>::max());
    if (!keys) return fallback();
    return (action == "hotkey" ? "快捷键: " : "发送快捷键: ") + base::FormatList(*keys);
  }
  if (const auto it = FixedDescriptions().find(action); it != FixedDescriptions().end())
    return std::string(it->second);
  return fallback();
}

ApprovalGateway::ApprovalGateway(GatewayConfig cfg)
    : guardrails_(std::move(cfg.Guardrails)),
      notifier_(std::move(cfg.Notifier)),
      autoApprove_(cfg.AutoApproveList.begin(), cfg.AutoApproveList.end()),
      timeout_(cfg.Timeout),
      enabled_(cfg.Enabled),
      autoMode_(cfg.AutoMode) {}

std::shared_ptr<ApprovalGateway> NewApprovalGateway(GatewayConfig cfg) {
  return std::make_shared<ApprovalGateway>(std::move(cfg));
}

void ApprovalGateway::SetAutoMode(bool on) {
  std::unique_lock lock(mu_);
  autoMode_ = on;
}

bool ApprovalGateway::isAutoMode() const {
  std::shared_lock lock(mu_);
  return autoMode_;
}

bool ApprovalGateway::isAutoApproved(std::string_view action) const {
  std::shared_lock lock(mu_);
  return autoApprove_.contains(action);
}

ActionRiskLevel ApprovalGateway::classifyRisk(std::string_view action,
                                              std::optional<std::string_view> params) const {
  const auto it = RiskRules().find(action);
  const ActionRiskLevel base = it == RiskRules().end() ? RiskMedium : it->second;
  if (action == "type" || action == "type_text" || action == "tui_run_command") {
    const auto text = StringParam(params, action == "tui_run_command" ? "command" : "text");
    if (text && !checkSensitiveText(*text).empty()) return RiskHigh;
  } else if (action == "press_key" || action == "tui_send_keys" || action == "hotkey") {
    const auto keys = Numbers(params, 0, 0xFFFF);
    if (keys && IsHighRiskHotkey(*keys, action == "hotkey")) return RiskHigh;
  }
  return base;
}

void ApprovalGateway::auditApproval(std::string_view action, std::string_view source,
                                    ActionRiskLevel risk, bool approved, std::string_view reason,
                                    std::string_view approvedBy) const {
  const std::string_view result = approved ? "approved" : "denied";
  if (guardrails_) guardrails_->auditWithApproval(action, source, result, reason, risk, approvedBy);
  base::Logf("[ApprovalGateway] {} action={} source={} risk={} result={} reason={}",
             approved ? "INFO" : "WARN", base::Quote(action), base::Quote(source), String(risk),
             result, base::Quote(reason));
}

base::Result<ApprovalVerdict> ApprovalGateway::Approve(const base::Context& ctx,
                                                       std::string_view action,
                                                       std::optional<std::string_view> params,
                                                       std::string_view source) {
  auto decision = CheckAndApprove(ctx, action, params, source, nullptr);
  if (!decision) return base::Fail(std::move(decision).error());
  return ApprovalVerdict{
      .approved = decision->approved, .reason = {}, .params = std::move(decision->modifiedParams)};
}

base::Result<ApprovalDecision> ApprovalGateway::CheckAndApprove(
    const base::Context& ctx, std::string_view action, std::optional<std::string_view> params,
    std::string_view source, const ScreenContext* screenCtx) {
  if (guardrails_) {
    const auto check = guardrails_->CheckAction(action, params.value_or(""), source);
    if (!check.allowed) return base::Fail(base::Error("blocked by guardrails: " + check.reason));
  }

  const ActionRiskLevel risk = classifyRisk(action, params);
  if (!enabled_ || risk == RiskLow || isAutoMode() || isAutoApproved(action)) {
    const std::string_view reason = !enabled_      ? "gateway-disabled"
                                    : isAutoMode() ? "auto-mode"
                                                   : "auto-approved";
    auditApproval(action, source, risk, true, reason, "");
    return ApprovalDecision{
        .approved = true,
    };
  }

  if (!notifier_) {
    auditApproval(action, source, risk, false, "no notifier configured", "");
    return base::Fail(
        base::Errorf("approval required but no notifier configured for action {} (risk={})",
                     base::Quote(action), String(risk)));
  }

  const base::Context requestCtx = timeout_.count() > 0 ? ctx.WithTimeout(timeout_) : ctx;
  ApprovalRequest request;
  request.id = newApprovalID();
  request.action_type = std::string(action);
  request.description = buildDescription(action, params);
  request.risk_level = risk;
  if (screenCtx) request.context = *screenCtx;
  if (params) request.params = std::string(*params);
  request.timestamp = NowSeconds();

  if (risk == RiskHigh && screenCtx && screenCtx->screenshot_b64.empty())
    base::Logf("[ApprovalGateway] WARNING: High-risk action {} without screenshot context",
               base::Quote(action));
  base::Logf("[ApprovalGateway] Requesting approval for {} (risk={}, id={})", base::Quote(action),
             String(risk), request.id);
  auto response = notifier_->RequestApproval(requestCtx, request);
  // The request's own deadline ends with this call.
  if (timeout_.count() > 0) requestCtx.Cancel();
  if (!response) {
    auditApproval(action, source, risk, false, "notifier error: " + response.error().Text(), "");
    return base::Fail(base::Wrap("approval request failed: ", response.error()));
  }
  auditApproval(action, source, risk, response->approved, response->reason, response->approved_by);
  ApprovalDecision decision{
      .approved = response->approved,
  };
  if (response->approved && response->modified_params && !response->modified_params->empty())
    decision.modifiedParams = response->modified_params;
  return decision;
}

}  // namespace input
