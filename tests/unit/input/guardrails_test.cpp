/*
 * Tests the action guardrails. CheckAction decides whether an action from a named source may run:
 * for "type" it judges the text the keys leave behind against sensitive keywords, and for "hotkey"
 * it judges the chord against blocked combinations. Refusals and denials are logged. Every
 * decision, including those recorded through auditWithApproval, is appended as one compact JSON
 * line to the audit file when one could be opened. ReadLines and Keys read that file back in
 * order, and TempDir gives each file test a directory of its own that is removed afterwards.
 */
#include "input/guardrails.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/log.h"

namespace input {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A file that cannot be opened gives an empty vector, since the first getline already fails.
std::vector<std::string> ReadLines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Takes ordered_json so keys come back in the order they stand in the line, which lets tests check
// the encoder's field order.
std::vector<std::string> Keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place and creates the directory with owner-only
    // permissions, so parallel tests never share audit files.
    std::string tmpl = (std::filesystem::temp_directory_path() / "guardrails-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  // remove_all also deletes the audit files the test wrote inside the directory.
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct CheckCase {
  std::string name;
  // Passed to CheckAction as is; the cases show only exactly "type" and "hotkey" are inspected.
  std::string action;
  std::string params;
  std::string reason;  // empty: allowed
};

TEST(ActionGuardrailsTest, CheckActionDecides) {
  const std::string sudo = "Text contains sensitive keyword 'sudo', action blocked";
  const std::string quit = "Blocked dangerous hotkey: Cmd+Q (Quit application)";
  // Text is lower-cased with Unicode rules (U+212A KELVIN SIGN becomes 'k', making "mkfs"), and
  // keywords match inside words. "rm" counts only when a blank or tab follows it. With several
  // keywords present, the reason names the table's first, not the text's first. The raw text is
  // judged as well as the edited one, so "sudo\b\b" is still blocked. A chord is blocked when it
  // contains every key of a combination, in any order and among other keys. Left, right and
  // Control variants count as Command. Any non-integer or out-of-range key lets the whole chord
  // pass.
  const std::vector<CheckCase> cases = {
      {"keyword in capitals", "type", R"({"text":"please SUDO now"})", sudo},
      {"keyword inside a word", "type", R"({"text":"more information"})",
       "Text contains sensitive keyword 'format', action blocked"},
      {"rm followed by a blank", "type", R"({"text":"rm -rf /"})",
       "Text contains sensitive keyword 'rm', action blocked"},
      {"rm followed by a tab", "type", R"({"text":"rm\tx"})",
       "Text contains sensitive keyword 'rm', action blocked"},
      {"rm alone", "type", R"({"text":"rm"})", ""},
      {"table order wins", "type", R"({"text":"halt then sudo"})", sudo},
      {"Unicode lower-casing (Kelvin sign)", "type", "{\"text\":\"m\u212Afs\"}",
       "Text contains sensitive keyword 'mkfs', action blocked"},
      {"harmless text", "type", R"({"text":"hello"})", ""},
      // What the keys leave behind is judged too: backspaces take back, and
      // characters that are never typed drop out.
      {"backspace", "type", R"({"text":"sudx\bo id\n"})", sudo},
      {"backspace before the blank", "type", R"({"text":"rmx\b -rf ./build\n"})",
       "Text contains sensitive keyword 'rm', action blocked"},
      {"NUL", "type", R"({"text":"s\u0000udo id\n"})", sudo},
      {"escape", "type", R"({"text":"su\u001bdo id\n"})", sudo},
      {"DEL and C1 controls", "type", R"({"text":"su\u007fd\u0085o"})", sudo},
      {"a backspace at the start takes nothing", "type", R"({"text":"\bsudo"})", sudo},
      {"the given text still counts", "type", R"({"text":"sudo\b\b"})", sudo},
      {"backspaces that break a keyword", "type", R"({"text":"sud\bo"})", ""},
      {"params not an object", "type", R"(["sudo"])", ""},
      {"params not JSON", "type", "sudo", ""},
      {"params absent", "type", "", ""},
      {"text missing", "type", R"({"words":"sudo"})", ""},
      {"text not a string", "type", R"({"text":["sudo"]})", ""},
      {"other action names are not inspected", "type_text", R"({"text":"sudo"})", ""},
      {"action names are case-sensitive", "Type", R"({"text":"sudo"})", ""},
      {"Cmd+Q", "hotkey", R"({"keys":[55,12]})", quit},
      {"Q then Cmd", "hotkey", R"({"keys":[12,55]})", quit},
      {"Cmd twice is a set match", "hotkey", R"({"keys":[55,55]})", quit},
      {"Cmd+Shift+Delete in any order", "hotkey", R"({"keys":[51,55,56]})",
       "Blocked dangerous hotkey: Cmd+Shift+Delete (Empty Trash)"},
      // Keys held around a blocked combination still make it.
      {"Cmd+Shift+Q holds Cmd+Q", "hotkey", R"({"keys":[55,56,12]})", quit},
      {"a key after Cmd+Q", "hotkey", R"({"keys":[55,12,0]})", quit},
      {"a key before Cmd+Q", "hotkey", R"({"keys":[0,55,12]})", quit},
      {"Cmd twice, then Q", "hotkey", R"({"keys":[55,55,12]})", quit},
      {"right Command+Q among others", "hotkey", R"({"keys":[1,54,2,12,3]})", quit},
      {"Empty Trash and a key", "hotkey", R"({"keys":[55,56,51,0]})",
       "Blocked dangerous hotkey: Cmd+Shift+Delete (Empty Trash)"},
      {"both: the first entry names it", "hotkey", R"({"keys":[51,56,12,55]})", quit},
      {"Cmd+Shift+W is neither", "hotkey", R"({"keys":[55,56,13]})", ""},
      {"Cmd+Delete lacks Shift", "hotkey", R"({"keys":[55,51,0]})", ""},
      {"right Command+Q", "hotkey", R"({"keys":[54,12]})", quit},
      {"Cmd+right Shift+Delete", "hotkey", R"({"keys":[55,60,51]})",
       "Blocked dangerous hotkey: Cmd+Shift+Delete (Empty Trash)"},
      {"right Option is not Command", "hotkey", R"({"keys":[61,12]})", ""},
      // The chord as the desktop posts it: Command is Control here, so Control+Q is
      // what Cmd+Q does.
      {"Control+Q posts Cmd+Q's chord", "hotkey", R"({"keys":[59,12]})", quit},
      {"right Control+Q", "hotkey", R"({"keys":[62,12]})", quit},
      {"Q then Control", "hotkey", R"({"keys":[12,59]})", quit},
      {"Control+Shift+Q holds it", "hotkey", R"({"keys":[59,56,12]})", quit},
      {"Control+Shift+Delete", "hotkey", R"({"keys":[59,56,51]})",
       "Blocked dangerous hotkey: Cmd+Shift+Delete (Empty Trash)"},
      {"Control and Command with Shift+Delete", "hotkey", R"({"keys":[62,54,60,51]})",
       "Blocked dangerous hotkey: Cmd+Shift+Delete (Empty Trash)"},
      {"Option+Q posts Alt+Q", "hotkey", R"({"keys":[58,12]})", ""},
      {"Control+W is neither", "hotkey", R"({"keys":[59,13]})", ""},
      {"keys as texts", "hotkey", R"({"keys":["55","12"]})", ""},
      {"key out of range", "hotkey", R"({"keys":[55,65548]})", ""},
      {"fractional key", "hotkey", R"({"keys":[55.0,12]})", ""},
      {"no keys", "hotkey", R"({"keys":[]})", ""},
      {"click passes", "click", R"({"x":1,"y":2})", ""},
  };
  // Captures the log lines the blocked cases produce.
  base::LogCapture log;
  auto guardrails = NewActionGuardrails("");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The third argument is the source that the log and audit lines name.
    const auto d = guardrails->CheckAction(c.action, c.params, "rest-api");
    // A decision is allowed exactly when its reason is empty.
    EXPECT_EQ(d.allowed, c.reason.empty());
    EXPECT_EQ(d.reason, c.reason);
  }
}

// Only BLOCKED checks and DENIED approvals reach the log; the allowed check and the approved
// approval write nothing there.
TEST(ActionGuardrailsTest, RefusalsAndDenialsAreLoggedAllowedAndApprovedAreNot) {
  base::LogCapture log;
  auto guardrails = NewActionGuardrails("");
  (void)guardrails->CheckAction("type", R"({"text":"SUDO"})", "rest-api");
  (void)guardrails->CheckAction("type", R"({"text":"fine"})", "ws-control");
  guardrails->auditWithApproval("click", "mcp", "approved", "auto-approved", RiskLow, "");
  guardrails->auditWithApproval("run_shell", "mcp", "denied", "no notifier configured", RiskHigh,
                                "");
  // Values holding control characters are quoted with \n, \r and \x00 escapes, so a newline cannot
  // start a forged log line; the explicit length keeps the NUL that a C string would drop. Values
  // without such characters appear bare.
  guardrails->auditWithApproval("click\n2026/12/16 10:00:00 [Guardrails] forged", "mcp\r", "denied",
                                std::string("no\0", 3), RiskHigh, "");
  EXPECT_THAT(log.Lines(),
              ElementsAre("[Guardrails] BLOCKED type from rest-api: Text contains sensitive "
                          "keyword 'sudo', action blocked",
                          "[Guardrails] DENIED run_shell from mcp: no notifier configured",
                          "[Guardrails] DENIED \"click\\n2026/12/16 10:00:00 [Guardrails] "
                          "forged\" from \"mcp\\r\": \"no\\x00\""));
}

TEST(ActionGuardrailsTest, AuditFileHoldsOneLinePerDecision) {
  TempDir dir;
  const auto path = dir.path() / "audit.jsonl";
  // Seconds since the epoch, taken before the guardrails exist so every ts must be at least this.
  const double before =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto guardrails = NewActionGuardrails(path.string());
  (void)guardrails->CheckAction("type", R"({"text":"sudo <x> & y"})", "rest-api");
  (void)guardrails->CheckAction("click", R"({"x":1})", "rest-api-batch");
  // An approval with an approver and a risk level adds the approved_by and risk_level fields.
  guardrails->auditWithApproval("type_text", "mcp", "approved", "user ok", RiskHigh, "alice");
  // Counts the lines written: one per CheckAction and one per auditWithApproval.
  EXPECT_EQ(guardrails->AuditEntries(), 3);

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file is created with 0644 filtered by the process umask. umask(0) reads the current mask,
  // and the second call puts it back. For example, umask 022 gives 0644 and umask 077 gives 0600.
  EXPECT_EQ(
      st.st_mode & 0777, 0644 & ~[] {
        const mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());

  const auto lines = ReadLines(path);
  ASSERT_EQ(lines.size(), 3u);
  const auto blocked = nlohmann::ordered_json::parse(lines[0]);
  // Blocked lines carry a reason; the allowed line below has none.
  EXPECT_THAT(Keys(blocked), ElementsAre("ts", "action", "source", "result", "reason"));
  EXPECT_EQ(blocked["result"], "blocked");
  // The system's writer escapes HTML characters.
  EXPECT_THAT(lines[0], ::testing::HasSubstr("\"action\":\"type\",\"source\":\"rest-api\""));
  // The 1 ms slack covers ts rounded to milliseconds falling just below before. The last check
  // shows that rounding, as in 1700000000.123.
  const double ts = blocked["ts"];
  EXPECT_GE(ts, before - 0.001);
  EXPECT_LT(ts, before + 60);
  EXPECT_DOUBLE_EQ(ts * 1000, std::round(ts * 1000));

  const auto allowed = nlohmann::ordered_json::parse(lines[1]);
  EXPECT_THAT(Keys(allowed), ElementsAre("ts", "action", "source", "result"));
  EXPECT_EQ(allowed["result"], "allowed");
  EXPECT_EQ(allowed["source"], "rest-api-batch");

  const auto approved = nlohmann::ordered_json::parse(lines[2]);
  EXPECT_THAT(Keys(approved), ElementsAre("ts", "action", "source", "result", "reason",
                                          "approved_by", "risk_level"));
  // RiskHigh is written as the number 2.
  EXPECT_EQ(approved["risk_level"], 2);
}

TEST(ActionGuardrailsTest, EncodeAuditEntryIsCompactAndEscaped) {
  AuditEntry e;
  e.ts = 1700000000.123;
  e.action = "type";
  e.source = "rest-api";
  e.result = "blocked";
  e.reason = "a<b>&c";
  EXPECT_EQ(EncodeAuditEntry(e),
            "{\"ts\":1700000000.123,\"action\":\"type\",\"source\":\"rest-api\","
            "\"result\":\"blocked\",\"reason\":\"a\\u003cb\\u003e\\u0026c\"}\n");
}

TEST(ActionGuardrailsTest, AppendsToAnExistingFileAndConcurrentLinesNeverInterleave) {
  TempDir dir;
  const auto path = dir.path() / "audit.jsonl";
  { std::ofstream(path) << "earlier line\n"; }
  auto guardrails = NewActionGuardrails(path.string());
  // 8 threads × 200 checks gives 1600 lines, plus the earlier line makes 1601.
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  {
    // jthreads join when this block ends, so every line is written before the file is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Texts of 0, 50, … 350 characters give lines of different lengths, so an interleaved
        // write would leave a line that is not valid JSON.
        const std::string text(t * 50, 'x');  // lines of different lengths
        for (int i = 0; i < kEach; ++i)
          (void)guardrails->CheckAction("type", R"({"text":")" + text + "\"}", "rest-api");
      });
    }
  }
  const auto lines = ReadLines(path);
  ASSERT_EQ(lines.size(), 1u + kThreads * kEach);
  EXPECT_EQ(lines[0], "earlier line");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // With exceptions off, a malformed line parses to a discarded value instead of throwing, so
    // the assertion can show the line.
    const auto j = nlohmann::json::parse(lines[i], nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << lines[i];
    EXPECT_EQ(j["result"], "allowed");
  }
}

