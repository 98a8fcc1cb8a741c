// The fake service's own checks: its strictness (the documented request forms and the resend
// rules), its ways of ending a connection, its unknown-keys mode, and the standalone runner.

#include "fakes/fake_service.h"

#include <arpa/inet.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/http.h"

using namespace vellamor;
using namespace std::chrono_literals;
using fakes::FakeService;
using fakes::Reply;

namespace {

// The form the fake accepts for a device id: `linux_` and 32 lower-case hex digits. The login row
// with the same digits in upper case is refused as "client_id has the wrong form".
constexpr const char* kClient = "linux_0123456789abcdef0123456789abcdef";
// A lower-case version 4 UUID: the third group starts with 4, the fourth with 8. As the default id
// of polish(), it makes repeated calls at one fake count as attempts of the same upload, which
// ResendRules relies on. Requests that are not meant as resends need an id of their own.
constexpr const char* kUuid = "3f2c1a4e-9b7d-4c2a-8e1f-0a1b2c3d4e5f";

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // A failed connect is recorded but does not stop the test, and the descriptor is returned either
  // way. The caller closes it.
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // connection the fake has already ended into an error return, where SIGPIPE would kill the
    // whole test program. The error is swallowed here because ending a connection midway is
    // something these tests provoke; the caller learns of it from read_to_end.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

struct Ending {
  std::string bytes;  // what arrived before the end
  int error = 0;      // 0: a clean end of stream; else the errno of the failed read
};

// Reads until the peer ends the stream (or 30 s pass).
Ending read_to_end(int fd) {
  Ending out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The 30 s apply to each wait, so a peer that keeps sending can hold the loop longer. A
    // failing poll is reported as ETIMEDOUT too.
    if (::poll(&p, 1, 30000) <= 0) {
      out.error = ETIMEDOUT;
      return out;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A read of 0 bytes is an orderly close, so `error` stays 0. This is how a test tells
    // Reply::close from Reply::drop, which shows up as ECONNRESET.
    if (n == 0) return out;
    if (n < 0) {
      out.error = errno;
      return out;
    }
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
}

// One whole request over a connection of its own; the answer as it came.
std::string exchange(std::uint16_t port, const std::string& request) {
  int fd = connect_to(port);
  send_all(fd, request);
  // Only the end of the stream stops this read, so the fake has to close the connection after its
  // answer; otherwise the call would sit out the 30 s limit. The error is discarded: a connection
  // dropped before any answer simply gives an empty string.
  auto got = read_to_end(fd);
  ::close(fd);
  return got.bytes;
}

std::string request(std::string head_lines, const std::string& body) {
  // `head_lines` holds the request line and any headers, each ending in CRLF, since the Host line
  // is appended directly. The length is taken from the body, so "{}" gives Content-Length: 2 and
  // an empty body gives 0.
  return head_lines + "Host: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string json_post(const std::string& path, const std::string& body, const std::string& extra = "",
                      const std::string& type = "application/json") {
  // `extra` is either empty or whole header lines with their CRLF; a missing line end would merge
  // it with the Host line that request() adds.
  return request("POST " + path + " HTTP/1.1\r\nContent-Type: " + type + "\r\n" + extra, body);
}

const std::string kSession = "Authorization: Bearer tok-1\r\nX-Client-ID: client-1\r\n";

// Takes a vector of pairs and not a map because the order of the parts is itself checked:
// target_language before audio is a violation. The default boundary has to stay equal to the one
// polish() names in its Content-Type.
std::string form(const std::vector<std::pair<std::string, std::string>>& parts, const std::string& boundary = "b0undary") {
  std::string out;
  for (const auto& [name, data] : parts) {
    out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    // The part named audio is sent as a file with a name and a type; the others are plain fields.
    if (name == "audio") out += "; filename=\"audio.wav\"\r\nContent-Type: audio/wav";
    out += "\r\n\r\n" + data + "\r\n";
  }
  return out + "--" + boundary + "--\r\n";
}

std::string polish(const std::string& body, const std::string& id = kUuid, const std::string& headers = kSession) {
  // The request id is appended to `headers`, which must therefore be empty or end in CRLF.
  return json_post("/polish", body, headers + "X-Request-ID: " + id + "\r\n", "multipart/form-data; boundary=b0undary");
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

// The fake saw no breach of the service's rules when `fault` is empty, else exactly one that names it.
void expect_violation(FakeService& fake, std::string_view fault) {
  // Taking the violations removes them from the fake, so the next row of a table starts from none
  // and the fake does not fail the test for expected ones when it is destroyed.
  auto found = fake.take_violations();
  if (fault.empty()) {
    EXPECT_TRUE(found.empty()) << joined(found);
  } else {
    // The count is asserted before found[0] is read. A fatal assertion leaves only this helper, so
    // callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_EQ(found.size(), 1u) << joined(found);
    EXPECT_NE(found[0].find(fault), std::string::npos) << found[0];
  }
}

std::string report_body(const std::string& environment_first_key = "accessibility_trusted") {
  // The parameter replaces just the name of the first environment member; its value stays true.
  // Passing "accessibility" thus yields a body that differs from the accepted one in a single key,
  // and the fake must answer with an "environment keys" violation.
  return R"({"app_version":"1.0.4","build":"7fa7972f","environment":{")" + environment_first_key +
         R"(":true,"app_version":"1.0.4","autostart":false,"commit_ime":false,"desktop":"","history_count":0,)"
         R"("history_retention":"forever","hotkey":"Ctrl+Alt+Space","hotkey_route":"native","platform":"linux",)"
         R"("server_max_input_seconds":null,"session_type":"x11","signed_in":true,"target_language":"en",)"
         R"("updater_configured":false},"log":"","note":"hi","platform":"linux"})";
}

}  // namespace

