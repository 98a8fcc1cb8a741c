// The dictation round on the real shell, the world's gnome-keyring, the paced PulseAudio capture
// and the fake service: refusals at the press, the end of capture by release, limit and watchdog,
// the finish pipeline's gates and service answers, the paste and the history entry.
#include "round.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "api.h"
#include "auth.h"
#include "fakes/fake_service.h"
#include "history.h"
#include "hud.h"
#include "i18n.h"
#include "lib.h"
#include "log.h"
#include "paste.h"
#include "platform/runtime.h"
#include "quota.h"
#include "round_fixture.h"
#include "settings.h"
#include "scoped_env.h"
#include "shell_fixture.h"
#include "vad_echo_model.h"
#include "x11_apps.h"

using namespace vellamor;
using namespace vellamor::shell;
using namespace std::chrono_literals;
using fakes::FakeService;
using fakes::Reply;
using shelltest::app;
using shelltest::eventually;
using shelltest::mailbox;
using shelltest::Report;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using test::log_text;

FakeService& fake() {
  static FakeService f;
  return f;
}

// Refusals and failures hide within seconds; a refusal held by the key stays clearly longer.
RoundTiming quick() {
  RoundTiming t;
  t.refusal_held = 6s;
  t.signed_out = 1s;
  t.no_credits = 1s;
  t.failed = 1s;
  t.upload.stall_after = 2s;
  t.upload.reply_grace = 2s;
  t.upload.budget = 40s;
  t.upload.tick = 100ms;
  return t;
}

auth::Session account(const std::string& token) {
  return {token, "client-1", static_cast<std::int64_t>(unix_now()) + 86400, "a@example.com", "user-42"};
}

void sign_in(const std::string& token = "tok-A") {
  ASSERT_TRUE(auth::save_session(account(token)));
  fake().accept_token(token, "client-1");
}

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The lines of the speech check itself, one per clip that reached it: its message begins with
// "speech Ok(" or "speech Err(". A refusal that names the speech ("...: no speech (0 ms)") is not one.
std::size_t speech_checks(const std::string& text) {
  static const std::regex line("(^|\n)(\xEF\xBB\xBF)?\\d+\\.\\d{3} speech (Ok|Err)\\(");
  const auto n = std::distance(std::sregex_iterator(text.begin(), text.end(), line), std::sregex_iterator());
  return static_cast<std::size_t>(n);
}

struct Snapshot {
  Phase phase;
  std::string detail;
  std::uint64_t round;
  std::uint32_t limit_secs;
  std::optional<Clock::time_point> started_at, stop_at;
  bool capture;
};

Snapshot snap() {
  auto h = session_state(app())->lock();
  return {h->phase, h->detail, h->round, h->limit_secs, h->started_at, h->stop_at, h->capture.has_value()};
}

// When the capture ended (polled every 5 ms), or none within the limit.
std::optional<Clock::time_point> when_capture_ended(std::chrono::milliseconds limit = 20s) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (!snap().capture) return Clock::now();
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

// When the phase became `phase` (polled every 5 ms), or none within the limit.
std::optional<Clock::time_point> when_phase(Phase phase, std::chrono::milliseconds limit = 20s) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (snap().phase == phase) return Clock::now();
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

Window& hud() {
  static std::optional<Window> w;
  if (!w) {
    auto built = app().build_window(
        {.label = "hud", .url = page_url("bridge.html"), .title = "hud", .inner_size = {480, 148}, .visible = false});
    EXPECT_TRUE(built) << (built ? "" : built.error());
    EXPECT_TRUE(mailbox().take([](const Report& r) { return r.window == "hud" && r.args.value("tag", "") == "loaded"; }));
    w = *built;
  }
  return *w;
}

// The service's account record; a refresh after a round applies it, so it always says what the
// test set up.
void service(std::uint32_t limit, bool opus = false, bool streaming = false) {
  fake().with_state([&](FakeService::State& s) {
    s.quota = {{"credits_remaining", 100},       {"credits_total", 100},
               {"max_input_seconds", limit},     {"upload_audio_format", opus ? "ogg_opus" : "wav"},
               {"upload_streaming", streaming}};
    s.polished_text = "Hello from the fake service.";
  });
  reset_recording_limit_for_tests();
  if (auto p = recording_limit_path()) fs::remove(*p);
  if (limit) store_recording_limit(limit);
  UPLOAD_OPUS = opus;
  UPLOAD_STREAMING = streaming;
}

// 16 kHz mono speech (2.4 s of it within 3.4 s).
std::vector<float> speech16k() {
  std::string raw = file_text(fs::path(std::getenv("VELLAMOR_SOURCE_DIR")) / "tests/data/vad_speech.s16");
  std::vector<float> out(raw.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::int16_t v;
    std::memcpy(&v, raw.data() + 2 * i, 2);
    out[i] = v / 32768.0f;
  }
  return out;
}

// Speech without its pauses played into the sound server over and over while it lives: every
// round of a case hears some, however the machine's load stretches the case.
class SpeechLoop {
 public:
  SpeechLoop() {
    const std::string wav = std::string(std::getenv("VELLAMOR_WORLD")) + "/speech-loop.wav";
    const auto all = speech16k();
    // The clip speaks from 0.3 s to 2.7 s.
    auto clip = encode_wav(std::vector<float>(all.begin() + 4800, all.begin() + 43200));
    EXPECT_TRUE(clip);
    if (clip) std::ofstream(wav, std::ios::binary).write(reinterpret_cast<const char*>(clip->data()), clip->size());
    player_ = std::thread([this, wav] {
      while (!stop_) (void)!std::system(("paplay --device=\"$VELLAMOR_PULSE_SINK\" " + wav).c_str());
    });
  }
  ~SpeechLoop() {
    stop_ = true;
    player_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread player_;
};

// A finished recording as the end of capture hands it over: 16 kHz mono samples, no stream.
FinishInput recording(std::vector<float> samples, float peak, std::optional<StreamUpload> upload = std::nullopt) {
  auto st = std::make_shared<Guarded<CaptureState>>();
  {
    auto c = st->lock();
    c->samples = std::move(samples);
    c->sample_rate = 16000;
    c->channels = 1;
    c->peak = peak;
  }
  FinishInput in{Capture(alsa::Stream{}, st), std::move(upload), LoadedSettings{}, snap().round, peak};
  in.settings.status = SettingsFile::Absent;
  return in;
}

void finish(FinishInput in, LazyVadModel* vad = &VAD_MODEL) {
  auto r = rt::block_on(finish_round(app(), std::move(in), quick(), vad));
  ASSERT_TRUE(r) << r.error().text;
}

// The service's answers to the rounds' uploads, told apart by their request ids: the reply is the
// script's for the n-th upload (counted from 0 in the order they first arrived) and its attempt (1,
// or 2 for the resend). A reply with a gate is held back until the test opens it, as a service that
// does not answer would (a gate never opened holds it until the end of the case). Afterwards every
// upload gets the fake's own answer again.
class Uploads {
 public:
  struct Scripted {
    Reply reply;
    std::string gate;  // none when empty
  };
  using Script = std::function<Scripted(std::size_t upload, int attempt)>;
  explicit Uploads(Script script) : shared_(std::make_shared<Shared>()) {
    fake().route("POST", "/polish", [s = shared_, script = std::move(script)](const fakes::RecordedRequest& r) {
      std::size_t upload = 0;
      int attempt = 0;
      {
        std::lock_guard g(s->m);
        const std::string id = r.header("X-Request-ID").value_or("");
        upload = static_cast<std::size_t>(std::find(s->ids.begin(), s->ids.end(), id) - s->ids.begin());
        if (upload == s->ids.size()) s->ids.push_back(id);
        attempt = ++s->attempts[upload];
        s->cv.notify_all();
      }
      Scripted out = script(upload, attempt);
      if (!out.gate.empty()) {
        std::unique_lock l(s->m);
        s->cv.wait_for(l, 60s, [&] { return s->open.contains(out.gate) || s->ended; });
      }
      return std::move(out.reply);
    });
  }
  ~Uploads() {
    {
      std::lock_guard g(shared_->m);
      shared_->ended = true;
      shared_->cv.notify_all();
    }
    fake().route("POST", "/polish", [](const fakes::RecordedRequest&) {
      std::string text;
      fake().with_state([&](FakeService::State& s) { text = s.polished_text; });
      return Reply::ok(
          {{"polished_text", text}, {"pipeline_latency_ms", 42}, {"scenario", "dictation"}, {"detected_language", "en"}});
    });
  }
  // Waits until attempt `attempt` of upload `upload` arrived.
  bool arrived(std::size_t upload, int attempt = 1, std::chrono::milliseconds limit = 30s) {
    std::unique_lock l(shared_->m);
    return shared_->cv.wait_for(l, limit, [&] { return shared_->attempts[upload] >= attempt; });
  }
  void open_gate(const std::string& name) {
    std::lock_guard g(shared_->m);
    shared_->open.insert(name);
    shared_->cv.notify_all();
  }
  static Reply text(const std::string& text) {
    return Reply::ok({{"polished_text", text}, {"pipeline_latency_ms", 1}, {"scenario", "dictation"},
                      {"detected_language", "en"}});
  }

