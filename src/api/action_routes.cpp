#include "api/action_routes.h"

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "api/action_messages.h"
#include "base/log.h"
#include "http/replies.h"

namespace api {
namespace {

nlohmann::ordered_json ToJSON(const ActionResponse& a) {
  nlohmann::ordered_json j;
  j["ok"] = a.ok;
  j["action"] = a.action;
  if (a.data) j["data"] = {{"x", a.data->x}, {"y", a.data->y}};
  if (!a.error.empty()) j["error"] = a.error;
  return j;
}

void Reply(http::ResponseWriter& w, int status, const ActionResponse& a) {
  http::JSONReply(w, status, ToJSON(a));
}

ActionResponse Failed(std::string action, std::string error) {
  return {.ok = false, .action = std::move(action), .data = {}, .error = std::move(error)};
}

ActionResponse Response(const std::string& action, input::ActionResult result) {
  if (!result.ok()) return Failed(action, std::move(result.error));
  return {.ok = true, .action = action, .data = result.data, .error = {}};
}

int Status(input::ActionStatus status) {
  switch (status) {
    case input::ActionStatus::kDone:
      return 200;
    case input::ActionStatus::kInvalid:
      return 400;
    case input::ActionStatus::kRefused:
      return 403;
    case input::ActionStatus::kFailed:
      break;
  }
  return 500;
}

}  // namespace

void handleAction(const input::ActionService& actions, const http::Request& r,
                  http::ResponseWriter& w) {
  if (r.method != "POST") return Reply(w, 405, Failed("", "method not allowed, use POST"));
  auto request = ReadActionRequest(r.body);
  if (!request) return Reply(w, 400, Failed("", "invalid JSON: " + request.error().Text()));

  input::ActionResult result = actions.Run(r.context, *request, "rest-api");
  if (result.status == input::ActionStatus::kFailed) {
    base::Logf("[Action] {} failed: {}", base::LogValue(request->action),
               base::LogValue(result.error));
  }
  const int status = Status(result.status);
  Reply(w, status, Response(request->action, std::move(result)));
}

void handleMousePosition(const input::ActionService& actions, const http::Request&,
                         http::ResponseWriter& w) {
  auto pos = actions.GetMousePosition();
  if (!pos) return Reply(w, 500, Failed("", pos.error().Text()));
  Reply(w, 200, {.ok = true, .action = "mouse_position", .data = *pos, .error = {}});
}

void handleActionBatch(const input::ActionService& actions, const http::Request& r,
                       http::ResponseWriter& w) {
  if (r.method != "POST") return Reply(w, 405, Failed("", "use POST"));
  auto items = ReadActionBatch(r.body);
  if (!items) return Reply(w, 400, Failed("", items.error().Text()));
  // A request beyond the bounds refuses the whole batch before anything runs.
  for (const input::ActionRequest& item : *items) {
    if (auto bounds = input::CheckActionBounds(item); !bounds)
      return Reply(w, 400, Failed(item.action, bounds.error().Text()));
  }
  // Refused and failed items do not stop the batch; each runs to its end in turn.
  auto replies = nlohmann::ordered_json::array();
  for (const input::ActionRequest& item : *items)
    replies.push_back(
        ToJSON(Response(item.action, actions.Run(r.context, item, "rest-api-batch"))));
  http::JSONReply(w, 200, replies);
}

void RegisterActionRoutes(http::ServeMux& mux, const input::ActionService& actions) {
  mux.Handle("/api/action", [&actions](const http::Request& r, http::ResponseWriter& w) {
    handleAction(actions, r, w);
  });
  mux.Handle("/api/action/mouse", [&actions](const http::Request& r, http::ResponseWriter& w) {
    handleMousePosition(actions, r, w);
  });
  mux.Handle("/api/action/batch", [&actions](const http::Request& r, http::ResponseWriter& w) {
    handleActionBatch(actions, r, w);
  });
}

}  // namespace api
