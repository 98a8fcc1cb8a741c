// The program end to end, as a new user meets it: the real `vellamor` of the loopback build in a
// desktop of its own (Xvfb with openbox, a private bus with gnome-keyring and a tray watcher, the
// paced PulseAudio route) against the fake service runner. The cases are the steps of one life of
// the program and run in order on the same process: the first start signs in through the
// program's own page, then rounds are dictated into a GTK entry by the talk key, with Ogg Opus,
// streamed, and by two `toggle` launches, and Quit in the tray ends it.
//
// Pictures of the HUD while listening and of the entry after the paste are left in
// build-tests/e2e-shots/ (or $VELLAMOR_E2E_SHOTS) for a person to look at.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "e2e/driver.h"

using namespace vellamor;
using namespace vellamor::e2e;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

const std::string kEmail = "new.user@example.org";
const std::string kClipboard = "what the user had copied";
const std::string kPrimary = "what the user had selected";
constexpr int kCreditsTotal = 100;

// One program life shared by the steps, in order.
struct Life {
  Service service;
  TrayWatcher tray;
  Program program;
  std::optional<Entry> entry;
  bool signed_in = false;
  int credits = kCreditsTotal;  // what the service answers next
};

Life& life() {
  static Life l;
  return l;
}

// The account record the stats endpoint answers; each round costs one credit, so the tray's row
// tells when the program has taken in the answer of the refresh that follows a round.
json quota(int credits, const std::string& format, bool streaming) {
  return {{"credits_remaining", credits},
          {"credits_total", kCreditsTotal},
          {"max_input_seconds", 60},
          {"upload_audio_format", format},
          {"upload_streaming", streaming}};
}

std::string credits_row(int credits) {
  return "Credits  " + std::to_string(credits) + " / " + std::to_string(kCreditsTotal);
}

bool tray_has(const std::string& label) {
  auto labels = life().tray.labels();
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

std::string tray_text() {
  std::string out;
  for (const auto& l : life().tray.labels()) out += "[" + l + "] ";
  return out;
}

std::optional<std::string> visible_window_named(const std::string& name) {
  return e2e::visible_window_named(life().program.pid(), name);
}

// Whether `wanted` appear in this order among the lines (each a prefix of its line).
std::optional<std::string> out_of_order(const std::vector<LogLine>& lines, std::size_t from,
                                        const std::vector<std::string>& wanted) {
  std::size_t w = 0;
  for (std::size_t i = from; i < lines.size() && w < wanted.size(); ++i)
    if (lines[i].text.starts_with(wanted[w])) ++w;
  if (w == wanted.size()) return std::nullopt;
  return "missing or out of order: \"" + wanted[w] + "\"";
}

// ---- audio as the service received it --------------------------------------------------------

std::string unbase64(const std::string& in) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (char c : in) {
    auto at = alphabet.find(c);
    if (at == std::string::npos) continue;
    v = (v << 6) | static_cast<unsigned>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xFF);
    }
  }
  return out;
}

