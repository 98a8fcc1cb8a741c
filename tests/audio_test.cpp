// Capture bookkeeping, conversions to 16 kHz mono, trimming and the WAV clip.
#include "audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

using namespace vellamor;

namespace {

// Checks the audio path in the order a recording takes it: buffers are folded into a locked
// capture state, then downmixed, resampled to 16 kHz, trimmed of silence and encoded as WAV. Each
// stage is fed small synthetic signals whose results can be worked out by hand. Only the capture
// tests share mutable state: they build this fixture with a rate and channel count, which must be
// set before the first buffer because capture_buffer takes neither as an argument. The later
// stages are tested as functions on plain vectors, except the streaming resampler, which carries
// its progress from call to call.
struct Fixture {
  Guarded<CaptureState> state;
  Fixture(std::uint32_t rate, std::uint16_t channels) {
    auto s = state.lock();
    s->sample_rate = rate;
    s->channels = channels;
  }
  // Returns a copy made while the guard is held. The guard is gone once the call returns, so a
  // test can inspect the copy at leisure and still pass the same state to capture_buffer
  // afterwards.
  CaptureState snapshot() {
    auto s = state.lock();
    return *s;
  }
};

std::vector<float> constant(std::size_t n, float v) { return std::vector<float>(n, v); }

}  // namespace

// ---- capture

TEST(CaptureLevel, DecaysWithTheBufferDurationAndJumpsUpAtOnce) {
  Fixture f(48000, 1);
  f.state.lock()->level = 0.5f;
  // The cap of 1,000,000 samples is far above anything these level tests feed in, so storage
  // limits play no part. 480 samples at 48 kHz last 10 ms, and exp(-0.01 / 0.0504) is about 0.82,
  // which takes 0.5 down to about 0.41.
  capture_buffer(f.state, 1'000'000, constant(480, 0.0f));
  float expected = 0.5f * std::exp(-(480.0f / 48000.0f) / 0.0504f);
  EXPECT_FLOAT_EQ(f.snapshot().level, expected);
  EXPECT_NEAR(f.snapshot().level, 0.41f, 0.005f);

  // The rise is not smoothed: a buffer of 0.25 has to bring the level to at least sqrt(0.25) = 0.5
  // in one step, although it had just decayed to 0.41.
  capture_buffer(f.state, 1'000'000, constant(480, 0.25f));
  EXPECT_GE(f.snapshot().level, 0.5f);

  // Stereo: the duration counts frames, so 480 samples of 2 channels last 5 ms.
  Fixture st(48000, 2);
  st.state.lock()->level = 0.5f;
  capture_buffer(st.state, 1'000'000, constant(480, 0.0f));
  EXPECT_FLOAT_EQ(st.snapshot().level, 0.5f * std::exp(-(480.0f / 96000.0f) / 0.0504f));
}

TEST(CaptureLevel, ClipsAtOneAndIgnoresNaN) {
  Fixture f(16000, 1);
  // An input of 3.0 is over full scale, yet the level has to stop at 1.
  capture_buffer(f.state, 1'000'000, constant(160, 3.0f));
  EXPECT_FLOAT_EQ(f.snapshot().level, 1.0f);

  Fixture g(16000, 1);
  g.state.lock()->level = 0.5f;
  std::vector<float> buf(160, 0.0f);
  // One NaN among zeros must not poison the level or the peak. The level decays exactly as for 10
  // ms of silence, and the peak stays 0.
  buf[3] = std::numeric_limits<float>::quiet_NaN();
  capture_buffer(g.state, 1'000'000, buf);
  CaptureState s = g.snapshot();
  EXPECT_FALSE(std::isnan(s.level));
  EXPECT_FLOAT_EQ(s.level, 0.5f * std::exp(-(160.0f / 16000.0f) / 0.0504f));
  EXPECT_EQ(s.peak, 0.0f);
  EXPECT_EQ(s.samples.size(), 160u);  // NaN samples are stored as they came

  Fixture e(16000, 1);
  // An empty buffer must leave a fresh level at 0.
  capture_buffer(e.state, 1'000'000, {});
  EXPECT_EQ(e.snapshot().level, 0.0f);
}

