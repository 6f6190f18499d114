#pragma once
// The REST remote-control routes: one action per POST on "/api/action", a list
// of actions per POST on "/api/action/batch", the pointer position on
// "/api/action/mouse". Actions pass the guardrails (when given) under the
// source names "rest-api" and "rest-api-batch", then the executor
// (api::executeCommand). Every reply is an ActionResponse as JSON and one
// newline. Plain functions; they keep no state, so requests run concurrently.
//
//   api::RegisterActionRoutes(mux, *inputCtrl, guardrails);   // guardrails may be null
//   // POST /api/action {"action":"click","params":{"x":100,"y":200}}
//   //   → 200 {"ok":true,"action":"click"}

#include <cstddef>
#include <string>

#include "api/command.h"
#include "http/http.h"
#include "http/mux.h"
#include "input/input_controller.h"

namespace input {
class ActionGuardrails;
}  // namespace input

namespace api {

// The reply of the REST action routes; "data" and "error" only when present.
struct ActionResponse {
  bool ok = false;
  std::string action;
  CommandData data;
  std::string error;
};

// The most actions one batch may hold. A batch runs each action to its end on
// the request's thread, so without a bound one request could hold the mouse
// and keyboard for hours; a longer batch is refused whole and nothing runs.
inline constexpr std::size_t kMaxBatchActions = 1000;

void handleAction(input::InputController& inputCtrl, input::ActionGuardrails* guardrails,
                  const http::Request& r, http::ResponseWriter& w);
// Any method; passes no guardrails, it only reads.
void handleMousePosition(input::InputController& inputCtrl, const http::Request& r,
                         http::ResponseWriter& w);
void handleActionBatch(input::InputController& inputCtrl, input::ActionGuardrails* guardrails,
                       const http::Request& r, http::ResponseWriter& w);

// Registers "/api/action", "/api/action/mouse" and "/api/action/batch", in
// that order. `inputCtrl` and `guardrails` (null: no check) must outlive `mux`.
void RegisterActionRoutes(http::ServeMux& mux, input::InputController& inputCtrl,
                          input::ActionGuardrails* guardrails);

}  // namespace api