std::uint64_t le(const std::string& s, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// Seconds of audio in a WAV file (its data chunk over its byte rate); none when it is no WAV.
std::optional<double> wav_seconds(const std::string& wav) {
  if (wav.size() < 44 || wav.compare(0, 4, "RIFF") || wav.compare(8, 4, "WAVE")) return std::nullopt;
  std::uint64_t byte_rate = 0;
  for (std::size_t at = 12; at + 8 <= wav.size();) {
    const std::string id = wav.substr(at, 4);
    const std::uint64_t size = le(wav, at + 4, 4);
    if (id == "fmt ") byte_rate = le(wav, at + 8 + 8, 4);
    if (id == "data") return byte_rate ? std::optional<double>(static_cast<double>(size) / byte_rate) : std::nullopt;
    at += 8 + size + (size & 1);
  }
  return std::nullopt;
}

// Seconds of audio in an Ogg Opus stream: the last page's granule position (48 kHz) less the
// header's pre-skip; none when the bytes are no Ogg Opus stream.
std::optional<double> ogg_opus_seconds(const std::string& ogg) {
  std::optional<std::uint64_t> pre_skip;
  std::uint64_t granule = 0;
  for (std::size_t at = 0; at + 27 <= ogg.size();) {
    if (ogg.compare(at, 4, "OggS")) return std::nullopt;
    const std::size_t segments = static_cast<unsigned char>(ogg[at + 26]);
    if (at + 27 + segments > ogg.size()) return std::nullopt;
    std::size_t body = 0;
    for (std::size_t i = 0; i < segments; ++i) body += static_cast<unsigned char>(ogg[at + 27 + i]);
    const std::size_t data = at + 27 + segments;
    if (!pre_skip) {
      if (ogg.compare(data, 8, "OpusHead")) return std::nullopt;
      pre_skip = le(ogg, data + 10, 2);
    }
    const std::uint64_t g = le(ogg, at + 6, 8);
    if (g != ~std::uint64_t{0}) granule = g;
    at = data + body;
  }
  if (!pre_skip || granule < *pre_skip) return std::nullopt;
  return static_cast<double>(granule - *pre_skip) / 48000.0;
}

// The clip holds 2.4 s of speech within 3.4 s; the recording around it (the hold and the 500 ms
// tail) is longer by a second and more, which the trimming takes off again.
void expect_about_the_speech(double seconds) {
  EXPECT_GT(seconds, 2.2);
  EXPECT_LT(seconds, speech_clip_seconds() + 0.5);
}

// The audio part of an upload as the runner describes it.
struct Audio {
  std::string file_name, content_type, bytes;
};

std::optional<Audio> audio_of(const json& request) {
  for (const auto& part : request.value("form", json::array()))
    if (part.value("name", "") == "audio")
      return Audio{part.value("file_name", ""), part.value("content_type", ""),
                   unbase64(part.value("data_base64", ""))};
  return std::nullopt;
}

// ---- one round --------------------------------------------------------------------------------

struct TestRound : Round {
  json polish;  // the round's /polish requests, with their bodies
  // The selections read at once after the paste, when that read ended within 2.5 s of it (the
  // program gives the user's back after 3 s); none when the machine was too slow to tell.
  std::optional<std::pair<std::string, std::string>> selections_at_paste;
};

// Presets the user's selections and dictates one round whose answer is `text` (a picture of the
// HUD is taken while it records when `shot` is named). While it records, the service is told
// what to answer to the refresh that follows the round (`next_format`, `next_streaming`), with
// one credit less; the round ends when that refresh has reached the tray.
std::optional<TestRound> dictate_round(const std::string& text, const std::string& next_format, bool next_streaming,
                                       const std::string& shot = "", RoundSteps steps = {}) {
  Life& l = life();
  EXPECT_TRUE(l.service.set_state({{"polished_text", text}}));
  test::XclipOwner clipboard(true, kClipboard), primary(false, kPrimary);
  EXPECT_TRUE(clipboard.ready() && primary.ready()) << "xclip did not take the selections";
  const std::size_t polish_before = l.service.count("/polish");
  const std::size_t history_before = history().size();
  steps.while_recording = [&] {
    l.credits -= 1;
    EXPECT_TRUE(l.service.set_state({{"quota", quota(l.credits, next_format, next_streaming)}}));
    if (!shot.empty()) {
      std::this_thread::sleep_for(1500ms);  // the waveform shows the speech by then
      EXPECT_TRUE(screenshot(shot));
    }
  };
  auto r = dictate(l.program, *l.entry, text, steps);
  if (!r) {
    ADD_FAILURE() << r.error();
    return std::nullopt;
  }
  TestRound out{*r, json::array(), std::nullopt};
  auto on_clipboard = test::xclip_read(true).value_or("");
  auto on_primary = test::xclip_read(false).value_or("");
  if (wall_now() - r->landed < 2.5) out.selections_at_paste = {on_clipboard, on_primary};

  // What every round leaves: the user's selections back, the record, the HUD hidden, the
  // account refreshed, and no fault in what the service received.
  EXPECT_TRUE(eventually([] { return test::xclip_read(true) == kClipboard; }, 30s))
      << "CLIPBOARD: " << test::xclip_read(true).value_or("(none)");
  EXPECT_TRUE(eventually([] { return test::xclip_read(false) == kPrimary; }, 30s))
      << "PRIMARY: " << test::xclip_read(false).value_or("(none)");
  auto records = history();
  EXPECT_EQ(records.size(), history_before + 1) << records.dump();
  if (!records.empty()) {
    EXPECT_EQ(records[0].value("text", ""), text);
    EXPECT_EQ(records[0].value("written", false), true);
  }
  EXPECT_TRUE(eventually([] { return !visible_window_named(kHudTitle); }, 30s)) << "the HUD stayed";
  EXPECT_TRUE(eventually([&] { return tray_has(credits_row(l.credits)); }, 60s))
      << "the refresh after the round did not reach the tray: " << tray_text();
  EXPECT_TRUE(l.service.wait_for("/polish", polish_before + 1));
  auto all = l.service.requests("/polish", true);
  for (std::size_t i = polish_before; i < all.size(); ++i) out.polish.push_back(all[i]);
  EXPECT_EQ(l.service.violations(), std::vector<std::string>{});
  return out;
}

class EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!loopback_binary() || std::getenv("VELLAMOR_FAKE_RUNNER") == nullptr) return;
    // The usual umask, under which whatever the program does not make private is readable by all.
    ::umask(022);
    Life& l = life();
    ASSERT_TRUE(l.service.start()) << "the fake service runner did not start on port " << Service::port();
    ASSERT_TRUE(l.service.set_state({{"quota", quota(l.credits, "wav", false)}}));
    ASSERT_TRUE(l.tray.start()) << "the StatusNotifierWatcher did not start";
  }
  static void TearDownTestSuite() {
    Life& l = life();
    l.entry.reset();
    if (l.program.running()) l.program.stop();
    l.service.stop();
  }
  void SetUp() override {
    if (!loopback_binary()) {
      std::printf("e2e: no loopback build in %s (scripts/test makes it)\n",
                  env_or("VELLAMOR_LOOPBACK_BUILD_DIR", "").c_str());
      GTEST_SKIP();
    }
  }
};

