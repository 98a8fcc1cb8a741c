// How soon a streamed round's audio reaches the service: a 30 s round captured in real time from
// ALSA's `default` (a PulseAudio null sink's monitor, with speech played into the sink) is
// streamed to the fake service on loopback. For each Ogg page: the time from the capture of its
// last sample to its arrival at the service; and the time from the end of capture to the last
// byte of the request.
//
//   tests/harness/world --pulse -- build-tests/bench/stream_bench [seconds]
//
// A page is written only when the packet after its tenth is encoded, and the pump turns every
// 200 ms, so a page should arrive within one pump period + one 20 ms frame + the capture period.
//
// With "round", whole rounds through the program's own press and release instead: from the end
// of capture (the release plus its fixed 500 ms tail) to the last byte of the request, median and
// maximum over the rounds, and the steps of the finish in between from the log's time stamps.
//
//   tests/harness/world --x11 --keyring --pulse --env XDG_SESSION_TYPE=x11 -- build-tests/bench/stream_bench round [rounds] [seconds per round]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fstream>
#include <map>
#include <sstream>

#include "api.h"
#include "audio.h"
#include "auth.h"
#include "fakes/fake_service.h"
#include "lib.h"
#include "log.h"
#include "platform/runtime.h"
#include "quota.h"
#include "round.h"
#include "settings.h"
#include "stream_upload.h"

