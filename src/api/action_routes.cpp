#include "api/action_routes.h"

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "api/raw_json.h"
#include "base/log.h"
#include "http/replies.h"
#include "input/guardrails.h"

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

// The first JSON value of a body as a request; what follows it is ignored.
base::Result<ActionRequest> ReadActionRequest(std::string_view body) {
  auto value = detail::FirstJSONValue(body);
  if (!value) return base::Fail(std::move(value).error());
  return DecodeActionRequest(*value);
}

// One action of a batch, as its item reply.
ActionResponse RunItem(input::InputController& inputCtrl, input::ActionGuardrails* guardrails,
                       ActionRequest& item) {
  const CommandMessage command{
      .type = {}, .action = std::move(item.action), .params = std::move(item.params)};
  if (guardrails) {
    auto decision =
        guardrails->CheckAction(command.action, command.params.value_or(""), "rest-api-batch");
    if (!decision.allowed) return Failed(command.action, std::move(decision.reason));
  }
  auto data = executeCommand(inputCtrl, command);
  if (!data) return Failed(command.action, data.error().Text());
  return {.ok = true, .action = command.action, .data = *data, .error = {}};
}

// The items of a batch body, all decoded before any runs; an error text when the
// body is not a list of requests, or a longer one than a batch may be.
base::Result<std::vector<ActionRequest>> BatchItems(std::string_view body) {
  const base::Error notAList("invalid JSON array");
  auto value = detail::FirstJSONValue(body);
  if (!value) return base::Fail(notAList);
  const detail::JSONKind kind = detail::KindOf(*value);
  if (kind == detail::JSONKind::kNull) return std::vector<ActionRequest>();
  if (kind != detail::JSONKind::kArray) return base::Fail(notAList);
  const std::size_t n = detail::CountJSONElements(*value);
  if (n > kMaxBatchActions) {
    return base::Fail(base::Errorf("batch too large: {} actions, at most {}", n, kMaxBatchActions));
  }
  std::vector<ActionRequest> items;
  items.reserve(n);
  for (std::string_view element : detail::JSONElements(*value)) {
    auto item = DecodeActionRequest(element);
    if (!item) return base::Fail(notAList);
    items.push_back(std::move(*item));
  }
  return items;
}

}  // namespace

void handleAction(input::InputController& inputCtrl, input::ActionGuardrails* guardrails,
                  const http::Request& r, http::ResponseWriter& w) {
  if (r.method != "POST") return Reply(w, 405, Failed("", "method not allowed, use POST"));
  auto request = ReadActionRequest(r.body);
  if (!request) return Reply(w, 400, Failed("", "invalid JSON: " + request.error().Text()));

  const CommandMessage command{
      .type = {}, .action = std::move(request->action), .params = std::move(request->params)};
  const std::string& action = command.action;
  if (guardrails) {
    auto decision = guardrails->CheckAction(action, command.params.value_or(""), "rest-api");
    if (!decision.allowed) return Reply(w, 403, Failed(action, std::move(decision.reason)));
  }
  auto data = executeCommand(inputCtrl, command);
  if (!data) {
    base::Logf("[Action] {} failed: {}", base::LogValue(action),
               base::LogValue(data.error().Text()));
    return Reply(w, 500, Failed(action, data.error().Text()));
  }
  Reply(w, 200, {.ok = true, .action = action, .data = *data, .error = {}});
}

void handleMousePosition(input::InputController& inputCtrl, const http::Request&,
                         http::ResponseWriter& w) {
  auto pos = inputCtrl.GetMousePosition();
  if (!pos) return Reply(w, 500, Failed("", pos.error().Text()));
  Reply(w, 200, {.ok = true, .action = "mouse_position", .data = *pos, .error = {}});
}

void handleActionBatch(input::InputController& inputCtrl, input::ActionGuardrails* guardrails,
                       const http::Request& r, http::ResponseWriter& w) {
  if (r.method != "POST") return Reply(w, 405, Failed("", "use POST"));
  auto items = BatchItems(r.body);
  if (!items) return Reply(w, 400, Failed("", items.error().Text()));
  // Refused and failed items do not stop the batch; each runs to its end in turn.
  auto replies = nlohmann::ordered_json::array();
  for (ActionRequest& item : *items)
    replies.push_back(ToJSON(RunItem(inputCtrl, guardrails, item)));
  http::JSONReply(w, 200, replies);
}

void RegisterActionRoutes(http::ServeMux& mux, input::InputController& inputCtrl,
                          input::ActionGuardrails* guardrails) {
  mux.Handle("/api/action",
             [&inputCtrl, guardrails](const http::Request& r, http::ResponseWriter& w) {
               handleAction(inputCtrl, guardrails, r, w);
             });
  mux.Handle("/api/action/mouse", [&inputCtrl](const http::Request& r, http::ResponseWriter& w) {
    handleMousePosition(inputCtrl, r, w);
  });
  mux.Handle("/api/action/batch",
             [&inputCtrl, guardrails](const http::Request& r, http::ResponseWriter& w) {
               handleActionBatch(inputCtrl, guardrails, r, w);
             });
}

}  // namespace api
