#pragma once
// agent::UIParser: finds the UI elements on the screen, accessibility first (one native
// call, no model request) and by a vision model when that yields nothing, and grounds a
// described element with Set-of-Mark labels (the marked screenshot and one question to the
// model). It holds three references that never change and no mutable state, so calls may
// overlap as far as the provider, the scaler and the bridge allow. Model calls block the
// calling thread until the provider answers or `ctx` ends.
//
//   auto parser = agent::NewUIParser(router->ActiveProvider(), scaler,
//                                    std::make_shared<agent::CoreAccessibility>());
//   base::Result<std::optional<agent::UIElement>> hit =
//       parser->GroundWithSoM(ctx, jpeg, "the blue Send button");
//
// Accessibility boxes are the numbers the core gave. Model boxes are read off the copy the
// model was shown (fitted to the model size) and moved back into the screenshot's pixels.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core_accessibility.h"
#include "agent/ui_element.h"
#include "base/context.h"
#include "base/error.h"

namespace imaging {
class Scaler;
}
namespace vlm {
class Provider;
}

namespace agent {

class UIParser {
 public:
  // `vlmProvider` and `axClient` may be null (no model; straight to the model path).
  UIParser(std::shared_ptr<vlm::Provider> vlmProvider, const imaging::Scaler& scaler,
           std::shared_ptr<const CoreAccessibility> axClient);

  // The focused application's elements through the bridge; when it fails or finds none,
  // the model's reading of the screenshot (a JPEG of the screen).
  [[nodiscard]] base::Result<std::vector<UIElement>> DetectElements(
      const base::Context& ctx, std::span<const uint8_t> screenshotJPEG) const;

  // The screenshot with each element's box and "[ID]" badge drawn in its colour, as a
  // JPEG at quality 80. Uses none of the parser's references.
  [[nodiscard]] static base::Result<std::vector<uint8_t>> AnnotateSoM(
      std::span<const uint8_t> screenshotJPEG, std::span<const UIElement> elements);

  // The detected element that best matches `prompt` (a description such as "the blue
  // Send button"), or none when nothing was detected or the model chose none; an error when
  // detection, drawing or the model call failed. At most two model calls.
  [[nodiscard]] base::Result<std::optional<UIElement>> GroundWithSoM(
      const base::Context& ctx, std::span<const uint8_t> screenshotJPEG,
      std::string_view prompt) const;

  // The model path of DetectElements.
  [[nodiscard]] base::Result<std::vector<UIElement>> detectElementsVLM(
      const base::Context& ctx, std::span<const uint8_t> screenshotJPEG) const;
  // One chat completion with the prompt and one image; the first choice's text.
  [[nodiscard]] base::Result<std::string> callVLMWithImage(const base::Context& ctx,
                                                           std::span<const uint8_t> jpeg,
                                                           std::string_view prompt) const;

 private:
  const std::shared_ptr<vlm::Provider> vlmProvider_;
  const imaging::Scaler& scaler_;
  const std::shared_ptr<const CoreAccessibility> axClient_;
};

[[nodiscard]] std::unique_ptr<UIParser> NewUIParser(
    std::shared_ptr<vlm::Provider> vlmProvider, const imaging::Scaler& scaler,
    std::shared_ptr<const CoreAccessibility> axClient);

// A model answer without the Markdown code fence around it: what follows the first
// "```json" (else the first "```") up to the next "```", trimmed; the trimmed text when
// there is no fence.
[[nodiscard]] std::string stripMarkdownFences(std::string_view text);

}  // namespace agent
