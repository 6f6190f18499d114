#pragma once
// Keeps the process log of a fuzz target off standard error, where libFuzzer reports,
// and from growing over millions of inputs: call once per input.

#include "base/log.h"

namespace fuzz {

inline void QuietLog() {
  static base::LogCapture* capture = new base::LogCapture();
  capture->Clear();
}

}  // namespace fuzz
