#include "api/control_channel.h"

#include <nlohmann/json.hpp>

#include "api/command.h"
#include "base/json.h"
#include "base/log.h"
#include "input/guardrails.h"

namespace api {
namespace {

// Messages are written from a name-keyed table: their keys in alphabetical order.
void sendResult(http::WebSocket& conn, const std::string& action, const CommandData& data) {
  nlohmann::json msg = {{"type", "result"}, {"action", action}, {"ok", true}, {"data", nullptr}};
  if (data) msg["data"] = {{"x", data->x}, {"y", data->y}};
  (void)conn.SendText(base::json::Dump(msg));
}

}  // namespace

void sendError(http::WebSocket& conn, std::string_view message) {
  const nlohmann::json msg = {{"type", "error"}, {"error", std::string(message)}};
  (void)conn.SendText(base::json::Dump(msg));
}

void handleControl(input::InputController& inputCtrl, input::ActionGuardrails* guardrails,
                   http::WebSocket& conn) {
  base::Logf("Control client connected: {}", base::LogValue(conn.RemoteAddr()));
  while (auto message = conn.Receive()) {
    auto command = ParseCommandMessage(message->data);
    if (!command) {
      sendError(conn, "invalid JSON");
      continue;
    }
    if (guardrails) {
      auto decision =
          guardrails->CheckAction(command->action, command->params.value_or(""), "ws-control");
      if (!decision.allowed) {
        sendError(conn, decision.reason);
        continue;
      }
    }
    auto data = executeCommand(inputCtrl, *command);
    if (!data) {
      sendError(conn, data.error().Text());
      continue;
    }
    sendResult(conn, command->action, *data);
  }
  conn.Close();
}

void RegisterControlRoute(http::ServeMux& mux, input::InputController& inputCtrl,
                          input::ActionGuardrails* guardrails) {
  mux.Handle("/ws/control", http::WebSocketHandler([&inputCtrl, guardrails](http::WebSocket& conn) {
               handleControl(inputCtrl, guardrails, conn);
             }));
}

}  // namespace api
