#include "desktop/accessibility.h"

#include <nlohmann/json.hpp>

namespace desktop {

std::string ElementsJSON(const std::vector<AXElement>& elements) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : elements) {
    list.push_back({{"role", e.role},
                    {"label", e.label},
                    {"x1", e.x1},
                    {"y1", e.y1},
                    {"x2", e.x2},
                    {"y2", e.y2},
                    {"interactable", e.interactable}});
  }
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace desktop
