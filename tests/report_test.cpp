// The diagnostic report against the fake service and the world's real keyring: the log tail and
// the note, the environment snapshot, the body on the wire, the fallback without the session, and
// the failures with their log lines.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "api.h"
#include "auth.h"
#include "build_config.h"
#include "commands.h"
#include "fakes/fake_service.h"
#include "hotkey_route.h"
#include "i18n.h"
#include "lib.h"
#include "linux_launch.h"
#include "log.h"
#include "registrations.h"
#include "report.h"
#include "settings.h"
#include "scoped_env.h"
#include "shell_fixture.h"

using namespace vellamor;
using namespace std::chrono_literals;
using fakes::FakeService;
using fakes::Reply;
using shelltest::app;
using shelltest::mailbox;
using shelltest::Report;
namespace fs = std::filesystem;

namespace {

using test::log_text;

// An expiry this late keeps the stored session from running out while the tests run.
constexpr std::int64_t far = 4102444800;  // 2100-01-01
const std::string kReports = "/api/v1/diagnostic-reports";

// Gives both outcomes as text, so that a comparison with an expected error also fails readably on
// a success: a report code RPT-1 would show as <success "RPT-1">.
std::string error_text(const Result<json::Ordered>& r) { return r ? "<success " + r->dump() + ">" : r.error(); }

// The member names of a JSON object in the order the text gives them.
std::vector<std::string> keys_as_sent(const nlohmann::ordered_json& object) {
  // The argument must be an ordered_json: the plain nlohmann::json sorts its keys while parsing,
  // and a check of the order on the wire would then pass whatever was sent.
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// Gives a test a signed-out user with no settings, history, autostart entry or known recording
// limit, and a fake service to send to. The log can't be emptied between tests, so its length at
// the start is kept and the checks look at what came after.
class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fixes the route that the snapshot reports, "manual", whatever desktop the test runs on.
    set_route_override_for_tests(HotkeyRoute::Manual);
    auth::delete_session();
    std::error_code ec;
    // The overload with an error code doesn't throw, so a directory that can't be removed doesn't
    // end the test here.
    fs::remove_all(*config_dir(), ec);
    fs::remove_all(*autostart_dir(), ec);
    // The limit is state of the process. One left by an earlier test would show up where the
    // snapshot expects null.
    reset_recording_limit_for_tests();
    set_api_base_for_tests(fake.origin());
    // Taken last, so that lines logged by the steps above don't count as the test's own.
    log_start = log_text().size();
  }
  void TearDown() override {
    // No token the fake accepted and no note reaches the log.
    std::string log = new_log();
    // Looks at the tokens of the fake's accounts. One that a test stored with accepted = false
    // isn't put there by sign_in_as.
    fake.with_state([&](FakeService::State& s) {
      for (const auto& a : s.accounts) EXPECT_EQ(log.find(a.token), std::string::npos) << "a token was logged";
    });
    // The notes in this suite that are meant to be found contain these words, so one search covers
    // them.
    EXPECT_EQ(log.find("private note"), std::string::npos);
    set_api_base_for_tests("");
    auth::delete_session();
    set_route_override_for_tests(std::nullopt);
  }
  // substr throws when its start lies past the end. With the clamp, a log that became shorter than
  // log_start gives an empty string instead.
  std::string new_log() { return log_text().substr(std::min(log_start, log_text().size())); }
  // With accepted = false the record is stored but the fake isn't told of the token, which makes a
  // session that looks valid here and is refused by the service. The client id follows from the
  // token: "tok-rep" gets "cid-tok-rep".
  auth::Session sign_in_as(const std::string& token, bool accepted = true) {
    if (accepted) fake.accept_token(token, "cid-" + token);
    auth::Session s{token, "cid-" + token, far, "me@example.org", "user-7"};
    EXPECT_TRUE(auth::save_session(s));
    return s;
  }
  bool logged(const std::string& line) { return new_log().find(line) != std::string::npos; }

  // googletest builds a new fixture object for each test, so requests and scripted answers don't
  // carry over from one to the next.
  FakeService fake;
  std::size_t log_start = 0;
};

}  // namespace

