// Capture and the reminder in real time: ALSA's `default` is a PulseAudio null sink whose monitor
// is the capture source, so what the program plays comes back through its own capture.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "audio.h"
#include "recording_cue_player.h"

using namespace vellamor;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class PulseWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("VELLAMOR_PULSE_SINK")) GTEST_SKIP() << "needs the test world's --pulse";
  }
};

template <class Pred>
bool wait_for(Pred pred, std::chrono::seconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

std::vector<float> samples_of(const SharedCaptureState& state) { return state->lock()->samples; }

}  // namespace

TEST_F(PulseWorld, SpeechPlayedIntoTheSinkIsCapturedWithALiveLevel) {
  const fs::path dir = std::getenv("VELLAMOR_WORLD");
  const std::string wav = (dir / "speech.wav").string();
  ASSERT_EQ(std::system(("espeak-ng -w " + wav + " 'testing one two three'").c_str()), 0);

  auto capture = open_capture(30);
  ASSERT_TRUE(capture) << capture.error();
  auto state = capture->state();
  ASSERT_EQ(std::system(("paplay --device=\"$VELLAMOR_PULSE_SINK\" " + wav).c_str()), 0);
  float level_after_speech = state->lock()->level;
  // Capture is paced: it keeps running in real time, the level falls back in the silence.
  ASSERT_TRUE(wait_for([&] { return state->lock()->level < 0.05f; }));
  capture->drop();

  auto s = state->lock();
  EXPECT_EQ(s->sample_rate, 48000u);
  EXPECT_EQ(s->channels, 1);
  EXPECT_GT(s->peak, 0.05f);
  EXPECT_LE(s->peak, 1.0f);
  EXPECT_GT(level_after_speech + s->peak, 0.1f);
  // The clip is about 1.5 s long; the recording covers at least that, in real time.
  EXPECT_GT(s->samples.size(), 48000u);
  EXPECT_LT(s->samples.size(), 48000u * 30);
}

TEST_F(PulseWorld, TheBeepComesBackThroughTheMonitor) {
  auto capture = open_capture(30);
  ASSERT_TRUE(capture) << capture.error();
  auto state = capture->state();
  // The stream runs before the beep starts.
  auto until = std::chrono::steady_clock::now() + 20s;
  while (samples_of(state).empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(samples_of(state).empty());

  std::atomic<bool> active{true};
  ReminderWake wake;
  auto t0 = ReminderClock::now();
  auto played = play_reminder(active, wake, ReminderClock::now() + 30s);
  auto took = ReminderClock::now() - t0;
  ASSERT_TRUE(played) << played.error();
  EXPECT_GE(took, 490ms);
  // Let the tail of the beep through the sink, then stop.
  std::this_thread::sleep_for(500ms);
  capture->drop();

  auto rec = samples_of(state);
  std::size_t first = rec.size(), last = 0;
  for (std::size_t i = 0; i < rec.size(); ++i)
    if (std::fabs(rec[i]) > 1e-4f) {
      first = std::min(first, i);
      last = i;
    }
  ASSERT_LT(first, rec.size()) << "no beep in the capture";
  // 250 ms of beep, give or take the fades' quiet ends (longer only if a loaded machine starved
  // the output and the sink filled a gap with silence).
  EXPECT_GT(last - first, 11000u);
  EXPECT_LT(last - first, 36000u);
  // An 880 Hz tone: about 2 x 880 x 0.25 = 440 zero crossings over the beep.
  int crossings = 0;
  for (std::size_t i = first + 1; i <= last; ++i)
    if ((rec[i - 1] < 0) != (rec[i] < 0)) ++crossings;
  EXPECT_NEAR(crossings, 440, 15);
  float loudest = 0;
  for (std::size_t i = first; i <= last; ++i) loudest = std::max(loudest, std::fabs(rec[i]));
  EXPECT_NEAR(loudest, 0.5f, 0.05f);
}
