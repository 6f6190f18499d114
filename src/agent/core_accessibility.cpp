#include "agent/core_accessibility.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "base/json_decode.h"
#include "base/log.h"
#include "core/pelko_core.h"

namespace agent {
namespace {

// The core's buffer, copied at once and handed back when the call ends, whatever the
// outcome of the parse.
class CoreBuffer {
 public:
  CoreBuffer(uint8_t* data, uint64_t size)
      : data_(data), size_(size), copy_(data, data + (size <= INT32_MAX ? size : 0)) {}
  ~CoreBuffer() { pelko_free_buffer(data_, size_); }
  CoreBuffer(const CoreBuffer&) = delete;
  CoreBuffer& operator=(const CoreBuffer&) = delete;

  std::span<const uint8_t> Bytes() const { return copy_; }

 private:
  uint8_t* data_;
  uint64_t size_;
  std::vector<uint8_t> copy_;
};

// An integer member; a fractional number or another type makes the answer unreadable.
int64_t IntegerMember(const nlohmann::json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return 0;
  if (!it->is_number_integer())
    throw nlohmann::json::type_error::create(
        302, std::string("value of \"") + key + "\" is not an integer: " + it->dump(), &*it);
  return it->get<int64_t>();
}

template <typename T>
T Member(const nlohmann::json& record, const char* key, T fallback) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return fallback;
  return it->get<T>();  // throws on a value of the wrong type
}

}  // namespace

base::Result<std::vector<UIElement>> parseAXJSON(std::span<const uint8_t> data) {
  std::vector<UIElement> elements;
  auto decoded = base::json::Decode<nlohmann::json>(
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!decoded) return base::Fail(base::Wrap("parse AX JSON: ", decoded.error()));
  try {
    const nlohmann::json& j = *decoded;
    if (j.is_null()) return elements;
    if (!j.is_array())
      throw nlohmann::json::type_error::create(
          302, "type must be array, but is " + std::string(j.type_name()), &j);
    for (const auto& record : j) {
      if (!record.is_object())
        throw nlohmann::json::type_error::create(
            302, "element must be object, but is " + std::string(record.type_name()), &record);
      UIElement e;
      e.ID = static_cast<int64_t>(elements.size());
      e.Type = ParseElementType(Member<std::string>(record, "role", ""));
      e.Label = Member<std::string>(record, "label", "");
      e.X1 = IntegerMember(record, "x1");
      e.Y1 = IntegerMember(record, "y1");
      e.X2 = IntegerMember(record, "x2");
      e.Y2 = IntegerMember(record, "y2");
      e.Interactable = Member<bool>(record, "interactable", false);
      e.Confidence = 1.0;
      elements.push_back(std::move(e));
    }
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Wrap("parse AX JSON: ", base::Error(e.what())));
  }
  return elements;
}

base::Result<std::vector<UIElement>> CoreAccessibility::FocusedAppElements() const {
  uint8_t* data = nullptr;
  uint64_t size = 0;
  int32_t status = pelko_ax_focused_app(&data, &size);
  if (status != 0)
    return base::Fail(base::Errorf("pelko_ax_focused_app failed: error code {}", status));
  CoreBuffer buffer(data, size);
  auto elements = parseAXJSON(buffer.Bytes());
  if (!elements) return elements;
  base::Logf("[AX] FocusedAppElements: {} elements", elements->size());
  return elements;
}

PermissionStatus CoreAccessibility::CheckPermissions() const {
  uint8_t* data = nullptr;
  uint64_t size = 0;
  int32_t status = pelko_check_permissions(&data, &size);
  if (status != 0) {
    base::Logf("[AX] pelko_check_permissions failed: error code {}", status);
    return {};
  }
  CoreBuffer buffer(data, size);
  PermissionStatus p;
  try {
    auto bytes = buffer.Bytes();
    auto decoded = base::json::Decode<nlohmann::json>(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!decoded) {
      base::Logf("[AX] parse permissions JSON: {}", decoded.error().Text());
      return {};
    }
    const nlohmann::json& j = *decoded;
    if (!j.is_object())
      throw nlohmann::json::type_error::create(
          302, "type must be object, but is " + std::string(j.type_name()), &j);
    p.Accessibility = Member<bool>(j, "accessibility", false);
    p.ScreenRecording = Member<bool>(j, "screen_recording", false);
  } catch (const nlohmann::json::exception& e) {
    base::Logf("[AX] parse permissions JSON: {}", e.what());
    return {};
  }
  base::Logf("[AX] Permissions: accessibility={}, screen_recording={}", p.Accessibility,
             p.ScreenRecording);
  return p;
}

bool CoreAccessibility::RequestScreenCapture() const { return pelko_request_screen_capture(); }

}  // namespace agent
