/*
 * Drives the approval gateway through its decision path and checks what it returns, what it writes
 * to its audit file and what it logs. A fake notifier stands in for the approver: it records each
 * request and answers with whatever function the case installs. The table test builds one config
 * per case on a common base (guardrails writing to a fresh audit file, 60 s timeout, enabled, no
 * notifier), lets the case change it, makes one CheckAndApprove call, and compares the decision or
 * error text and every audit line. Separate tests pin the log lines, the request sent to the
 * approver, the descriptions and the approval ID sequence.
 */
#include "input/approval_gateway.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <vector>

#include "base/log.h"

namespace input {
namespace {

using namespace std::chrono_literals;

// Answers every request as told and keeps what it was asked.
class FakeNotifier final : public ApprovalNotifier {
 public:
  // Must be set before the gateway asks; it receives the gateway's context, so a case can wait on
  // that context's deadline or inspect it.
  std::function<base::Result<ApprovalResponse>(const base::Context&)> answer;
  std::vector<ApprovalRequest> requests;

  base::Result<ApprovalResponse> RequestApproval(const base::Context& ctx,
                                                 const ApprovalRequest& request) override {
    // Recorded before answering, so the request is kept even when the answer fails.
    requests.push_back(request);
    return answer(ctx);
  }
};

// "result reason risk" of each audit line after the first `skip`.
std::vector<std::string> AuditLines(const std::filesystem::path& path) {
  // A missing file leaves the stream failed, so the loop reads nothing and the result is empty; a
  // line that is not JSON makes parse throw.
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    const auto j = nlohmann::json::parse(line);
    // A missing reason becomes empty and a missing risk_level becomes 0, so a bare guardrails line
    // reads "allowed||0", while result denied, reason "no notifier configured", risk_level 1
    // becomes "denied|no notifier configured|1".
    out.push_back(j["result"].get<std::string>() + "|" + j.value("reason", "") + "|" +
                  std::to_string(j.value("risk_level", 0)));
  }
  return out;
}

// One row of the decision table: the call's inputs, how to change the base config, and the
// expected outcome and audit lines.
struct Case {
  std::string name;
  std::string action;
  std::optional<std::string> params;
  std::function<void(GatewayConfig&)> setup;  // on top of: enabled, 60 s, no notifier
  std::string wantError;                      // empty: no error
  bool wantApproved = false;
  // nullopt expects the decision to carry no modified parameters.
  std::optional<std::string> wantModified;
  // Every audit line in order, in the form AuditLines produces.
  std::vector<std::string> wantAudit;
};

TEST(ApprovalGatewayTest, DecidesInItsFourStages) {
  // Builds a setup that installs a notifier approving every request with reason "fine" and the
  // given modified parameters; the row passing an empty string shows the gateway turns empty
  // parameters into none.
  auto approve = [](std::optional<std::string> modified) {
    return [modified](GatewayConfig& c) {
      auto n = std::make_shared<FakeNotifier>();
      n->answer = [modified](const base::Context&) -> base::Result<ApprovalResponse> {
        return ApprovalResponse{
            .approved = true, .reason = "fine", .modified_params = modified, .approved_by = "ana"};
      };
      c.Notifier = n;
    };
  };
  // Guardrails write an "allowed" line first, then the gateway writes its decision with risk 0, 1
  // or 2 for low, medium or high, as the paired error texts show; when guardrails refuse, theirs
  // is the only line.
  const std::vector<Case> cases = {
      {"low risk runs at once",
       "scroll",
       R"({"x":1})",
       nullptr,
       "",
       true,
       std::nullopt,
       {"allowed||0", "approved|auto-approved|0"}},
      {"medium without notifier",
       "click",
       R"({"x":1,"y":2})",
       nullptr,
       R"(approval required but no notifier configured for action "click" (risk=medium))",
       false,
       std::nullopt,
       {"allowed||0", "denied|no notifier configured|1"}},
      {"type_text with a keyword is high",
       "type_text",
       R"({"text":"run Sudo now"})",
       nullptr,
       R"(approval required but no notifier configured for action "type_text" (risk=high))",
       false,
       std::nullopt,
       {"allowed||0", "denied|no notifier configured|2"}},
      {"ctrl+c as a hotkey is high",
       "hotkey",
       R"({"keys":[59,8]})",
       nullptr,
       R"(approval required but no notifier configured for action "hotkey" (risk=high))",
       false,
       std::nullopt,
       {"allowed||0", "denied|no notifier configured|2"}},
      {"cmd+q is the guardrails' refusal",
       "hotkey",
       R"({"keys":[55,12]})",
       nullptr,
       "blocked by guardrails: Blocked dangerous hotkey: Cmd+Q (Quit application)",
       false,
       std::nullopt,
       {"blocked|Blocked dangerous hotkey: Cmd+Q (Quit application)|0"}},
      {"press_key sends key, not keys: medium",
       "press_key",
       R"({"key":8})",
       nullptr,
       R"(approval required but no notifier configured for action "press_key" (risk=medium))",
       false,
       std::nullopt,
       {"allowed||0", "denied|no notifier configured|1"}},
      {"an action without a row is medium",
       "double_click",
       std::nullopt,
       nullptr,
       R"(approval required but no notifier configured for action "double_click" (risk=medium))",
       false,
       std::nullopt,
       {"allowed||0", "denied|no notifier configured|1"}},
      {"disabled approves even run_shell",
       "run_shell",
       R"({"command":"ls"})",
       [](GatewayConfig& c) { c.Enabled = false; },
       "",
       true,
       std::nullopt,
       {"allowed||0", "approved|gateway-disabled|2"}},
      {"auto mode beats the list",
       "click",
       "{}",
       [](GatewayConfig& c) {
         // Both are set and the audit reason is auto-mode, so auto mode is consulted before the
         // list.
         c.AutoMode = true;
         c.AutoApproveList = {"click"};
       },
       "",
       true,
       std::nullopt,
       {"allowed||0", "approved|auto-mode|1"}},
      {"a listed action",
       "open_url",
       "{}",
       [](GatewayConfig& c) { c.AutoApproveList = {"open_url"}; },
       "",
       true,
       std::nullopt,
       {"allowed||0", "approved|auto-approved|1"}},
      {"approver replaces the parameters",
       "type_text",
       R"({"text":"x"})",
       approve(R"({"text": "abc"})"),
       "",
       true,
       R"({"text": "abc"})",
       {"allowed||0", "approved|fine|1"}},
      {"approver's empty parameters are none",
       "type_text",
       R"({"text":"x"})",
       approve(""),
       "",
       true,
       std::nullopt,
       {"allowed||0", "approved|fine|1"}},
      {"approver says no",
       "click",
       "{}",
       [](GatewayConfig& c) {
         auto n = std::make_shared<FakeNotifier>();
         n->answer = [](const base::Context&) -> base::Result<ApprovalResponse> {
           return ApprovalResponse{.approved = false, .reason = "not now"};
         };
         c.Notifier = n;
       },
       "",
       false,
       std::nullopt,
       {"allowed||0", "denied|not now|1"}},
      {"approver out of time",
       "click",
       "{}",
       [](GatewayConfig& c) {
         // The gateway's deadline is far shorter than the notifier's 5 s wait, so the wait ends at
         // the deadline and the notifier returns the context's own error, which the gateway
         // reports as an error and as a denied audit line.
         c.Timeout = 20ms;
         auto n = std::make_shared<FakeNotifier>();
         n->answer = [](const base::Context& ctx) -> base::Result<ApprovalResponse> {
           ctx.WaitFor(5s);
           return base::Fail(*ctx.Err());
         };
         c.Notifier = n;
       },
       "approval request failed: context deadline exceeded",
       false,
       std::nullopt,
       {"allowed||0", "denied|notifier error: context deadline exceeded|1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::LogCapture log;
    // One directory per process and case index (the distance of c from the first element), so
    // cases and parallel test processes do not share an audit file.
    const auto dir =
        std::filesystem::temp_directory_path() /
        ("gateway-" + std::to_string(::getpid()) + "-" + std::to_string(&c - &cases[0]));
    std::filesystem::create_directories(dir);
    GatewayConfig cfg{.Guardrails = NewActionGuardrails((dir / "audit.jsonl").string()),
                      .Timeout = 60s,
                      .Enabled = true};
    // Most rows have no setup and run on the base config unchanged.
    if (c.setup) c.setup(cfg);
    auto gateway = NewApprovalGateway(cfg);
    auto d =
        gateway->CheckAndApprove(base::Context::Background(), c.action, c.params, "mcp", nullptr);
    if (c.wantError.empty()) {
      // On an unexpected failure the error text is printed with the assertion.
      ASSERT_TRUE(d.has_value()) << d.error().Text();
      EXPECT_EQ(d->approved, c.wantApproved);
      EXPECT_EQ(d->modifiedParams, c.wantModified);
    } else {
      ASSERT_FALSE(d.has_value());
      EXPECT_EQ(d.error().Text(), c.wantError);
    }
    // Read after the call returns, so every line the decision wrote is present.
    EXPECT_EQ(AuditLines(dir / "audit.jsonl"), c.wantAudit);
    std::filesystem::remove_all(dir);
  }
}

TEST(ApprovalGatewayTest, LogsEachDecision) {
  base::LogCapture log;
  // No notifier is configured, so the medium-risk click is denied while the low-risk scroll is
  // approved; the log has INFO for the approval, WARN for the denial, plus the guardrails' own
  // denial line.
  auto gateway = NewApprovalGateway({.Guardrails = NewActionGuardrails(""), .Enabled = true});
  (void)gateway->CheckAndApprove(base::Context::Background(), "scroll", "{}", "mcp", nullptr);
  (void)gateway->CheckAndApprove(base::Context::Background(), "click", "{}", "mcp", nullptr);
  EXPECT_TRUE(log.Contains(
      R"([ApprovalGateway] INFO action="scroll" source="mcp" risk=low result=approved reason="auto-approved")"));
  EXPECT_TRUE(log.Contains(R"([Guardrails] DENIED click from mcp: no notifier configured)"));
  EXPECT_TRUE(log.Contains(
      R"([ApprovalGateway] WARN action="click" source="mcp" risk=medium result=denied reason="no notifier configured")"));
}

TEST(ApprovalGatewayTest, AsksTheApproverWithTheRequest) {
  base::LogCapture log;
  auto notifier = std::make_shared<FakeNotifier>();
  notifier->answer = [](const base::Context& ctx) -> base::Result<ApprovalResponse> {
    // Checks that the approver gets a context with a deadline, here from the 60 s Timeout.
    EXPECT_TRUE(ctx.Deadline().has_value());
    return ApprovalResponse{.approved = true};
  };
  auto gateway = NewApprovalGateway({.Notifier = notifier, .Timeout = 60s, .Enabled = true});
  // Only the scene description is set; the warning below shows this alone does not count as
  // screenshot context for a high-risk action.
  const ScreenContext screen{.scene_description = "a terminal"};
  (void)gateway->CheckAndApprove(base::Context::Background(), "run_shell", R"({"command":"ls"})",
                                 "mcp", &screen);
  ASSERT_EQ(notifier->requests.size(), 1u);
  const ApprovalRequest& r = notifier->requests[0];
  // "ap-", 13 digits, then a sequence of at least four digits.
  EXPECT_TRUE(std::regex_match(r.id, std::regex(R"(ap-\d{13}-\d{4,})"))) << r.id;
  const auto j = ToJSON(r);
  // Keys are compared as a list, so their order matters as well as their set.
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "action_type", "description", "risk_level",
                                            "context", "params", "timestamp"}));
  EXPECT_EQ(j["risk_level"], 2);
  EXPECT_EQ(j["description"], "执行操作: run_shell");
  // Unset fields of the screen context do not appear.
  EXPECT_EQ(j["context"].dump(), R"({"scene_description":"a terminal"})");
  EXPECT_EQ(j["params"].dump(), R"({"command":"ls"})");
  EXPECT_TRUE(log.Contains(
      R"([ApprovalGateway] WARNING: High-risk action "run_shell" without screenshot context)"));
  // The logged id is the same one sent in the request.
  EXPECT_TRUE(log.Contains(
      R"([ApprovalGateway] Requesting approval for "run_shell" (risk=high, id=)" + r.id + ")"));
}

