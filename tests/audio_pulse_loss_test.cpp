// A capture whose sound server goes away: the error reaches standard error, the round keeps what
// it recorded, and dropping the capture still returns.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "audio.h"

using namespace vellamor;
using namespace std::chrono_literals;

TEST(CaptureDeviceLoss, TheErrorGoesToStandardErrorAndTheSamplesStay) {
  if (!std::getenv("VELLAMOR_PULSE_SINK")) GTEST_SKIP() << "needs the test world's --pulse";
  auto capture = open_capture(30);
  ASSERT_TRUE(capture) << capture.error();
  auto state = capture->state();
  auto until = std::chrono::steady_clock::now() + 60s;
  while (state->lock()->samples.size() < 4800 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_GE(state->lock()->samples.size(), 4800u);

  testing::internal::CaptureStderr();
  ASSERT_EQ(std::system("pactl exit"), 0);  // the server leaves while the stream runs
  std::string errors;
  until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    std::size_t before = state->lock()->samples.size();
    std::this_thread::sleep_for(200ms);
    if (state->lock()->samples.size() == before) break;  // nothing arrives any more
  }
  std::size_t kept = state->lock()->samples.size();
  capture->drop();
  errors = testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("input stream error: "), std::string::npos) << errors;
  EXPECT_GE(state->lock()->samples.size(), kept);
  EXPECT_GE(kept, 4800u);
}