 private:
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> ids;
    std::map<std::size_t, int> attempts;
    std::set<std::string> open;
    bool ended = false;
  };
  std::shared_ptr<Shared> shared_;
};

// The next text the entry shows ("" when none comes within the limit).
std::string next_text(test::Child& entry, std::chrono::milliseconds limit = 40s) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    auto line = entry.line(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
    if (!line) break;
    if (line->starts_with("text \"")) return line->substr(6, line->size() - 7);
  }
  return "";
}

// How a failure card showed: from when the phase was Failed with that text and the window shown,
// until the phase changed or the window went.
struct CardShown {
  bool appeared = false;
  Clock::duration shown{};
  std::string after;  // what the window showed once the card was gone
};
CardShown failure_card(const std::string& text, std::chrono::milliseconds appear_within) {
  auto visible = [] { return hud().is_visible().value_or(false); };
  auto card = [&] {
    auto s = snap();
    return s.phase == Phase::Failed && s.detail == text && visible();
  };
  CardShown out;
  const auto give_up = Clock::now() + appear_within;
  while (!card()) {
    if (Clock::now() >= give_up) return out;
    std::this_thread::sleep_for(10ms);
  }
  out.appeared = true;
  const auto from = Clock::now();
  while (card() && Clock::now() - from < 30s) std::this_thread::sleep_for(20ms);
  out.shown = Clock::now() - from;
  const auto s = snap();
  out.after = std::string(phase_log_name(s.phase)) + " \"" + s.detail + "\", " + (visible() ? "shown" : "hidden");
  return out;
}

// A toggle round of about a second, ended by its second toggle; speech must be playing.
void speak_round(const RoundTiming& timing) {
  start_round(app(), false, timing);
  ASSERT_EQ(snap().phase, Phase::Listening);
  std::this_thread::sleep_for(1200ms);
  release_round(app(), timing);
  ASSERT_TRUE(when_capture_ended());
}

class Round : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!session_state(app())) manage_session(app());
    (void)hud();
    set_api_base_for_tests(fake().origin());
    service(10);
    reset_credit_state_for_tests();
    LAST_LIMIT_REFRESH = 0;
    LAST_CREDIT_REFRESH = 0;
    if (auto h = history_path()) fs::remove(*h);
    if (auto s = settings_path()) fs::remove(*s);
    sign_in();
    fake().clear_requests();
    mark_ = log_text().size();
  }
  void TearDown() override {
    abort_round(app());
    // Leave no hide timer or finish of this test to the next one.
    set_phase(app(), Phase::Idle, "");
    set_api_base_for_tests("");
  }
  std::string log() const { return log_text().substr(mark_); }
  bool logged(const std::string& what, std::chrono::milliseconds limit = 20s) const {
    return eventually([&] { return log().find(what) != std::string::npos; }, limit);
  }

  // Once the rounds are over (idle) and their records written: the history holds `texts`, newest
  // first. Returns the records.
  std::vector<Record> expect_settled_history(const std::vector<std::string>& texts) {
    EXPECT_TRUE(eventually([] { return snap().phase == Phase::Idle; }, 10s));
    EXPECT_TRUE(flush_history_writes(10s));
    auto records = load_history();
    std::vector<std::string> stored;
    for (const auto& r : records) stored.push_back(r.text);
    EXPECT_EQ(stored, texts) << log();
    return records;
  }

  std::size_t mark_ = 0;
};

}  // namespace

// ---- refusals at the press ------------------------------------------------------------------

TEST_F(Round, RefusalsShowTheirPhaseAndHideByTheKey) {
  const auto timing = quick();
  std::string pulse_socket;
  if (const char* s = std::getenv("PULSE_SERVER"); s && std::string_view(s).starts_with("unix:")) pulse_socket = s + 5;
  ASSERT_FALSE(pulse_socket.empty());
  struct Case {
    std::string name;
    std::function<void()> arrange;
    Phase phase;
    std::string detail;
    std::string log;  // the start of the refusal's log line
    std::chrono::seconds held, shortened;
  };
  auto restore_in = [](std::int64_t secs) {
    Quota q;
    q.credits_total = 10;
    if (secs) {
      std::time_t at = static_cast<std::time_t>(unix_now() + secs);
      char text[32];
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&at));
      q.credits_restore_at = text;
    }
    update_credit_cache(q);
  };
  const std::string mic = t("error.mic_unavailable");
  std::vector<Case> cases = {
      {"signed out", [] { auth::delete_session(); }, Phase::NotSignedIn, "", "hotkey pressed while signed out",
       timing.refusal_held, timing.signed_out},
      {"credits spent, back in 3 h", [&] { restore_in(3 * 3600 - 100); }, Phase::OutOfCredits,
       t_with("hud.out_of_credits_hours", "hours", "3"), "hotkey pressed with no credits left", timing.refusal_held,
       timing.no_credits},
      {"credits spent, no restore time", [&] { restore_in(0); }, Phase::OutOfCredits, t("hud.out_of_credits_redeem"),
       "hotkey pressed with no credits left", timing.refusal_held, timing.no_credits},
      {"no recording limit", [] { service(0); }, Phase::Failed, t("error.limit_unknown"),
       t("error.limit_unknown") + ": no recording limit from the server yet", timing.refusal_held, timing.failed},
      // The microphone: the sound server cannot be reached, so the capture cannot be opened.
      {"microphone", [&] { fs::rename(pulse_socket, pulse_socket + ".away"); }, Phase::Failed, mic, mic + ": ",
       timing.failed, timing.failed},
  };
  enum class Mode { HeldByTheKey, Toggle, Released };
  for (const auto& c : cases) {
    for (Mode mode : {Mode::HeldByTheKey, Mode::Toggle, Mode::Released}) {
      SCOPED_TRACE(c.name + " mode " + std::to_string(int(mode)));
      SetUp();
      c.arrange();
      const auto start = Clock::now();
      start_round(app(), mode != Mode::Toggle, timing);
      if (c.name == "microphone") fs::rename(pulse_socket + ".away", pulse_socket);
      auto s = snap();
      EXPECT_EQ(s.phase, c.phase);
      EXPECT_EQ(s.detail, c.detail);
      EXPECT_FALSE(s.capture);
      EXPECT_TRUE(logged(c.log, 2s)) << log();
      EXPECT_TRUE(hud().is_visible().value_or(false) || eventually([] { return hud().is_visible().value_or(false); }));
      // The earliest pending hide timer decides: the press's, and the release's when there is one.
      auto due = start + (mode == Mode::HeldByTheKey ? c.held : c.shortened);
      if (mode == Mode::Released) {
        std::this_thread::sleep_for(500ms);
        auto released = Clock::now();
        release_round(app(), timing);
        EXPECT_TRUE(logged("refusal held until release", 2s));
        due = std::min(start + c.held, released + c.shortened);
      }
      auto idle = when_phase(Phase::Idle, 20s);
      ASSERT_TRUE(idle);
      EXPECT_GE(secs(*idle - due), -0.05);
      EXPECT_LT(secs(*idle - due), 3.0);
      EXPECT_TRUE(eventually([] { return !hud().is_visible().value_or(true); }));
      TearDown();
    }
  }
  SetUp();
}

