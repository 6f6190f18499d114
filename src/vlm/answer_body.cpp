/*
 * Reads a model service's answer body in bounded ways: up to the end of its first JSON value, as a
 * redacted excerpt of a failed answer's body, or as the remaining lines of a whole answer sent
 * where a stream was expected. Every error text built here passes through Redact with `key`. A
 * whole answer read this way can then be turned into one stream chunk by WholeAnswerChunk.
 */
#include "vlm/answer_body.h"

#include "base/json_decode.h"
#include "base/text.h"
#include "vlm/redact.h"

namespace vlm::detail {

base::Result<void> ReadFirstValue(base::HttpResponse& resp, std::string& out) {
  base::json::FirstValueScanner scanner;
  // Feed gets each piece as it is read and keeps its state across pieces, so one scanner serves
  // one body; its answer decides when ReadUntil stops.
  return resp.ReadUntil(out, [&](std::string_view more) { return scanner.Feed(more); });
}

std::string ErrorBody(base::HttpResponse& resp, std::string_view key) {
  // A key that straddles the cut is taken whole, so that it is redacted whole.
  base::HttpResponse::Sample sample = resp.ReadSample(kErrorBodyShown + key.size());
  // Shown whole only when the body ended, nothing was dropped from the sample and it fits
  // kErrorBodyShown.
  if (sample.complete && sample.size == sample.text.size() && sample.text.size() <= kErrorBodyShown)
    return Redact(std::move(sample.text), key);
  std::size_t cut = std::min(kErrorBodyShown, sample.text.size());
  if (!key.empty()) {
    // With kErrorBodyShown 4096 and a 10-byte key found at 4090, cut moves to 4100, so Redact sees
    // and hides the whole key rather than a 6-byte prefix; the sample's extra key.size() bytes
    // make that possible.
    for (auto at = sample.text.find(key); at != std::string::npos && at < cut;
         at = sample.text.find(key, at + 1))
      cut = std::max(cut, std::min(at + key.size(), sample.text.size()));
  }
  sample.text.resize(cut);
  return base::Excerpt(Redact(std::move(sample.text), key), kErrorBodyShown, sample.size,
                       sample.complete);
}

std::string ShownBody(std::string_view text, std::string_view key) {
  std::string shown = Redact(std::string(text), key);
  // The length test runs on the redacted text, while Excerpt is told the size of the original
  // text.
  if (shown.size() <= kErrorBodyShown) return shown;
  return base::Excerpt(shown, kErrorBodyShown, text.size());
}

bool CarriesError(const nlohmann::ordered_json& answer) {
  if (!answer.is_object()) return false;
  auto it = answer.find("error");
  if (it == answer.end() || it->is_null()) return false;
  // false or "" say that there is none.
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  // Any other non-null value, such as an object, a number or a list, counts as an error.
  return true;
}

StreamChunk WholeAnswerChunk(const ChatResponse& resp) {
  StreamChunk chunk{.ID = resp.ID,
                    .Object = "chat.completion.chunk",
                    .Created = resp.Created,
                    .Model = resp.Model};
  // Choices is set even when the answer has none, so the chunk is written with an empty list
  // rather than null.
  auto& deltas = chunk.Choices.emplace();
  for (const auto& c : resp.Choices)
    deltas.push_back(StreamDelta{.Index = c.Index,
                                 .Delta = {"assistant", c.Message.GetTextContent()},
                                 .FinishReason = c.FinishReason});
  return chunk;
}

base::Result<std::string> RestOfWholeAnswer(const LineSource& lines, std::string_view first,
                                            std::string_view phrase) {
  std::string body(first);
  for (;;) {
    auto line = lines();
    if (!line) return base::Fail(base::Wrap(phrase, line.error()));
    // A read that yields no line marks the end of the body.
    if (!*line) return body;
    // The new line is counted before it is added, so the body stays below kWholeAnswerBytes; the
    // joining line end is not counted.
    if (body.size() + (*line)->size() >= kWholeAnswerBytes)
      return base::Fail(
          base::Errorf("{}response body larger than {} bytes", phrase, kWholeAnswerBytes));
    body += '\n';
    body += **line;
  }
}

}  // namespace vlm::detail
