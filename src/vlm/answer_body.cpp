#include "vlm/answer_body.h"

#include "base/json_decode.h"
#include "base/text.h"
#include "vlm/redact.h"

namespace vlm::detail {

base::Result<void> ReadFirstValue(base::HttpResponse& resp, std::string& out) {
  base::json::FirstValueScanner scanner;
  return resp.ReadUntil(out, [&](std::string_view more) { return scanner.Feed(more); });
}

std::string ErrorBody(base::HttpResponse& resp, std::string_view key) {
  // A key that straddles the cut is taken whole, so that it is redacted whole.
  base::HttpResponse::Sample sample = resp.ReadSample(kErrorBodyShown + key.size());
  if (sample.complete && sample.size == sample.text.size() && sample.text.size() <= kErrorBodyShown)
    return Redact(std::move(sample.text), key);
  std::size_t cut = std::min(kErrorBodyShown, sample.text.size());
  if (!key.empty()) {
    for (auto at = sample.text.find(key); at != std::string::npos && at < cut;
         at = sample.text.find(key, at + 1))
      cut = std::max(cut, std::min(at + key.size(), sample.text.size()));
  }
  sample.text.resize(cut);
  return base::Excerpt(Redact(std::move(sample.text), key), kErrorBodyShown, sample.size,
                       sample.complete);
}

}  // namespace vlm::detail
