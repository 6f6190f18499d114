#pragma once
// The control channel "/ws/control": a stream of commands over one WebSocket.
// Each message (text or binary) is one command as JSON; it passes the
// guardrails (when given) under the source name "ws-control", runs through
// api::executeCommand, and gets exactly one reply before the next message is
// read, so a client pairs replies with its commands by order:
//
//   → {"type":"command","action":"mouse_position"}
//   ← {"action":"mouse_position","data":{"x":10,"y":20},"ok":true,"type":"result"}
//   → hello
//   ← {"error":"invalid JSON","type":"error"}
//
// A failed command is answered and the connection goes on; only a failed
// receive ends it. Plain functions; one connection is served by one thread.

#include <string_view>

#include "http/mux.h"
#include "http/websocket.h"
#include "input/input_controller.h"

namespace input {
class ActionGuardrails;
}  // namespace input

namespace api {

// Serves one control connection until a receive fails, then closes it.
void handleControl(input::InputController& inputCtrl, input::ActionGuardrails* guardrails,
                   http::WebSocket& conn);

// Sends {"error":message,"type":"error"}; a failed send is left for the next
// receive to notice.
void sendError(http::WebSocket& conn, std::string_view message);

// Registers "/ws/control". `inputCtrl` and `guardrails` (null: no check) must
// outlive `mux`.
void RegisterControlRoute(http::ServeMux& mux, input::InputController& inputCtrl,
                          input::ActionGuardrails* guardrails);

}  // namespace api
