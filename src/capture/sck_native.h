#pragma once
// The native capture code under the ScreenCaptureKit backend, over the desktop layer.
// It keeps process-wide state: one chosen display, one content snapshot, one stream and
// one latest-frame slot. Every platform call that answers through a completion is made
// blocking, with a bound (5 s): a completion that does not come in time fails the call
// with its platform failure code and a log line "[SCK] <call>: no answer from the
// platform after 5s". Every operation answers with a plain integer, so the backend
// needs no knowledge of the platform. Samples arrive on the serial queue
// "com.pelko.sck.frames" and each goes into the slot; a newer sample overwrites one not yet
// handed out. The slot holds the platform's buffer by reference (the platform writes no
// buffer again while it is held) and hands that same buffer out, so a sample's pixels are
// never copied on their way to a frame.
//
// Thread-safe. One content lock guards the snapshot, the display and the stream for the
// whole run of every operation that reads or replaces them, platform waits included. The
// slot has a lock of its own, held to update the slot or hand out what it holds; the
// sample handler, sck_wait_frame, sck_get_frame and the display getters never take the
// content lock.
//
//   if (capture::sck_discover(0) == 0 && capture::sck_start_stream(30, 1) == 0) {
//     uint8_t* px; int w, h, bpr; uint64_t no;
//     if (capture::sck_wait_frame(1s) > 0 && capture::sck_get_frame(&px, &w, &h, &bpr, &no)) {
//       ...;
//       capture::sck_free_buffer(px);
//     }
//   }

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "capture/shared_array.h"

namespace capture {

// One window as the native code hands it out. Texts are UTF-8, zero-terminated, and
// empty when absent; one that does not fit is cut at a character boundary.
struct SCKWindowInfo {
  uint32_t windowID;
  int32_t x;  // frame origin and size in points, cut toward zero
  int32_t y;
  int32_t width;
  int32_t height;
  char title[256];
  char appName[256];
  char bundleID[256];
  int32_t onScreen;  // 1 or 0
  int32_t layer;
};

// 1 when the process may record the screen, else 0.
[[nodiscard]] int32_t sck_has_permission();
// Asks for the grant; 1 when it is held afterwards, else 0.
int32_t sck_request_permission();

// Fetches the on-screen content and chooses the display at `displayIndex` (the first one
// when the index is out of range). 0, or -1 for no content, an error or no display.
[[nodiscard]] int32_t sck_discover(int32_t displayIndex);

// Starts a stream of the discovered display in pixels, leaving out the system's own
// windows. 0; -1 no display discovered; -2 the sample output was not attached; -3 the
// platform refused to start.
[[nodiscard]] int32_t sck_start_stream(int32_t fps, int32_t showCursor);
// Stops and releases the stream, waiting for the platform (which waits for no sample being
// made, and drops the samples still queued); the slot stays. Always 0.
int32_t sck_stop_stream();

// What changed in a sample: for each row, and for each 16×16 tile ((height + 15) / 16 rows
// of (width + 15) / 16, row by row), the frame number of the sample that last changed it.
// Read-only views of the numbers the stream keeps, shared with every frame that has them.
struct SCKChanges {
  SharedArray<uint64_t> rows;
  SharedArray<uint64_t> tiles;
};

// Waits up to `limit` until a sample not yet handed out is in the slot: 1 when one is, 0
// when the limit passed first, -1 when no stream runs (a wait under way ends as soon as
// sck_stop_stream begins). It hands nothing out: sck_get_frame does.
[[nodiscard]] int32_t sck_wait_frame(std::chrono::milliseconds limit);

// Hands out the newest sample not yet handed out: 1, with its pixels (read-only, valid and
// unchanged until released with sck_free_buffer), its size, bytes per row and frame number,
// and when asked, what changed in it (`changes`, shared); 0 when there is none.
[[nodiscard]] int32_t sck_get_frame(uint8_t** pixels, int32_t* width, int32_t* height,
                                    int32_t* bytesPerRow, uint64_t* frameNo,
                                    SCKChanges* changes = nullptr);
void sck_free_buffer(uint8_t* buffer);

// The discovered display, read without a lock; meaningful after a successful discovery.
[[nodiscard]] int32_t sck_display_width();  // points
[[nodiscard]] int32_t sck_display_height();
[[nodiscard]] double sck_scale_factor();
[[nodiscard]] uint32_t sck_display_id();
[[nodiscard]] int32_t sck_display_refresh_rate();

// A fresh snapshot of the on-screen content. 0, or -1 for an error or no content.
[[nodiscard]] int32_t sck_refresh_content();
// The windows of the snapshot as one array (released with sck_free_window_list; none
// when the count is 0). 0; -1 no snapshot; -2 no memory for the array.
[[nodiscard]] int32_t sck_list_windows(SCKWindowInfo** list, int32_t* count);
void sck_free_window_list(SCKWindowInfo* list);

// Rebuilds the stream's filter from a fresh snapshot of every window, leaving out
// exactly the given windows (none: nothing). 0; -1 no stream or no display; -2 the
// snapshot failed; -3 the platform refused the filter.
[[nodiscard]] int32_t sck_update_exclusion(const uint32_t* windowIDs, int32_t count);
// As sck_update_exclusion, leaving out exactly the windows of the application with this
// bundle identifier (case matters).
[[nodiscard]] int32_t sck_exclude_app(const char* bundleID);

// Stops the stream and releases the slot, the display and the snapshot.
void sck_cleanup();

// How long each wait for the platform may take; tests shorten it.
void sck_set_wait_limit(std::chrono::milliseconds limit);

// Whether a title marks one of the system's own windows.
[[nodiscard]] bool sck_is_pelko_window(std::string_view title);

}  // namespace capture
