// The reminder's tone, its sample formats, and the timing and cancelling of the reminder thread.
#include "recording_cue_player.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "log.h"

using namespace vellamor;
using namespace std::chrono_literals;
using alsa::SampleFormat;

// Pins the tone sample by sample at a rate where the numbers come out even: 12000 frames, of which
// the first and last 480 are fades. Most expectations are exact float comparisons, so they hold
// only while the tone is computed in double and narrowed to float once, at the end.
TEST(ReminderTone, ShapeAt48k) {
  EXPECT_EQ(reminder_tone(0, 48000), 0.0f);  // the fade starts at zero
  // Frame 480 is the first one past the fade in, so the sine appears here at its full gain of 0.5.
  EXPECT_NEAR(reminder_tone(480, 48000), -0.4755f, 5e-5f);
  EXPECT_EQ(reminder_tone(480, 48000), static_cast<float>(std::sin(480.0 * 5529.203070318036 / 48000.0) * 0.5));
  // Halfway up the fade in: envelope (1 - cos(pi/2)) / 2 = 0.5.
  EXPECT_EQ(reminder_tone(240, 48000),
            static_cast<float>(std::sin(240.0 * 5529.203070318036 / 48000.0) * 0.5 * 0.5));
  // The fade out mirrors the fade in: frame 11999 is at distance 0.
  EXPECT_EQ(reminder_tone(11999, 48000), 0.0f);
  // Frame 11989 lies 10 frames before the last one, 11999, so its envelope is (1 - cos(pi * 10 /
  // 480)) / 2, about 0.001.
  double e = (1.0 - std::cos(std::numbers::pi * 10.0 / 480.0)) * 0.5;
  EXPECT_EQ(reminder_tone(11989, 48000), static_cast<float>(std::sin(11989.0 * 5529.203070318036 / 48000.0) * e * 0.5));
  // Frame 12000 is the first past the end. The tone must stay at zero from there on, because a
  // stream may keep asking for samples after the beep.
  EXPECT_EQ(reminder_tone(12000, 48000), 0.0f);
  EXPECT_EQ(reminder_tone(1'000'000, 48000), 0.0f);
  // The peak is bounded from both sides: the gain never exceeds 0.5, and the envelope still lets
  // the sine come close to it.
  float loudest = 0;
  for (std::uint64_t i = 0; i < 12000; ++i) loudest = std::max(loudest, std::fabs(reminder_tone(i, 48000)));
  EXPECT_LE(loudest, 0.5f);
  EXPECT_GT(loudest, 0.49f);
}

// Rates too low to hold a beep must give silence, and a rate of zero must not upset the divisions
// by the rate.
TEST(ReminderTone, OddRates) {
  for (std::uint32_t r : {0u, 1u, 7u})
    for (std::uint64_t i = 0; i < 4; ++i) EXPECT_EQ(reminder_tone(i, r), 0.0f);
  // 150 Hz: 37 frames, ramp 1 (rate / 100 is below 2), so only the two end frames are silent.
  EXPECT_EQ(reminder_tone(0, 150), 0.0f);
  EXPECT_EQ(reminder_tone(36, 150), 0.0f);
  EXPECT_EQ(reminder_tone(37, 150), 0.0f);
  // With a ramp of one frame, frame 5 is already at full gain, so the expected value has no
  // envelope factor.
  EXPECT_EQ(reminder_tone(5, 150), static_cast<float>(std::sin(5.0 * 5529.203070318036 / 150.0) * 0.5));
  // 44.1 kHz: 11025 frames with 441-frame fades.
  EXPECT_NE(reminder_tone(11024 - 441, 44100), 0.0f);
  EXPECT_EQ(reminder_tone(11025, 44100), 0.0f);
}

namespace {

// The voice keeps pointers to these two flags, so a Flags object must outlive the voices built on
// it. Both start true, so a voice sounds unless a test clears one.
struct Flags {
  std::atomic<bool> active{true};
  std::atomic<bool> playing{true};
};

// T must be the sample type that f names, since the buffer is sized by T. The count is in samples,
// not frames, and the voice is taken by reference so that callers can see its counter move.
template <class T>
std::vector<T> fill(SampleFormat f, ReminderVoice& voice, std::size_t samples) {
  std::vector<T> out(samples);
  fill_reminder_buffer(voice, f, out.data(), samples);
  return out;
}

}  // namespace

