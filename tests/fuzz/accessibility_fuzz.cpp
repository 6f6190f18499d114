// The element JSON the native core library hands over for the focused application.
#include <cstddef>
#include <cstdint>
#include <span>

#include "agent/core_accessibility.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)agent::parseAXJSON(std::span<const uint8_t>(data, size));
  return 0;
}
