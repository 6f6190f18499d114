#pragma once
// agent::UIElement: one detected UI element, by accessibility or by a model, with its
// box in whole numbers ((X1, Y1) top-left, (X2, Y2) bottom-right). Plain value.

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace agent {

// One of the sixteen element type names.
using ElementType = std::string;

inline constexpr std::array<std::string_view, 16> validElementTypes = {
    "button", "text_field", "checkbox", "radio", "dropdown", "link",   "icon",    "menu_item",
    "tab",    "slider",     "image",    "text",  "window",   "dialog", "toolbar", "unknown"};

// `s` when it is one of the sixteen names (exact, case-sensitive), else "unknown".
[[nodiscard]] ElementType ParseElementType(std::string_view s);

struct UIElement {
  int64_t ID = 0;
  ElementType Type;
  std::string Label;
  int64_t X1 = 0;
  int64_t Y1 = 0;
  int64_t X2 = 0;
  int64_t Y2 = 0;
  double Confidence = 0;
  bool Interactable = false;

  // The form the agent tools return: "id", "type", "label", "bbox" {"x1", "y1", "x2",
  // "y2"}, "center" {"x", "y"} (the corners' integer mean, truncated toward zero),
  // "interactable", "confidence".
  [[nodiscard]] nlohmann::json ToMap() const;

  friend bool operator==(const UIElement&, const UIElement&) = default;
};

}  // namespace agent