// The peak is held for the whole recording, unlike the level: -0.9 counts by magnitude, and the
// quieter buffer after it leaves 0.9 in place.
TEST(CaptureLevel, PeakIsTheLargestMagnitude) {
  Fixture f(16000, 1);
  capture_buffer(f.state, 1'000'000, std::vector<float>{0.1f, -0.9f, 0.5f});
  EXPECT_FLOAT_EQ(f.snapshot().peak, 0.9f);
  capture_buffer(f.state, 1'000'000, std::vector<float>{0.2f});
  EXPECT_FLOAT_EQ(f.snapshot().peak, 0.9f);
}

TEST(CaptureCap, Arithmetic) {
  EXPECT_EQ(capture_cap(1, 16000, 1), 16000u);
  EXPECT_EQ(capture_cap(2, 44100, 120), 2u * 44100u * 120u);
  EXPECT_EQ(capture_cap(2, 44100, 0), 2u * 44100u);  // a limit of 0 counts as 1
  // The product of the two large factors, 1.6e19, still fits in 64 bits, but multiplying by 65535
  // does not. Unsigned overflow is modular, so both sides wrap to the same value whatever the
  // order of the factors, while a 32-bit intermediate would give a different one.
  EXPECT_EQ(capture_cap(65535, 4'000'000'000u, 4'000'000'000u),
            std::uint64_t{65535} * 4'000'000'000ull * 4'000'000'000ull);  // wraps only past 64 bits
}

TEST(CaptureCap, StoresWhatFitsThenOnlyMovesLevelAndPeak) {
  Fixture f(16000, 1);
  const std::uint64_t cap = capture_cap(1, 16000, 1);
  // Only 100 places are left below the cap of 16000, so the first 100 of the 256 samples are kept:
  // buf[0] lands at index 15900 and buf[99] = 0.099 at index 15999.
  f.state.lock()->samples.assign(15900, 0.0f);
  std::vector<float> buf(256);
  for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<float>(i) / 1000.0f;
  capture_buffer(f.state, cap, buf);
  CaptureState s = f.snapshot();
  ASSERT_EQ(s.samples.size(), 16000u);
  EXPECT_EQ(s.samples[15900], 0.0f);
  EXPECT_FLOAT_EQ(s.samples[15999], 0.099f);

  // The recording is already full, so nothing of this buffer is stored, but the meter stays live:
  // the peak moves to 0.8 and the level to at least sqrt(0.8), less a small rounding allowance.
  capture_buffer(f.state, cap, constant(256, -0.8f));
  s = f.snapshot();
  EXPECT_EQ(s.samples.size(), 16000u);
  EXPECT_FLOAT_EQ(s.peak, 0.8f);
  EXPECT_GE(s.level, std::sqrt(0.8f) - 1e-6f);
}

TEST(CaptureLock, BrokenLockDiscardsTheBuffer) {
  Fixture f(16000, 1);
  // The temporary guard ends with this statement, so capture_buffer below can take the lock
  // itself. The cap of 1000 exceeds the 100 samples offered, so an empty recording can only come
  // from the broken mark.
  f.state.lock().mark_broken();
  capture_buffer(f.state, 1000, constant(100, 0.5f));
  auto s = f.state.lock();
  EXPECT_TRUE(s->samples.empty());
  EXPECT_EQ(s->level, 0.0f);
  EXPECT_EQ(s->peak, 0.0f);
}

// ---- conversion

TEST(Downmix, AveragesFramesAndDividesAShortLastFrameByTheFullCount) {
  // Vectors are compared with exact float equality, so the expected values are written as the same
  // sums and divisions instead of rounded literals.
  EXPECT_EQ(downmix(std::vector<float>{0.2f, 0.4f, 0.6f}, 2), (std::vector<float>{(0.2f + 0.4f) / 2.0f, 0.6f / 2.0f}));
  std::vector<float> in{0.1f, -0.2f, 0.3f};
  EXPECT_EQ(downmix(in, 1), in);
  // A channel count of 0 is handled like mono: the input comes back unchanged and nothing is
  // divided by zero.
  EXPECT_EQ(downmix(in, 0), in);
  EXPECT_EQ(downmix(std::vector<float>{1, 2, 3, 4, 5, 6}, 3), (std::vector<float>{2, 5}));
}