TEST_F(Round, PressesWithoutALimitAskTheServiceOncePerFiveSeconds) {
  service(0);
  for (int i = 0; i < 3; ++i) {
    start_round(app(), false, quick());
    EXPECT_EQ(snap().phase, Phase::Failed);
    std::this_thread::sleep_for(1s);
  }
  ASSERT_TRUE(fake().wait_for_requests("/api/v1/user/stats", 1, 10s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(fake().requests_to("/api/v1/user/stats").size(), 1u);
  EXPECT_EQ(count(log(), t("error.limit_unknown") + ": no recording limit from the server yet"), 3u);
}

// Credits the service restored while the client knew them spent: nothing but a press reaches the
// service then, so a refused press asks for them (once per gap) and the press after that records.
TEST_F(Round, APressRefusedForSpentCreditsAsksTheServiceForThemAgain) {
  RoundTiming timing = quick();
  timing.credit_refresh_gap = 2s;
  auto credits = [](int remaining) {
    fake().with_state([&](FakeService::State& s) {
      s.quota["credits_remaining"] = remaining;
      s.quota["credits_total"] = 1000;
    });
  };
  credits(0);
  Quota spent;
  spent.credits_total = 1000;
  update_credit_cache(spent);
  for (int i = 0; i < 3; ++i) {
    start_round(app(), true, timing);
    EXPECT_EQ(snap().phase, Phase::OutOfCredits);
    EXPECT_FALSE(snap().capture);
  }
  ASSERT_TRUE(fake().wait_for_requests("/api/v1/user/stats", 1, 10s)) << log();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(fake().requests_to("/api/v1/user/stats").size(), 1u);
  EXPECT_EQ(credit_check(unix_now()).kind, CreditKind::Redeem);

  credits(400);
  std::this_thread::sleep_for(timing.credit_refresh_gap + 100ms);
  start_round(app(), true, timing);  // still refused: the client has not heard of the restore yet
  EXPECT_EQ(snap().phase, Phase::OutOfCredits);
  ASSERT_TRUE(eventually([] { return credit_check(unix_now()).kind == CreditKind::MayRecord; })) << log();
  EXPECT_EQ(fake().requests_to("/api/v1/user/stats").size(), 2u);
  start_round(app(), true, timing);
  EXPECT_EQ(snap().phase, Phase::Listening);
  EXPECT_TRUE(snap().capture);
}

// ---- the end of capture ---------------------------------------------------------------------

TEST_F(Round, ReleaseEndsTheCaptureHalfASecondLater) {
  start_round(app(), true, quick());
  auto pressed = snap();
  ASSERT_TRUE(pressed.capture);
  EXPECT_EQ(pressed.phase, Phase::Listening);
  EXPECT_EQ(pressed.limit_secs, 10u);
  std::this_thread::sleep_for(5ms);
  const auto before = Clock::now();
  release_round(app(), quick());
  const auto after = Clock::now();
  auto released = snap();
  EXPECT_EQ(released.phase, Phase::Finishing);
  ASSERT_TRUE(released.stop_at);
  EXPECT_GE(*released.stop_at, before + 500ms);
  EXPECT_LE(*released.stop_at, after + 500ms);
  release_round(app(), quick());  // a second release changes nothing
  EXPECT_EQ(snap().stop_at, released.stop_at);
  auto ended = when_capture_ended();
  ASSERT_TRUE(ended);
  EXPECT_GE(*ended, *released.stop_at);
  EXPECT_LT(secs(*ended - *released.stop_at), 1.5);
  // The line follows the capture's end, which the Session lock shows first.
  const std::regex peak_line("capture peak=\\d+\\.\\d{4} last_level=\\d+\\.\\d{4}\n");
  EXPECT_TRUE(eventually([&] { return std::regex_search(log(), peak_line); })) << log();
  // A silent capture: the pipeline refuses it after its speech line.
  EXPECT_TRUE(logged(t("error.mic_unavailable") + ": all-zero capture"));
}

// Every runtime worker held as a blocking call on them would hold them: the close wakes late,
// and its line says by how much, so that a report of a late capture names the cause.
TEST_F(Round, ACloseHeldUpByBusyRuntimeWorkersSaysHowLateItCame) {
  struct Held {
    std::mutex m;
    std::condition_variable cv;
    unsigned entered = 0;
    bool let_go = false;
  };
  auto held = std::make_shared<Held>();
  const unsigned workers = rt::runtime().thread_count();
  for (unsigned i = 0; i < workers; ++i) {
    rt::spawn([held]() -> asio::awaitable<void> {
      std::unique_lock l(held->m);
      ++held->entered;
      held->cv.notify_all();
      held->cv.wait(l, [&] { return held->let_go; });
      co_return;
    });
  }
  auto let_go = [&] {
    std::lock_guard g(held->m);
    held->let_go = true;
    held->cv.notify_all();
  };
  {
    std::unique_lock l(held->m);
    if (!held->cv.wait_for(l, 20s, [&] { return held->entered == workers; })) {
      l.unlock();
      let_go();
      FAIL() << "the runtime's workers were not all taken";
    }
  }
  start_round(app(), true, quick());
  release_round(app(), quick());
  const auto stop_at = snap().stop_at;
  // However loaded the machine, the close cannot wake before its workers are free again.
  if (stop_at) std::this_thread::sleep_until(*stop_at + 400ms);
  let_go();
  ASSERT_TRUE(stop_at);
  ASSERT_TRUE(when_capture_ended());
  ASSERT_TRUE(logged("capture peak="));
  std::smatch m;
  const std::string text = log();
  ASSERT_TRUE(std::regex_search(text, m, std::regex("round close came (\\d+) ms after its stop time\n")));
  EXPECT_GE(std::stoll(m[1].str()), 400);
  // The line comes before the capture's own, which it explains.
  EXPECT_LT(text.find("round close came"), text.find("capture peak="));
}

TEST_F(Round, TheLimitEndsTheCapture) {
  service(2);
  // A release 0.3 s before the limit keeps the limit as the end.
  start_round(app(), true, quick());
  auto started = *snap().started_at;
  std::this_thread::sleep_until(started + 1700ms);
  release_round(app(), quick());
  ASSERT_TRUE(snap().stop_at);
  EXPECT_EQ(*snap().stop_at, started + 2s);
  auto ended = when_capture_ended();
  ASSERT_TRUE(ended);
  EXPECT_GE(*ended, started + 2s);
  EXPECT_TRUE(eventually([&] { return speech_checks(log()) == 1; })) << log();

  // Without a release the watchdog ends it at the limit.
  start_round(app(), true, quick());
  started = *snap().started_at;
  ended = when_capture_ended(10s);
  ASSERT_TRUE(ended);
  EXPECT_GE(*ended, started + 2s);
  EXPECT_TRUE(logged("no release edge arrived; closing the round at the limit"));
  // That round's finish runs on beside the next round, which the case's end drops: its lines must
  // not land in the next case's log.
  EXPECT_TRUE(eventually([&] { return speech_checks(log()) == 2; })) << log();

  // A limit of 300 from the service records at most 120 s.
  service(300);
  start_round(app(), true, quick());
  EXPECT_EQ(snap().limit_secs, 120u);
}

// Each round's pipeline runs once: one capture line and one speech check per round. The rounds
// hear speech, so that they go on to their paste as a user's would.
TEST_F(Round, AReleaseRacingTheWatchdogEndsTheCaptureOnce) {
  service(1);
  const int rounds = 5;
  SpeechLoop speech;
  for (int i = 0; i < rounds; ++i) {
    start_round(app(), true, quick());
    auto started = *snap().started_at;
    std::this_thread::sleep_until(started + 700ms);  // stop_at lands on the limit, with the watchdog
    release_round(app(), quick());
    EXPECT_EQ(*snap().stop_at, started + 1s);
    ASSERT_TRUE(eventually([&] { return count(log(), "capture peak=") == std::size_t(i + 1) && !snap().capture; }));
    ASSERT_TRUE(eventually([&] { return speech_checks(log()) == std::size_t(i + 1); })) << log();
  }
  std::this_thread::sleep_for(1500ms);  // the last watchdog has woken
  EXPECT_EQ(count(log(), "capture peak="), std::size_t(rounds));
  EXPECT_EQ(speech_checks(log()), std::size_t(rounds)) << log();
  // Every round heard its speech and pasted; none is left to run into the next case.
  EXPECT_TRUE(eventually([&] { return count(log(), "injection ok") == std::size_t(rounds); }, 60s)) << log();
  EXPECT_EQ(count(log(), t("error.no_audio")), 0u) << log();
}

TEST_F(Round, TwoPressesFromTwoThreadsOpenOneStream) {
  const auto before = snap().round;
  std::atomic<int> ready{0};
  auto press = [&] {
    ++ready;
    while (ready < 2) {
    }
    start_round(app(), true, quick());
  };
  std::thread a(press), b(press);
  a.join();
  b.join();
  EXPECT_EQ(snap().round, before + 1);
  EXPECT_TRUE(snap().capture);
  EXPECT_EQ(count(log(), "listening"), 1u);
}

// ---- the finish pipeline --------------------------------------------------------------------

TEST_F(Round, GatesBeforeTheUpload) {
  const std::string echo = echo_model();
  LazyVadModel echo_vad([&] { return load_vad_model({reinterpret_cast<const std::uint8_t*>(echo.data()), echo.size()}); });
  LazyVadModel broken_vad([] { return Result<onnx_rt::Plan>(fail("broken on purpose")); });
  // Hops whose first sample is 0.9 count as 32 ms of speech each under the echo model.
  auto hops = [](int voiced) {
    std::vector<float> s(8 * FRAME, 0.01f);
    for (int r = 0; r < voiced; ++r) s[r * FRAME] = 0.9f;
    return s;
  };
  struct Case {
    std::string name;
    std::vector<float> samples;
    float peak;
    LazyVadModel* vad;
    bool signed_in;
    bool stream;
    std::string speech_line;  // empty: none
    std::string refusal;      // the log line; empty: uploaded
  } cases[] = {
      {"no samples", {}, 0.5f, &echo_vad, true, false, "", t("error.no_audio") + ": empty clip"},
      {"300 samples", std::vector<float>(300, 0.5f), 0.5f, &echo_vad, true, false, "speech Ok(0)",
       t("error.no_audio") + ": no speech (0 ms)"},
      {"all zeros", std::vector<float>(16000, 0.0f), 0.0f, &echo_vad, true, false, "speech Ok(0)",
       t("error.mic_unavailable") + ": all-zero capture"},
      {"96 ms of speech", hops(3), 0.9f, &echo_vad, true, false, "speech Ok(96)",
       t("error.no_audio") + ": no speech (96 ms)"},
      {"128 ms of speech", hops(4), 0.9f, &echo_vad, true, false, "speech Ok(128)", ""},
      {"model fails to load", hops(0), 0.9f, &broken_vad, true, false,
       "speech Err(\"vad model: broken on purpose\")", ""},
      {"signed out before the upload", hops(8), 0.9f, &echo_vad, false, true, "speech Ok(256)",
       t("error.not_signed_in") + ": no session"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::optional<StreamUpload> stream;
    if (c.stream) {
      auto cap = std::make_shared<Guarded<CaptureState>>();
      cap->lock()->sample_rate = 16000;
      cap->lock()->channels = 1;
      stream = start_stream_upload_for(account("tok-A"), "source", cap, 10, quick().upload);
      ASSERT_TRUE(stream);
      // Open at the service before the round ends: a stream dropped before it connected sends
      // nothing at all, and there would be no request left to see abandoned.
      ASSERT_TRUE(shelltest::eventually([] { return !fake().requests_in_flight("/polish").empty(); }, 10s));
    }
    if (!c.signed_in) auth::delete_session();
    finish(recording(c.samples, c.peak, std::move(stream)), c.vad);
    const std::string text = log();
    if (c.speech_line.empty()) EXPECT_EQ(text.find("speech "), std::string::npos) << text;
    else EXPECT_NE(text.find(c.speech_line + "\n"), std::string::npos) << text;
    if (c.refusal.empty()) {
      EXPECT_NE(text.find("uploading "), std::string::npos) << text;
      EXPECT_EQ(fake().requests_to("/polish").size(), 1u);
    } else {
      EXPECT_NE(text.find(c.refusal + "\n"), std::string::npos) << text;
      EXPECT_EQ(snap().phase, Phase::Failed);
      EXPECT_EQ(snap().detail, c.refusal.substr(0, c.refusal.find(": ")));
      // A refused round sends nothing, and an open stream is abandoned unfinished.
      if (c.stream) {
        ASSERT_TRUE(fake().wait_for_requests("/polish", 1, 10s));
        EXPECT_FALSE(fake().requests_to("/polish")[0].complete);
      } else {
        EXPECT_TRUE(fake().requests_to("/polish").empty());
      }
    }
    TearDown();
  }
  SetUp();
}

TEST_F(Round, ServiceAnswers) {
  const auto speech = speech16k();
  // A refusal of the session that still holds the refused token ends it and reopens sign-in.
  {
    SCOPED_TRACE("session ended");
    if (auto w = app().window("signin")) (void)w->close();
    ASSERT_TRUE(eventually([] { return !app().window("signin"); }));
    fake().next("/polish", Reply::error(1040102, "session expired", 401));
    finish(recording(speech, 0.8f));
    EXPECT_FALSE(auth::load_session());
    EXPECT_EQ(snap().phase, Phase::Failed);
    EXPECT_EQ(snap().detail, t("error.reauthenticate"));
    EXPECT_TRUE(logged(t("error.reauthenticate") + ": code 1040102 http 401 session expired"));
    const auto ended = Clock::now();
    ASSERT_TRUE(eventually([] { return app().window("signin").has_value(); }, 10s));
    EXPECT_GE(secs(Clock::now() - ended), 0.8);
    if (auto w = app().window("signin")) (void)w->close();
    EXPECT_TRUE(history_path() && !fs::exists(*history_path()));  // no record for a service error
  }
  // Renewed while the answer was on its way: the new session stays.
  {
    SCOPED_TRACE("renewed meanwhile");
    SetUp();
    fake().next("/polish", Reply::error(1040102, "session expired", 401).slow(1500ms));
    std::thread renew([] {
      std::this_thread::sleep_for(500ms);
      (void)auth::save_session(account("tok-B"));
    });
    finish(recording(speech, 0.8f));
    renew.join();
    ASSERT_TRUE(auth::load_session());
    EXPECT_EQ(auth::load_session()->session_token, "tok-B");
    EXPECT_TRUE(logged(t("error.retry_later") + ": session renewed mid-round"));
    EXPECT_EQ(snap().detail, t("error.retry_later"));
  }
  // A stream sent with A while the store holds B by the time A is refused: judged by the token
  // the stream carried, so B stays.
  {
    SCOPED_TRACE("stream with an older token");
    SetUp();
    auto cap = std::make_shared<Guarded<CaptureState>>();
    {
      auto c = cap->lock();
      c->sample_rate = 16000;
      c->channels = 1;
      c->samples = speech;
    }
    fake().next("/polish", Reply::error(1040102, "session expired", 401));
    auto stream = start_stream_upload_for(account("tok-A"), "source", cap, 10, quick().upload);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(auth::save_session(account("tok-B")));
    auto in = recording(speech, 0.8f, std::move(stream));
    finish(std::move(in));
    auto sent = fake().requests_to("/polish");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-A");
    ASSERT_TRUE(auth::load_session());
    EXPECT_EQ(auth::load_session()->session_token, "tok-B");
    EXPECT_TRUE(logged(t("error.retry_later") + ": session renewed mid-round"));
  }
  // Credits spent: the out-of-credits phase, no failure.
  {
    SCOPED_TRACE("credits");
    SetUp();
    fake().next("/polish", Reply::error(6042901, "quota exhausted", 402));
    finish(recording(speech, 0.8f));
    EXPECT_TRUE(logged("out of credits: code 6042901 http 402 quota exhausted"));
    EXPECT_EQ(snap().phase, Phase::OutOfCredits) << log();
    EXPECT_EQ(snap().detail, t("hud.out_of_credits_redeem"));
    EXPECT_EQ(log().find(": code 6042901"), log().find("out of credits: code 6042901") + 14);  // no failure line
    auto idle = when_phase(Phase::Idle, 10s);
    EXPECT_TRUE(idle);
  }
  // A server error without an envelope, and a service that cannot be reached.
  {
    SCOPED_TRACE("5xx and local errors");
    SetUp();
    fake().next("/polish", Reply::garbage(502));
    finish(recording(speech, 0.8f));
    EXPECT_EQ(snap().phase, Phase::Failed);
    EXPECT_TRUE(logged(": code 0 http 502 "));
    SetUp();
    set_api_base_for_tests("http://127.0.0.1:1");
    finish(recording(speech, 0.8f));
    EXPECT_EQ(snap().detail, t("error.network"));
    EXPECT_TRUE(logged(t("error.network") + ": code 0 http 0 polish request: "));
  }
}

// After the service said the credits are spent, the next press is refused by what the client
// noted: the account refresh that follows the answer cannot be read, so only the note can tell.
TEST_F(Round, AnOutOfCreditsAnswerRefusesTheNextPressWithoutARound) {
  fake().with_state([](FakeService::State& s) { s.quota = {{"credits_total", 1.5}}; });
  fake().next("/polish", Reply::error(6042901, "quota exhausted", 402));
  finish(recording(speech16k(), 0.8f));
  ASSERT_EQ(snap().phase, Phase::OutOfCredits) << log();
  const auto round = snap().round;
  fake().clear_requests();
  start_round(app(), true, quick());
  auto s = snap();
  EXPECT_EQ(s.phase, Phase::OutOfCredits);
  EXPECT_EQ(s.detail, t("hud.out_of_credits_redeem"));
  EXPECT_FALSE(s.capture);
  EXPECT_EQ(s.round, round);
  EXPECT_TRUE(logged("hotkey pressed with no credits left", 2s)) << log();
  EXPECT_TRUE(fake().requests_to("/polish").empty());
}

TEST_F(Round, OneShotAudioFallsBackToWavWhenTheEncodeFails) {
  // A clip the encoder cannot read goes out as it is.
  std::vector<std::uint8_t> not_wav{'n', 'o', 't', ' ', 'a', ' ', 'w', 'a', 'v'};
  auto out = one_shot_audio(not_wav, true, "req-1");
  EXPECT_EQ(*out.audio, not_wav);
  EXPECT_EQ(out.file_name, "audio.wav");
  EXPECT_EQ(out.content_type, "audio/wav");
  const std::string text = log();
  auto failed = text.find("polish.encode_failed request_id=req-1 sending=wav error=");
  auto encoded = text.find("polish.encode request_id=req-1 format=wav bytes=9 ms=");
  ASSERT_NE(failed, std::string::npos) << text;
  ASSERT_NE(encoded, std::string::npos) << text;
  EXPECT_LT(failed, encoded);
  // A real clip is sent as Ogg Opus.
  auto wav = encode_wav(speech16k());
  ASSERT_TRUE(wav);
  auto ogg = one_shot_audio(*wav, true, "req-2");
  EXPECT_EQ(ogg.file_name, "audio.opus");
  EXPECT_EQ(ogg.content_type, "audio/ogg");
  EXPECT_EQ(std::string(ogg.audio->begin(), ogg.audio->begin() + 4), "OggS");
  EXPECT_TRUE(logged("polish.encode request_id=req-2 format=opus bytes="));
}

// ---- paste and history ----------------------------------------------------------------------

TEST_F(Round, PasteOutcomesAndTheHistoryEntry) {
  const auto speech = speech16k();
  {
    SCOPED_TRACE("empty text");
    fake().with_state([](FakeService::State& s) { s.polished_text = ""; });
    finish(recording(speech, 0.8f));
    auto records = load_history();
    ASSERT_EQ(records.size(), 1u) << log();
    EXPECT_EQ(records[0].text, "");
    EXPECT_TRUE(records[0].written);
    EXPECT_EQ(records[0].id.size(), 36u);
    EXPECT_EQ(snap().phase, Phase::Idle);
    EXPECT_TRUE(logged("polished in 42ms, scenario=dictation\n"));
    EXPECT_TRUE(logged("injection ok"));
  }
  {
    SCOPED_TRACE("paste without a display");
    SetUp();
    std::string display = std::getenv("DISPLAY");
    ::unsetenv("DISPLAY");
    finish(recording(speech, 0.8f));
    ::setenv("DISPLAY", display.c_str(), 1);
    auto records = load_history();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "Hello from the fake service.");
    EXPECT_FALSE(records[0].written);
    EXPECT_EQ(snap().phase, Phase::Failed);
    EXPECT_EQ(snap().detail, t("error.write_failed"));
  }
  {
    SCOPED_TRACE("retention never");
    SetUp();
    ASSERT_TRUE(save_history({Record{"old", unix_now(), "x", true}}));
    auto in = recording(speech, 0.8f);
    in.settings.settings.history_retention = HistoryRetention::Never;
    in.settings.status = SettingsFile::Parsed;
    finish(std::move(in));
    EXPECT_FALSE(fs::exists(*history_path()));
  }
}

// The paste hides the window before its keys go out. When they cannot (no key for Insert in the
// keymap), the user must still be told: the window comes back with the failure and goes 3 s later,
// for the round's own paste and for an older round's whose newer round has already ended. With no
// newer round holding its key, the failed paste is tried once: only a paste held back for such a
// round is made again, as any other failure may have come after the keys went out.
TEST_F(Round, AFailedPasteIsTriedOnceAndShowsItsFailureForThreeSeconds) {
  RoundTiming timing = quick();
  timing.failed = 3s;
  auto visible = [] { return hud().is_visible().value_or(false); };
  std::atomic<int> attempts{0};
  set_after_save_hook_for_tests([&] { ++attempts; });
  struct NoHook {
    ~NoHook() { set_after_save_hook_for_tests({}); }
  } no_hook;
  struct Case {
    const char* name;
    bool newer_round_ended;
  };
  for (const Case c : {Case{"the latest round", false}, Case{"after a newer round ended", true}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    attempts = 0;
    auto in = recording(speech16k(), 0.8f);
    if (c.newer_round_ended) {
      start_round(app(), true, quick());
      ASSERT_EQ(snap().phase, Phase::Listening);
      abort_round(app());
      set_phase(app(), Phase::Idle, "");
      hide_hud(app());
    } else {
      // As the end of capture leaves it.
      show_hud(app());
      set_phase(app(), Phase::Working, "");
    }
    test::KeymapChange keymap;
    ASSERT_TRUE(keymap.remove_keysym("Insert"));
    const auto start = Clock::now();
    auto r = rt::block_on(finish_round(app(), std::move(in), timing));
    const auto failed_at = Clock::now();
    ASSERT_TRUE(r) << r.error().text;
    ASSERT_TRUE(logged(t("error.write_failed") + ": no keycode for Insert", 2s)) << log();
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(count(log(), ": no keycode for Insert"), 1u) << log();
    EXPECT_EQ(log().find("waits for"), std::string::npos) << log();
    auto s = snap();
    EXPECT_EQ(s.phase, Phase::Failed);
    EXPECT_EQ(s.detail, t("error.write_failed"));
    EXPECT_TRUE(visible()) << "the failure was set on a hidden window";
    EXPECT_EQ(log().find("a newer round is live"), std::string::npos) << log();
    std::this_thread::sleep_for(1s);
    if (snap().phase == Phase::Failed) {
      EXPECT_TRUE(visible()) << "the failure did not stay shown";
    }
    auto idle = when_phase(Phase::Idle, 20s);
    ASSERT_TRUE(idle);
    EXPECT_GE(*idle, start + timing.failed);
    EXPECT_LT(secs(*idle - failed_at), 6.0);
    EXPECT_TRUE(eventually([&] { return !visible(); }, 5s));
    auto records = load_history();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_FALSE(records[0].written);
    TearDown();
  }
  SetUp();
}

// Another client holds the keyboard (an open menu, a screen locker) through the paste: the keys
// would go to it. The round fails as any failed paste does, with its text in the history as not
// written; once the grab is let go, the next round lands.
TEST_F(Round, AKeyboardGrabOfAnotherClientFailsThePasteAndTheNextRoundLands) {
  test::Child entry({"python3", test::fake_script("gtk_entry.py")});
  ASSERT_TRUE(entry.wait_for_line("focused"));
  test::GrabHolder grab({"--keyboard"});
  ASSERT_EQ(grab.answer(), "grabbed");
  finish(recording(speech16k(), 0.8f));
  ASSERT_TRUE(logged(t("error.write_failed") + ": another client holds the keyboard", 2s)) << log();
  EXPECT_EQ(log().find("injection ok"), std::string::npos) << log();
  EXPECT_EQ(snap().phase, Phase::Failed);
  EXPECT_EQ(snap().detail, t("error.write_failed"));
  auto records = load_history();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(records[0].written);
  EXPECT_EQ(grab.line(300ms), std::nullopt) << "a key went to the grab";

  grab.let_go();
  ASSERT_TRUE(when_phase(Phase::Idle));
  fake().with_state([](FakeService::State& s) { s.polished_text = "After the grab."; });
  finish(recording(speech16k(), 0.8f));
  ASSERT_TRUE(logged("injection ok", 2s)) << log();
  EXPECT_TRUE(entry.wait_for_line("text \"After the grab.\""));
  records = load_history();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].text, "After the grab.");
  EXPECT_TRUE(records[0].written);
  EXPECT_FALSE(records[1].written);
}

// Another program holds Shift+Insert as its shortcut: the keyboard is free when the paste looks,
// and the paste's own Insert sets off that program's grab, which takes it. The round fails as any
// failed paste does, with its text in the history as not written, and nothing reaches the entry.
TEST_F(Round, AGrabThatThePastesKeysSetOffFailsThePasteAsNotWritten) {
  test::Child entry({"python3", test::fake_script("gtk_entry.py")});
  ASSERT_TRUE(entry.wait_for_line("focused"));
  test::GrabHolder grab({"Insert", "shift"});
  ASSERT_EQ(grab.answer(), "grabbed");
  finish(recording(speech16k(), 0.8f));
  ASSERT_TRUE(logged(t("error.write_failed") + ": another client took the keyboard while the keys went out", 2s))
      << log();
  EXPECT_EQ(log().find("injection ok"), std::string::npos) << log();
  EXPECT_EQ(snap().phase, Phase::Failed);
  EXPECT_EQ(snap().detail, t("error.write_failed"));
  auto records = load_history();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(records[0].written);
  grab.let_go();
  while (auto line = entry.line(500ms)) EXPECT_FALSE(line->starts_with("text ")) << "the text reached the entry: " << *line;
}

TEST_F(Round, ANewerRoundKeepsTheStatusWindow) {
  fake().next("/polish", Reply::ok({{"polished_text", "late"}, {"pipeline_latency_ms", 1}, {"scenario", "d"},
                                    {"detected_language", "en"}})
                             .slow(2s));
  auto in = recording(speech16k(), 0.8f);
  auto finishing = rt::spawn(finish_round(app(), std::move(in), quick()));
  ASSERT_TRUE(fake().wait_for_requests("/polish", 1, 10s));
  // The newer round is a toggle round: it holds no key, so the older text goes out at once.
  start_round(app(), false, quick());
  ASSERT_EQ(snap().phase, Phase::Listening);
  ASSERT_TRUE(finishing.wait());
  EXPECT_TRUE(logged("a newer round is live; handing the status window back to it"));
  EXPECT_EQ(snap().phase, Phase::Listening);
  EXPECT_TRUE(eventually([] { return hud().is_visible().value_or(false); }));
}

// Round A's paste fails while round B records (the user pressed again, keys still down): B keeps
// its window and its phase, no failure card takes them, and A's text is kept as not written. B's
// capture ends and its answer is slow: the window stays B's while it works. Once B is done with
// the window, A's failure is shown after all.
TEST_F(Round, AnOlderRoundsFailedPasteLeavesTheNewerRoundItsWindowUntilItIsIdle) {
  test::ScriptedPolish answers(fake(), {{"late and lost", true}, {"Said later.", true}});
  auto finishing = rt::spawn(finish_round(app(), recording(speech16k(), 0.8f), quick()));
  ASSERT_TRUE(answers.arrived(1)) << log();
  std::optional<test::KeymapChange> keymap(std::in_place);
  ASSERT_TRUE(keymap->remove_keysym("Insert"));
  // The newer round is a toggle round: it holds no key, so the older text goes out at once. It
  // hears speech, so that its own clip is uploaded.
  std::optional<test::Speech> speech(std::in_place);
  start_round(app(), false, quick());
  ASSERT_EQ(snap().phase, Phase::Listening);
  answers.let_go(0);
  ASSERT_TRUE(finishing.wait());
  EXPECT_TRUE(logged(t("error.write_failed") + ": no keycode for Insert")) << log();
  EXPECT_TRUE(logged("a newer round is live; handing the status window back to it"));
  EXPECT_EQ(snap().phase, Phase::Listening);
  EXPECT_TRUE(eventually([] { return hud().is_visible().value_or(false); }));
  // Past the failure's own hide delay, the newer round still has its window.
  std::this_thread::sleep_for(quick().failed + 500ms);
  EXPECT_EQ(snap().phase, Phase::Listening);
  EXPECT_TRUE(snap().capture);
  EXPECT_TRUE(hud().is_visible().value_or(false));
  auto records = load_history();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text, "late and lost");
  EXPECT_FALSE(records[0].written);

  // The newer round's capture ends against a slow answer: no failure while it works.
  release_round(app(), quick());
  ASSERT_TRUE(when_capture_ended());
  for (const auto until = Clock::now() + 1500ms; Clock::now() < until; std::this_thread::sleep_for(5ms))
    ASSERT_EQ(snap().phase, Phase::Working) << "the older round's failure took the newer round's window\n" << log();
  EXPECT_TRUE(hud().is_visible().value_or(false));
  ASSERT_TRUE(answers.arrived(2)) << log();
  speech.reset();
  keymap.reset();  // the newer round's own text goes out
  answers.let_go(1);
  EXPECT_TRUE(logged("injection ok", 30s)) << log();
  // Once the newer round is done with the window, the lost text's failure is shown after all.
  EXPECT_TRUE(eventually([] { return snap().phase == Phase::Failed && snap().detail == t("error.write_failed"); }))
      << log();
  EXPECT_TRUE(eventually([] { return hud().is_visible().value_or(false); }));
}