// Each row is one request; `fault` is a piece of the one violation it must raise ("" for none).
TEST(FakeStrict, RequestsAreCheckedAgainstTheDocumentedForms) {
  const std::string send_code = std::string(R"({"client_id":")") + kClient + R"(","email":"a@b.c","locale":"en","platform":"linux"})";
  struct Case {
    const char* name;
    std::string request;
    const char* fault;
  };
  // Most rows break one rule of an otherwise accepted request, because expect_violation allows
  // exactly one violation. A new row with two faults would fail on the count even if its text
  // matched.
  const Case cases[] = {
      {"send code", json_post("/api/v1/auth/email/send-code", send_code), ""},
      {"send code, keys out of order",
       json_post("/api/v1/auth/email/send-code", std::string(R"({"email":"a@b.c","client_id":")") + kClient +
                                                     R"(","locale":"en","platform":"linux"})"),
       "keys [email,client_id,locale,platform]"},
      {"send code with a token", json_post("/api/v1/auth/email/send-code", send_code, "Authorization: Bearer t\r\n"),
       "Authorization header where none"},
      {"send code, a locale that is not an interface language",
       json_post("/api/v1/auth/email/send-code", std::string(R"({"client_id":")") + kClient +
                                                     R"(","email":"a@b.c","locale":"en-US","platform":"linux"})"),
       "locale has the wrong form"},
      {"send code, a charset on the type", json_post("/api/v1/auth/email/send-code", send_code, "", "application/json; charset=utf-8"),
       "Content-Type application/json; charset=utf-8"},
      {"login, a device id in upper case",
       json_post("/api/v1/auth/email/login", R"({"client_id":"linux_0123456789ABCDEF0123456789ABCDEF","email":"a@b.c","platform":"linux","verification_code":"1"})"),
       "client_id has the wrong form"},
      {"login, a number for the code",
       json_post("/api/v1/auth/email/login", std::string(R"({"client_id":")") + kClient +
                                                 R"(","email":"a@b.c","platform":"linux","verification_code":246810})"),
       "verification_code is not a string"},
      {"google exchange, a short verifier",
       json_post("/api/v1/auth/google/desktop/exchange", std::string(R"({"client_id":")") + kClient +
                                                             R"(","code":"c","code_verifier":"abc","platform":"linux","redirect_uri":"http://127.0.0.1:5000"})"),
       "code_verifier has the wrong form"},
      {"apple redeem", json_post("/api/v1/auth/apple/web/redeem", R"({"device_secret":")" + std::string(128, 'a') + R"(","ticket":"t"})"), ""},
      {"refresh", json_post("/api/v1/auth/refresh", "{}", kSession), ""},
      {"refresh without a token", json_post("/api/v1/auth/refresh", "{}", "X-Client-ID: client-1\r\n"), "no Authorization"},
      {"refresh, a token not in the Bearer form",
       json_post("/api/v1/auth/refresh", "{}", "Authorization: Token tok-1\r\nX-Client-ID: client-1\r\n"), "Bearer form"},
      {"refresh, a body", json_post("/api/v1/auth/refresh", R"({"token":"x"})", kSession), "expected {}"},
      {"stats", "GET /api/v1/user/stats HTTP/1.1\r\nHost: x\r\n" + kSession + "\r\n", ""},
      {"stats with a body", request("GET /api/v1/user/stats HTTP/1.1\r\n" + kSession, "{}"), "a body on a GET"},
      {"stats without the client id", "GET /api/v1/user/stats HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t\r\n\r\n", "no X-Client-ID"},
      {"stats by POST", json_post("/api/v1/user/stats", "{}", kSession), "method POST, expected GET"},
      {"preview", json_post("/api/v1/billing/promotion-codes/preview", R"({"code":"A","distribution_channel":"test","platform":"linux"})", kSession), ""},
      {"preview, the production channel",
       json_post("/api/v1/billing/promotion-codes/preview", R"({"code":"A","distribution_channel":"vellamor","platform":"linux"})", kSession),
       "distribution_channel has the wrong form"},
      {"redeem without a ticket",
       json_post("/api/v1/billing/promotion-codes/redeem", R"({"code":"A","distribution_channel":"test","platform":"linux"})", kSession),
       "no Idempotency-Key"},
      {"report without a session", json_post("/api/v1/diagnostic-reports", report_body()), ""},
      {"report with half a session", json_post("/api/v1/diagnostic-reports", report_body(), "X-Client-ID: c\r\n"), "no Authorization"},
      {"report, an environment member renamed", json_post("/api/v1/diagnostic-reports", report_body("accessibility")), "environment keys"},
      {"polish", polish(form({{"audio", "RIFF"}, {"target_language", "en"}})), ""},
      {"polish, the resend form of a stream",
       json_post("/polish", form({{"audio_trim", "server"}, {"target_language", "en"}, {"audio", "OggS"}}),
                 kSession + "X-Request-ID: 0f2c1a4e-9b7d-4c2a-8e1f-0a1b2c3d4e5f\r\n", "multipart/form-data; boundary=b0undary"),
       "trimmed form whose audio is not Ogg Opus"},
      {"polish, parts swapped", polish(form({{"target_language", "en"}, {"audio", "RIFF"}}), "1f2c1a4e-9b7d-4c2a-8e1f-0a1b2c3d4e5f"),
       "form parts [target_language,audio]"},
      {"polish, an upper-case request id", polish(form({{"audio", "RIFF"}, {"target_language", "en"}}), "3F2C1A4E-9B7D-4C2A-8E1F-0A1B2C3D4E5F"),
       "X-Request-ID is not a lower-case version 4 UUID"},
      {"polish without a request id",
       json_post("/polish", form({{"audio", "RIFF"}, {"target_language", "en"}}), kSession, "multipart/form-data; boundary=b0undary"),
       "no X-Request-ID"},
      {"a request id on another call", json_post("/api/v1/auth/refresh", "{}", kSession + "X-Request-ID: " + kUuid + "\r\n"),
       "X-Request-ID header where none belongs"},
      {"a path the service does not have", json_post("/api/v1/unknown", "{}"), "no such endpoint"},
  };
  // One fake takes all the rows in turn, so what it remembers of earlier uploads carries over.
  // That is why the polish rows that send an id each use a different one: a repeated id would be
  // judged as a resend.
  FakeService fake;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = exchange(fake.port(), c.request);
    // Even a faulty request must get an HTTP answer; the status itself is left open. rfind with
    // position 0 tests for a prefix without searching the rest.
    EXPECT_EQ(answer.rfind("HTTP/1.1 ", 0), 0u) << answer;
    ASSERT_NO_FATAL_FAILURE(expect_violation(fake, c.fault));
  }
}

