/*
 * Exercises the window HTTP routes that registerWindowRoutes installs on an in-memory ServeMux,
 * using a capturer double whose window list, exclusion set and failure text each test sets
 * directly. Every request goes through Do, which builds the request, serves it on the mux and
 * returns the recorded status, headers and body. The tests then check the JSON written back, the
 * state left on the capturer and the lines held by the log capture. The last test registers the
 * routes against a DarwinCapturer to check how a backend without window listing answers.
 */
#include "api/window_routes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "capture/capturer_base.h"
#include "capture/darwin_capturer.h"
#include "http/mux.h"
#include "http/response_recorder.h"
#include "request_builder.h"

namespace api {
namespace {

using http::testing::MakeRequest;

// A capturer whose window operations do what the test sets: the id set is kept as a
// backend keeps it, and each operation fails with `failure` while it is set.
class WindowCapturer final : public capture::CapturerBase {
 public:
  // Built from a default CaptureConfig; the routes under test only reach the window operations
  // overridden below.
  WindowCapturer() : CapturerBase(capture::CaptureConfig{}) {}
  // Stops the base capturer when the double is destroyed and discards the result.
  ~WindowCapturer() override { (void)Stop(); }

  // Returned as-is by ListWindows while failure is unset, so the JSON keeps this order.
  std::vector<capture::WindowInfo> windows;
  // Current exclusion set: SetExcludedWindows replaces it whole and GetExcludedWindows returns it,
  // always as a present optional, so these tests never reach the route's null case.
  std::vector<uint32_t> excluded;
  // Bundle IDs appended by ExcludeApp in call order; duplicates are kept.
  std::vector<std::string> excludedApps;
  // While set, ListWindows, SetExcludedWindows and ExcludeApp fail with this text and change no
  // state; GetExcludedWindows ignores it.
  std::optional<std::string> failure;

  capture::DisplayInfo DisplayInfo() const override { return {}; }
  base::Result<void> ExcludeApp(std::string_view bundleID) override {
    if (failure) return base::Fail(base::Error(*failure));
    excludedApps.emplace_back(bundleID);
    return base::Ok();
  }
  // Ignores failure, so a GET of the exclusion set keeps working while other operations fail.
  std::optional<std::vector<uint32_t>> GetExcludedWindows() const override { return excluded; }
  base::Result<std::vector<capture::WindowInfo>> ListWindows() override {
    if (failure) return base::Fail(base::Error(*failure));
    return windows;
  }
  // Assigns rather than merges, so an empty span leaves the set empty.
  base::Result<void> SetExcludedWindows(std::span<const uint32_t> ids) override {
    if (failure) return base::Fail(base::Error(*failure));
    excluded.assign(ids.begin(), ids.end());
    return base::Ok();
  }

 private:
  // The double has no capture loops for the base to run.
  std::vector<CaptureLoop> captureLoops() override { return {}; }
};

class WindowRoutesTest : public ::testing::Test {
 protected:
  // Runs in the constructor body, after capturer_ and mux_ are constructed, so the handlers are
  // bound to live members for the whole test.
  WindowRoutesTest() { registerWindowRoutes(mux_, capturer_); }

  // Serves one request synchronously and returns its recorder; the body defaults to empty, which
  // the POST routes reject as invalid JSON.
  http::ResponseRecorder Do(const std::string& method, const std::string& path,
                            const std::string& body = "") {
    http::ResponseRecorder rec;
    mux_.ServeHTTP(MakeRequest(method, path, {}, body), rec);
    return rec;
  }

  WindowCapturer capturer_;
  http::ServeMux mux_;
  // Collects log output for the whole test; tests read it through Contains, Lines and Clear.
  base::LogCapture log_;
};

// Each route accepts only its own methods. Any other method gets 405 with a plain-text body ending
// in a newline, unlike the JSON errors that every other failure below returns.
TEST_F(WindowRoutesTest, WrongMethodsArePlainText405) {
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/api/windows"},
                                                        {"DELETE", "/api/windows"},
                                                        {"PUT", "/api/windows/exclude"},
                                                        {"GET", "/api/windows/exclude/app"}}) {
    SCOPED_TRACE(method + " " + path);
    auto rec = Do(method, path);
    EXPECT_EQ(rec.status, 405);
    EXPECT_EQ(rec.body, "Method not allowed\n");
    EXPECT_EQ(rec.HeaderMap().Get("Content-Type"), "text/plain; charset=utf-8");
  }
}

