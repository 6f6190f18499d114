#include "api/action_messages.h"

#include <nlohmann/json.hpp>

#include "base/json_decode.h"
#include "base/json_fields.h"
#include "base/raw_json.h"

namespace api {
namespace {

using Json = nlohmann::json;

// A string member of a command, read from its raw text.
base::Result<void> ReadRawString(std::string_view raw, std::string_view field, std::string& out) {
  auto decoded = base::json::Decode<Json>(raw);
  if (!decoded) return base::Fail(decoded.error());
  const Json& v = *decoded;
  if (v.is_null()) return base::Ok();
  if (!v.is_string()) return base::Fail(base::json::Mismatch(v, field, "", "string"));
  out = v.get<std::string>();
  return base::Ok();
}

// Fills `c` from the checked value `value`; "type" is read only for the control
// channel's record, where it must be a string like the rest.
base::Result<void> DecodeCommand(std::string_view value, std::string_view record, bool readType,
                                 CommandMessage& c) {
  const base::json::JSONKind kind = base::json::KindOf(value);
  if (kind == base::json::JSONKind::kNull) return base::Ok();
  if (kind != base::json::JSONKind::kObject)
    return base::Fail(
        base::Errorf("cannot unmarshal {} into {}", base::json::KindName(kind), record));
  const std::string actionField = std::string(record) + ".action";
  const std::string typeField = std::string(record) + ".type";
  for (const auto& m : base::json::JSONMembers(value)) {
    if (m.key == "action") {
      PELKO_RETURN_IF_ERROR(ReadRawString(m.value, actionField, c.action));
    } else if (m.key == "params") {
      c.params = std::string(m.value);
    } else if (readType && m.key == "type") {
      PELKO_RETURN_IF_ERROR(ReadRawString(m.value, typeField, c.type));
    }
  }
  return base::Ok();
}

}  // namespace

base::Result<CommandMessage> ParseCommandMessage(std::string_view message) {
  auto value = base::json::WholeJSONValue(message);
  if (!value) return base::Fail(value.error());
  CommandMessage c;
  PELKO_RETURN_IF_ERROR(DecodeCommand(*value, "CommandMessage", /*readType=*/true, c));
  return c;
}

base::Result<input::ActionRequest> DecodeActionRequest(std::string_view value) {
  CommandMessage c;
  PELKO_RETURN_IF_ERROR(DecodeCommand(value, "ActionRequest", /*readType=*/false, c));
  return input::ActionRequest{.action = std::move(c.action), .params = std::move(c.params)};
}

base::Result<input::ActionRequest> ReadActionRequest(std::string_view body) {
  auto value = base::json::FirstJSONValue(body);
  if (!value) return base::Fail(std::move(value).error());
  return DecodeActionRequest(*value);
}

base::Result<std::vector<input::ActionRequest>> ReadActionBatch(std::string_view body) {
  const base::Error notAList("invalid JSON array");
  auto value = base::json::FirstJSONValue(body);
  if (!value) return base::Fail(notAList);
  const base::json::JSONKind kind = base::json::KindOf(*value);
  if (kind == base::json::JSONKind::kNull) return std::vector<input::ActionRequest>();
  if (kind != base::json::JSONKind::kArray) return base::Fail(notAList);
  const std::size_t n = base::json::CountJSONElements(*value);
  if (n > kMaxBatchActions) {
    return base::Fail(base::Errorf("batch too large: {} actions, at most {}", n, kMaxBatchActions));
  }
  std::vector<input::ActionRequest> items;
  items.reserve(n);
  for (std::string_view element : base::json::JSONElements(*value)) {
    auto item = DecodeActionRequest(element);
    if (!item) return base::Fail(notAList);
    items.push_back(std::move(*item));
  }
  return items;
}

}  // namespace api