// Step 1: the first start, signed out, opens the sign-in window; the user signs in with an e-mail
// code typed into the program's own page. The window closes and the tray offers to switch
// account and shows the credits.
TEST_F(EndToEnd, FirstStartSignsInByEmailCodeThroughItsOwnPage) {
  Life& l = life();
  ASSERT_TRUE(l.program.start());
  ASSERT_TRUE(l.program.wait_log("package: ", 0, 60s)) << joined(l.program.log()) << l.program.output();
  // After the launch step's lines: the version with the loopback origin, the route, the package.
  auto lines = l.program.log();
  auto version = l.program.wait_log("version ", 0, 1s);
  ASSERT_TRUE(version && *version + 2 < lines.size()) << joined(lines);
  EXPECT_EQ(lines[*version].text,
            "version 1.0.4 build 7fa7972f api http://127.0.0.1:" + std::to_string(Service::port()));
  EXPECT_EQ(lines[*version + 1].text, "hotkey route: native");
  EXPECT_EQ(lines[*version + 2].text, "package: none");
  ASSERT_TRUE(l.tray.item(60s)) << "the tray never registered";

  ASSERT_TRUE(eventually([] { return visible_window_named(kSigninTitle).has_value(); }, 60s))
      << joined(l.program.log());
  EXPECT_TRUE(eventually([] { return tray_has("Sign in"); })) << tray_text();
  auto signed_in = sign_in_by_email(l.program, l.service, kEmail, [] { EXPECT_TRUE(screenshot("signin-code-sent")); });
  ASSERT_TRUE(signed_in) << signed_in.error();
  const std::string code = l.service.state().value("verification_code", "");
  EXPECT_TRUE(eventually([] { return tray_has("Switch account") && tray_has(credits_row(life().credits)); }, 60s))
      << tray_text();
  auto login = l.service.requests("/api/v1/auth/email/login");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0]["json"].value("email", ""), kEmail);
  EXPECT_EQ(login[0]["json"].value("verification_code", ""), code);
  EXPECT_EQ(l.service.violations(), std::vector<std::string>{});
  l.signed_in = !HasFailure();
}