// Paths a test routes itself and the fake's own helpers are not the service's, and are not checked.
TEST(FakeStrict, RoutesOfTheTestAreItsOwn) {
  FakeService fake;
  fake.route("PUT", "/echo", [](const fakes::RecordedRequest&) { return Reply::ok(1); });
  fake.next("/queued", Reply::raw(200, "x"));
  // The query string, the unknown header and the body that is not JSON would matter only if the
  // request were checked as the service's own.
  exchange(fake.port(), request("PUT /echo?x=1 HTTP/1.1\r\nX-Anything: 1\r\n", "not json"));
  exchange(fake.port(), request("PUT /queued HTTP/1.1\r\n", ""));
  exchange(fake.port(), json_post("/test/google/authorize", R"({"code_challenge_method":"S256"})"));
  EXPECT_TRUE(fake.violations().empty()) << joined(fake.violations());
}

TEST(FakeStrict, AViolationFailsTheTest) {
  // The macro passes only if the block raises exactly one non-fatal failure, on this thread,
  // containing the text. The fake lives inside the block so that its destructor, which reports the
  // violations, runs while failures are captured. The request lacks both session headers, so the
  // fake has to gather its violations into one failure.
  EXPECT_NONFATAL_FAILURE(
      {
        FakeService fake;
        exchange(fake.port(), json_post("/api/v1/auth/refresh", "{}"));
      },
      "POST /api/v1/auth/refresh: no Authorization");
}