// An empty list still serialises as an empty array, and count is written before windows.
TEST_F(WindowRoutesTest, ListsWindowsWithTheirCountFirst) {
  auto rec = Do("GET", "/api/windows");
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.HeaderMap().Get("Content-Type"), "application/json");
  EXPECT_EQ(rec.body, "{\"count\":0,\"windows\":[]}\n");

  capturer_.windows = {{.WindowID = 7,
                        .Title = "Notes <draft>",
                        .AppName = "notes",
                        .BundleID = "org.notes",
                        .X = 10,
                        .Y = 20,
                        .Width = 300,
                        .Height = 200,
                        .OnScreen = true,
                        .Layer = 0}};
  // Every WindowInfo field appears under its snake_case key, in declaration order.
  rec = Do("GET", "/api/windows");
  EXPECT_EQ(rec.body, R"({"count":1,"windows":[{"window_id":7,"title":"Notes \u003cdraft\u003e",)"
                      R"("app_name":"notes","bundle_id":"org.notes","x":10,"y":20,"width":300,)"
                      R"("height":200,"on_screen":true,"layer":0}]})"
                      "\n");
}

TEST_F(WindowRoutesTest, ExclusionSetIsReplacedAndCleared) {
  EXPECT_EQ(Do("GET", "/api/windows/exclude").body, "{\"excluded_window_ids\":[]}\n");

  // The unknown key other is ignored; only window_ids is read.
  auto rec = Do("POST", "/api/windows/exclude", R"({"window_ids":[42,43],"other":true})");
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.body, "{\"status\":\"updated\"}\n");
  // The log line counts the ids just stored: 2 here and 0 after the {} below.
  EXPECT_TRUE(log_.Contains("[Windows] Excluded 2 window(s)"));
  EXPECT_EQ(Do("GET", "/api/windows/exclude").body, "{\"excluded_window_ids\":[42,43]}\n");

  // POST replaces the set; what follows the first JSON value is not read.
  Do("POST", "/api/windows/exclude", R"({"window_ids":[4294967295]} trailing)");
  // 4294967295 is the largest uint32 value and is accepted; 4294967296 is rejected in the next
  // test.
  EXPECT_EQ(capturer_.excluded, std::vector<uint32_t>{4294967295u});

  // {} means no ids: every exclusion goes.
  rec = Do("POST", "/api/windows/exclude", "{}");
  EXPECT_EQ(rec.body, "{\"status\":\"updated\"}\n");
  EXPECT_TRUE(log_.Contains("[Windows] Excluded 0 window(s)"));
  EXPECT_TRUE(capturer_.excluded.empty());

  // Set directly, so DELETE has something to clear no matter what the earlier POSTs left.
  capturer_.excluded = {1, 2};
  rec = Do("DELETE", "/api/windows/exclude");
  EXPECT_EQ(rec.body, "{\"status\":\"cleared\"}\n");
  EXPECT_TRUE(log_.Contains("[Windows] Cleared all exclusions"));
  EXPECT_TRUE(capturer_.excluded.empty());
}

// Each body fails to decode into a list of uint32 ids: empty input, a non-object, a bare string, a
// truncated value, a negative, a fraction, a value one past the uint32 range, a string id and a
// bare number. The earlier set {9} survives every case, so decoding finishes before the capturer
// is touched.
TEST_F(WindowRoutesTest, UnreadableBodiesAre400AndChangeNothing) {
  capturer_.excluded = {9};
  for (const std::string body :
       {"", "[1,2]", "\"ids\"", "{\"window_ids\":", R"({"window_ids":[-1]})",
        R"({"window_ids":[1.5]})", R"({"window_ids":[4294967296]})", R"({"window_ids":["7"]})",
        R"({"window_ids":7})"}) {
    SCOPED_TRACE(body);
    auto rec = Do("POST", "/api/windows/exclude", body);
    EXPECT_EQ(rec.status, 400);
    EXPECT_EQ(rec.HeaderMap().Get("Content-Type"), "application/json");
    EXPECT_TRUE(rec.body.starts_with("{\"error\":\"invalid JSON: ")) << rec.body;
    EXPECT_EQ(capturer_.excluded, std::vector<uint32_t>{9});
  }
  // The app route rejects an empty body, an array and a non-string bundle_id with the same
  // invalid-JSON text, and ExcludeApp is never reached.
  for (const std::string body : {"", "[]", R"({"bundle_id":5})"}) {
    SCOPED_TRACE(body);
    auto rec = Do("POST", "/api/windows/exclude/app", body);
    EXPECT_EQ(rec.status, 400);
    EXPECT_TRUE(rec.body.starts_with("{\"error\":\"invalid JSON: ")) << rec.body;
  }
  EXPECT_TRUE(capturer_.excludedApps.empty());
}

