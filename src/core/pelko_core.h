#pragma once
// The native core library's exported functions. Producing functions return 0 on success
// and then store a buffer of UTF-8 JSON text (no terminating zero) and its length; the
// caller hands exactly that pointer and length back to pelko_free_buffer once. On a
// non-zero status nothing is stored. Every function may be called from any thread.

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PELKO_CORE_EXPORT __attribute__((visibility("default")))

// The focused application's elements: a JSON array of {"role", "label", "x1", "y1",
// "x2", "y2", "interactable"}; "[]" when no accessibility bus answers.
PELKO_CORE_EXPORT int32_t pelko_ax_focused_app(uint8_t** out_buffer, uint64_t* out_size);
// {"accessibility": bool, "screen_recording": bool}.
PELKO_CORE_EXPORT int32_t pelko_check_permissions(uint8_t** out_buffer, uint64_t* out_size);
PELKO_CORE_EXPORT void pelko_free_buffer(uint8_t* buffer, uint64_t size);
PELKO_CORE_EXPORT bool pelko_request_screen_capture(void);

// Statuses.
#define PELKO_CORE_OK 0
#define PELKO_CORE_BAD_ARGUMENT 1
#define PELKO_CORE_NO_MEMORY 2
#define PELKO_CORE_ACCESSIBILITY_FAILED 3

#ifdef __cplusplus
}
#endif