// A fake that outlives its tests (a suite's shared one) fails the test during which the faulty
// request came, and only that one. Run in a child of this program, since the failure is the point.
FakeService& shared_fake() {
  // Built on first use and destroyed at program exit, so both tests of FakeStrictShared meet the
  // same instance and its destructor comes too late to fail either of them.
  static FakeService f;
  return f;
}

TEST(FakeStrictShared, DISABLED_BadRequest) {
  // X-Client-ID is given so that the missing token is the only violation. The DISABLED_ prefix
  // keeps this intended failure out of ordinary runs.
  exchange(shared_fake().port(), json_post("/api/v1/auth/refresh", "{}", "X-Client-ID: c\r\n"));
}

TEST(FakeStrictShared, DISABLED_Later) {
  // A correct request to the same fake. It must pass although the test before it left a violation
  // behind; googletest runs the tests of a suite in the order they are defined unless told to
  // shuffle.
  exchange(shared_fake().port(), json_post("/api/v1/auth/refresh", "{}", kSession));
}

TEST(FakeStrict, AViolationAtASharedFakeFailsTheTestItCameIn) {
  // The pid is written out because /proc/self would name the shell that popen starts, not this
  // program. The quotes keep the shell from expanding the asterisk, and the filter matches only
  // FakeStrictShared, so the child does not run this test again. Standard error joins the pipe so
  // that a failed start is visible in the output too.
  std::string cmd = "/proc/" + std::to_string(::getpid()) +
                    "/exe --gtest_also_run_disabled_tests --gtest_filter='FakeStrictShared.*' 2>&1";
  FILE* child = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(child);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, child)) out.append(buf, n);
  // The output was read to its end first, so the child cannot be stuck on a full pipe while pclose
  // waits for it.
  int status = ::pclose(child);
  EXPECT_NE(status, 0) << out;
  EXPECT_NE(out.find("POST /api/v1/auth/refresh: no Authorization"), std::string::npos) << out;
  EXPECT_NE(out.find("[  FAILED  ] FakeStrictShared.DISABLED_BadRequest"), std::string::npos) << out;
  EXPECT_NE(out.find("[       OK ] FakeStrictShared.DISABLED_Later"), std::string::npos) << out;
}

