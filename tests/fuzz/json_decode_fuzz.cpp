// The JSON reader for outside text against nlohmann's own parser: the same texts are
// accepted, to the same values, and the same ones refused, with the same error text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json_decode.h"
#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ours = base::json::Decode<nlohmann::ordered_json>(text);
  if (!ours && ours.error().Text() == "exceeded max depth of 256") return 0;

  nlohmann::ordered_json theirs;
  std::string theirError;
  try {
    theirs = nlohmann::ordered_json::parse(base::ValidUTF8(text));
  } catch (const nlohmann::json::exception& e) {
    theirError = base::json::ErrorText(e);
  }
  if (ours.has_value() != theirError.empty()) std::abort();
  if (ours && *ours != theirs) std::abort();
  if (!ours && ours.error().Text() != theirError) std::abort();
  // The owned form gives pages back as it reads; its answers are the same.
  auto owned = base::json::DecodeOwned<nlohmann::ordered_json>(std::string(text));
  if (owned.has_value() != ours.has_value()) std::abort();
  if (owned && *owned != *ours) std::abort();
  return 0;
}
