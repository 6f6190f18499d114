/*
 * Fetches accessibility data from the core library as JSON and decodes it into element lists and
 * permission flags. Each public call asks a pelko_ function for a buffer, wraps it in a CoreBuffer
 * that copies the bytes and hands the buffer back to the core when the call ends, then decodes the
 * copy. Element lists decode strictly, and one bad record fails the whole answer. Permission
 * checks log their failures and fall back to a default status instead of returning an error.
 */
#include "agent/core_accessibility.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "base/json_decode.h"
#include "base/json_fields.h"
#include "base/log.h"
#include "core/pelko_core.h"

namespace agent {
namespace {

// The core's buffer, copied at once and handed back when the call ends, whatever the
// outcome of the parse.
class CoreBuffer {
 public:
  // When size exceeds INT32_MAX the copy stays empty, so the decoder sees zero bytes while the
  // original pointer and size are still kept for freeing.
  CoreBuffer(uint8_t* data, uint64_t size)
      : data_(data), size_(size), copy_(data, data + (size <= INT32_MAX ? size : 0)) {}
  // Frees with the core's own pointer and size, so the buffer goes back on every path, including a
  // skipped copy or a failed parse. Copying is deleted so that it is freed only once.
  ~CoreBuffer() { pelko_free_buffer(data_, size_); }
  CoreBuffer(const CoreBuffer&) = delete;
  CoreBuffer& operator=(const CoreBuffer&) = delete;

  std::span<const uint8_t> Bytes() const { return copy_; }

 private:
  uint8_t* data_;
  uint64_t size_;
  std::vector<uint8_t> copy_;
};

namespace fields = base::json;

// One element record of the core: an object (a null or another value makes the
// whole answer unreadable); the coordinates whole numbers.
base::Result<UIElement> DecodeElement(const nlohmann::json& record, int64_t id) {
  constexpr std::string_view kWhere = "axRawElement";
  // A record that is not an object, null included, rejects the whole array rather than being
  // skipped.
  if (!record.is_object())
    return base::Fail(fields::Mismatch(record, kWhere, "", "agent.axRawElement"));
  UIElement e;
  e.ID = id;
  std::string role;
  PELKO_RETURN_IF_ERROR(fields::ReadString(record, "role", role, kWhere));
  e.Type = ParseElementType(role);
  PELKO_RETURN_IF_ERROR(fields::ReadString(record, "label", e.Label, kWhere));
  PELKO_RETURN_IF_ERROR(fields::ReadInt(record, "x1", e.X1, kWhere));
  PELKO_RETURN_IF_ERROR(fields::ReadInt(record, "y1", e.Y1, kWhere));
  PELKO_RETURN_IF_ERROR(fields::ReadInt(record, "x2", e.X2, kWhere));
  PELKO_RETURN_IF_ERROR(fields::ReadInt(record, "y2", e.Y2, kWhere));
  PELKO_RETURN_IF_ERROR(fields::ReadBool(record, "interactable", e.Interactable, kWhere));
  // The core gives no confidence, so every element it reports gets the full 1.0.
  e.Confidence = 1.0;
  return e;
}

base::Result<std::vector<UIElement>> DecodeElements(std::span<const uint8_t> data) {
  auto decoded = base::json::Decode<nlohmann::json>(
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!decoded) return base::Fail(decoded.error());
  const nlohmann::json& j = *decoded;
  std::vector<UIElement> elements;
  // A JSON null stands for an app with no elements: the input "null" yields an empty list, not an
  // error.
  if (j.is_null()) return elements;
  if (!j.is_array())
    return base::Fail(fields::Mismatch(j, "axRawElements", "", "[]agent.axRawElement"));
  for (const auto& record : j) {
    // Each ID is the record's position in the array; for example, the third record gets ID 2. Any
    // failure returns at once, so the IDs that come out are always contiguous from 0.
    auto e = DecodeElement(record, static_cast<int64_t>(elements.size()));
    if (!e) return base::Fail(e.error());
    elements.push_back(std::move(*e));
  }
  return elements;
}

base::Result<PermissionStatus> DecodePermissions(std::span<const uint8_t> data) {
  constexpr std::string_view kWhere = "PermissionStatus";
  auto decoded = base::json::Decode<nlohmann::json>(
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!decoded) return base::Fail(decoded.error());
  const nlohmann::json& j = *decoded;
  if (!j.is_object()) return base::Fail(fields::Mismatch(j, kWhere, "", "agent.PermissionStatus"));
  PermissionStatus p;
  PELKO_RETURN_IF_ERROR(fields::ReadBool(j, "accessibility", p.Accessibility, kWhere));
  PELKO_RETURN_IF_ERROR(fields::ReadBool(j, "screen_recording", p.ScreenRecording, kWhere));
  return p;
}

}  // namespace

base::Result<std::vector<UIElement>> parseAXJSON(std::span<const uint8_t> data) {
  auto elements = DecodeElements(data);
  if (!elements) return base::Fail(base::Wrap("parse AX JSON: ", std::move(elements).error()));
  return elements;
}

base::Result<std::vector<UIElement>> CoreAccessibility::FocusedAppElements() const {
  uint8_t* data = nullptr;
  uint64_t size = 0;
  int32_t status = pelko_ax_focused_app(&data, &size);
  if (status != 0)
    return base::Fail(base::Errorf("pelko_ax_focused_app failed: error code {}", status));
  // Bytes() is a view into this object's copy, so the buffer must outlive the parse of it below.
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
    // A failed call and a failed parse both return the same default PermissionStatus. Only the log
    // tells the two apart.
    return {};
  }
  CoreBuffer buffer(data, size);
  auto decoded = DecodePermissions(buffer.Bytes());
  if (!decoded) {
    base::Logf("[AX] parse permissions JSON: {}", decoded.error().Text());
    return {};
  }
  const PermissionStatus p = *decoded;
  base::Logf("[AX] Permissions: accessibility={}, screen_recording={}", p.Accessibility,
             p.ScreenRecording);
  return p;
}

bool CoreAccessibility::RequestScreenCapture() const { return pelko_request_screen_capture(); }

}  // namespace agent