TEST(Resample, WholeRecording) {
  std::vector<float> mono(48000);
  for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = std::sin(static_cast<float>(i) * 0.01f);
  auto out = resample_all_16k(mono, 48000);
  ASSERT_EQ(out.size(), 16000u);
  // At 48 kHz the step is exactly 3 input samples, so each output falls on an input sample and
  // must equal it without any blending.
  for (std::size_t k = 0; k < out.size(); ++k) ASSERT_EQ(out[k], mono[3 * k]) << k;

  std::vector<float> m441(441);
  for (std::size_t i = 0; i < m441.size(); ++i) m441[i] = static_cast<float>(i) * 0.01f - 1.0f;
  auto o441 = resample_all_16k(m441, 44100);
  ASSERT_EQ(o441.size(), 160u);
  // Output 1 sits at input position 44100 / 16000 = 2.75625, so it blends samples 2 and 3 with
  // weight 0.75625 on the later one. The subtraction is done in double and narrowed afterwards,
  // which matters because the comparison is exact.
  float f = static_cast<float>(2.75625 - 2.0);
  EXPECT_EQ(o441[1], (1.0f - f) * m441[2] + f * m441[3]);

  std::vector<float> m8(10);
  for (std::size_t i = 0; i < m8.size(); ++i) m8[i] = static_cast<float>(i + 1);
  auto o8 = resample_all_16k(m8, 8000);
  ASSERT_EQ(o8.size(), 20u);
  // At 8 kHz the step is 0.5. Output 19 sits at position 9.5, whose right neighbour would be index
  // 10, past the end, so it is clamped and the result is the last sample. Output 1 sits midway
  // between 1 and 2.
  EXPECT_EQ(o8[19], m8[9]);
  EXPECT_EQ(o8[1], 1.5f);

  EXPECT_TRUE(resample_all_16k({}, 48000).empty());
  EXPECT_EQ(resample_all_16k(m8, 16000), m8);
}

// Feeds a recording in turns and demands the same output as one pass over the whole. The
// resampler's buffer keeps growing and its emitted count marks where the next call resumes, so
// every output has to be delivered exactly once.
TEST(Resample, PumpTurnsAndCompletionMatchTheWholeRecording) {
  for (std::uint32_t rate : {48000u, 44100u, 22050u, 8000u, 16000u}) {
    std::vector<float> mono(rate / 2 + 37);
    for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = std::sin(static_cast<float>(i) * 0.003f) * 0.7f;
    auto whole = resample_all_16k(mono, rate);

    StreamResampler r;
    r.rate = rate;
    std::vector<float> streamed;
    std::size_t fed = 0;
    const std::size_t turn = rate / 5 + 3;  // an uneven 200 ms turn
    while (fed < mono.size()) {
      std::size_t next = std::min(mono.size(), fed + turn);
      r.mono_samples.insert(r.mono_samples.end(), mono.begin() + fed, mono.begin() + next);
      fed = next;
      auto part = resample_16k(r, resample_ready_upto(r));
      streamed.insert(streamed.end(), part.begin(), part.end());
      // Nothing a turn delivers was computed from a clamped neighbour.
      if (rate != 16000 && r.emitted > 0) {
        // The last delivered output needs its right neighbour to have arrived already. At 48 kHz
        // the first turn holds 9603 samples, so output 3200 at position 9600 is allowed, and 3201
        // at position 9603 has to wait. At 16 kHz samples pass straight through and need no
        // neighbour.
        ASSERT_LT(static_cast<std::uint64_t>((r.emitted - 1) * (rate / 16000.0)) + 1, r.mono_samples.size());
      }
    }
    // The outputs held back for want of a right neighbour come only now, once no more input can
    // follow. At 8 kHz the input has 4037 samples, and the last output, at position 4036.5, is
    // computed here with a clamped neighbour.
    auto rest = resample_16k(r, resample_final_upto(r));
    streamed.insert(streamed.end(), rest.begin(), rest.end());
    ASSERT_EQ(streamed.size(), whole.size()) << rate;
    for (std::size_t k = 0; k < whole.size(); ++k) ASSERT_FLOAT_EQ(streamed[k], whole[k]) << rate << " at " << k;
  }
}

