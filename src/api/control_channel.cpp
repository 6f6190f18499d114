#include "api/control_channel.h"

#include <nlohmann/json.hpp>

#include "api/action_messages.h"
#include "base/json.h"
#include "base/log.h"

namespace api {
namespace {

// Messages are written from a name-keyed table: their keys in alphabetical order.
void sendResult(http::WebSocket& conn, const std::string& action, const input::CommandData& data) {
  nlohmann::json msg = {{"type", "result"}, {"action", action}, {"ok", true}, {"data", nullptr}};
  if (data) msg["data"] = {{"x", data->x}, {"y", data->y}};
  (void)conn.SendText(base::json::Dump(msg));
}

}  // namespace

void sendError(http::WebSocket& conn, std::string_view message) {
  const nlohmann::json msg = {{"type", "error"}, {"error", std::string(message)}};
  (void)conn.SendText(base::json::Dump(msg));
}

void handleControl(const base::Context& ctx, const input::ActionService& actions,
                   http::WebSocket& conn) {
  base::Logf("Control client connected: {}", base::LogValue(conn.RemoteAddr()));
  while (auto message = conn.Receive()) {
    auto command = ParseCommandMessage(message->data);
    if (!command) {
      sendError(conn, "invalid JSON");
      continue;
    }
    input::ActionResult result = actions.Run(
        ctx, {.action = command->action, .params = std::move(command->params)}, "ws-control");
    if (!result.ok()) {
      sendError(conn, result.error);
      continue;
    }
    sendResult(conn, command->action, result.data);
  }
  conn.Close();
}

void RegisterControlRoute(http::ServeMux& mux, const input::ActionService& actions) {
  mux.Handle("/ws/control",
             http::WebSocketHandler([&actions](const base::Context& ctx, http::WebSocket& conn) {
               handleControl(ctx, actions, conn);
             }));
}

}  // namespace api
