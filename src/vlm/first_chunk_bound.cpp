/*
 * Bounds a stream's wait for its first chunk with a timer context that is independent of the
 * caller's context. When the timer ends, its hook sets the shared `passed_` flag and cancels the
 * cancellable child of the caller's context that the request runs under. Disarm drops the hook and
 * the timer, so after that only the caller can end the stream.
 */
#include "vlm/first_chunk_bound.h"

#include <fmt/core.h>

#include "base/http_client.h"
#include "base/text.h"

namespace vlm::detail {

FirstChunkBound::FirstChunkBound(const base::Context& ctx, std::chrono::milliseconds limit)
    : ctx_(ctx.WithCancel()), limit_(limit) {
  // A limit of zero or less arms no timer, so Passed stays false.
  if (limit.count() <= 0) return;
  // Not a child of `ctx`: it ends at the bound only, and the caller's end stays the caller's.
  bound_ = base::Context::Background().WithTimeout(limit);
  // The hook captures a copy of the stream context and the shared flag, not `this`.
  hook_ = bound_.OnDone([stream = ctx_, passed = passed_] {
    passed->store(true);
    stream.Cancel();
  });
}

base::Error FirstChunkBound::RequestError(std::string_view url, base::Error cause) const {
  // Unless the bound ended the wait, the request's own error is returned unchanged.
  if (!Passed()) return cause;
  return base::Wrap(fmt::format("Post \"{}\": ", base::RedactURL(url)), Timeout("answer"));
}

base::Error FirstChunkBound::Timeout(std::string_view what) const {
  return base::Error(fmt::format("no {} within {}", what,
                                 base::FormatDuration(
                                     std::chrono::duration_cast<std::chrono::nanoseconds>(limit_))),
                     base::ErrorKind::kDeadlineExceeded);
}

void FirstChunkBound::Disarm() {
  hook_.reset();
  bound_ = base::Context();
}

}  // namespace vlm::detail