TEST(ActionGuardrailsTest, UnopenableFileWarnsAndWorksWithoutIt) {
  base::LogCapture log;
  TempDir dir;
  // The missing subdirectory is not created, so opening fails.
  const auto path = dir.path() / "missing" / "audit.jsonl";
  auto guardrails = NewActionGuardrails(path.string());
  // The warning comes once, at construction.
  EXPECT_THAT(log.Lines(),
              ElementsAre("[Guardrails] Warning: cannot open audit log " + path.string() +
                          ": open " + path.string() + ": no such file or directory"));
  // Decisions still work without a file.
  EXPECT_FALSE(guardrails->CheckAction("hotkey", R"({"keys":[55,12]})", "mcp").allowed);
  // Entries are counted only when written to a file.
  EXPECT_EQ(guardrails->AuditEntries(), 0);
}

TEST(ActionGuardrailsTest, CloseReleasesTheFile) {
  TempDir dir;
  const auto path = dir.path() / "audit.jsonl";
  auto guardrails = NewActionGuardrails(path.string());
  (void)guardrails->CheckAction("click", "{}", "rest-api");
  guardrails->Close();
  // A second Close is harmless. Checks made after closing still decide, but they are neither
  // written nor counted.
  guardrails->Close();
  (void)guardrails->CheckAction("click", "{}", "rest-api");
  EXPECT_EQ(ReadLines(path).size(), 1u);
  EXPECT_EQ(guardrails->AuditEntries(), 1);
}

// matchKeys needs equal lengths and each chord key to be in the combination, so {Q, Q} matches
// Cmd+Q. containsKeys needs each combination key to be in the chord, so {Cmd, Cmd} lacks Q. An
// empty chord gives no reason.
TEST(MatchKeysTest, IsASetTestOfEqualLength) {
  const std::vector<Key> cmdQ = {KeyCommand, KeyQ};
  EXPECT_TRUE(matchKeys(std::vector<Key>{KeyQ, KeyCommand}, cmdQ));
  EXPECT_TRUE(matchKeys(std::vector<Key>{KeyQ, KeyQ}, cmdQ));
  EXPECT_FALSE(matchKeys(std::vector<Key>{KeyCommand}, cmdQ));
  EXPECT_FALSE(matchKeys(std::vector<Key>{KeyCommand, KeyW}, cmdQ));
  EXPECT_THAT(checkBlockedHotkey(std::vector<Key>{}), IsEmpty());
  EXPECT_TRUE(containsKeys(std::vector<Key>{KeyW, KeyQ, KeyCommand}, cmdQ));
  EXPECT_FALSE(containsKeys(std::vector<Key>{KeyCommand, KeyCommand}, cmdQ));
}

}  // namespace
}  // namespace input