TEST(ReportPieces, TheLogTail) {
  const fs::path dir = fs::path(getenv("TMPDIR")) / "tail";
  const fs::path log = dir / "v.log";
  const fs::path rotated = dir / "v.log.1";
  const std::size_t max = report::REPORT_LOG_MAX_BYTES;
  // Pins the limit at 640 KiB. The cases below are computed from max and would pass with another
  // value too.
  ASSERT_EQ(max, 655360u);
  struct Case {
    const char* what;
    std::optional<std::string> rotated;  // none: no such file
    std::optional<std::string> current;
    std::string tail;
  };
  const std::string bom = "\xEF\xBB\xBF";
  // Ten bytes short of the limit, so that a few bytes around it decide the case: a line feed, this
  // and 9 more bytes make exactly max, with 10 more it is max + 1.
  const std::string a(max - 10, 'a');
  // The rotated file comes first, then the current one, and the limit applies to both together. In
  // the case with "Z", 101 + (max - 100) bytes are one too many: the Z falls out of the window,
  // then the cut line of 99 a's and its line feed go, and max - 100 c's stay. A window without a
  // line feed is kept whole, since there is no line start to move to. In the last case FF, FE and
  // the unfinished C3 become one replacement character each, and the line feed after C3 survives.
  const Case cases[] = {
      {"no files", std::nullopt, std::nullopt, ""},
      {"no rotated file", std::nullopt, bom + "1.000 one\n", bom + "1.000 one\n"},
      {"both, each with its mark", bom + "r\n", bom + "c\n", bom + "r\n" + bom + "c\n"},
      {"exactly the limit, whole", "\n" + a, std::string(9, 'b'), "\n" + a + std::string(9, 'b')},
      {"one more: the first byte goes, then up to the first line feed", "Z" + std::string(99, 'a') + "\n",
       std::string(max - 100, 'c'), std::string(max - 100, 'c')},
      {"one more, whose only line feed is the dropped byte: all the rest", "\n" + a, std::string(10, 'b'),
       a + std::string(10, 'b')},
      {"only a last line feed in the window: empty", "ZZ", std::string(max - 1, 'x') + "\n", ""},
      {"ill-formed bytes", std::nullopt, "ok \xFF\xFE end \xC3\n", "ok \uFFFD\uFFFD end \uFFFD\n"},
  };
  for (const auto& c : cases) {
    // Without this a rotated file from the case before would be read in a case that has none.
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (c.rotated) test::write_bytes(rotated, *c.rotated);
    if (c.current) test::write_bytes(log, *c.current);
    std::string tail = report::log_tail(log);
    EXPECT_EQ(tail.size(), c.tail.size()) << c.what;
    // Compared as a bool because EXPECT_EQ would print both strings on a failure, up to 640 KiB
    // each. The sizes above give the hint instead.
    EXPECT_TRUE(tail == c.tail) << c.what;
  }
  // An unreadable rotated file contributes nothing; no log path gives nothing.
  fs::remove_all(dir);
  // A directory under the file's name can't be read as a file even by root, whom permission bits
  // would not stop. The call creates the parent too, which the log below needs.
  fs::create_directories(rotated);
  test::write_bytes(log, "current\n");
  EXPECT_EQ(report::log_tail(log), "current\n");
  EXPECT_EQ(report::log_tail(std::nullopt), "");
}

TEST(ReportPieces, TheNoteIsTrimmedAndCut) {
  std::string e2500, e2000, x2001;
  // Each of these letters takes two bytes in UTF-8. The cut leaves 2000 of them, 4000 bytes, so
  // the limit counts characters and not bytes.
  for (int i = 0; i < 2500; ++i) e2500 += "\u00e9";
  for (int i = 0; i < 2000; ++i) e2000 += "\u00e9";
  // 1999 letters and one emoji are 2000 code points, but 2001 UTF-16 units and 2003 bytes. It must
  // stay whole, which shows that code points are counted.
  const std::string emoji_at_end = std::string(1999, 'n') + "\U0001F600";
  // Blanks beyond ASCII are trimmed too, and those inside the note stay. The last case fixes the
  // order: with the cut before the trim, the two leading blanks would use up room and only 1998
  // y's would be left.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\r\n \u3000\u00a0\n", ""},
      {"\n  my private note \u2003", "my private note"},
      {"  inner  blanks  stay ", "inner  blanks  stay"},
      {std::string(2500, 'x'), std::string(2000, 'x')},
      {e2500, e2000},
      {emoji_at_end + "tail", emoji_at_end},
      {"  " + std::string(2000, 'y') + "  ", std::string(2000, 'y')},
  };
  for (const auto& [note, sent] : cases) EXPECT_EQ(report::report_note(note), sent) << note.size();
}