// At most two attempts per request id, none after an answer, the second starting with the bytes
// the first delivered.
TEST(FakeStrict, ResendRules) {
  const std::string audio(40000, 'a');
  std::string whole = form({{"audio", audio}, {"target_language", "en"}});
  struct Case {
    const char* name;
    bool first_answered;
    std::string second_audio;
    int attempts;
    const char* fault;
  };
  // The audio is 40000 bytes and a first attempt is cut after 30000. The "other bytes" row
  // switches from a to b at audio byte 20000, well within what was delivered, so the fake can see
  // the difference. A change behind the cut would go unnoticed.
  const Case cases[] = {
      {"a resend after a stall", false, audio, 2, ""},
      {"a resend of other bytes", false, std::string(20000, 'a') + std::string(20000, 'b'), 2, "does not start with the bytes"},
      {"a resend after an answer", true, audio, 2, "sent again after it was answered"},
      {"a third attempt", false, audio, 3, "attempt 3 of upload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake;
    // Without a queued drop the fake answers the first attempt, which is what the "after an
    // answer" row needs.
    if (!c.first_answered) fake.next("/polish", Reply::drop(30000));
    exchange(fake.port(), polish(whole));
    for (int n = 2; n <= c.attempts; ++n) {
      // Attempts before the last are cut off as well. With three attempts, n = 2 is dropped and n
      // = 3 goes through, so the third is faulted for its number and not for following an answer.
      if (n < c.attempts) fake.next("/polish", Reply::drop(30000));
      exchange(fake.port(), polish(form({{"audio", c.second_audio}, {"target_language", "en"}})));
    }
    ASSERT_NO_FATAL_FAILURE(expect_violation(fake, c.fault));
  }
}

// Drop resets the connection; Close ends it cleanly; an early answer comes while the body is
// still being sent, and the rest of the body is taken without a reset.
TEST(FakeStrict, WaysOfEndingAConnection) {
  const std::string body = form({{"audio", std::string(300000, 'a')}, {"target_language", "en"}});
  const std::string whole = polish(body);
  // The whole request less its body is the length of the head, so this is the head plus the first
  // 1000 body bytes. That is past the 500 at which each fake below acts, while about 299000 bytes
  // are still unsent.
  const std::string head = whole.substr(0, whole.size() - body.size() + 1000);
  {
    FakeService fake;
    fake.next("/polish", Reply::drop(500));
    int fd = connect_to(fake.port());
    // Nothing follows these bytes, so the fake has to act on a partial body and cannot wait for
    // the rest.
    send_all(fd, head);
    auto got = read_to_end(fd);
    ::close(fd);
    EXPECT_EQ(got.error, ECONNRESET);
    EXPECT_TRUE(got.bytes.empty());
    // Discards whatever the truncated upload may have raised; this block is about how the
    // connection ends.
    fake.take_violations();
  }
  {
    FakeService fake;
    fake.next("/polish", Reply::close(500));
    int fd = connect_to(fake.port());
    send_all(fd, head);
    auto got = read_to_end(fd);
    ::close(fd);
    EXPECT_EQ(got.error, 0) << std::strerror(got.error);
    EXPECT_TRUE(got.bytes.empty());
    fake.take_violations();
  }
  {
    FakeService fake;
    fake.next("/polish", Reply::ok({{"polished_text", "early"}}).answer_early(500));
    int fd = connect_to(fake.port());
    send_all(fd, head);
    // The answer comes before the rest of the body was sent.
    pollfd p{fd, POLLIN, 0};
    // Becoming readable here, before the next send, is the proof that the answer did not wait for
    // the body.
    ASSERT_EQ(::poll(&p, 1, 30000), 1);
    // Continues exactly where `head` stopped, so the two sends together make up the full
    // Content-Length.
    send_all(fd, whole.substr(head.size()));
    ::shutdown(fd, SHUT_WR);
    auto got = read_to_end(fd);
    ::close(fd);
    // Had the fake closed with body bytes unread, TCP would send a reset and the read could fail
    // with ECONNRESET, possibly losing the answer. A clean end shows that the remainder was taken.
    EXPECT_EQ(got.error, 0) << std::strerror(got.error);
    EXPECT_EQ(got.bytes.rfind("HTTP/1.1 200 OK", 0), 0u) << got.bytes;
    EXPECT_NE(got.bytes.find("\"early\""), std::string::npos);
    auto reqs = fake.requests_to("/polish");
    ASSERT_EQ(reqs.size(), 1u);
    // The request is recorded as incomplete, even though the client went on to send all of it
    // after the answer.
    EXPECT_FALSE(reqs[0].complete);
    EXPECT_TRUE(fake.violations().empty()) << joined(fake.violations());
  }
}

// A body still arriving shows as in flight, with what came so far, until its connection ends.
TEST(FakeStrict, RequestsInFlight) {
  FakeService fake;
  const std::string body = form({{"audio", std::string(100000, 'a')}, {"target_language", "en"}});
  const std::string whole = polish(body);
  int fd = connect_to(fake.port());
  // Holds back the last 50000 bytes. The head is sent in full, so the body bytes delivered are
  // body.size() - 50000, the figure awaited below.
  send_all(fd, whole.substr(0, whole.size() - 50000));
  // Adds up the body bytes that have arrived so far. It gives 0 unless exactly one upload is in
  // flight, so the wait below simply goes on until the fake has seen the request.
  auto sum = [&] {
    auto flying = fake.requests_in_flight("/polish");
    std::size_t n = 0;
    if (flying.size() == 1)
      for (const auto& a : flying[0].arrivals) n += a.size;
    return n;
  };
  // One deadline serves both polling loops; time spent in the first is no longer available to the
  // second.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (sum() < body.size() - 50000 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  // The loop also ends on timeout, so the exact amount is checked here once more.
  EXPECT_EQ(sum(), body.size() - 50000);
  // A request is listed by only one of the two queries at this point: it does not count as
  // received while its body is incomplete.
  EXPECT_TRUE(fake.requests_to("/polish").empty());
  EXPECT_TRUE(fake.requests_in_flight("/other").empty());
  send_all(fd, whole.substr(whole.size() - 50000));
  read_to_end(fd);
  ::close(fd);
  EXPECT_TRUE(fake.wait_for_requests("/polish", 1, 30s));
  while (!fake.requests_in_flight().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  // Polled above because the fake may notice the end of the connection a little after the client
  // has closed it.
  EXPECT_TRUE(fake.requests_in_flight().empty());
}

// The unknown-keys mode adds members to every object of an envelope answer and leaves raw answers
// (a test's deliberately odd bodies) as they are.
TEST(FakeStrict, UnknownKeysMode) {
  FakeService fake(fakes::FakeServiceOptions{.extra_keys = true});
  fake.route("GET", "/enveloped", [](const fakes::RecordedRequest&) {
    // The nested braces make `session` an object and `list` an array holding one object, so the
    // checks below reach objects both directly in the data and inside an array.
    return Reply::ok({{"session", {{"token", "t"}}}, {"list", {{{"a", 1}}}}});
  });
  // The body has the key "code" twice. Parsing and writing it again would drop one of them, so
  // comparing the text below shows that the answer was passed on byte for byte.
  fake.route("GET", "/raw", [](const fakes::RecordedRequest&) { return Reply::raw(200, R"({"code":0,"code":1})", "application/json"); });
  auto body_of = [&](const std::string& path) {
    // Written by hand because request() would add a Content-Length header to a GET.
    std::string a = exchange(fake.port(), "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    // The 4 skips the CRLF CRLF between head and body.
    return a.substr(a.find("\r\n\r\n") + 4);
  };
  auto j = nlohmann::json::parse(body_of("/enveloped"));
  EXPECT_EQ(j["code"], 0);
  EXPECT_TRUE(j.contains("x_fake_unknown"));
  EXPECT_TRUE(j["data"].contains("x_fake_unknown"));
  EXPECT_TRUE(j["data"]["session"].contains("x_fake_unknown"));
  EXPECT_TRUE(j["data"]["list"][0].contains("x_fake_unknown"));
  EXPECT_EQ(j["data"]["session"]["token"], "t");
  EXPECT_EQ(body_of("/raw"), R"({"code":0,"code":1})");
  // The mode can be switched while the fake runs; the same route then answers without the extra
  // member.
  fake.set_extra_keys(false);
  EXPECT_FALSE(nlohmann::json::parse(body_of("/enveloped")).contains("x_fake_unknown"));
}

#ifdef RUNNER
namespace {

// A port that was free a moment ago. The runner is not tried on the end-to-end port itself: suites of
// other build trees on the same machine may hold it, beyond the reach of this tree's ctest locks.
std::string free_port() {
  // sin_port stays 0 from the initializer, which asks the kernel to choose a free port at bind;
  // getsockname then fills in the choice.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return std::to_string(ntohs(a.sin_port));
}

// The runner on a fixed port given on its command line, as the end-to-end suite starts it.
struct Runner {
  // Positive while there is a child to stop; -1 tells the destructor that nothing is left to do.
  pid_t pid = -1;
  FILE* out = nullptr;
  // Has to be declared before `origin`, which is built from it, as members are initialized in
  // order of declaration.
  std::string port = free_port();
  std::string origin = "http://127.0.0.1:" + port;
  std::string line;

  Runner() {
    int pipefd[2];
    EXPECT_EQ(::pipe(pipefd), 0);
    pid = ::fork();
    if (pid == 0) {
      ::dup2(pipefd[1], 1);
      ::close(pipefd[0]);
      ::execl(RUNNER, RUNNER, "--port", port.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(pipefd[1]);
    out = ::fdopen(pipefd[0], "r");
    char buf[256] = {};
    // Blocks until the runner prints its first line, which announces that it is listening, so a
    // test can connect as soon as the constructor returns. If the program cannot be started, the
    // child exits with 127; the parent has closed its own write end, so the read then meets the
    // end of the pipe and `line` stays empty.
    if (std::fgets(buf, sizeof buf, out)) line = buf;
  }
  // Ends the runner and returns its exit status, or -1 if a signal killed it, so the runner has to
  // handle SIGTERM and exit by itself. Call it once only: afterwards pid is -1, which kill would
  // take as every process it may signal.
  int stop() {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The read end stays open until the runner has ended, so output it writes while shutting down
    // does not meet a closed pipe.
    std::fclose(out);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~Runner() {
    // Covers a test that left early through a failed ASSERT, so that no runner is left behind.
    if (pid > 0) stop();
  }
};

std::pair<int, nlohmann::json> call(const std::string& method, const std::string& url, const std::string& body = "") {
  // A GET starts from an empty request so that it carries no JSON body, which the fake counts as a
  // violation on its stats endpoint. Other methods go through json_post even when the body is
  // empty.
  http::Request r = method == "GET" ? http::Request{} : http::json_post(url, body);
  r.method = method;
  r.url = url;
  auto client = http::Client::build(30s);
  // Status 0 stands for no answer at all, here and when sending fails; no HTTP answer has that
  // status.
  if (!client) return {0, {}};
  auto sent = std::move(*client).send_and_wait(std::move(r));
  if (!sent) return {0, {}};
  auto text = sent->second.body();
  // With exceptions turned off, text that is not JSON gives a discarded value instead of a throw,
  // so the status can still be checked.
  return {sent->first.status, nlohmann::json::parse(text.value_or(""), nullptr, false)};
}

}  // namespace

TEST(FakeRunner, ServesTheFixedPortAndIsSteeredOverHttp) {
  Runner runner;
  // Fatal, since every call below needs a running service. fgets keeps the line end, hence the
  // "\n".
  ASSERT_EQ(runner.line, "fake service listening on " + runner.origin + "\n");

  // Sets the code that the login further down has to present: 111222 is accepted there with code
  // 0.
  auto [st, r] = call("POST", runner.origin + "/_fake/state", R"({"polished_text":"Hi there.","verification_code":"111222"})");
  EXPECT_EQ(st, 200);
  EXPECT_EQ(call("GET", runner.origin + "/_fake/state").second["verification_code"], "111222");
  // Queues a single reply for the send-code path. The next request to it gets status 429 and the
  // code 1042902 in its envelope.
  EXPECT_EQ(call("POST", runner.origin + "/_fake/next",
                 R"({"path":"/api/v1/auth/email/send-code","reply":{"status":429,"envelope":{"code":1042902,"message":"slow down"}}})")
                .first,
            200);
  const std::string body = std::string(R"({"client_id":")") + kClient + R"(","email":"a@b.c","locale":"en","platform":"linux"})";
  auto [code_status, code_answer] = call("POST", runner.origin + "/api/v1/auth/email/send-code", body);
  EXPECT_EQ(code_status, 429);
  EXPECT_EQ(code_answer["code"], 1042902);
  auto [login_status, login] = call("POST", runner.origin + "/api/v1/auth/email/login",
                                    std::string(R"({"client_id":")") + kClient +
                                        R"(","email":"a@b.c","platform":"linux","verification_code":"111222"})");
  EXPECT_EQ(login["code"], 0) << login.dump();

  // The path is percent-encoded here and sent with plain slashes in the next query; the runner has
  // to understand both.
  EXPECT_EQ(call("GET", runner.origin + "/_fake/wait?path=%2Fapi%2Fv1%2Fauth%2Femail%2Flogin&count=1&timeout_ms=5000").second["ok"], true);
  auto seen = call("GET", runner.origin + "/_fake/requests?path=/api/v1/auth/email/send-code").second["requests"];
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["json"]["email"], "a@b.c");
  EXPECT_EQ(seen[0]["complete"], true);
  // Two, for send-code and login: the calls to /_fake/ that steer the runner are not recorded.
  EXPECT_EQ(call("GET", runner.origin + "/_fake/requests").second["requests"].size(), 2u);
  EXPECT_TRUE(call("GET", runner.origin + "/_fake/violations").second["violations"].empty());
  EXPECT_TRUE(call("GET", runner.origin + "/_fake/in_flight").second["requests"].empty());
  // Exit status 0 means that no violation was seen; the test below gets 3 for a run with
  // violations.
  EXPECT_EQ(runner.stop(), 0);
}

TEST(FakeRunner, ReportsViolationsInItsExitStatus) {
  Runner runner;
  ASSERT_FALSE(runner.line.empty());
  // The client adds no session headers of its own, so this one request breaks two rules, reported
  // in the order checked below.
  call("POST", runner.origin + "/api/v1/auth/refresh", "{}");
  auto v = call("GET", runner.origin + "/_fake/violations").second["violations"];
  // Asserted before the entries are read by index.
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0], "POST /api/v1/auth/refresh: no Authorization");
  EXPECT_EQ(v[1], "POST /api/v1/auth/refresh: no X-Client-ID");
  EXPECT_EQ(runner.stop(), 3);
}
#endif
