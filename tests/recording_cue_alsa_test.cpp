// The reminder beep through real ALSA output streams. Each test gives ALSA a configuration of its
// own whose `default` is the file plugin writing to a pipe or a FIFO, so that what is written is
// bounded and can be read back exactly.
#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "recording_cue_player.h"

using namespace vellamor;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A reader that has gone away must fail the write, not kill the test.
const bool kIgnorePipe = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

fs::path world_dir() {
  const char* w = std::getenv("VELLAMOR_WORLD");
  return w ? fs::path(w) : fs::temp_directory_path();
}

// Replaces ALSA's whole configuration with one file until destroyed.
class AlsaConfig {
 public:
  explicit AlsaConfig(const std::string& text) {
    path_ = world_dir() / ("cue-alsa-" + std::to_string(getpid()) + "-" + std::to_string(++count_) + ".conf");
    std::ofstream(path_) << text;
    setenv("ALSA_CONFIG_PATH", path_.c_str(), 1);
    snd_config_update_free_global();
  }
  ~AlsaConfig() {
    unsetenv("ALSA_CONFIG_PATH");
    snd_config_update_free_global();
    fs::remove(path_);
  }

 private:
  fs::path path_;
  static inline int count_ = 0;
};

std::string file_device(const std::string& target) {
  return "{ type file slave.pcm { type null } file \"" + target + "\" format raw }";
}

template <class T>
std::vector<T> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<T> out(bytes.size() / sizeof(T));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

struct Played {
  Result<void> result;
  std::chrono::milliseconds took;
};

Played play(std::atomic<bool>& active, ReminderWake& wake, ReminderClock::time_point deadline) {
  auto t0 = ReminderClock::now();
  auto r = play_reminder(active, wake, deadline);
  return {r, std::chrono::duration_cast<std::chrono::milliseconds>(ReminderClock::now() - t0)};
}

// The stream starts before the beep is switched on, so the device may first get some silence:
// where the written samples begin to match the expected ones.
template <class T>
std::size_t beep_offset(const std::vector<T>& got, const std::vector<T>& expected) {
  auto first_nonzero = [](const std::vector<T>& v) {
    std::size_t i = 0;
    while (i < v.size() && v[i] == T{}) ++i;
    return i;
  };
  std::size_t g = first_nonzero(got), e = first_nonzero(expected);
  return g >= e ? g - e : 0;
}

}  // namespace

TEST(ReminderOnAlsa, TheBeepIsWrittenExactlyThenTheStreamStopsAfterHalfASecond) {
  const fs::path out = world_dir() / "beep-f32.raw";
  // Room for the silence before the beep, the beep and what follows; then the reader leaves.
  const std::size_t frames = 1'000'000;
  AlsaConfig config("pcm.!default " + file_device("| head -c " + std::to_string(frames * 4) + " > " + out.string()) + "\n");
  auto cfg = alsa::default_output_config("default");
  ASSERT_TRUE(cfg) << cfg.error();
  ASSERT_EQ(cfg->format, alsa::SampleFormat::F32);
  ASSERT_EQ(cfg->sample_rate, 48000u);
  ASSERT_EQ(cfg->channels, 1);

  std::atomic<bool> active{true};
  ReminderWake wake;
  testing::internal::CaptureStderr();
  auto played = play(active, wake, ReminderClock::now() + 10s);
  std::string errors = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(played.result) << played.result.error();
  // The reader left after its bytes; the failed write reaches the error callback, and only that.
  EXPECT_NE(errors.find("recording reminder output: "), std::string::npos) << errors;
  EXPECT_GE(played.took, 490ms);  // the stream stays open for 500 ms
  EXPECT_LT(played.took, 10s);

  auto samples = read_all<float>(out);
  ASSERT_EQ(samples.size(), frames);
  std::vector<float> beep(12000);
  for (std::size_t i = 0; i < beep.size(); ++i) beep[i] = reminder_tone(i, 48000);
  const std::size_t at = beep_offset(samples, beep);
  ASSERT_LE(at + 12000 + 480, frames) << "the beep started too late to be checked";
  for (std::size_t i = 0; i < 12000; ++i) ASSERT_EQ(samples[at + i], beep[i]) << i;
  for (std::size_t i = at + 12000; i < frames; ++i) ASSERT_EQ(samples[i], 0.0f) << i;
}

TEST(ReminderOnAlsa, AnIntegerDeviceGetsSixteenBitSamples) {
  const fs::path out = world_dir() / "beep-s16.raw";
  AlsaConfig config("pcm.!default { type linear slave { pcm " +
                    file_device("| head -c 2000000 > " + out.string()) + " format S16_LE } }\n");
  auto cfg = alsa::default_output_config("default");
  ASSERT_TRUE(cfg) << cfg.error();
  ASSERT_EQ(cfg->format, alsa::SampleFormat::I16);
  std::atomic<bool> active{true};
  ReminderWake wake;
  auto played = play(active, wake, ReminderClock::now() + 10s);
  ASSERT_TRUE(played.result) << played.result.error();
  auto samples = read_all<std::int16_t>(out);
  ASSERT_EQ(samples.size(), 1'000'000u);
  std::vector<std::int16_t> beep(12000);
  for (std::size_t i = 0; i < beep.size(); ++i)
    beep[i] = static_cast<std::int16_t>(reminder_tone(i, cfg->sample_rate) * 32768.0f);
  EXPECT_EQ(beep[480], -15582);
  const std::size_t at = beep_offset(samples, beep);
  ASSERT_LE(at + 12000, samples.size());
  for (std::size_t i = 0; i < beep.size(); ++i) ASSERT_EQ(samples[at + i], beep[i]) << i;
}