using namespace vellamor;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Mark {
  Clock::time_point at;
  std::size_t samples;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

bool speech_file(const std::string& wav) {
  const std::string text =
      "The quick brown fox jumps over the lazy dog. Streaming dictation sends the words while the "
      "speaker is still talking, so that only the last fraction of a second remains at the end.";
  return std::system(("espeak-ng -w " + wav + " '" + text + "'").c_str()) == 0;
}

// Unix milliseconds of the first log line at or after `from` (a byte offset) that holds `what`.
std::optional<double> logged_at(const std::string& log, std::size_t from, const std::string& what) {
  auto at = log.find(what, from);
  if (at == std::string::npos) return std::nullopt;
  auto begin = log.rfind('\n', at);
  begin = begin == std::string::npos ? 0 : begin + 1;
  return std::atof(log.c_str() + begin + (log.compare(begin, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0)) * 1000.0;
}

std::string read_log() {
  auto p = log_path();
  if (!p) return "";
  std::ifstream in(*p, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

int rounds_main(shell::App& app, const std::string& sink, const std::string& wav, int rounds, int seconds) {
  fakes::FakeService fake;
  set_api_base_for_tests(fake.origin());
  fake.with_state([](fakes::FakeService::State& s) {
    s.quota = {{"credits_remaining", 100}, {"credits_total", 100}, {"max_input_seconds", 120},
               {"upload_audio_format", "ogg_opus"}, {"upload_streaming", true}};
  });
  const auth::Session session{"tok-bench", "client-bench", static_cast<std::int64_t>(unix_now()) + 86400, "", "u"};
  if (!auth::save_session(session)) {
    std::fprintf(stderr, "no keyring\n");
    return 1;
  }
  fake.accept_token(session.session_token, session.client_id);
  store_recording_limit(120);
  UPLOAD_OPUS = true;
  UPLOAD_STREAMING = true;

  std::vector<double> totals;
  std::map<std::string, std::vector<double>> steps;
  for (int i = 0; i < rounds; ++i) {
    const std::size_t mark = read_log().size();
    start_round(app, true);
    std::atomic<bool> stop_speech{false};
    std::thread speaker([&] {
      while (!stop_speech) std::system(("paplay --device=\"" + sink + "\" " + wav).c_str());
    });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    release_round(app);
    std::optional<Clock::time_point> stop_at;
    {
      auto h = session_state(app)->lock();
      stop_at = h->stop_at;
    }
    stop_speech = true;
    speaker.join();
    auto polished = [&] { return read_log().find("polished in ", mark) != std::string::npos; };
    for (int w = 0; w < 600 && !polished(); ++w) std::this_thread::sleep_for(100ms);
    auto sent = fake.requests_to("/polish");
    if (!stop_at || sent.size() != std::size_t(i + 1) || !sent.back().complete) {
      std::fprintf(stderr, "round %d: no streamed request\n", i);
      return 1;
    }
    Clock::time_point last_byte = sent.back().received_at;
    for (const auto& a : sent.back().arrivals) last_byte = std::max(last_byte, a.at);
    totals.push_back(ms(last_byte - *stop_at));
    const std::string log = read_log();
    auto capture = logged_at(log, mark, "capture peak=");
    auto speech = logged_at(log, mark, "speech ");
    auto release = logged_at(log, mark, "polish.stream_release");
    auto done = logged_at(log, mark, "polish.stream_done");
    if (capture && speech && release && done) {
      steps["end of capture -> clip and speech check"].push_back(*speech - *capture);
      steps["speech check -> stream completion starts"].push_back(*release - *speech);
      steps["completion -> answer"].push_back(*done - *release);
    }
    for (int w = 0; w < 600 && session_state(app)->lock()->phase != Phase::Idle; ++w) std::this_thread::sleep_for(50ms);
  }
  std::printf("streamed rounds: %d of %d s, end of capture -> last byte at the service: median %.1f ms, max %.1f ms\n",
              rounds, seconds, percentile(totals, 0.5), percentile(totals, 1.0));
  for (auto& [name, v] : steps)
    std::printf("  %s: median %.0f ms, max %.0f ms (log time stamps, 1 ms)\n", name.c_str(), percentile(v, 0.5),
                percentile(v, 1.0));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "round") {
    const char* sink = std::getenv("VELLAMOR_PULSE_SINK");
    const char* world = std::getenv("VELLAMOR_WORLD");
    if (!sink || !world || !std::getenv("DISPLAY")) {
      std::fprintf(stderr, "run under tests/harness/world --x11 --keyring --pulse\n");
      return 2;
    }
    const std::string wav = std::string(world) + "/speech.wav";
    if (!speech_file(wav)) return 1;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 8;
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 6;
    int status = 1;
    auto app = shell::App::create({.app_id = "app.vellamor.StreamBench",
                                   .setup = [&](shell::App& a) -> Result<void> {
                                     manage_session(a);
                                     std::thread([&status, a, sink, wav, rounds, seconds]() mutable {
                                       status = rounds_main(a, sink, wav, rounds, seconds);
                                       a.exit();
                                     }).detach();
                                     return {};
                                   }});
    if (!app) {
      std::fprintf(stderr, "%s\n", app.error().c_str());
      return 1;
    }
    char* args[] = {argv[0], nullptr};
    int run = app->run(1, args);
    return run != 0 ? run : status;
  }
  const char* sink = std::getenv("VELLAMOR_PULSE_SINK");
  const char* world = std::getenv("VELLAMOR_WORLD");
  if (!sink || !world) {
    std::fprintf(stderr, "run under tests/harness/world --pulse\n");
    return 2;
  }
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;

  const std::string wav = std::string(world) + "/speech.wav";
  if (!speech_file(wav)) {
    std::fprintf(stderr, "espeak-ng failed\n");
    return 1;
  }

  fakes::FakeService fake;
  set_api_base_for_tests(fake.origin());

  auto capture = open_capture(120);
  if (!capture) {
    std::fprintf(stderr, "capture: %s\n", capture.error().c_str());
    return 1;
  }
  auto state = capture->state();
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  {
    auto s = state->lock();
    rate = s->sample_rate;
    channels = s->channels;
  }

  // When each capture sample became visible to the pump: a 1 ms watch of the sample count.
  std::vector<Mark> marks;
  std::atomic<bool> stop_watch{false};
  std::thread watcher([&] {
    std::size_t last = 0;
    while (!stop_watch) {
      std::size_t n = state->lock()->samples.size();
      if (n != last) {
        marks.push_back({Clock::now(), n});
        last = n;
      }
      std::this_thread::sleep_for(1ms);
    }
  });

  auth::Session session{"tok-bench", "client-bench", 0, "", ""};
  auto up = start_stream_upload_for(session, "source", state, 120);
  if (!up) {
    std::fprintf(stderr, "the stream did not start\n");
    return 1;
  }

  std::atomic<bool> stop_speech{false};
  std::thread speaker([&] {
    while (!stop_speech)
      std::system(("paplay --device=\"" + std::string(sink) + "\" " + wav).c_str());
  });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop_speech = true;
  const auto capture_end = Clock::now();
  capture->drop();
  stop_watch = true;
  watcher.join();

  auto done = rt::block_on(complete_stream_upload(std::move(*up), [](const PolishEvent& e) {
    std::fprintf(stderr, "event: %s\n", polish_event_line(e).c_str());
  }));
  speaker.join();
  if (!done || !done->polished) {
    std::fprintf(stderr, "the upload failed: %s\n",
                 done ? done->polished.error().message.c_str() : done.error().text.c_str());
    return 1;
  }

  auto sent = fake.requests_to("/polish");
  if (sent.size() != 1) {
    std::fprintf(stderr, "expected one request, got %zu\n", sent.size());
    return 1;
  }
  const auto& req = sent[0];
  auto form = req.form();
  if (!form || form->size() != 3) {
    std::fprintf(stderr, "unreadable form\n");
    return 1;
  }
  const std::string& audio = (*form)[2].data;
  const std::size_t audio_at = req.body.find(audio);

  // Arrival of a body byte: the chunk that carried it.
  auto arrival = [&](std::size_t offset) -> std::optional<Clock::time_point> {
    for (const auto& a : req.arrivals)
      if (offset >= a.offset && offset < a.offset + a.size) return a.at;
    return std::nullopt;
  };
  // Capture of the n-th interleaved sample (1-based count).
  auto captured_at = [&](std::size_t count) -> std::optional<Clock::time_point> {
    auto it = std::lower_bound(marks.begin(), marks.end(), count,
                               [](const Mark& m, std::size_t c) { return m.samples < c; });
    if (it == marks.end()) return std::nullopt;
    return it->at;
  };

  std::vector<double> delays;
  std::size_t pos = 0, page = 0;
  while (pos + 27 <= audio.size() && audio.compare(pos, 4, "OggS") == 0) {
    const std::uint8_t flags = static_cast<std::uint8_t>(audio[pos + 5]);
    std::uint64_t granule = 0;
    for (int i = 7; i >= 0; --i) granule = (granule << 8) | static_cast<std::uint8_t>(audio[pos + 6 + i]);
    const std::size_t nseg = static_cast<std::uint8_t>(audio[pos + 26]);
    std::size_t size = 27 + nseg;
    for (std::size_t i = 0; i < nseg; ++i) size += static_cast<std::uint8_t>(audio[pos + 27 + i]);
    // Audio pages written during capture: not the two header pages, not the end page.
    if (page >= 2 && !(flags & 4) && granule > 0) {
      // The page's last 16 kHz sample is granule / 3 - 1; the pump converts it once its
      // right-hand neighbour at the capture rate exists.
      const double ratio = static_cast<double>(rate) / 16000.0;
      const std::uint64_t last16 = granule / 3 - 1;
      const std::size_t needed = (static_cast<std::size_t>(static_cast<double>(last16) * ratio) + 2) * channels;
      auto c = captured_at(needed);
      auto a = arrival(audio_at + pos + size - 1);
      if (c && a && *c < capture_end) delays.push_back(ms(*a - *c));
    }
    pos += size;
    ++page;
  }

  std::vector<double> periods;
  for (std::size_t i = 1; i < marks.size(); ++i) periods.push_back(ms(marks[i].at - marks[i - 1].at));
  const double capture_period = percentile(periods, 0.5);
  const double bound = 200.0 + 20.0 + capture_period;
  Clock::time_point last_byte = req.received_at;
  for (const auto& a : req.arrivals) last_byte = std::max(last_byte, a.at);

  std::printf("streamed round: %d s captured at %u Hz x %u, %zu Ogg pages, %zu bytes of audio\n", seconds, rate,
              channels, page, audio.size());
  std::printf("capture period (median interval between deliveries): %.1f ms\n", capture_period);
  std::printf("page delay, capture of its last sample -> arrival at the service (%zu pages):\n", delays.size());
  std::printf("  median %.1f ms, p90 %.1f ms, max %.1f ms; bound 200 + 20 + %.1f = %.1f ms\n",
              percentile(delays, 0.5), percentile(delays, 0.9), percentile(delays, 1.0), capture_period, bound);
  std::printf("  pages over the bound: %zu\n",
              static_cast<std::size_t>(std::count_if(delays.begin(), delays.end(), [&](double d) { return d > bound; })));
  std::printf("end of capture -> last byte at the service: %.1f ms\n", ms(last_byte - capture_end));
  return 0;
}
