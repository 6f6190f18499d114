/*
 * Keeps fields in one vector of pairs, and every lookup scans it in order, comparing names with
 * EqualFold. Set keeps the first match's place and erases the rest, Add appends, and Del removes
 * all matches.
 */
#include "http/headers.h"

#include <algorithm>

#include "base/text.h"

namespace http {

bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    // Each comma-separated piece is trimmed of blanks before the comparison: for "keep-alive,
    // Upgrade" and "upgrade", the piece " Upgrade" becomes "Upgrade" and matches.
    if (base::EqualFold(base::Trim(value.substr(0, comma), base::kBlanks), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (base::EqualFold(n, name)) return v;
  // An absent name and an empty value both give an empty view; Has tells them apart.
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return base::EqualFold(f.first, name); });
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields_)
    if (base::EqualFold(n, name)) out.push_back(v);
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return base::EqualFold(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(name, value);
    return;
  }
  // With [A:1, b:2, a:3], Set("a", "x") leaves [A:x, b:2], keeping the name "A" as first written.
  it->second = value;
  fields_.erase(std::remove_if(std::next(it), fields_.end(),
                               [&](const Field& f) { return base::EqualFold(f.first, name); }),
                fields_.end());
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(name, value);
}

void Headers::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return base::EqualFold(f.first, name); }),
                fields_.end());
}

}  // namespace http
