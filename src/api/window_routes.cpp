#include "api/window_routes.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "base/json_decode.h"
#include "base/log.h"
#include "http/replies.h"

namespace api {
namespace {

constexpr std::string_view kMethodNotAllowed = "Method not allowed";

// The first JSON value of `body`; whatever follows it is ignored. An empty body fails.
base::Result<nlohmann::json> ReadFirstJSONValue(const std::string& body) {
  return base::json::Decode<nlohmann::json>(body, {.firstValueOnly = true});
}

// The members of a request object: null reads as an empty object, as does a missing key.
base::Result<const nlohmann::json*> RequestObject(const nlohmann::json& value) {
  if (value.is_null() || value.is_object()) return &value;
  return base::Fail(base::Errorf("cannot read {} as a request object", value.type_name()));
}

base::Result<excludeWindowsRequest> ParseExcludeWindows(const std::string& body) {
  auto value = ReadFirstJSONValue(body);
  if (!value) return base::Fail(value.error());
  auto object = RequestObject(*value);
  if (!object) return base::Fail(object.error());
  excludeWindowsRequest req;
  if (!(*object)->is_object()) return req;
  auto it = (*object)->find("window_ids");
  if (it == (*object)->end() || it->is_null()) return req;
  if (!it->is_array())
    return base::Fail(
        base::Errorf("window_ids: cannot read {} as a list of window ids", it->type_name()));
  for (const auto& id : *it) {
    // Whole numbers within 0..2^32-1 only; a fraction, a sign or a string is refused.
    if (!id.is_number_unsigned() || id.get<uint64_t>() > std::numeric_limits<uint32_t>::max())
      return base::Fail(base::Errorf("window_ids: {} is not a window id", id.dump()));
    req.WindowIDs.push_back(id.get<uint32_t>());
  }
  return req;
}

base::Result<excludeAppRequest> ParseExcludeApp(const std::string& body) {
  auto value = ReadFirstJSONValue(body);
  if (!value) return base::Fail(value.error());
  auto object = RequestObject(*value);
  if (!object) return base::Fail(object.error());
  excludeAppRequest req;
  if (!(*object)->is_object()) return req;
  auto it = (*object)->find("bundle_id");
  if (it == (*object)->end() || it->is_null()) return req;
  if (!it->is_string())
    return base::Fail(base::Errorf("bundle_id: cannot read {} as a string", it->type_name()));
  req.BundleID = it->get<std::string>();
  return req;
}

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
  reply["count"] = windows->size();
  reply["windows"] = capture::ToJSON(*windows);
  http::JSONReply(w, 200, reply);
}

void handleWindowExclude(capture::Capturer& capturer, const http::Request& r,
                         http::ResponseWriter& w) {
  if (r.method == "GET") {
    nlohmann::json ids;  // null when the backend keeps no list
    if (auto excluded = capturer.GetExcludedWindows()) ids = *excluded;
    http::JSONReply(w, 200, nlohmann::json{{"excluded_window_ids", ids}});
  } else if (r.method == "POST") {
    auto req = ParseExcludeWindows(r.body);
    if (!req) {
      http::JSONError(w, 400, "invalid JSON: " + req.error().Text());
      return;
    }
    if (auto set = capturer.SetExcludedWindows(req->WindowIDs); !set) {
      base::Logf("[Windows] SetExcludedWindows error: {}", set.error().Text());
      http::JSONError(w, 500, set.error().Text());
      return;
    }
    base::Logf("[Windows] Excluded {} window(s)", req->WindowIDs.size());
    Status(w, "updated");
  } else if (r.method == "DELETE") {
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