TEST(ReminderOutput, EveryFormatCarriesTheSameBeepInEveryChannel) {
  Flags flags;
  const float v = reminder_tone(480, 48000);  // about -0.4755
  // Filling advances the counter, so a new voice is made for each format; otherwise later formats
  // would be compared with the wrong frame.
  auto voice = [&] { return ReminderVoice{&flags.active, &flags.playing, 480, 48000, 2}; };
  // T is deduced from the expected value, so the cast at the call also picks the buffer type.
  auto check = [&]<class T>(SampleFormat f, T expected) {
    ReminderVoice vc = voice();
    auto out = fill<T>(f, vc, 2);
    EXPECT_EQ(out[0], expected) << alsa::format_name(f);
    EXPECT_EQ(out[1], expected) << alsa::format_name(f);
    // Two samples on two channels make one frame, so the counter goes from 480 to 481.
    EXPECT_EQ(vc.counter, 481u);
  };
  check(SampleFormat::I8, static_cast<std::int8_t>(std::trunc(v * 128.0f)));
  // The negative value goes through int first, because converting a negative float straight to an
  // unsigned type is undefined. Here -60 + 128 gives 68.
  check(SampleFormat::U8, static_cast<std::uint8_t>(static_cast<int>(std::trunc(v * 128.0f)) + 128));
  check(SampleFormat::I16, static_cast<std::int16_t>(std::trunc(v * 32768.0f)));
  check(SampleFormat::U16, static_cast<std::uint16_t>(static_cast<int>(std::trunc(v * 32768.0f)) + 32768));
  check(SampleFormat::I32, static_cast<std::int32_t>(std::trunc(static_cast<double>(v) * 2147483648.0)));
  check(SampleFormat::U32,
        static_cast<std::uint32_t>(static_cast<std::int64_t>(std::trunc(static_cast<double>(v) * 2147483648.0)) + 2147483648LL));
  const auto i64 = static_cast<std::int64_t>(std::trunc(static_cast<long double>(v) * 9223372036854775808.0L));
  check(SampleFormat::I64, i64);
  // The midpoint 2^63 does not fit in a signed 64-bit integer, so the offset is added in unsigned
  // arithmetic, where wrapping gives the right result.
  check(SampleFormat::U64, static_cast<std::uint64_t>(i64) + 9223372036854775808ULL);
  check(SampleFormat::F32, v);
  check(SampleFormat::F64, static_cast<double>(v));

  // The concrete 16-bit value: -0.4755... x 32768 truncated toward zero.
  ReminderVoice vc = voice();
  EXPECT_EQ(fill<std::int16_t>(SampleFormat::I16, vc, 1)[0], -15582);
  // Silence in unsigned formats sits at the midpoint.
  flags.active = false;
  // This voice also stands at frame 480, where the tone is not zero, so the midpoint values can
  // come only from the cleared flag.
  ReminderVoice quiet = voice();
  EXPECT_EQ(fill<std::uint8_t>(SampleFormat::U8, quiet, 2), (std::vector<std::uint8_t>{128, 128}));
  EXPECT_EQ(fill<std::uint16_t>(SampleFormat::U16, quiet, 1)[0], 32768);
  EXPECT_EQ(fill<std::uint64_t>(SampleFormat::U64, quiet, 1)[0], 9223372036854775808ULL);
}

// One voice goes through three buffers, so its counter shows whether silence uses up any of the
// beep.
TEST(ReminderOutput, SilentAndFrozenUnlessActiveAndPlaying) {
  Flags flags;
  flags.playing = false;
  ReminderVoice voice{&flags.active, &flags.playing, 0, 48000, 1};
  auto before = fill<float>(SampleFormat::F32, voice, 600);
  EXPECT_EQ(voice.counter, 0u);
  for (float x : before) EXPECT_EQ(x, 0.0f);

  flags.playing = true;
  auto playing = fill<float>(SampleFormat::F32, voice, 600);
  EXPECT_EQ(voice.counter, 600u);
  // The silent buffer before this one consumed nothing, so the beep starts at frame 0 with its
  // fade in intact.
  for (std::size_t i = 0; i < 600; ++i) ASSERT_EQ(playing[i], reminder_tone(i, 48000));

  flags.active = false;  // a cancel mid-beep: silence from the next buffer on, the tone does not advance
  auto cancelled = fill<float>(SampleFormat::F32, voice, 600);
  EXPECT_EQ(voice.counter, 600u);
  for (float x : cancelled) EXPECT_EQ(x, 0.0f);
}

TEST(ReminderOutput, APartialLastFrameCountsAsAFrame) {
  Flags flags;
  ReminderVoice voice{&flags.active, &flags.playing, 480, 48000, 3};
  auto out = fill<float>(SampleFormat::F32, voice, 7);  // two frames and one lone sample
  EXPECT_EQ(voice.counter, 483u);
  EXPECT_EQ(out[0], out[2]);
  EXPECT_EQ(out[3], out[5]);
  // Sample 6 is the first channel of the third frame, 480 + 2.
  EXPECT_EQ(out[6], reminder_tone(482, 48000));
}

// ---- the thread

namespace {

// Stands in for the real player: it notes when it was called and with which deadline, then returns
// the preset answer at once. The function from player() captures this object by pointer, so the
// object must outlive it.
struct FakePlayer {
  std::atomic<int> calls{0};
  ReminderClock::time_point called_at{};
  ReminderClock::time_point deadline{};
  Result<void> answer{};
  ReminderPlayer player() {
    return [this](std::atomic<bool>&, ReminderWake&, ReminderClock::time_point d) -> Result<void> {
      called_at = ReminderClock::now();
      deadline = d;
      ++calls;
      return answer;
    };
  }
};

}  // namespace