// Steps 2 and 3: a focused text window, the user's selections preset; the talk key held while
// speech plays, then released. The HUD shows and hides, the service's text lands in the window,
// the selections come back, the round is recorded, and the service got one WAV as long as the
// speech.
TEST_F(EndToEnd, TheTalkKeyDictatesIntoTheFocusedWindow) {
  Life& l = life();
  ASSERT_TRUE(l.signed_in) << "the sign-in step failed";
  l.entry.emplace();
  ASSERT_TRUE(l.entry->focused()) << "the entry never had the focus";
  auto r = dictate_round("Hello from the fake service.", "ogg_opus", false, "hud-listening");
  ASSERT_TRUE(r);
  EXPECT_TRUE(screenshot("entry-after-paste"));
  if (r->selections_at_paste) {
    EXPECT_EQ(*r->selections_at_paste, std::make_pair(std::string("Hello from the fake service."),
                                                      std::string("Hello from the fake service.")))
        << "the pasted text was not on CLIPBOARD and PRIMARY right after the paste";
  }

  auto lines = l.program.log();
  EXPECT_EQ(out_of_order(lines, r->log_from,
                         {"listening", "capture peak=", "speech Ok(", "uploading ", "polish.encode request_id=",
                          "polished in ", "injection ok"}),
            std::nullopt)
      << joined(lines);
  ASSERT_EQ(r->polish.size(), 1u);
  auto audio = audio_of(r->polish[0]);
  ASSERT_TRUE(audio) << r->polish[0].dump();
  EXPECT_EQ(audio->file_name, "audio.wav");
  auto seconds = wav_seconds(audio->bytes);
  ASSERT_TRUE(seconds);
  std::printf("e2e: the WAV upload holds %.2f s of a %.2f s hold\n", *seconds, r->hold.released - r->hold.pressed);
  expect_about_the_speech(*seconds);
}

// After a start, a sign-in and a round, the program's configuration directory and every file in it
// are the user's alone: they hold what was dictated, the installation's id and the account's tag.
TEST_F(EndToEnd, TheFilesOfAStartAndARoundAreTheUsersAlone) {
  Life& l = life();
  ASSERT_TRUE(l.signed_in) << "the sign-in step failed";
  auto mode = [](const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode : mode_t(0);
  };
  const fs::path dir = config_file("history.json").parent_path();
  EXPECT_EQ(mode(dir) & 07777, 0700u) << dir;
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const mode_t m = mode(e.path());
    EXPECT_EQ(m & 07777, S_ISDIR(m) ? 0700u : 0600u) << e.path();
    names.push_back(e.path().filename().string());
  }
  for (const char* kept : {"client-id", "server-max-input-seconds", "history.json", "history-owner"})
    EXPECT_NE(std::find(names.begin(), names.end(), kept), names.end()) << kept << " was not written";
}