// Round A's upload gets no answer; round B runs and finishes meanwhile with no text (a text would
// wait for A's), the window hidden, idle; then A's resend is answered. No round is live any more:
// the window stays hidden.
TEST_F(Round, ALateAnswerAfterTheNewerRoundEndedLeavesTheStatusWindowHidden) {
  RoundTiming slow_answer = quick();
  slow_answer.upload.reply_grace = 8s;  // time enough for round B to end before A's resend
  test::ScriptedPolish answers(fake(), {{"", false}, {"Late text.", false}});
  fake().next("/polish", Reply::silent());
  auto a = rt::spawn(finish_round(app(), recording(speech16k(), 0.8f), slow_answer));
  ASSERT_TRUE(fake().wait_for_requests("/polish", 1, 10s));
  start_round(app(), true, quick());  // round B
  ASSERT_EQ(snap().phase, Phase::Listening);
  abort_round(app());
  finish(recording(speech16k(), 0.8f));
  ASSERT_EQ(snap().phase, Phase::Idle) << log();
  ASSERT_FALSE(hud().is_visible().value_or(true));
  // B ended before A sent its resend, so what follows is the trial's order.
  ASSERT_EQ(fake().requests_to("/polish").size(), 2u);
  ASSERT_TRUE(a.wait());
  fake().release_stalls();
  ASSERT_EQ(count(log(), "injection ok"), 2u) << log();
  EXPECT_EQ(fake().requests_to("/polish").size(), 3u);
  EXPECT_EQ(snap().phase, Phase::Idle);
  EXPECT_FALSE(hud().is_visible().value_or(true));
  EXPECT_EQ(log().find("a newer round is live"), std::string::npos) << log();
  // The account refresh after each round: none left running past the case.
  EXPECT_TRUE(fake().wait_for_requests("/api/v1/user/stats", 2, 10s));
}