// A limit of 5 leaves no time before the beep, and with 0 an unsigned limit - 5 would wrap to a
// huge wait.
TEST(ReminderThread, NoReminderForShortLimits) {
  for (std::uint32_t limit : {0u, 5u}) {
    FakePlayer fake;
    ReminderWake wake;
    std::atomic<bool> active{true};
    auto t0 = ReminderClock::now();
    // Started long ago: a reminder would be due, yet nothing waits and nothing plays.
    EXPECT_EQ(run_reminder(wake, active, t0, limit, fake.player()), ReminderOutcome::no_reminder);
    EXPECT_LT(ReminderClock::now() - t0, 1s);
    EXPECT_EQ(fake.calls, 0);
  }
}

TEST(ReminderThread, PlaysFiveSecondsBeforeTheLimit) {
  FakePlayer fake;
  ReminderWake wake;
  std::atomic<bool> active{true};
  // A 6 s round that started 800 ms ago: the beep is due 200 ms from now.
  auto started = ReminderClock::now() - 800ms;
  EXPECT_EQ(run_reminder(wake, active, started, 6, fake.player()), ReminderOutcome::played);
  EXPECT_EQ(fake.calls, 1);
  // Only a lower bound, since a thread may wake later than asked.
  EXPECT_GE(fake.called_at, started + 1s);
  // The deadline is one second after the due time and is counted from the start of the round, so a
  // late wake-up does not move it.
  EXPECT_EQ(fake.deadline, started + 2s);
}

// With a limit of 120 the beep is due after 115 s, so returning within 30 s shows that dropping
// the handle interrupted the wait.
TEST(ReminderThread, ACancelledReminderEndsAtOnceWithoutSound) {
  FakePlayer fake;
  auto wake = std::make_shared<ReminderWake>();
  auto active = std::make_shared<std::atomic<bool>>(true);
  ReminderHandle handle(wake, active);
  auto t0 = ReminderClock::now();
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    ReminderHandle gone = std::move(handle);  // dropping the moved handle cancels
  });
  EXPECT_EQ(run_reminder(*wake, *active, t0, 120, fake.player()), ReminderOutcome::cancelled);
  // The other thread moves from handle, so it must be joined before handle is read below.
  releaser.join();
  EXPECT_LT(ReminderClock::now() - t0, 30s);
  EXPECT_FALSE(active->load());
  EXPECT_EQ(fake.calls, 0);
  EXPECT_FALSE(handle);
}

TEST(ReminderThread, ALateThreadStaysSilent) {
  FakePlayer fake;
  ReminderWake wake;
  std::atomic<bool> active{true};
  // A 60 s round whose thread runs 1.5 s after the reminder was due finds 56 whole seconds.
  EXPECT_EQ(run_reminder(wake, active, ReminderClock::now() - 56500ms, 60, fake.player()), ReminderOutcome::late);
  // Checked before the second call, which uses the same fake and does play.
  EXPECT_EQ(fake.calls, 0);
  // Just in time (0.3 s late) still plays.
  EXPECT_EQ(run_reminder(wake, active, ReminderClock::now() - 55300ms, 60, fake.player()), ReminderOutcome::played);
}

// The due time has already come and no wake message is sent, so the flag alone must stop the beep.
TEST(ReminderThread, InactiveAtTheDueTimeStaysSilent) {
  FakePlayer fake;
  ReminderWake wake;
  std::atomic<bool> active{false};
  EXPECT_EQ(run_reminder(wake, active, ReminderClock::now() - 55s, 60, fake.player()), ReminderOutcome::cancelled);
  EXPECT_EQ(fake.calls, 0);
}

TEST(ReminderThread, AFailedPlayerIsLogged) {
  FakePlayer fake;
  fake.answer = fail("open PCM default: No such file or directory");
  ReminderWake wake;
  std::atomic<bool> active{true};
  EXPECT_EQ(run_reminder(wake, active, ReminderClock::now() - 55s, 60, fake.player()), ReminderOutcome::failed);
  auto path = log_path();
  ASSERT_TRUE(path);
  std::ifstream in(*path);
  std::stringstream text;
  text << in.rdbuf();
  // Searched for rather than compared whole, since the log can hold other lines; the newline pins
  // the end of the message.
  EXPECT_NE(text.str().find(" recording reminder unavailable: open PCM default: No such file or directory\n"),
            std::string::npos);
}

TEST(ReminderHandle, DropCancelsOnceAndMovesKeepItAlive) {
  auto wake = std::make_shared<ReminderWake>();
  auto active = std::make_shared<std::atomic<bool>>(true);
  {
    ReminderHandle a(wake, active);
    ReminderHandle b = std::move(a);
    ReminderHandle c;
    // The moved-from handles a and b are destroyed in this scope too, and must not cancel; only c
    // still owns the reminder.
    c = std::move(b);
    EXPECT_TRUE(active->load());
    // A deadline of now makes this a poll: false means no message has been sent.
    EXPECT_FALSE(wake->wait_until(ReminderClock::now()));
  }
  EXPECT_FALSE(active->load());
  // The message was sent while nobody was waiting, so it must be kept for a later wait.
  EXPECT_TRUE(wake->wait_until(ReminderClock::now() + 10s));
  ReminderHandle empty;  // dropping an empty handle does nothing
}
