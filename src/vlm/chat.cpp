/*
 * Builds content parts and JPEG data URLs, and reads a message's content in any of its four forms:
 * absent, a text, a part list, or a decoded JSON value held behind a shared pointer. A JSON value
 * given up through TakeJSON is moved when this content holds its only reference, else copied.
 */
#include "vlm/chat.h"

#include <nlohmann/json.hpp>

#include "base/base64.h"

namespace vlm {

ContentPart TextPart(std::string text) {
  return ContentPart{.Type = "text", .Text = std::move(text), .ImageURL = std::nullopt};
}

ContentPart ImagePart(std::string url, std::string detail) {
  return ContentPart{.Type = "image_url",
                     .Text = {},
                     .ImageURL = vlm::ImageURL{std::move(url), std::move(detail)}};
}

std::string JPEGDataURL(std::span<const std::uint8_t> jpeg) {
  return "data:image/jpeg;base64," + base::Base64Encode(jpeg);
}

MessageContent MessageContent::FromJSON(nlohmann::ordered_json value) {
  if (value.is_null()) return MessageContent();
  // A JSON string is moved into a plain text, so JSON() never returns a string.
  if (value.is_string()) return MessageContent(std::move(value.get_ref<std::string&>()));
  MessageContent c;
  c.value_ = std::make_shared<nlohmann::ordered_json>(std::move(value));
  return c;
}

const nlohmann::ordered_json* MessageContent::JSON() const {
  const auto* raw = std::get_if<std::shared_ptr<nlohmann::ordered_json>>(&value_);
  return raw ? raw->get() : nullptr;
}

nlohmann::ordered_json MessageContent::TakeJSON() && {
  auto* raw = std::get_if<std::shared_ptr<nlohmann::ordered_json>>(&value_);
  if (!raw || !*raw) return nullptr;
  // The pointer is moved out and the content emptied before use_count is checked, so a count of 1
  // means no other content shares the value and moving from it is unseen by anyone.
  const auto taken = std::move(*raw);
  value_ = std::monostate();
  if (taken.use_count() == 1) return std::move(*taken);
  return *taken;  // others still read it
}

std::string Message::GetTextContent() const {
  if (const auto* text = Content.Text()) return *text;
  std::string out;
  if (const auto* parts = Content.Parts()) {
    for (const auto& p : *parts)
      if (p.Type == "text") out += p.Text;
    return out;
  }
  const auto* raw = Content.JSON();
  // Only a raw JSON list is searched; items that are not objects, or whose type or text is not a
  // string, are skipped.
  if (!raw || !raw->is_array()) return out;
  for (const auto& item : *raw) {
    if (!item.is_object()) continue;
    auto type = item.find("type");
    auto text = item.find("text");
    if (type != item.end() && type->is_string() && *type == "text" && text != item.end() &&
        text->is_string())
      out += text->get_ref<const std::string&>();
  }
  return out;
}

}  // namespace vlm
