// Capture through ALSA's `default`, which the test world points at the file plugin: what the
// device reads from VELLAMOR_ALSA_INFILE is what the recording holds.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "audio.h"
#include "platform/alsa.h"

using namespace vellamor;
using namespace std::chrono_literals;

namespace {

const char* infile() { return std::getenv("VELLAMOR_ALSA_INFILE"); }

// The samples the device will deliver, in the world's capture format (FLOAT_LE, mono, 48 kHz:
// the device converts nothing and our default configuration is that).
std::vector<float> write_infile(std::size_t n) {
  std::vector<float> samples(n);
  for (std::size_t i = 0; i < n; ++i)
    samples[i] = static_cast<float>(std::sin(static_cast<double>(i) * 0.013) * 0.6 + (i % 7) * 0.01);
  {
    std::ofstream out(infile(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(n * sizeof(float)));
  }
  // The plugin repeats stale bytes past the end of its file; a hole after the samples reads as silence.
  std::filesystem::resize_file(infile(), 1ull << 30);
  return samples;
}

template <class Pred>
bool wait_for(Pred pred, std::chrono::seconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// Replaces ALSA's whole configuration with one file (no user files) until destroyed.
class AlsaConfig {
 public:
  explicit AlsaConfig(const std::string& text) {
    path_ = std::filesystem::path(std::getenv("VELLAMOR_WORLD")) / ("alsa-" + std::to_string(++count_) + ".conf");
    std::ofstream(path_) << text;
    setenv("ALSA_CONFIG_PATH", path_.c_str(), 1);
    snd_config_update_free_global();
  }
  ~AlsaConfig() {
    unsetenv("ALSA_CONFIG_PATH");
    snd_config_update_free_global();
  }

 private:
  std::filesystem::path path_;
  static inline int count_ = 0;
};

}  // namespace

class AlsaCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!infile()) GTEST_SKIP() << "needs the test world's --alsa-file";
    ASSERT_STREQ(std::getenv("VELLAMOR_ALSA_FORMAT"), "FLOAT_LE");
    ASSERT_STREQ(std::getenv("VELLAMOR_ALSA_RATE"), "48000");
    ASSERT_STREQ(std::getenv("VELLAMOR_ALSA_CHANNELS"), "1");
  }
};

TEST_F(AlsaCapture, DefaultConfigurationOfAConvertingDevice) {
  auto in = alsa::default_input_config("default");
  ASSERT_TRUE(in) << in.error();
  EXPECT_EQ(in->format, alsa::SampleFormat::F32);
  EXPECT_EQ(in->channels, 1);
  EXPECT_EQ(in->sample_rate, 48000u);
  auto out = alsa::default_output_config("default");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->format, alsa::SampleFormat::F32);
  EXPECT_EQ(out->channels, 1);
  EXPECT_EQ(out->sample_rate, 48000u);
}

TEST_F(AlsaCapture, TheRecordingHoldsTheDevicesSamplesUpToTheCap) {
  auto expected = write_infile(30000);
  auto capture = open_capture(1);
  ASSERT_TRUE(capture) << capture.error();
  auto state = capture->state();
  {
    auto s = state->lock();
    EXPECT_EQ(s->sample_rate, 48000u);
    EXPECT_EQ(s->channels, 1);
  }
  // The file plugin is not paced: a one-second cap fills as fast as the worker reads.
  ASSERT_TRUE(wait_for([&] { return state->lock()->samples.size() >= 48000; }));
  std::this_thread::sleep_for(100ms);
  capture->drop();
  auto s = state->lock();
  ASSERT_EQ(s->samples.size(), 48000u);  // the cap: 1 channel x 48000 Hz x 1 s
  for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(s->samples[i], expected[i]) << i;
  for (std::size_t i = expected.size(); i < s->samples.size(); ++i) ASSERT_EQ(s->samples[i], 0.0f) << i;
  float peak = 0;
  for (float x : expected) peak = std::max(peak, std::fabs(x));
  EXPECT_EQ(s->peak, peak);
  EXPECT_GE(s->level, 0.0f);
  EXPECT_LE(s->level, 1.0f);
}

TEST_F(AlsaCapture, NoCallbackAfterTheDropReturns) {
  write_infile(4800);
  auto config = alsa::default_input_config("default");
  ASSERT_TRUE(config) << config.error();
  std::atomic<bool> dropped{false};
  std::atomic<long> calls{0}, late{0};
  auto stream = alsa::build_input_stream(
      "default", *config,
      [&](std::span<const float> buf) {
        EXPECT_EQ(buf.size() % config->channels, 0u);
        std::this_thread::sleep_for(1ms);  // a slow callback widens any race with the drop
        if (dropped.load()) ++late;
        ++calls;
      },
      [](std::string_view) {});
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE(stream->start());
  ASSERT_TRUE(wait_for([&] { return calls.load() > 20; }));
  stream->drop();
  dropped = true;
  long at_drop = calls.load();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls.load(), at_drop);
  EXPECT_EQ(late.load(), 0);
  stream->drop();  // a second drop does nothing
}

TEST_F(AlsaCapture, ADroppedCaptureStaysReadableAndStill) {
  write_infile(100);
  auto capture = open_capture(120);  // a cap far beyond what the test waits for
  ASSERT_TRUE(capture) << capture.error();
  auto state = capture->state();
  ASSERT_TRUE(wait_for([&] { return state->lock()->samples.size() > 4800; }));
  Capture moved = std::move(*capture);
  moved.drop();
  EXPECT_FALSE(moved.running());
  std::size_t n = state->lock()->samples.size();
  float level = state->lock()->level;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(state->lock()->samples.size(), n);
  EXPECT_EQ(state->lock()->level, level);
}

TEST_F(AlsaCapture, MissingDeviceAndRefusedFloat) {
  {
    AlsaConfig none("");  // a configuration that knows no PCM at all
    auto capture = open_capture(10);
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error(), "input config: open PCM default: No such file or directory");
  }
  {
    // An integer-only device: the configuration is found, but a float stream cannot be built.
    AlsaConfig s16("pcm.!default { type linear slave { pcm { type null } format S16_LE } }\n");
    auto config = alsa::default_input_config("default");
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->format, alsa::SampleFormat::I16);
    auto capture = open_capture(10);
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error().rfind("build input stream: sample format FLOAT_LE: ", 0), 0u) << capture.error();
  }
  // The world's device works again afterwards.
  write_infile(10);
  EXPECT_TRUE(open_capture(1));
}
