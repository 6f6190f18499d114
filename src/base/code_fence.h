#pragma once
// Model answers often wrap their JSON in a Markdown code fence (three backquotes, maybe a
// "json" tag). Plain function, thread-safe.
//
//   base::StripCodeFence("Sure:\n```json\n{\"id\": 2}\n```")  // "{\"id\": 2}"

#include <string>
#include <string_view>

namespace base {

// What follows the first "```json" (else the first "```"), up to the next "```" or the
// end, with white space trimmed; the trimmed text when there is no fence. Another tag
// ("```JSON", "```js") stays at the start of the result.
[[nodiscard]] std::string StripCodeFence(std::string_view text);

}  // namespace base
