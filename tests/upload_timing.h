#pragma once
// Shrunk upload timings shared by the upload suites: the stall and the no-answer wait show
// within seconds.
#include <chrono>

#include "polish_upload.h"

inline vellamor::UploadTiming quick_timing() {
  using namespace std::chrono_literals;
  vellamor::UploadTiming t;
  t.stall_after = 2s;
  t.reply_grace = 2s;
  t.budget = 40s;
  t.tick = 100ms;
  return t;
}