TEST_F(ReportTest, TheSnapshot) {
  Settings s = default_settings();
  s.history_retention = HistoryRetention::Days7;
  s.hotkey = "Ctrl+Shift+KeyD";
  s.target_language = "de";
  s.commit_ime = false;
  s.autostart = false;  // the setting says off; the entry on disk decides
  ASSERT_TRUE(write_settings(s));
  // Three entries, one of them not written: the count of 3 below includes it.
  test::write_bytes(*config_dir() / "history.json",
             R"([{"id":"a","at":3,"text":"x","written":true},{"id":"b","at":2,"text":"y","written":false},)"
             R"({"id":"c","at":1,"text":"z","written":true}])");
  test::write_bytes(*autostart_entry_path(), "[Desktop Entry]\nType=Application\nName=Vellamor\nExec=vellamor\n");
  unsetenv("XDG_SESSION_TYPE");
  setenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME", 1);

  auto d = report::collect_diagnostics();
  // Comparing the whole text pins the order of the members as well as their values. The order here
  // is the snapshot's own; the body on the wire has them sorted by key. An unset session type
  // gives an empty string, an unknown recording limit gives null.
  EXPECT_EQ(json::dump(report::diagnostics_to_json(d)),
            R"({"app_version":"1.0.4","platform":"linux","hotkey_route":"manual","session_type":"",)"
            R"("desktop":"ubuntu:GNOME","hotkey":"Ctrl+Shift+KeyD","target_language":"de",)"
            R"("server_max_input_seconds":null,"commit_ime":false,"history_retention":"days7","history_count":3,)"
            R"("autostart":true,"signed_in":false,"updater_configured":false,"accessibility_trusted":true})");

  // Sources that change: a known limit, a damaged history, no autostart entry, a sign-in, a
  // variable that is not UTF-8.
  store_recording_limit(90);
  // The text breaks off inside the array. A history that can't be parsed counts as 0 entries and
  // doesn't stop the snapshot.
  test::write_bytes(*config_dir() / "history.json", "[{");
  fs::remove(*autostart_entry_path());
  sign_in_as("tok-snap");
  // The byte FF can't occur in UTF-8. The whole value is dropped for it: the snapshot has an empty
  // string, not "x11".
  setenv("XDG_SESSION_TYPE", "x11\xFF", 1);
  d = report::collect_diagnostics();
  EXPECT_EQ(d.server_max_input_seconds, 90u);
  EXPECT_EQ(d.history_count, 0u);
  EXPECT_FALSE(d.autostart);
  EXPECT_TRUE(d.signed_in);
  EXPECT_EQ(d.session_type, "");
  setenv("XDG_SESSION_TYPE", "wayland", 1);
  EXPECT_EQ(report::collect_diagnostics().session_type, "wayland");
  // The environment belongs to the process, so later tests would see these values.
  unsetenv("XDG_SESSION_TYPE");
  unsetenv("XDG_CURRENT_DESKTOP");

  // No settings file, no configuration at all: the defaults.
  fs::remove_all(*config_dir());
  // The hotkey and commit_ime differ from what was written above, so this also shows that the
  // settings are read anew for a snapshot.
  d = report::collect_diagnostics();
  EXPECT_EQ(d.history_retention, "days7");
  EXPECT_EQ(d.hotkey, "Ctrl+Alt+Space");
  EXPECT_TRUE(d.commit_ime);
}