// Rounds A, B and C spoken in a row; B ends without its text after C's answer came: its answer is
// a server error that comes while C's text waits for it, or its upload never gets one (past its
// resend, at the end of its budget). A's and C's texts land in order, and B's failure is on screen
// for its whole time after C's text went out: the end of C's text does not hide it.
TEST_F(Round, AnOlderRoundsFailureStaysOnScreenForItsWholeTimeAfterANewerText) {
  struct Case {
    const char* name;
    bool never_answered;
    bool at_once;     // B's error comes as C records
    const char* key;  // of B's failure
  };
  for (const Case& c : {Case{"a server error after the newer answer", false, false, "error.server"},
                        Case{"a server error while the newer round records", false, true, "error.server"},
                        Case{"an upload that never gets an answer", true, false, "error.network"}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    RoundTiming timing = quick();
    timing.failed = 3s;
    if (c.never_answered) {
      timing.upload.budget = 12s;  // B's resend ends here
    } else {
      // B's upload waits for its answer all along (no resend), and C's text for B's answer.
      timing.upload.reply_grace = 15s;
    }
    Uploads uploads([&](std::size_t upload, int) -> Uploads::Scripted {
      if (upload == 0) return {Uploads::text("A.")};
      if (upload == 2) return {Uploads::text("C.")};
      if (c.at_once) return {Reply::garbage(500)};
      return {Reply::garbage(500), c.never_answered ? "never" : "b"};
    });
    test::Child entry({"python3", test::fake_script("gtk_entry.py")});
    ASSERT_TRUE(entry.wait_for_line("focused"));
    // Heard to the end of the case: its end waits for the clip under way, which would hold up
    // the watch of the failure card below.
    SpeechLoop speech;
    for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(speak_round(timing));
    ASSERT_TRUE(uploads.arrived(2)) << log();
    EXPECT_EQ(next_text(entry), "A.") << log();
    if (!c.never_answered && !c.at_once) {
      // C's answer came and its text waits for B's.
      ASSERT_TRUE(eventually([&] { return count(log(), "polished in ") == 2; }, 30s)) << log();
      uploads.open_gate("b");
    }
    EXPECT_EQ(next_text(entry), "A.C.") << log();
    const auto card = failure_card(t(c.key), 30s);
    EXPECT_TRUE(card.appeared) << "B's failure was not shown after C's text\n" << log();
    EXPECT_GE(card.shown, timing.failed - 400ms) << secs(card.shown) << " s, then " << card.after << "\n" << log();
    EXPECT_TRUE(logged(t(c.key) + ": code 0 http ")) << log();
    expect_settled_history({"C.", "A."});
    TearDown();
  }
  SetUp();
}

// Round A's answer does not come (its upload gets none and its resend waits, or the answer
// trickles in); round B, spoken after it, is answered at once. B's text waits for A's only about as
// long as an upload waits for a missing answer, not as long as A's upload may take, and the log
// names A; A's text goes out when it comes, after B's, and the history reads in the order spoken.
TEST_F(Round, AnOlderRoundWithoutItsAnswerHoldsANewerTextOnlyForTheNoAnswerWatch) {
  const RoundTiming timing = quick();
  const auto watch = std::chrono::duration_cast<std::chrono::milliseconds>(older_answer_wait(timing));
  struct Case {
    const char* name;
    bool trickle;
  };
  for (const Case& c : {Case{"its upload gets no answer and its resend a late one", false},
                        Case{"its answer trickles in", true}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    Uploads uploads([&](std::size_t upload, int attempt) -> Uploads::Scripted {
      if (upload != 0) return {Uploads::text("B.")};
      if (c.trickle) {
        Reply slow = Uploads::text("A.");
        slow.trickle_bytes = 1;
        slow.trickle = 100ms;  // some 13 s for the whole answer
        return {std::move(slow)};
      }
      return {Uploads::text("A."), attempt == 1 ? "never" : "a"};
    });
    test::Child entry({"python3", test::fake_script("gtk_entry.py")});
    ASSERT_TRUE(entry.wait_for_line("focused"));
    const auto a = snap().round + 1;
    {
      SpeechLoop speech;
      ASSERT_NO_FATAL_FAILURE(speak_round(timing));
      ASSERT_TRUE(uploads.arrived(0)) << log();
      ASSERT_NO_FATAL_FAILURE(speak_round(timing));
    }
    EXPECT_EQ(next_text(entry, 20s), "B.") << log();
    EXPECT_TRUE(logged("paste: round " + std::to_string(a) + " has no answer yet; this text goes out before its text"))
        << log();
    std::smatch waited;
    const std::string text = log();
    EXPECT_TRUE(std::regex_search(text, waited, std::regex("paste: waited (\\d+) ms for the texts of older rounds")))
        << text;
    if (!waited.empty()) {
      const auto ms = std::chrono::milliseconds(std::stoll(waited[1]));
      EXPECT_GE(ms, watch - 100ms);
      EXPECT_LT(ms, watch + 2s);
    }
    if (!c.trickle) {
      EXPECT_TRUE(uploads.arrived(0, 2)) << log();
      uploads.open_gate("a");
    }
    EXPECT_EQ(next_text(entry), "B.A.") << log();
    // A's mark as written is handed to the history once its keys went out.
    EXPECT_TRUE(eventually([&] { return count(log(), "injection ok") == 2; }, 10s)) << log();
    for (const auto& r : expect_settled_history({"B.", "A."})) EXPECT_TRUE(r.written) << r.text;
    TearDown();
  }
  SetUp();
}

// A whole round from the press: speech played into the sound server while the key is held, the
// text pasted into the focused entry and recorded. settings.json is damaged, so its defaults
// prune nothing.
TEST_F(Round, ARealRoundFromPressToHistory) {
  test::Child entry({"python3", test::fake_script("gtk_entry.py")});
  ASSERT_TRUE(entry.wait_for_line("focused"));
  const std::string world = std::getenv("VELLAMOR_WORLD");
  const std::string wav = world + "/speech.wav";
  {
    auto clip = encode_wav(speech16k());
    ASSERT_TRUE(clip);
    std::ofstream(wav, std::ios::binary).write(reinterpret_cast<const char*>(clip->data()), clip->size());
  }
  const std::uint64_t month_ago = unix_now() - 30 * 86400;
  ASSERT_TRUE(save_history({Record{"old", month_ago, "kept", true}}));
  fs::create_directories(config_dir().value());
  std::ofstream(*settings_path()) << "{\"history_retention\": ";
  start_round(app(), true, quick());
  ASSERT_EQ(snap().phase, Phase::Listening);
  ASSERT_EQ(std::system(("paplay --device=\"$VELLAMOR_PULSE_SINK\" " + wav).c_str()), 0);
  release_round(app(), quick());
  ASSERT_TRUE(logged("injection ok", 40s)) << log();
  EXPECT_TRUE(entry.wait_for_line("text \"Hello from the fake service.\""));
  auto records = load_history();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].text, "Hello from the fake service.");
  EXPECT_TRUE(records[0].written);
  EXPECT_EQ(records[1].id, "old");
  EXPECT_TRUE(std::regex_search(log(), std::regex("speech Ok\\(([2-9]\\d{3})\\)")));
  EXPECT_TRUE(eventually([] { return snap().phase == Phase::Idle; }));
}

