#pragma once
// The REST remote-control routes: one action per POST on "/api/action", a list
// of actions per POST on "/api/action/batch", the pointer position on
// "/api/action/mouse". Each action takes the one action path
// (input::ActionService: bounds, guardrails, approval, execution) under the
// source names "rest-api" and "rest-api-batch", with the request's context, so
// a client that hangs up stops its action. Every reply is an ActionResponse as
// JSON and one newline. Plain functions; they keep no state, so requests run
// concurrently.
//
//   input::ActionService actions(*inputCtrl, guardrails);   // guardrails may be null
//   api::RegisterActionRoutes(mux, actions);
//   // POST /api/action {"action":"click","params":{"x":100,"y":200}}
//   //   → 200 {"ok":true,"action":"click"}
//   // POST /api/action {"action":"move","params":{"smooth":true,"duration_ms":70000}}
//   //   → 400 {"ok":false,"action":"move","error":"invalid params: duration_ms 70000 ..."}

#include <string>

#include "http/http.h"
#include "http/mux.h"
#include "input/action_service.h"

namespace api {

// The reply of the REST action routes; "data" and "error" only when present.
struct ActionResponse {
  bool ok = false;
  std::string action;
  input::CommandData data;
  std::string error;
};

// 405 for another method than POST, 400 for a body that does not read or a
// request beyond the bounds, 403 for a refusal, 500 (logged) for a failure.
void handleAction(const input::ActionService& actions, const http::Request& r,
                  http::ResponseWriter& w);
// Any method; passes no checks, it only reads.
void handleMousePosition(const input::ActionService& actions, const http::Request& r,
                         http::ResponseWriter& w);
// 405 for another method than POST, 400 for a body that is not a list of requests,
// holds more than kMaxBatchActions or an item beyond the bounds (then
// nothing runs); otherwise 200 with one reply per item, each item run to its end
// in turn.
void handleActionBatch(const input::ActionService& actions, const http::Request& r,
                       http::ResponseWriter& w);

// Registers "/api/action", "/api/action/mouse" and "/api/action/batch", in
// that order. `actions` must outlive `mux`.
void RegisterActionRoutes(http::ServeMux& mux, const input::ActionService& actions);

}  // namespace api
