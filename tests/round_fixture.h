#pragma once
// What the suites of the talk keys share around a real round: a signed-in user whose rounds run
// against the fake service, the desktop the keys go to on the EI routes, and no round left behind
// by a case.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api.h"
#include "audio.h"
#include "auth.h"
#include "ei_fixture.h"
#include "fakes/fake_portal.h"
#include "fakes/fake_service.h"
#include "input_session_injector.h"
#include "lib.h"
#include "phase.h"
#include "quota.h"
#include "settings.h"
#include "scoped_env.h"
#include "shell_fixture.h"

namespace vellamor::test {

// The user of `token` signed in against `service`: 100 credits, 10-second recordings, WAV uploads
// without streaming. Call it under ASSERT_NO_FATAL_FAILURE.
inline void sign_in_for_rounds(fakes::FakeService& service, const std::string& token) {
  set_api_base_for_tests(service.origin());
  service.with_state([](fakes::FakeService::State& s) {
    s.quota = {{"credits_remaining", 100}, {"credits_total", 100}, {"max_input_seconds", 10},
               {"upload_audio_format", "wav"}, {"upload_streaming", false}};
  });
  store_recording_limit(10);
  reset_credit_state_for_tests();
  ASSERT_TRUE(auth::save_session({token, "client-1", static_cast<std::int64_t>(unix_now()) + 86400, "a@example.com",
                                  "user-7"}));
  service.accept_token(token, "client-1");
}

// The service's answers to the next /polish requests, one text each in order of arrival; an
// answer marked held waits until the test lets it go, as a slow service would. Afterwards every
// request gets the fake's own answer again.
class ScriptedPolish {
 public:
  struct Answer {
    std::string text;
    bool held = false;
  };
  ScriptedPolish(fakes::FakeService& service, std::vector<Answer> answers)
      : service_(service), shared_(std::make_shared<Shared>()) {
    shared_->answers = std::move(answers);
    service_.route("POST", "/polish", [shared = shared_](const fakes::RecordedRequest&) {
      std::unique_lock l(shared->m);
      const std::size_t n = shared->arrived++;
      shared->cv.notify_all();
      std::string text = "Hello from the fake service.";
      if (n < shared->answers.size()) {
        text = shared->answers[n].text;
        if (shared->answers[n].held) shared->cv.wait(l, [&] { return shared->let_go > n || shared->ended; });
      }
      return fakes::Reply::ok({{"polished_text", text}, {"pipeline_latency_ms", 1}, {"scenario", "dictation"},
                               {"detected_language", "en"}});
    });
  }
  ~ScriptedPolish() {
    {
      std::lock_guard g(shared_->m);
      shared_->ended = true;
      shared_->cv.notify_all();
    }
    service_.route("POST", "/polish", [&service = service_](const fakes::RecordedRequest&) {
      std::string text;
      service.with_state([&](fakes::FakeService::State& s) { text = s.polished_text; });
      return fakes::Reply::ok(
          {{"polished_text", text}, {"pipeline_latency_ms", 42}, {"scenario", "dictation"}, {"detected_language", "en"}});
    });
  }
  // Waits until `n` requests arrived.
  bool arrived(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock l(shared_->m);
    return shared_->cv.wait_for(l, limit, [&] { return shared_->arrived >= n; });
  }
  // Lets the held answers up to request `n` (counted from 0) go.
  void let_go(std::size_t n) {
    std::lock_guard g(shared_->m);
    shared_->let_go = n + 1;
    shared_->cv.notify_all();
  }

 private:
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Answer> answers;
    std::size_t arrived = 0, let_go = 0;
    bool ended = false;
  };
  fakes::FakeService& service_;
  std::shared_ptr<Shared> shared_;
};

// Speech played into the sound server while it lives, as a user speaking (2.4 s within 3.4 s).
class Speech {
 public:
  Speech() : player_([] { (void)!std::system(("paplay --device=\"$VELLAMOR_PULSE_SINK\" " + clip()).c_str()); }) {}
  ~Speech() { player_.join(); }

 private:
  static std::string clip() {
    const std::string wav = std::string(std::getenv("VELLAMOR_WORLD")) + "/speech.wav";
    if (std::filesystem::exists(wav)) return wav;
    const std::string raw = read_bytes(std::filesystem::path(std::getenv("VELLAMOR_SOURCE_DIR")) / "tests/data/vad_speech.s16");
    std::vector<float> samples(raw.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      std::int16_t v;
      std::memcpy(&v, raw.data() + 2 * i, 2);
      samples[i] = v / 32768.0f;
    }
    auto encoded = encode_wav(samples);
    EXPECT_TRUE(encoded);
    if (encoded) std::ofstream(wav, std::ios::binary).write(reinterpret_cast<const char*>(encoded->data()), encoded->size());
    return wav;
  }
  std::thread player_;
};

// A Wayland desktop for the keys of the rounds: the fake RemoteDesktop portal on the world's bus
// with fake EIS servers behind it, whose "us" keyboards read every key the process types. Made
// before the first paste, it puts the process's typing on EI. An input session left idle is
// closed, and the next paste opens another: a few servers wait in turn for those.
struct EiDesktop {
  FakePortal portal;
  std::vector<std::unique_ptr<fakes::FakeEis>> servers = [this] {
    std::vector<std::unique_ptr<fakes::FakeEis>> queued;
    for (int i = 0; i < 4; ++i) queued.push_back(portal.serve_eis({.keymap = keymap_file("us", us_keymap())}));
    return queued;
  }();

  // The key events (evdev code, 1 down / 0 up) the fake EIS servers have read so far, in order.
  std::vector<std::pair<int, int>> keys() {
    std::vector<std::pair<int, int>> out;
    for (auto& eis : servers) {
      if (!eis) continue;
      auto r = eis->command({{"cmd", "records"}, {"since", 0}});
      if (r)
        for (auto& rec : (*r)["records"])
          if (rec["request"] == "key") out.emplace_back(rec["args"][0].get<int>(), rec["args"][1].get<int>());
    }
    return out;
  }
  // The key events read after the first `before` of them.
  std::vector<std::pair<int, int>> keys_since(std::size_t before) {
    auto all = keys();
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())));
    return all;
  }
  // `n` pastes as they reach the keyboard: Shift+Insert each, in evdev codes.
  static std::vector<std::pair<int, int>> shift_inserts(int n) {
    std::vector<std::pair<int, int>> out;
    for (int i = 0; i < n; ++i) out.insert(out.end(), {{42, 1}, {110, 1}, {110, 0}, {42, 0}});
    return out;
  }
  // Ends the injection thread, which closes its session with the desktop.
  static void close_session() {
    forget_injector();
    EXPECT_TRUE(shelltest::eventually([] { return injection_threads_for_tests() == 0; }, std::chrono::seconds(30)))
        << "the injection thread lives on";
  }
};

// Drops a recording and waits for a finish under way, so that no round outlives its case.
inline void leave_no_round() {
  auto& app = shelltest::app();
  abort_round(app);
  EXPECT_TRUE(shelltest::eventually(
      [&] {
        auto phase = session_state(app)->lock()->phase;
        return phase != Phase::Finishing && phase != Phase::Working;
      },
      std::chrono::seconds(60)));
}

}  // namespace vellamor::test