// Step 4: the service asks for Ogg Opus, then for a streamed upload: the fake receives Ogg pages
// while the key is still held.
TEST_F(EndToEnd, OggOpusOnceAndThenStreamedWhileTheKeyIsHeld) {
  Life& l = life();
  ASSERT_TRUE(l.signed_in && l.entry) << "an earlier step failed";
  ASSERT_TRUE(l.entry->clear());
  auto opus = dictate_round("The second round went as Ogg Opus.", "ogg_opus", true);
  ASSERT_TRUE(opus);
  ASSERT_EQ(opus->polish.size(), 1u);
  auto audio = audio_of(opus->polish[0]);
  ASSERT_TRUE(audio) << opus->polish[0].dump();
  EXPECT_EQ(audio->file_name, "audio.opus");
  EXPECT_EQ(audio->content_type, "audio/ogg");
  auto seconds = ogg_opus_seconds(audio->bytes);
  ASSERT_TRUE(seconds) << "not an Ogg Opus stream";
  std::printf("e2e: the Ogg Opus upload holds %.2f s of a %.2f s hold\n", *seconds,
              opus->hold.released - opus->hold.pressed);
  expect_about_the_speech(*seconds);
  auto lines = l.program.log();
  EXPECT_EQ(out_of_order(lines, opus->log_from, {"polish.encode request_id=", "polished in ", "injection ok"}),
            std::nullopt)
      << joined(lines);

  ASSERT_TRUE(l.entry->clear());
  auto streamed = dictate_round("The third round was streamed.", "wav", false);
  ASSERT_TRUE(streamed);
  ASSERT_EQ(streamed->polish.size(), 1u);
  const json& req = streamed->polish[0];
  EXPECT_TRUE(req.value("chunked", false)) << "the upload was not streamed";
  // Body bytes that arrived before the release, and the Ogg pages among them.
  std::size_t before_release = 0;
  for (const auto& a : req.value("arrivals", json::array()))
    if (a.value("at_ms", std::int64_t{0}) < streamed->hold.released_mono_ms)
      before_release = std::max<std::size_t>(before_release, a.value("offset", 0) + a.value("size", 0));
  const std::string body = unbase64(req.value("body_base64", ""));
  const std::string early = body.substr(0, before_release);
  EXPECT_NE(early.find("OggS"), std::string::npos)
      << before_release << " body bytes before the release, of " << body.size();
  std::printf("e2e: the stream delivered %zu of its %zu body bytes before the release\n", before_release, body.size());
  auto stream_audio = audio_of(req);
  ASSERT_TRUE(stream_audio) << req.dump();
  EXPECT_TRUE(ogg_opus_seconds(stream_audio->bytes).has_value());
  lines = l.program.log();
  EXPECT_EQ(out_of_order(lines, streamed->log_from,
                         {"listening", "capture peak=", "polish.stream_release request_id=",
                          "polish.stream_done request_id=", "polished in ", "injection ok"}),
            std::nullopt)
      << joined(lines);
}

// Step 5: two `vellamor toggle` launches make a round, as the manual route would; each hands over
// to the running program and exits 0.
TEST_F(EndToEnd, TwoToggleLaunchesMakeARound) {
  Life& l = life();
  ASSERT_TRUE(l.signed_in && l.entry) << "an earlier step failed";
  ASSERT_TRUE(l.entry->clear());
  int first = -1, second = -1;
  RoundSteps steps;
  steps.press = [&] { return (first = Program::launch({"toggle"})) == 0; };
  steps.release = [&] { return (second = Program::launch({"toggle"})) == 0; };
  auto r = dictate_round("Two launches made this round.", "wav", false, "", steps);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 0);
  ASSERT_TRUE(r) << l.program.output();
  auto lines = l.program.log();
  EXPECT_EQ(out_of_order(lines, r->log_from,
                         {"listening", "capture peak=", "speech Ok(", "polished in ", "injection ok"}),
            std::nullopt)
      << joined(lines);
  EXPECT_TRUE(l.program.running()) << "a later launch ended the program";
}

// Quit in the tray ends the program with status 0, and the service saw no request out of form.
TEST_F(EndToEnd, QuitInTheTrayEndsTheProgram) {
  Life& l = life();
  ASSERT_TRUE(l.program.pid() > 0) << "the program never started";
  ASSERT_TRUE(l.tray.click("Quit Vellamor")) << tray_text();
  EXPECT_EQ(l.program.wait_exit(60s), std::optional<int>(0)) << l.program.output();
  EXPECT_EQ(l.service.stop(), std::vector<std::string>{});
}

}  // namespace
