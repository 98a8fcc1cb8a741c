// In-process figures for the audio path: the local conversion and trimming of a full-length
// recording, and our Ogg Opus writer against a bare libopus loop on the same samples: 60 s of
// recorded speech (the tests' clip repeated), each case repeated so that a median is reported.
// Run with VELLAMOR_SOURCE_DIR pointing at the source tree.
#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "audio.h"
#include "opus_upload.h"
#include "vad.h"

using namespace vellamor;

namespace {

// A speech-like signal: a voiced buzz under a syllable envelope with pauses.
std::vector<float> speechlike(std::size_t frames, std::uint32_t rate, std::uint16_t channels) {
  std::vector<float> s(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    double t = static_cast<double>(i) / rate;
    double syllable = std::max(0.0, std::sin(t * 2 * M_PI * 3.0));
    double pause = std::fmod(t, 4.0) < 3.0 ? 1.0 : 0.0;
    double v = 0.3 * syllable * pause * (std::sin(t * 2 * M_PI * 140) + 0.5 * std::sin(t * 2 * M_PI * 420));
    for (std::uint16_t c = 0; c < channels; ++c) s[i * channels + c] = static_cast<float>(v);
  }
  return s;
}

void BM_ConvertAndTrim120sStereo48k(benchmark::State& state) {
  auto rec = speechlike(48000 * 120, 48000, 2);
  for (auto _ : state) {
    auto mono = downmix(rec, 2);
    auto at16 = resample_all_16k(mono, 48000);
    auto clip = trim_silence(at16);
    benchmark::DoNotOptimize(clip.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 120);  // seconds of audio
}
BENCHMARK(BM_ConvertAndTrim120sStereo48k)->Unit(benchmark::kMillisecond);

// The local finish work of a round other than the Opus encode, step by step, for a recording of
// state.range(0) seconds of 48 kHz stereo speech: conversion to 16 kHz mono, the speech check
// (the voice-activity pass), the trim and the WAV clip; and the four together as the round runs
// them. The aim is under 150 ms for 60 s.
const std::vector<float>& stereo48k(int secs) {
  static std::map<int, std::vector<float>> recordings;
  auto& r = recordings[secs];
  if (r.empty()) r = speechlike(48000 * static_cast<std::size_t>(secs), 48000, 2);
  return r;
}
std::vector<float> mono16k(int secs) { return resample_all_16k(downmix(stereo48k(secs), 2), 48000); }

void BM_Finish_Convert(benchmark::State& state) {
  const auto& rec = stereo48k(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(resample_all_16k(downmix(rec, 2), 48000).data());
}
void BM_Finish_SpeechCheck(benchmark::State& state) {
  auto clip = mono16k(static_cast<int>(state.range(0)));
  (void)count_speech_ms(clip);  // the model's one-time load is not part of a round
  for (auto _ : state) benchmark::DoNotOptimize(count_speech_ms(clip).value());
}
void BM_Finish_Trim(benchmark::State& state) {
  auto clip = mono16k(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(trim_silence(clip).data());
}
void BM_Finish_Wav(benchmark::State& state) {
  auto trimmed = trim_silence(mono16k(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(encode_wav(trimmed)->data());
}
void BM_Finish_AllButOpus(benchmark::State& state) {
  const auto& rec = stereo48k(static_cast<int>(state.range(0)));
  (void)count_speech_ms(mono16k(1));
  for (auto _ : state) {
    auto mono = resample_all_16k(downmix(rec, 2), 48000);
    auto speech = count_speech_ms(mono);
    auto wav = encode_wav(trim_silence(mono));
    benchmark::DoNotOptimize(speech);
    benchmark::DoNotOptimize(wav->data());
  }
}
BENCHMARK(BM_Finish_Convert)->Arg(60)->Arg(120)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Finish_SpeechCheck)->Arg(60)->Arg(120)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Finish_Trim)->Arg(60)->Arg(120)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Finish_Wav)->Arg(60)->Arg(120)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Finish_AllButOpus)->Arg(60)->Arg(120)->Unit(benchmark::kMillisecond);

void BM_WavClip120s(benchmark::State& state) {
  auto clip = speechlike(16000 * 120, 16000, 1);
  for (auto _ : state) benchmark::DoNotOptimize(encode_wav(clip)->data());
}
BENCHMARK(BM_WavClip120s)->Unit(benchmark::kMillisecond);

// 60 s of recorded speech at 16 kHz: the tests' speech clip, repeated.
std::vector<std::int16_t> load_speech60() {
  const char* dir = std::getenv("VELLAMOR_SOURCE_DIR");
  std::ifstream f(std::string(dir ? dir : ".") + "/tests/data/vad_speech.s16", std::ios::binary);
  std::string raw{std::istreambuf_iterator<char>(f), {}};
  if (raw.size() < 2) {
    std::fprintf(stderr, "tests/data/vad_speech.s16 not found (set VELLAMOR_SOURCE_DIR)\n");
    std::exit(2);
  }
  std::vector<std::int16_t> clip(raw.size() / 2);
  for (std::size_t i = 0; i < clip.size(); ++i)
    clip[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(raw[2 * i]) |
                                        (static_cast<std::uint8_t>(raw[2 * i + 1]) << 8));
  std::vector<std::int16_t> out(16000 * 60);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = clip[i % clip.size()];
  return out;
}

const std::vector<std::int16_t>& speech60() {
  static const std::vector<std::int16_t> pcm = load_speech60();
  return pcm;
}

// Enough repetitions of each Opus case for a median that one noisy run cannot move.
constexpr int kOpusRepetitions = 9;

void BM_Opus60s_Ours(benchmark::State& state) {
  std::vector<float> f(speech60().size());
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = speech60()[i] / 32767.0f;
  auto wav = encode_wav(f).value();
  for (auto _ : state) benchmark::DoNotOptimize(wav_to_ogg_opus(wav)->data());
}
BENCHMARK(BM_Opus60s_Ours)->Unit(benchmark::kMillisecond)->Repetitions(kOpusRepetitions)->ReportAggregatesOnly(true);

void BM_Opus60s_Streamed(benchmark::State& state) {
  const auto& pcm = speech60();
  for (auto _ : state) {
    auto w = new_ogg_opus_writer().value();
    for (std::size_t i = 0; i < pcm.size(); i += 3200)
      (void)feed_opus(w, std::span(pcm).subspan(i, std::min<std::size_t>(3200, pcm.size() - i)));
    (void)finish_ogg_opus(w);
    benchmark::DoNotOptimize(take_output(w).data());
  }
}
BENCHMARK(BM_Opus60s_Streamed)->Unit(benchmark::kMillisecond)->Repetitions(kOpusRepetitions)->ReportAggregatesOnly(true);

void BM_Opus60s_PlainLibopus(benchmark::State& state) {
  auto pcm = speech60();
  pcm.resize((pcm.size() + 320 + 319) / 320 * 320, 0);
  for (auto _ : state) {
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &err);
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(24000));
    unsigned char buf[1500];
    std::size_t total = 0;
    for (std::size_t i = 0; i + 320 <= pcm.size(); i += 320) total += opus_encode(enc, pcm.data() + i, 320, buf, sizeof buf);
    opus_encoder_destroy(enc);
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_Opus60s_PlainLibopus)->Unit(benchmark::kMillisecond)->Repetitions(kOpusRepetitions)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