// Samples are clamped to [-1, 1], scaled by 32767 and cut toward zero: 0.5 gives 16383.5 and so
// 16383, and 0.99999 gives 32766. Scaling by 32767 on both sides keeps the range symmetric. NaN
// becomes 0.
TEST(Pcm16, TruncatesTowardZeroAndNeverGivesMinus32768) {
  struct Case {
    float in;
    std::int16_t out;
  } cases[] = {{1.0f, 32767},   {-1.0f, -32767},  {0.5f, 16383},   {-0.5f, -16383},
               {2.0f, 32767},   {-3.0f, -32767},  {0.99999f, 32766}, {0.0f, 0},
               {-0.0f, 0},      {std::numeric_limits<float>::quiet_NaN(), 0},
               {std::numeric_limits<float>::infinity(), 32767},
               {-std::numeric_limits<float>::infinity(), -32767},
               {1.0f / 32767.0f * 0.999f, 0}};
  std::vector<float> in;
  for (auto c : cases) in.push_back(c.in);
  auto out = to_pcm16(in);
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(out[i], cases[i].out) << cases[i].in;
}

TEST(FirstChannelSamples, ReadsLittleEndianAndIgnoresAPartialGroup) {
  std::vector<std::uint8_t> bytes{0x01, 0x00, 0xFF, 0xFF, 0x34};
  // The second argument is the size of one frame in bytes: 2 for 16-bit mono, 4 for stereo, where
  // the second channel's two bytes are skipped. The odd byte at the end of each input makes no
  // sample.
  EXPECT_EQ(first_channel_samples(bytes, 2), (std::vector<std::int16_t>{1, -1}));
  std::vector<std::uint8_t> stereo{0x01, 0x00, 0x02, 0x00, 0x00, 0x80, 0x03, 0x00, 0x09};
  EXPECT_EQ(first_channel_samples(stereo, 4), (std::vector<std::int16_t>{1, -32768}));
}

// ---- trimming

TEST(Trim, KeepsFourHundredMillisecondsAroundVoicedWindows) {
  EXPECT_TRUE(trim_silence({}).empty());

  // 0.01 is below the voicing threshold everywhere. With no voiced window to trim around, the
  // whole recording is returned, not an empty one.
  std::vector<float> quiet(160000, 0.01f);
  EXPECT_EQ(trim_silence(quiet).size(), quiet.size());

  std::vector<float> rec(160000, 0.0f);
  // Exactly one 320-sample window is voiced. 400 ms is 6400 samples at 16 kHz, so the kept span
  // runs from 16000 - 6400 = 9600 up to but not including 16320 + 6400 = 22720, which is 13120
  // samples. The markers sit on both sides of each cut, so an error of one sample shows in front()
  // or back().
  for (std::size_t i = 16000; i < 16320; ++i) rec[i] = 0.3f;
  // Markers too quiet to voice a window of their own.
  rec[9599] = 0.11f;
  rec[9600] = 0.12f;
  rec[22719] = 0.13f;
  rec[22720] = 0.14f;
  auto t = trim_silence(rec);
  ASSERT_EQ(t.size(), 13120u);
  EXPECT_EQ(t.front(), 0.12f);
  EXPECT_EQ(t.back(), 0.13f);
  EXPECT_EQ(encode_wav(t)->size(), 26284u);

  // Voiced at both ends: nothing is cut.
  std::vector<float> ends(50000, 0.0f);
  for (std::size_t i = 0; i < 320; ++i) ends[i] = 0.2f;
  // Only the outermost voiced windows decide the cut, so the long silence between them stays.
  for (std::size_t i = 49920; i < 50000; ++i) ends[i] = 0.2f;  // a short last window
  EXPECT_EQ(trim_silence(ends).size(), ends.size());
}