TEST_F(ReportTest, SignedOutTheReportGoesWithoutHeaders) {
  auto r = report::send_diagnostic_report("\n  my private note  ");
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(*r, "RPT-1");
  auto sent = fake.requests_to(kReports);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  // nullopt means that the header is absent, which differs from one sent empty.
  EXPECT_EQ(sent[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(sent[0].header("X-Client-ID"), std::nullopt);

  // The members in byte order of their keys, the environment's too.
  auto body = nlohmann::ordered_json::parse(sent[0].body);
  EXPECT_EQ(keys_as_sent(body),
            (std::vector<std::string>{"app_version", "build", "environment", "log", "note", "platform"}));
  EXPECT_EQ(keys_as_sent(body["environment"]),
            (std::vector<std::string>{"accessibility_trusted", "app_version", "autostart", "commit_ime", "desktop",
                                      "history_count", "history_retention", "hotkey", "hotkey_route", "platform",
                                      "server_max_input_seconds", "session_type", "signed_in", "target_language",
                                      "updater_configured"}));
  EXPECT_EQ(body["app_version"], "1.0.4");
  EXPECT_EQ(body["build"], build::kBuildId);
  EXPECT_EQ(body["platform"], "linux");
  EXPECT_EQ(body["note"], "my private note");
  EXPECT_EQ(body["environment"]["signed_in"], false);
  EXPECT_EQ(body["environment"]["hotkey_route"], "manual");
  // The line logged before the log is read is part of the tail.
  std::string log = body["log"];
  EXPECT_LE(log.size(), report::REPORT_LOG_MAX_BYTES);
  // The line feed shows that the line was complete in the log when the tail was read. The line
  // checked next can't be in the body, because the report code arrives with the answer to it.
  EXPECT_NE(log.find(" diagnostic report: sending\n"), std::string::npos);
  EXPECT_TRUE(logged(" diagnostic report: sent as RPT-1\n")) << new_log();
}

TEST_F(ReportTest, ASignedInReportCarriesTheSession) {
  auto s = sign_in_as("tok-rep");
  auto r = report::send_diagnostic_report("");
  ASSERT_TRUE(r) << error_text(r);
  auto sent = fake.requests_to(kReports);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-rep");
  EXPECT_EQ(sent[0].header("X-Client-ID"), s.client_id);
  EXPECT_EQ(sent[0].json()["environment"]["signed_in"], true);
  EXPECT_EQ(sent[0].json()["note"], "");
}

TEST_F(ReportTest, ARefusedSessionIsLeftOutOnce) {
  // The fake does not know this token: the report goes again without it.
  auto s = sign_in_as("tok-refused", false);
  auto r = report::send_diagnostic_report("x");
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(*r, "RPT-1");
  auto sent = fake.requests_to(kReports);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-refused");
  EXPECT_EQ(sent[1].header("Authorization"), std::nullopt);
  EXPECT_EQ(sent[1].header("X-Client-ID"), std::nullopt);
  // The body is built once and sent again as it was. Its log therefore lacks the line about the
  // refusal, which is written after the first answer.
  EXPECT_EQ(sent[1].body, sent[0].body);
  EXPECT_TRUE(logged(" diagnostic report: session refused, sending without it\n"));
  EXPECT_TRUE(logged(" diagnostic report: sent as RPT-1\n"));
  EXPECT_EQ(auth::load_session(), s);  // the stored session is not touched

  // The second attempt decides, and is not retried.
  fake.clear_requests();
  // The scripted answers are used up in order: the 401 leads to the attempt without the session,
  // which then meets the 503. The text returned must come from the second.
  fake.next(kReports, Reply::error(1040102, "session expired", 401));
  fake.next(kReports, Reply::error(3050001, "busy", 503));
  EXPECT_EQ(error_text(report::send_diagnostic_report("x")), t("error.retry_later"));
  EXPECT_EQ(fake.requests_to(kReports).size(), 2u);
  EXPECT_TRUE(logged(" diagnostic report failed: code 3050001 http 503 busy\n")) << new_log();

  // Signed out, a refusal has nothing to leave out.
  auth::delete_session();
  fake.clear_requests();
  fake.next(kReports, Reply::error(1040102, "session expired", 401));
  // The same answer as above now ends the report after one request, as there were no session
  // headers to drop.
  EXPECT_EQ(error_text(report::send_diagnostic_report("x")), t("error.reauthenticate"));
  EXPECT_EQ(fake.requests_to(kReports).size(), 1u);
}

TEST_F(ReportTest, FailuresAreLoggedWithCodeStatusAndMessage) {
  struct Case {
    const char* what;
    std::optional<Reply> reply;  // none: nothing listens
    std::string line;            // the start of the logged line's message
    std::string key;
    // Only the case that waits for an answer that never comes needs a short limit; the others
    // must not miss a slow but real answer on a loaded machine.
    std::chrono::milliseconds limit = 30s;
  };
  // Code 0 stands for an answer without an error code of the service, http 0 for no HTTP answer at
  // all. A 200 that can't be used still counts as a failure, and its line keeps the 200.
  Case cases[] = {
      {"not an envelope", Reply::garbage(200), "diagnostic report failed: code 0 http 200 diagnostic report response: ",
       "error.generic"},
      {"no data", Reply::envelope(0, "ok", nullptr, 200, true),
       "diagnostic report failed: code 0 http 200 diagnostic report returned no data", "error.generic"},
      {"no report code", Reply::ok({{"code", "RPT"}}),
       "diagnostic report failed: code 0 http 200 diagnostic report response: data: report_code: missing",
       "error.generic"},
      {"a service error", Reply::error(5040001, "bad body", 400),
       "diagnostic report failed: code 5040001 http 400 bad body", "error.bad_request"},
      {"no network", std::nullopt, "diagnostic report failed: code 0 http 0 diagnostic report request: ",
       "error.network"},
      {"no answer in time", Reply::silent(), "diagnostic report failed: code 0 http 0 diagnostic report request: ",
       "error.network", 500ms},
  };
  for (auto& c : cases) {
    // The last two cases expect the same start of the line. Without a new start mark, the line of
    // the first would satisfy the check of the second.
    log_start = log_text().size();
    if (c.reply) {
      // Set again for each case with a reply, because the case without one points the base at a
      // port where nothing listens.
      set_api_base_for_tests(fake.origin());
      fake.next(kReports, std::move(*c.reply));
    } else {
      set_api_base_for_tests("http://127.0.0.1:9");
    }
    auto r = report::send_diagnostic_report("x", {c.limit});
    EXPECT_EQ(error_text(r), t(c.key)) << c.what;
    EXPECT_TRUE(logged(" " + c.line)) << c.what << "\n" << new_log();
  }
  fake.release_stalls();
  // The cases pass their own limits, so the default is checked separately.
  EXPECT_EQ(report::kReportTiming.request_limit, 60s);
}

TEST_F(ReportTest, ThePageSendsAReport) {
  auto w = app().build_window({.label = "settings", .url = shell::page_url("bridge.html"), .title = "settings",
                               .inner_size = {400, 300}});
  ASSERT_TRUE(w) << w.error();
  // The page must have reported that it is loaded before eval, or the function run might not exist
  // yet.
  ASSERT_TRUE(mailbox().take([](const Report& r) { return r.window == "settings" && r.args.value("tag", "") == "loaded"; }));
  // The tag pairs an answer with its call, so the two calls use different ones. It is pasted into
  // the script between quotes and must not contain one; the arguments go in as JSON, which is
  // valid script as it stands. ASSERT can't be used here, since it returns without a value.
  auto call = [&](const std::string& tag, const json::Sorted& args) {
    EXPECT_TRUE(w->eval("run('" + tag + "', 'send_diagnostic_report', " + json::dump(args) + ")"));
    auto r = mailbox().take_tag(tag, 60s);
    EXPECT_TRUE(r) << "no answer";
    return r ? r->args : json::Sorted();
  };
  auto sent = call("r1", {{"note", " my private note "}});
  EXPECT_EQ(sent.value("ok", false), true) << sent.dump();
  EXPECT_EQ(sent["value"], "RPT-1");
  EXPECT_EQ(fake.requests_to(kReports).at(0).json()["note"], "my private note");
  auto missing = call("r2", json::Sorted::object());
  EXPECT_EQ(missing["error"], "invalid args `note` for command `send_diagnostic_report`: command "
                              "send_diagnostic_report missing required key note");
  EXPECT_TRUE(w->close());
}

int main(int argc, char** argv) {
  install_commands();
  // The commands are installed first, and the dispatcher is what carries the page's
  // send_diagnostic_report call to them.
  return shelltest::run_tests(argc, argv, {.on_command = commands::dispatch_command});
}
