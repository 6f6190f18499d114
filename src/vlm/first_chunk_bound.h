#pragma once
// How long a streamed request may wait for its answer: the wait for the service's head and
// first chunk is bounded like a whole answer's, while a stream that is flowing has no overall
// limit. A stream's request is made with Context(); at the bound that context is cancelled,
// and Passed() tells the bound's end from the caller's. Disarm() once the first chunk is in
// hand. Internal to vlm; owned by one stream, whose thread alone calls it.

#include <atomic>
#include <chrono>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace vlm::detail {

class FirstChunkBound {
 public:
  // No bound when `limit` is zero.
  FirstChunkBound(const base::Context& ctx, std::chrono::milliseconds limit);

  // The context to make the request with and read the stream under.
  [[nodiscard]] const base::Context& Context() const { return ctx_; }
  // Whether the bound passed before Disarm.
  [[nodiscard]] bool Passed() const { return passed_->load(); }
  // The cause for an error that the bound's end caused, e.g. "no answer within 2m0s".
  [[nodiscard]] base::Error Timeout(std::string_view what) const;
  // Why the request for the stream failed: `cause`, or where the bound ended the wait for
  // the head, "Post "<url>": no answer within ..." with the URL's secrets left out.
  [[nodiscard]] base::Error RequestError(std::string_view url, base::Error cause) const;
  // The first chunk is in hand (or the stream has ended): from now on only `ctx` ends it.
  void Disarm();

 private:
  base::Context ctx_;
  std::chrono::milliseconds limit_;
  std::shared_ptr<std::atomic<bool>> passed_ = std::make_shared<std::atomic<bool>>(false);
  base::Context bound_;         // ends at the bound
  std::shared_ptr<void> hook_;  // bound_'s OnDone registration, dropped before bound_
};

}  // namespace vlm::detail
