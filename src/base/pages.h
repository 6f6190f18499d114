#pragma once
// Memory pages given back to the system before their buffer is freed.

namespace base {

// Gives the whole pages inside [begin, end) back to the system; they read as zeros
// afterwards. For a large buffer read once from front to back: what lies behind the
// reader need not stay resident until the buffer goes.
void DiscardPages(char* begin, char* end);

}  // namespace base
