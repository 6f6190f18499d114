/*
 * HTTP handlers that list the capturer's windows and set which windows or applications it leaves
 * out. Each handler checks the method first, parses any JSON body through the helpers at the top,
 * and calls one capturer operation. Answers are JSON: 400 for a bad body, 500 with the capturer's
 * error text, and 405 for any other method. The routes hold a reference to the capturer and keep
 * no state of their own.
 */
#include "api/window_routes.h"

#include <nlohmann/json.hpp>

#include "base/json_fields.h"
#include "base/log.h"
#include "http/replies.h"

namespace api {
namespace {

constexpr std::string_view kMethodNotAllowed = "Method not allowed";

namespace fields = base::json;

// The first JSON value of `body` as a request object; whatever follows it is ignored.
// An empty body fails; null reads as an empty object, as does a missing key.
base::Result<fields::Json> ReadRequest(const std::string& body, std::string_view record) {
  // A body that yields no JSON value fails here, and the handler answers 400 with "invalid JSON: "
  // and this error's text.
  auto value = fields::ParseFirst(body);
  if (!value) return base::Fail(value.error());
  // The value must then pass the record check for this request kind before any field is read.
  PELKO_RETURN_IF_ERROR(fields::IsRecord(*value, record, "", "api." + std::string(record)));
  return value;
}

base::Result<excludeWindowsRequest> ParseExcludeWindows(const std::string& body) {
  constexpr std::string_view kRecord = "excludeWindowsRequest";
  auto value = ReadRequest(body, kRecord);
  if (!value) return base::Fail(value.error());
  // Whole numbers within 0..2^32-1 only; a fraction, a sign or a string is refused.
  excludeWindowsRequest req;
  PELKO_RETURN_IF_ERROR(fields::ReadInts(*value, "window_ids", req.WindowIDs, kRecord));
  return req;
}

base::Result<excludeAppRequest> ParseExcludeApp(const std::string& body) {
  constexpr std::string_view kRecord = "excludeAppRequest";
  auto value = ReadRequest(body, kRecord);
  if (!value) return base::Fail(value.error());
  excludeAppRequest req;
  // A missing key leaves BundleID empty, which handleExcludeApp refuses after parsing.
  PELKO_RETURN_IF_ERROR(fields::ReadString(*value, "bundle_id", req.BundleID, kRecord));
  return req;
}

// This is the 200 reply of POST and DELETE on exclusions, either {"status":"updated"} or
// {"status":"cleared"}.
void Status(http::ResponseWriter& w, const std::string& status) {
  http::JSONReply(w, 200, nlohmann::json{{"status", status}});
}

}  // namespace

void handleListWindows(capture::Capturer& capturer, const http::Request& r,
                       http::ResponseWriter& w) {
  if (r.method != "GET") {
    http::PlainError(w, 405, kMethodNotAllowed);
    return;
  }
  auto windows = capturer.ListWindows();
  if (!windows) {
    base::Logf("[Windows] ListWindows error: {}", windows.error().Text());
    http::JSONError(w, 500, windows.error().Text());
    return;
  }
  nlohmann::ordered_json reply;
  // count is the number of windows listed, so it equals the length of the "windows" array.
  reply["count"] = windows->size();
  reply["windows"] = capture::ToJSON(*windows);
  http::JSONReply(w, 200, reply);
}

void handleWindowExclude(capture::Capturer& capturer, const http::Request& r,
                         http::ResponseWriter& w) {
  if (r.method == "GET") {
    nlohmann::json ids;  // null when the backend keeps no list
    // When the call yields no value, the reply is still 200, with null as the list.
    if (auto excluded = capturer.GetExcludedWindows()) ids = *excluded;
    http::JSONReply(w, 200, nlohmann::json{{"excluded_window_ids", ids}});
  } else if (r.method == "POST") {
    auto req = ParseExcludeWindows(r.body);
    if (!req) {
      http::JSONError(w, 400, "invalid JSON: " + req.error().Text());
      return;
    }
    // The body's ids replace the whole set instead of adding to it. So {"window_ids":[]} clears it
    // just as DELETE does, but the reply is "updated".
    if (auto set = capturer.SetExcludedWindows(req->WindowIDs); !set) {
      base::Logf("[Windows] SetExcludedWindows error: {}", set.error().Text());
      http::JSONError(w, 500, set.error().Text());
      return;
    }
    base::Logf("[Windows] Excluded {} window(s)", req->WindowIDs.size());
    Status(w, "updated");
  } else if (r.method == "DELETE") {
    // DELETE ignores any body.
    if (auto set = capturer.SetExcludedWindows({}); !set) {
      http::JSONError(w, 500, set.error().Text());
      return;
    }
    base::LogLine("[Windows] Cleared all exclusions");
    Status(w, "cleared");
  } else {
    http::PlainError(w, 405, kMethodNotAllowed);
  }
}

void handleExcludeApp(capture::Capturer& capturer, const http::Request& r,
                      http::ResponseWriter& w) {
  if (r.method != "POST") {
    http::PlainError(w, 405, kMethodNotAllowed);
    return;
  }
  auto req = ParseExcludeApp(r.body);
  if (!req) {
    http::JSONError(w, 400, "invalid JSON: " + req.error().Text());
    return;
  }
  // Reached when the key is missing or its string is empty, after the body itself parsed.
  if (req->BundleID.empty()) {
    http::JSONError(w, 400, "bundle_id is required");
    return;
  }
  if (auto excluded = capturer.ExcludeApp(req->BundleID); !excluded) {
    base::Logf("[Windows] ExcludeApp({}) error: {}", base::LogValue(req->BundleID),
               base::LogValue(excluded.error().Text()));
    http::JSONError(w, 500, excluded.error().Text());
    return;
  }
  base::Logf("[Windows] Excluded all windows from {}", base::LogValue(req->BundleID));
  http::JSONReply(w, 200, nlohmann::json{{"bundle_id", req->BundleID}, {"status", "excluded"}});
}

void registerWindowRoutes(http::ServeMux& mux, capture::Capturer& capturer) {
  mux.Handle("/api/windows", [&capturer](const http::Request& r, http::ResponseWriter& w) {
    handleListWindows(capturer, r, w);
  });
  mux.Handle("/api/windows/exclude", [&capturer](const http::Request& r, http::ResponseWriter& w) {
    handleWindowExclude(capturer, r, w);
  });
  mux.Handle("/api/windows/exclude/app",
             [&capturer](const http::Request& r, http::ResponseWriter& w) {
               handleExcludeApp(capturer, r, w);
             });
}

}  // namespace api