TEST_F(WindowRoutesTest, ExcludesAnApplicationByItsBundleID) {
  // An empty string, a missing key and JSON null all decode but leave bundle_id empty. That case
  // gets its own 400 text instead of the invalid-JSON one.
  for (const std::string body : {R"({"bundle_id":""})", "{}", "null"}) {
    SCOPED_TRACE(body);
    auto rec = Do("POST", "/api/windows/exclude/app", body);
    EXPECT_EQ(rec.status, 400);
    EXPECT_EQ(rec.body, "{\"error\":\"bundle_id is required\"}\n");
  }
  auto rec = Do("POST", "/api/windows/exclude/app", R"({"bundle_id":"org.notes"})");
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.body, "{\"bundle_id\":\"org.notes\",\"status\":\"excluded\"}\n");
  EXPECT_EQ(capturer_.excludedApps, std::vector<std::string>{"org.notes"});
  EXPECT_TRUE(log_.Contains("[Windows] Excluded all windows from org.notes"));
}

// With failure set, each capturer-backed route answers 500 and puts the failure text,
// JSON-escaped, in the error field.
TEST_F(WindowRoutesTest, CapturerFailuresAre500WithTheirText) {
  capturer_.failure = "stream \"x\" gone";
  struct Case {
    std::string method, path, body, log;
  };
  // DELETE expects no log line at all, while the other three cases each expect exactly one line
  // naming the failed operation and its message.
  for (const Case& c : {
           Case{"GET", "/api/windows", "", "[Windows] ListWindows error: stream \"x\" gone"},
           Case{"POST", "/api/windows/exclude", "{\"window_ids\":[1]}",
                "[Windows] SetExcludedWindows error: stream \"x\" gone"},
           Case{"DELETE", "/api/windows/exclude", "", ""},
           Case{"POST", "/api/windows/exclude/app", "{\"bundle_id\":\"org.x\"}",
                "[Windows] ExcludeApp(org.x) error: stream \"x\" gone"},
       }) {
    SCOPED_TRACE(c.method + " " + c.path);
    // Cleared before each case, so Lines holds only what this request logged.
    log_.Clear();
    auto rec = Do(c.method, c.path, c.body);
    EXPECT_EQ(rec.status, 500);
    // The quotes in the failure text come back escaped as \" inside the JSON string.
    EXPECT_EQ(rec.body, "{\"error\":\"stream \\\"x\\\" gone\"}\n");
    if (c.log.empty()) {
      EXPECT_TRUE(log_.Lines().empty());
    } else {
      EXPECT_EQ(log_.Lines(), std::vector<std::string>{c.log});
    }
  }
}

// A real DarwinCapturer with the default config: its ListWindows fails with a message pointing to
// SCK, which the route passes through as a 500. Its GetExcludedWindows returns an empty optional,
// which the route writes as null rather than [].
TEST(WindowRoutesCoreGraphicsTest, ABackendWithoutWindowsSaysSo) {
  capture::DarwinCapturer capturer(capture::DefaultConfig());
  http::ServeMux mux;
  registerWindowRoutes(mux, capturer);
  base::LogCapture log;

  http::ResponseRecorder list;
  mux.ServeHTTP(MakeRequest("GET", "/api/windows"), list);
  EXPECT_EQ(list.status, 500);
  EXPECT_EQ(list.body,
            "{\"error\":\"ListWindows not supported on CoreGraphics backend, use SCK\"}\n");
  EXPECT_TRUE(log.Contains("[Windows] ListWindows error: ListWindows not supported"));

  http::ResponseRecorder excluded;
  mux.ServeHTTP(MakeRequest("GET", "/api/windows/exclude"), excluded);
  EXPECT_EQ(excluded.status, 200);
  EXPECT_EQ(excluded.body, "{\"excluded_window_ids\":null}\n");
}

}  // namespace
}  // namespace api