TEST(ReminderOnAlsa, NoSoundWhenCancelledOrLateBeforeTheStart) {
  const fs::path out = world_dir() / "beep-none.raw";
  AlsaConfig config("pcm.!default " + file_device("| cat > " + out.string()) + "\n");
  std::atomic<bool> inactive{false};
  ReminderWake wake;
  auto played = play(inactive, wake, ReminderClock::now() + 10s);
  EXPECT_TRUE(played.result);
  EXPECT_LT(played.took, 450ms);
  EXPECT_EQ(fs::file_size(out), 0u);

  std::atomic<bool> active{true};
  played = play(active, wake, ReminderClock::now() - 1ms);  // the deadline has passed
  EXPECT_TRUE(played.result);
  EXPECT_LT(played.took, 450ms);
  EXPECT_EQ(fs::file_size(out), 0u);
}

TEST(ReminderOnAlsa, AMissingDeviceIsTheLayersError) {
  AlsaConfig config("");
  std::atomic<bool> active{true};
  ReminderWake wake;
  auto played = play(active, wake, ReminderClock::now() + 10s);
  ASSERT_FALSE(played.result);
  EXPECT_EQ(played.result.error(), "open PCM default: No such file or directory");
}

// The output is a FIFO that this test reads: it stops reading 50 ms into the beep, cancels, and
// reads on. Whatever the device generated after the cancel is silence, so the beep ends within
// what was already in flight (the pipe and the device buffers), far before its natural end.
TEST(ReminderOnAlsa, ACancelDuringTheBeepSilencesItAtTheNextBuffer) {
  const fs::path fifo = world_dir() / "beep.fifo";
  fs::remove(fifo);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  AlsaConfig config("pcm.!default " + file_device(fifo.string()) + "\n");

  // The reader stops 50 ms (2400 frames) after the first sample of the beep.
  std::atomic<bool> reached{false}, go{false}, opened{false};
  std::atomic<long> pipe_size{0};
  std::vector<float> got;
  std::thread reader([&] {
    // Opened before the device opens its side (when the stream is built), so the pipe is small
    // before anything is written into it.
    int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    fcntl(fd, F_SETPIPE_SZ, 4096);
    pipe_size = fcntl(fd, F_GETPIPE_SZ);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    opened = true;
    bool seen = false;
    std::vector<float> frames;
    std::size_t pause_at = std::numeric_limits<std::size_t>::max();
    float buf[1024];
    std::size_t carry = 0;  // bytes of a partly read sample
    while (true) {
      std::size_t want = sizeof buf - carry;
      if (!reached && pause_at != std::numeric_limits<std::size_t>::max())
        want = std::min(want, (pause_at - frames.size()) * 4 - carry);
      ssize_t n = read(fd, reinterpret_cast<char*>(buf) + carry, want);
      if (n == 0 && !seen) {  // no writer yet
        std::this_thread::sleep_for(1ms);
        continue;
      }
      if (n <= 0) break;
      seen = true;
      std::size_t have = carry + static_cast<std::size_t>(n);
      std::size_t whole = have / 4;
      for (std::size_t i = 0; i < whole; ++i) {
        if (pause_at == std::numeric_limits<std::size_t>::max() && buf[i] != 0.0f) pause_at = frames.size() - 1 + 2400;
        if (frames.size() < 2'000'000) frames.push_back(buf[i]);
      }
      carry = have % 4;
      std::memmove(buf, reinterpret_cast<char*>(buf) + whole * 4, carry);
      if (!reached && frames.size() >= pause_at) {
        reached = true;
        while (!go) std::this_thread::sleep_for(1ms);
      }
    }
    close(fd);
    got = std::move(frames);
  });

  std::atomic<bool> active{true};
  ReminderWake wake;
  Result<void> result;
  for (int i = 0; i < 60000 && !opened; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(opened.load());
  ASSERT_EQ(pipe_size.load(), 4096);
  std::thread player([&] { result = play_reminder(active, wake, ReminderClock::now() + 30s); });
  auto until = std::chrono::steady_clock::now() + 60s;
  while (!reached && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(reached.load());
  // The handle's drop: active off, then the wake message.
  active = false;
  go = true;
  wake.send();
  player.join();
  reader.join();
  ASSERT_TRUE(result) << result.error();

  std::vector<float> beep(12000);
  for (std::size_t i = 0; i < beep.size(); ++i) beep[i] = reminder_tone(i, 48000);
  const std::size_t at = beep_offset(got, beep);
  ASSERT_GE(got.size(), at + 2400);
  for (std::size_t i = 0; i < 2400; ++i) ASSERT_EQ(got[at + i], beep[i]) << i;
  std::size_t last = 0;
  for (std::size_t i = at; i < got.size(); ++i)
    if (got[i] != 0.0f) last = i - at;
  // In flight at the cancel: the pipe, the device's buffer (40 ms) and the plugin's own buffer of
  // the same size, and one period; 100 ms is generous for the last three.
  const std::size_t in_flight = static_cast<std::size_t>(pipe_size.load()) / 4 + 4800;
  EXPECT_LT(last, 2400 + in_flight);
  EXPECT_LT(last, 11000u) << "the beep played to its end";
  for (std::size_t i = 0; i <= last; ++i) ASSERT_EQ(got[at + i], beep[i]) << i;
  fs::remove(fifo);
}
