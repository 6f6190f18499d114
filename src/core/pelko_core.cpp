#include "core/pelko_core.h"

#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "core/atspi_elements.h"
#include "desktop/desktop.h"

namespace {

// Hands `text` out as a malloc'd buffer, released by pelko_free_buffer.
int32_t Store(const std::string& text, uint8_t** out_buffer, uint64_t* out_size) {
  auto* buffer = static_cast<uint8_t*>(std::malloc(text.empty() ? 1 : text.size()));
  if (!buffer) return PELKO_CORE_NO_MEMORY;
  std::memcpy(buffer, text.data(), text.size());
  *out_buffer = buffer;
  *out_size = text.size();
  return PELKO_CORE_OK;
}

}  // namespace

extern "C" int32_t pelko_ax_focused_app(uint8_t** out_buffer, uint64_t* out_size) {
  if (!out_buffer || !out_size) return PELKO_CORE_BAD_ARGUMENT;
  desktop::Desktop& d = desktop::Get();
  if (auto reply = d.FocusedAppAccessibility()) {
    if (reply->status != PELKO_CORE_OK) return reply->status;
    if (!reply->json) return PELKO_CORE_OK;  // a success that stores nothing
    return Store(*reply->json, out_buffer, out_size);
  }
  auto elements = core::FocusedAppElements(d.FocusedApplicationPID());
  if (!elements) return PELKO_CORE_ACCESSIBILITY_FAILED;
  return Store(desktop::ElementsJSON(*elements), out_buffer, out_size);
}

extern "C" int32_t pelko_check_permissions(uint8_t** out_buffer, uint64_t* out_size) {
  if (!out_buffer || !out_size) return PELKO_CORE_BAD_ARGUMENT;
  desktop::Desktop& d = desktop::Get();
  nlohmann::ordered_json j = {{"accessibility", d.AccessibilityTrusted()},
                              {"screen_recording", d.PreflightScreenCaptureAccess()}};
  return Store(j.dump(), out_buffer, out_size);
}

extern "C" void pelko_free_buffer(uint8_t* buffer, uint64_t /*size*/) { std::free(buffer); }

extern "C" bool pelko_request_screen_capture(void) {
  return desktop::Get().RequestScreenCaptureAccess();
}
