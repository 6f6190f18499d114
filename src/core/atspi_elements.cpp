#include "core/atspi_elements.h"

namespace core {

base::Result<std::vector<desktop::AXElement>> FocusedAppElements(std::optional<int32_t>) {
  return std::vector<desktop::AXElement>{};
}

}  // namespace core
