#pragma once
// The control channel "/ws/control": a stream of commands over one WebSocket.
// Each message (text or binary) is one command as JSON; it takes the one action
// path (input::ActionService: bounds, guardrails, approval, execution) under the
// source name "ws-control", and gets exactly one reply before the next message
// is read, so a client pairs replies with its commands by order:
//
//   → {"type":"command","action":"mouse_position"}
//   ← {"action":"mouse_position","data":{"x":10,"y":20},"ok":true,"type":"result"}
//   → hello
//   ← {"error":"invalid JSON","type":"error"}
//
// A failed command is answered and the connection goes on; only a failed
// receive ends it. A client that closes the connection while a command runs
// stops that command (the connection's context ends). Plain functions; one
// connection is served by one thread.

#include <string_view>

#include "base/context.h"
#include "http/mux.h"
#include "http/websocket.h"
#include "input/action_service.h"

namespace api {

// Serves one control connection until a receive fails, then closes it. `ctx`
// ends when the client hangs up or the server stops; it stops a running command.
void handleControl(const base::Context& ctx, const input::ActionService& actions,
                   http::WebSocket& conn);

// Sends {"error":message,"type":"error"}; a failed send is left for the next
// receive to notice.
void sendError(http::WebSocket& conn, std::string_view message);

// Registers "/ws/control". `actions` must outlive `mux`.
void RegisterControlRoute(http::ServeMux& mux, const input::ActionService& actions);

}  // namespace api
