#include "agent/ui_element.h"

#include <algorithm>

namespace agent {

ElementType ParseElementType(std::string_view s) {
  if (std::find(validElementTypes.begin(), validElementTypes.end(), s) != validElementTypes.end())
    return ElementType(s);
  return "unknown";
}

}  // namespace agent