// The talk key held through the round's limit: the capture ends at the limit, the user lets go of
// Space but keeps Ctrl+Alt down, and the paste still lands as a plain Shift+Insert.
TEST_F(Round, ARoundClosedAtItsLimitWithTheKeyHeldStillPastes) {
  service(3);
  // Holds Ctrl+Alt+Space as the native route does, so that Space goes to the grab, not the entry.
  test::GrabHolder grab({"space", "ctrl", "alt"});
  ASSERT_EQ(grab.answer(), "grabbed");
  test::Child entry({"python3", test::fake_script("gtk_entry.py")});
  ASSERT_TRUE(entry.wait_for_line("focused"));
  const std::string wav = std::string(std::getenv("VELLAMOR_WORLD")) + "/speech.wav";
  {
    auto clip = encode_wav(speech16k());
    ASSERT_TRUE(clip);
    std::ofstream(wav, std::ios::binary).write(reinterpret_cast<const char*>(clip->data()), clip->size());
  }
  struct LetGo {
    ~LetGo() { test::xdotool("keyup space ctrl alt"); }
  } let_go;
  ASSERT_TRUE(test::xdotool("keydown ctrl alt space"));
  start_round(app(), true, quick());
  ASSERT_EQ(snap().phase, Phase::Listening);
  std::thread speech([&] { (void)!std::system(("paplay --device=\"$VELLAMOR_PULSE_SINK\" " + wav).c_str()); });
  const auto ended = when_capture_ended(20s);
  ASSERT_TRUE(test::xdotool("keyup space"));
  speech.join();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(logged("no release edge arrived; closing the round at the limit"));

  ASSERT_TRUE(logged("injection ok", 40s)) << log();
  EXPECT_TRUE(entry.wait_for_line("text \"Hello from the fake service.\""));
  EXPECT_EQ(count(log(), "paste: lifted held modifiers: Control_L, Alt_L\n"), 1u) << log();
  auto records = load_history();
  ASSERT_FALSE(records.empty());
  EXPECT_TRUE(records[0].written);
}

int main(int argc, char** argv) { return shelltest::run_tests(argc, argv, {.app_id = "app.vellamor.RoundTest"}); }