TEST(Trim, ThresholdIsOnTheWindowRms) {
  // 500 / 32768 and its square are exact in binary floating point, so a window filled with this
  // value tests the boundary itself. Reaching the threshold counts as voiced; the next smaller
  // float does not, and that recording comes back whole.
  const float threshold = 500.0f / 32768.0f;
  std::vector<float> at(32000, 0.0f), below(32000, 0.0f);
  for (std::size_t i = 12800; i < 13120; ++i) {
    at[i] = threshold;
    below[i] = std::nextafter(threshold, 0.0f);
  }
  EXPECT_EQ(trim_silence(at).size(), (13120u + 6400u) - (12800u - 6400u));
  EXPECT_EQ(trim_silence(below).size(), 32000u);
  // A short last window is measured over its own length.
  std::vector<float> tail(1000, 0.0f);
  tail[999] = 0.2f;  // window [960, 1000) of 40 samples: rms 0.2/sqrt(40) > threshold
  EXPECT_EQ(trim_silence(tail).size(), 1000u);
  std::vector<float> early(20000, 0.0f);
  for (std::size_t i = 0; i < 320; ++i) early[i] = 0.5f;
  // There are no 6400 samples before a voiced window at the start, so the span begins at 0 and
  // only the tail is cut, leaving 6720 samples.
  EXPECT_EQ(trim_silence(early).size(), 320u + 6400u);
}

// ---- WAV

TEST(Wav, HeaderAndSamples) {
  auto empty = encode_wav({});
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->size(), 44u);
  const std::uint8_t header[44] = {'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                   16,  0,   0,   0,   1,  0, 1, 0, 0x80, 0x3E, 0, 0, 0x00, 0x7D, 0, 0,
                                   2,   0,   16,  0,   'd', 'a', 't', 'a', 0, 0, 0, 0};
  EXPECT_EQ(*empty, std::vector<std::uint8_t>(std::begin(header), std::end(header)));

  auto wav = encode_wav(std::vector<float>{0.5f, -2.0f, std::numeric_limits<float>::quiet_NaN(), 1.0f});
  ASSERT_TRUE(wav);
  ASSERT_EQ(wav->size(), 52u);
  // Both size fields grow with the data: four samples take 8 bytes, so the RIFF size is 36 + 8 =
  // 44 and the data size is 8.
  EXPECT_EQ((*wav)[4], 44);
  EXPECT_EQ((*wav)[40], 8);
  std::vector<std::uint8_t> data(wav->begin() + 44, wav->end());
  EXPECT_EQ(data, (std::vector<std::uint8_t>{0xFF, 0x3F, 0x01, 0x80, 0, 0, 0xFF, 0x7F}));
}

TEST(Wav, AnIndependentReaderAgrees) {
  std::vector<float> clip(16000 + 3);
  for (std::size_t i = 0; i < clip.size(); ++i) clip[i] = 0.6f * std::sin(static_cast<float>(i) * 0.05f);
  auto wav = encode_wav(clip);
  ASSERT_TRUE(wav);
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  auto dir = std::filesystem::temp_directory_path() / ("wav_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "clip.wav";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // Python opens the file.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(wav->data()),
                                               static_cast<std::streamsize>(wav->size()));
  // Python's wave module reads the header and the frames on its own.
  std::string cmd = "python3 -c \"import wave,struct,sys; w=wave.open(sys.argv[1]); "
                    "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes(), w.getcomptype()); "
                    "d=w.readframes(w.getnframes()); v=struct.unpack('<%dh'%(len(d)//2), d); "
                    "print(v[0], v[1], v[100], v[-1])\" " +
                    file.string();
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[256] = {};
  std::string out;
  while (fgets(line, sizeof line, p)) out += line;
  // Called after the output has been read to its end; a nonzero status means the Python script
  // failed, and the collected text is shown.
  ASSERT_EQ(pclose(p), 0) << out;
  auto pcm = to_pcm16(clip);
  std::string expected = "1 2 16000 16003 NONE\n" + std::to_string(pcm[0]) + " " + std::to_string(pcm[1]) + " " +
                         std::to_string(pcm[100]) + " " + std::to_string(pcm.back()) + "\n";
  EXPECT_EQ(out, expected);

  // sox decodes it back to the same samples.
  std::string raw = (dir / "clip.raw").string();
  ASSERT_EQ(std::system(("sox -q " + file.string() + " -t raw -e signed -b 16 -L " + raw).c_str()), 0);
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  // The sizes must match before memcmp, which would otherwise read past the shorter buffer. sox is
  // told to write little-endian, so the bytes equal the in-memory samples on a little-endian host.
  ASSERT_EQ(bytes.size(), pcm.size() * 2);
  EXPECT_EQ(std::memcmp(bytes.data(), pcm.data(), bytes.size()), 0);
  std::filesystem::remove_all(dir);
}