TEST(ApprovalGatewayTest, DescribesActionsForTheApprover) {
  const std::string hundred(100, 'a');
  // Rows show the rules: numeric x and y give coordinates; a target gives a quoted element name
  // with inner quotes escaped; a non-numeric x, or an action without a rule, gives the generic
  // text; text past 80 characters is cut to 80 plus "..."; newlines are escaped; a numeric key
  // gives nothing after the label; a key array prints space-separated in brackets.
  const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> cases = {
      {"click", R"({"x":10,"y":20})", "点击坐标: (10, 20)"},
      {"click", R"({"x":10,"target":"OK \"now\""})", R"(点击元素: "OK \"now\"")"},
      {"click", R"({"x":"10"})", "执行操作: click"},
      {"type_text", R"({"text":")" + hundred + "\"}",
       "输入文本: \"" + hundred.substr(0, 80) + "...\""},
      {"type", R"({"text":"a\nb"})", R"(输入文本: "a\nb")"},
      {"press_key", R"({"key":8})", "按键: "},
      {"press_key", R"({"keys":"ctrl+c"})", "按键: ctrl+c"},
      {"hotkey", R"({"keys":[55,8]})", "快捷键: [55 8]"},
      {"tui_send_keys", R"({"keys":[]})", "发送快捷键: []"},
      {"tui_respond", R"({"input":"y"})", R"(回应终端提示: "y")"},
      {"tui_run_command", R"({"command":"make"})", R"(执行终端命令: "make")"},
      {"macos_spotlight", std::nullopt, "打开 Spotlight (⌘Space)"},
      {"macos_copy", "{}", "复制 (⌘C)"},
      {"open_url", R"({"target":"x"})", "执行操作: open_url"},
  };
  for (const auto& [action, params, want] : cases)
    EXPECT_EQ(buildDescription(action, params), want);
}

TEST(ApprovalGatewayTest, IdsCountUpProcessWide) {
  // The number after the last '-' is the sequence.
  const auto seq = [](const std::string& id) { return std::stoll(id.substr(id.rfind('-') + 1)); };
  // Other tests also draw IDs, so the starting value is read rather than assumed.
  const auto first = seq(newApprovalID());
  EXPECT_EQ(seq(newApprovalID()), first + 1);
  // The sequence is zero-padded to at least four digits.
  EXPECT_TRUE(newApprovalID().ends_with(fmt::format("-{:04d}", first + 2)));
}

}  // namespace
}  // namespace input
