/*
 * Runs clip uploads against a fake service on loopback and checks what the service received, how
 * the upload ended and which events it reported. A test queues replies with next(), points a
 * request at the fake and blocks in run_upload; a request that finds no queued reply gets the
 * fake's normal answer, which is how a resend succeeds after one queued stall. An upload that is
 * not resent must leave the event list empty, while a resend leaves three entries in order: the
 * cause, RetryStart, RetryResult. The list is filled through the sink and guarded by its own
 * mutex. Waits are mostly those of quick_timing, with the last test on kUploadTiming.
 */
#include "polish_upload.h"

#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <thread>

#include "api.h"
#include "fakes/fake_service.h"
#include "upload_timing.h"
#include "platform/runtime.h"

using namespace vellamor;
using namespace std::chrono_literals;
using fakes::FakeService;
using fakes::FakeServiceOptions;
using fakes::Reply;

namespace {

// The generator is seeded with a fixed number, so the same size and seed give the same bytes in
// every run. Pass another seed when two clips in one test must differ, as the trimmed upload does.
std::shared_ptr<const std::vector<std::uint8_t>> random_audio(std::size_t n, unsigned seed = 7) {
  std::mt19937 gen(seed);
  auto v = std::make_shared<std::vector<std::uint8_t>>(n);
  // The cast keeps the low eight bits of each 32-bit draw, so zero bytes, line breaks and dashes
  // all occur and the form has to carry them unchanged.
  for (auto& b : *v) b = static_cast<std::uint8_t>(gen());
  return v;
}

// Fills in a request whose headers and form fields the tests later compare literally. Each call
// draws a new request id, so a test that checks the id keeps the request and passes a copy to the
// upload.
PolishRequest request_to(const FakeService& fake, std::shared_ptr<const std::vector<std::uint8_t>> audio) {
  PolishRequest r;
  r.url = fake.origin() + "/polish";
  r.session_token = "tok-A";
  r.client_id = "client-1";
  r.request_id = new_request_id();
  r.target_language = "source";
  r.audio = std::move(audio);
  r.file_name = "audio.wav";
  r.content_type = "audio/wav";
  return r;
}

// Collects the events of an upload. The sink holds a pointer to this object, so it must outlive
// the upload; the tests declare it before calling run_upload, which returns only when the upload
// is over.
struct Events {
  std::mutex m;
  std::vector<PolishEvent> list;
  PolishEventSink sink() {
    return [this](const PolishEvent& e) {
      std::lock_guard g(m);
      list.push_back(e);
    };
  }
  // Takes the mutex itself, and std::mutex is not recursive: call this before locking m in a test,
  // not while holding it.
  std::vector<std::string> lines() {
    std::lock_guard g(m);
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(polish_event_line(e));
    return out;
  }
};

// There are two levels of result: the outer one says that the task ran to its end, and is expected
// to hold even for a failed upload; success or failure of the upload itself is in `polished`.
UploadResult run_upload(UploadTiming timing, PolishRequest request, Events& events) {
  auto r = rt::block_on(upload_clip(timing, std::move(request), events.sink()));
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

std::string text_of(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// A server that cannot be reached: a port that was free a moment ago.
std::string refused_origin() {
  std::uint16_t port;
  {
    // The inner block destroys the fake before the address is returned, leaving only its port
    // number.
    FakeService gone;
    port = gone.port();
  }
  return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace

TEST(PolishUpload, EventLinesAndNoAnswerWait) {
  using namespace polish_event;
  // Times are printed in whole milliseconds with the rest cut off: 8,123,456 us becomes
  // idle_ms=8123, not a rounded or fractional value.
  EXPECT_EQ(polish_event_line(UploadStall{1, 65536, 8388608, 8123456us}),
            "polish.upload_stall attempt=1 handed=65536 total=8388608 idle_ms=8123");
  EXPECT_EQ(polish_event_line(NoResponse{1, 1920000, 70000ms}), "polish.no_response attempt=1 total=1920000 waited_ms=70000");
  // This event has no attempt field: the line says attempt=1 by itself, as the two retry lines
  // below have no field for their attempt either.
  EXPECT_EQ(polish_event_line(StreamBroken{300, 900, "Send failure: Broken pipe"}),
            "polish.stream_broken attempt=1 handed=300 total=900 error=Send failure: Broken pipe");
  EXPECT_EQ(polish_event_line(RetryStart{"stall", 8250ms}),
            "polish.retry_start attempt=2 connection=fresh reason=stall elapsed_ms=8250");
  EXPECT_EQ(polish_event_line(RetryResult{"http=200", 9100ms}), "polish.retry_result result=http=200 elapsed_ms=9100");

  // The three values fit 10 s plus one second for every 32,000 bytes: 1,920,000 bytes add 60 s,
  // 180,000 add 5.625 s, and an empty clip leaves the bare 10 s.
  EXPECT_EQ(no_answer_wait(kUploadTiming, 1'920'000), 70s);
  EXPECT_EQ(no_answer_wait(kUploadTiming, 180'000), 15625ms);
  EXPECT_EQ(no_answer_wait(kUploadTiming, 0), 10s);

  auto id = new_request_id();
  ASSERT_EQ(id.size(), 36u);
  // In the 36-character text form of a UUID, index 14 is the version digit, and 4 marks a random
  // one. The next check also rules out capital letters.
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
  EXPECT_NE(id, new_request_id());
}

TEST(PolishUpload, ReadsThePolishedRecord) {
  // The rules these rows pin: polished_text must be present and a string, though it may be empty;
  // the other members may be absent, but not null; the latency must be a whole number of zero or
  // more; unknown members are ignored.
  struct Case {
    const char* data;
    bool ok;
  } cases[] = {
      {R"({"polished_text":"hi"})", true},
      {R"({"polished_text":"","pipeline_latency_ms":812,"scenario":"email","detected_language":"de","extra":1})", true},
      {R"({"pipeline_latency_ms":5})", false},
      {R"({"polished_text":null})", false},
      {R"({"polished_text":"x","scenario":null})", false},
      {R"({"polished_text":"x","detected_language":null})", false},
      {R"({"polished_text":"x","pipeline_latency_ms":null})", false},
      {R"({"polished_text":"x","pipeline_latency_ms":-1})", false},
      {R"({"polished_text":"x","pipeline_latency_ms":1.5})", false},
  };
  for (const auto& c : cases) {
    auto j = json::parse(c.data);
    // Each row has to be valid JSON, so that a rejection comes from polished_from_json and not
    // from the parser.
    ASSERT_TRUE(j) << c.data;
    auto p = polished_from_json(*j);
    EXPECT_EQ(p.has_value(), c.ok) << c.data;
  }
  auto p = polished_from_json(*json::parse(R"({"polished_text":"hi"})"));
  EXPECT_EQ(p->pipeline_latency_ms, 0u);
  EXPECT_EQ(p->scenario, "");
  EXPECT_EQ(p->detected_language, "");
}

// Two uploads through one fake: the first is compared byte for byte, the second, with
// trim_on_server set, field by field, because its parts come in another order.
TEST(PolishUpload, OneShotFormIsExactAndAnswered) {
  FakeService fake;
  fake.with_state([](auto& s) { s.polished_text = "Guten Tag."; });
  auto audio = random_audio(40'000);
  auto req = request_to(fake, audio);
  Events events;
  auto result = run_upload(quick_timing(), req, events);
  ASSERT_TRUE(result.polished) << result.polished.error().message;
  EXPECT_EQ(result.polished->polished_text, "Guten Tag.");
  EXPECT_EQ(result.polished->pipeline_latency_ms, 42u);
  EXPECT_EQ(result.polished->scenario, "dictation");
  // The result hands back a session token too; with nothing in the exchange to replace it, it is
  // the one that was sent.
  EXPECT_EQ(result.session_token, "tok-A");
  EXPECT_TRUE(events.lines().empty());

  auto sent = fake.requests_to("/polish");
  ASSERT_EQ(sent.size(), 1u);
  const auto& r = sent[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.header("Authorization"), "Bearer tok-A");
  EXPECT_EQ(r.header("X-Client-ID"), "client-1");
  EXPECT_EQ(r.header("X-Request-ID"), req.request_id);
  // The body goes out with its length announced, and the announced length must be that of the
  // whole form, not of the audio alone.
  EXPECT_FALSE(r.chunked);
  ASSERT_TRUE(r.header("Content-Length"));
  EXPECT_EQ(std::stoull(*r.header("Content-Length")), r.body.size());
  auto ct = r.header("Content-Type").value_or("");
  // rfind with position 0 can match only at the start, so this is a prefix test; the same idiom
  // serves for messages and event lines below.
  ASSERT_EQ(ct.rfind("multipart/form-data; boundary=", 0), 0u) << ct;
  // The boundary is the uploader's choice, so it is read back from the header, as all that follows
  // the first equals sign, and put into the expected body.
  const std::string b = ct.substr(ct.find('=') + 1);
  const std::string expected = "--" + b +
                               "\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"audio.wav\"\r\n"
                               "Content-Type: audio/wav\r\n\r\n" +
                               text_of(*audio) + "\r\n--" + b +
                               "\r\nContent-Disposition: form-data; name=\"target_language\"\r\n\r\nsource\r\n--" + b +
                               "--\r\n";
  // Compared inside EXPECT_TRUE rather than with EXPECT_EQ, which would print 40,000 random bytes
  // on a mismatch.
  EXPECT_TRUE(r.body == expected) << "the one-shot body differs from audio, target_language";

  // A whole-file resend of a stream asks the service to trim: audio_trim, target_language, audio.
  auto trimmed = request_to(fake, random_audio(3000, 9));
  trimmed.trim_on_server = true;
  trimmed.file_name = "audio.opus";
  trimmed.content_type = "audio/ogg";
  trimmed.target_language = "ja";
  auto second = run_upload(quick_timing(), trimmed, events);
  ASSERT_TRUE(second.polished);
  // The fake keeps its earlier requests, so this upload is at index 1.
  auto form = fake.requests_to("/polish").at(1).form();
  ASSERT_TRUE(form);
  ASSERT_EQ(form->size(), 3u);
  EXPECT_EQ((*form)[0].name, "audio_trim");
  EXPECT_EQ((*form)[0].data, "server");
  EXPECT_FALSE((*form)[0].file_name);
  EXPECT_EQ((*form)[1].name, "target_language");
  EXPECT_EQ((*form)[1].data, "ja");
  EXPECT_EQ((*form)[2].name, "audio");
  EXPECT_EQ((*form)[2].file_name, "audio.opus");
  EXPECT_EQ((*form)[2].content_type, "audio/ogg");
  EXPECT_TRUE((*form)[2].data == text_of(*trimmed.audio));
}

// A clip far larger than what loopback's socket buffers swallow, so that a server that stops
// reading really stops the upload.
constexpr std::size_t kLargeClip = 8u << 20;

// The client's send buffer pinned well below the clip: a host whose TCP tuning lets a socket
// buffer megabytes would otherwise swallow the whole clip and never show a stall.
struct SmallSendBuffer {
  // The setting is made by a free function and is not bound to one upload, so the destructor puts
  // it back to 0 even when an ASSERT leaves the test early. Create this object before the upload
  // starts.
  SmallSendBuffer() { http::set_send_buffer_for_tests(64 * 1024); }
  ~SmallSendBuffer() { http::set_send_buffer_for_tests(0); }
};

TEST(PolishUpload, StallAfterPartOfTheBodyIsResentOnAFreshConnection) {
  SmallSendBuffer small_sends;
  // The receiving side is kept small as well; otherwise the server's socket buffer could take in
  // much of the clip after the server has stopped reading.
  FakeService fake(FakeServiceOptions{.receive_buffer = 4096});
  // Only the first request meets this reply: the fake reads 64 KiB and then stops. The resend
  // finds nothing queued and is answered normally.
  fake.next("/polish", Reply::stall(64 * 1024));
  auto req = request_to(fake, random_audio(kLargeClip));
  Events events;
  const auto t0 = std::chrono::steady_clock::now();
  auto result = run_upload(quick_timing(), req, events);
  ASSERT_TRUE(result.polished) << result.polished.error().message;

  std::lock_guard g(events.m);
  ASSERT_EQ(events.list.size(), 3u);
  // std::get throws when the entry holds another alternative, so these lookups check the order of
  // the events as well as their contents.
  auto& stall = std::get<polish_event::UploadStall>(events.list[0]);
  EXPECT_EQ(stall.attempt, 1);
  EXPECT_EQ(stall.total, kLargeClip);
  // More than the 64 KiB the server read, because the socket buffers on both sides took some too,
  // yet less than the clip, which shows that the upload stopped midway.
  EXPECT_GT(stall.handed, 64u * 1024);
  EXPECT_LT(stall.handed, kLargeClip);
  EXPECT_GE(stall.idle, 2s);
  auto& start = std::get<polish_event::RetryStart>(events.list[1]);
  EXPECT_EQ(start.reason, "stall");
  EXPECT_GE(start.elapsed, 2s);
  // t0 was taken before the upload began, so the time measured inside it cannot be longer. This
  // bounds the value from above without a limit that a slow machine could miss.
  EXPECT_LE(start.elapsed, std::chrono::steady_clock::now() - t0);
  auto& done = std::get<polish_event::RetryResult>(events.list[2]);
  EXPECT_EQ(done.result, "http=200");
  EXPECT_GE(done.elapsed, start.elapsed);
  EXPECT_EQ(polish_event_line(events.list[1]).rfind("polish.retry_start attempt=2 connection=fresh reason=stall elapsed_ms=", 0), 0u);

  // The first connection is still held by the stalled server: the resend came on another one.
  auto sent = fake.requests_to("/polish");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[0].complete);
  EXPECT_TRUE(sent[1].complete);
  EXPECT_EQ(sent[0].header("X-Request-ID"), req.request_id);
  // Both attempts carry the same request id, so the resend is recognisable as the same request and
  // not a new one.
  EXPECT_EQ(sent[1].header("X-Request-ID"), req.request_id);
  auto form = sent[1].form();
  ASSERT_TRUE(form);
  EXPECT_TRUE((*form)[0].data == text_of(*req.audio));
  fake.release_stalls();
}

TEST(PolishUpload, NoAnswerAfterTheBodyIsResent) {
  FakeService fake;
  // This reply takes the whole body and then says nothing, so the stall rule has no part here and
  // the wait for an answer is what runs out.
  fake.next("/polish", Reply::silent());
  auto req = request_to(fake, random_audio(16'000));  // a wait of 2 s + 0.5 s
  Events events;
  auto result = run_upload(quick_timing(), req, events);
  ASSERT_TRUE(result.polished) << result.polished.error().message;
  // Called before the lock below, since lines() locks the same mutex.
  auto lines = events.lines();
  ASSERT_EQ(lines.size(), 3u);
  std::lock_guard g(events.m);
  auto& none = std::get<polish_event::NoResponse>(events.list[0]);
  EXPECT_EQ(none.attempt, 1);
  // The total is the size of the clip, without the form's boundaries and part headers.
  EXPECT_EQ(none.total, 16'000u);
  EXPECT_GE(none.waited, 2500ms);
  EXPECT_EQ(std::get<polish_event::RetryStart>(events.list[1]).reason, "no_response");
  EXPECT_EQ(std::get<polish_event::RetryResult>(events.list[2]).result, "http=200");
  auto sent = fake.requests_to("/polish");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].complete);  // the whole body had arrived
  EXPECT_EQ(sent[1].header("X-Request-ID"), req.request_id);
  fake.release_stalls();
}

TEST(PolishUpload, AResendThatStallsTooIsTheLastAttempt) {
  SmallSendBuffer small_sends;
  FakeService fake(FakeServiceOptions{.receive_buffer = 4096});
  // Replies are used in the order they are queued: one stall for the first attempt, one for the
  // resend. With no third reply queued, a third attempt would be answered and the upload would
  // wrongly succeed.
  fake.next("/polish", Reply::stall(1000));
  fake.next("/polish", Reply::stall(1000));
  Events events;
  auto result = run_upload(quick_timing(), request_to(fake, random_audio(kLargeClip)), events);
  ASSERT_FALSE(result.polished);
  EXPECT_EQ(result.polished.error().message, "polish resend stalled");
  EXPECT_EQ(error_key(result.polished.error()), "error.network");
  auto lines = events.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].rfind("polish.retry_result result=stalled elapsed_ms=", 0), 0u) << lines[2];
  // Both attempts were made before the upload ended; nothing runs after it.
  EXPECT_TRUE(fake.wait_for_requests("/polish", 2, 10s));
  EXPECT_EQ(fake.requests_to("/polish").size(), 2u);
  fake.release_stalls();
}

TEST(PolishUpload, AResendThatRunsOutOfTimeReportsATimeout) {
  SmallSendBuffer small_sends;
  FakeService fake(FakeServiceOptions{.receive_buffer = 4096});
  fake.next("/polish", Reply::stall(1000));
  // The resend's body is read to the end, so it cannot stall again; what ends it is the time left.
  fake.next("/polish", Reply::silent());
  // The stall uses half of the budget: a resend given a fresh budget would end well past it.
  auto timing = quick_timing();
  // With these numbers the stall is noticed at about 4 s and the resend has about 4 s left, ending
  // near 8 s. A fresh budget would carry it to about 12 s, past the limit of 8 s plus the 2 s
  // margin.
  timing.stall_after = 4s;
  timing.budget = 8s;
  const auto margin = 2s;
  Events events;
  const auto t0 = std::chrono::steady_clock::now();
  auto result = run_upload(timing, request_to(fake, random_audio(kLargeClip)), events);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(result.polished);
  EXPECT_EQ(result.polished.error().message.rfind("polish resend: ", 0), 0u) << result.polished.error().message;
  auto lines = events.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].rfind("polish.retry_result result=timeout elapsed_ms=", 0), 0u) << lines[2];
  std::lock_guard g(events.m);
  // The resend had what was left of the budget, so both attempts together ended near it.
  auto start = std::get<polish_event::RetryStart>(events.list[1]).elapsed;
  auto elapsed = std::get<polish_event::RetryResult>(events.list[2]).elapsed;
  EXPECT_GE(start, timing.stall_after);
  // The lower bound allows 100 ms of slack, while the upper one allows the full margin for a
  // loaded machine.
  EXPECT_GE(elapsed, timing.budget - 100ms);
  EXPECT_LT(elapsed, timing.budget + margin);
  EXPECT_LT(took, timing.budget + margin) << "the budget counts from the first attempt's start";
  fake.release_stalls();
}

// A slow link that keeps taking the body is no stall, however long the whole upload takes.
TEST(PolishUpload, ASlowUploadThatKeepsMovingIsNoStall) {
  SmallSendBuffer small_sends;
  FakeService fake(FakeServiceOptions{.receive_buffer = 4096});
  const auto timing = quick_timing();
  // 16 KiB every 100 ms: the clip needs about three stall times to go through.
  constexpr std::size_t kStep = 16 * 1024;
  constexpr auto kPause = 100ms;
  // Dividing the two durations gives a plain count of pauses. With a stall time of 2 s that is 20,
  // so the clip is 60 steps of 16 KiB, 983,040 bytes, and takes about 6 s to read.
  const std::size_t size = kStep * static_cast<std::size_t>(3 * (timing.stall_after / kPause));
  fake.next("/polish", Reply::ok({{"polished_text", "slow but sure"}}).read_paced(kStep, kPause));
  Events events;
  auto req = request_to(fake, random_audio(size));
  auto result = run_upload(timing, req, events);
  ASSERT_TRUE(result.polished) << result.polished.error().message;
  EXPECT_EQ(result.polished->polished_text, "slow but sure");
  EXPECT_TRUE(events.lines().empty());

  auto sent = fake.requests_to("/polish");
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].complete);
  auto form = sent[0].form();
  ASSERT_TRUE(form);
  EXPECT_TRUE((*form)[0].data == text_of(*req.audio));
  // The body really took several stall times to arrive.
  ASSERT_FALSE(sent[0].arrivals.empty());
  // Guards the test itself: had the socket buffers swallowed the clip at once, the missing stall
  // event would prove nothing. Two stall times are asked for, not three, since the buffers can
  // shorten the upload somewhat.
  EXPECT_GE(sent[0].arrivals.back().at - sent[0].received_at, 2 * timing.stall_after);
}

TEST(PolishUpload, NoBudgetLeftSendsNothing) {
  FakeService fake;
  Events events;
  auto timing = quick_timing();
  // The first attempt is made to have begun one second more than the whole budget ago, so nothing
  // is left when the resend is asked for.
  auto start = std::chrono::steady_clock::now() - timing.budget - 1s;
  // Calls the resend step directly, with the reason that a first attempt would have given; that
  // reason comes back in the error message.
  auto r = rt::block_on(
      post_polish_with_resend(start, timing, request_to(fake, random_audio(100)), events.sink(), "stall"));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().message, "polish request: stall, no budget left to resend");
  // Status 0 stands for no HTTP answer at all, and the error maps to the network text.
  EXPECT_EQ(r->error().status, 0);
  EXPECT_EQ(error_key(r->error()), "error.network");
  // The budget is checked before RetryStart is reported, so a resend that does not happen leaves
  // no trace in the events.
  EXPECT_TRUE(events.lines().empty());
  // Nothing was sent, and nothing is left running that could send later.
  EXPECT_TRUE(fake.requests_to("/polish").empty());
}

TEST(PolishUpload, AnswersAndFailuresAreNeverResent) {
  // An error envelope supplies its own code beside the HTTP status. A body that is no envelope
  // leaves the code at 0, and the key then follows from the status: 503 and 500 give different
  // texts.
  struct Case {
    const char* name;
    Reply reply;
    std::int32_t code;
    std::uint16_t status;
    const char* key;
  };
  std::vector<Case> cases;
  cases.push_back({"client error envelope", Reply::error(3040001, "bad audio", 400), 3040001, 400, "error.rerecord"});
  cases.push_back({"reauthenticate", Reply::error(1040102, "session expired", 401), 1040102, 401, "error.reauthenticate"});
  cases.push_back({"server error envelope", Reply::error(3050001, "busy", 500), 3050001, 500, "error.retry_later"});
  cases.push_back({"503 html", Reply::garbage(503), 0, 503, "error.unavailable"});
  cases.push_back({"500 html", Reply::garbage(500), 0, 500, "error.server"});
  for (auto& c : cases) {
    FakeService fake;
    // Only the reply is moved out of the row; its name and expected values are still read below.
    fake.next("/polish", std::move(c.reply));
    Events events;
    auto result = run_upload(quick_timing(), request_to(fake, random_audio(5000)), events);
    ASSERT_FALSE(result.polished) << c.name;
    EXPECT_EQ(result.polished.error().code, c.code) << c.name;
    EXPECT_EQ(result.polished.error().status, c.status) << c.name;
    EXPECT_EQ(error_key(result.polished.error()), c.key) << c.name;
    EXPECT_EQ(result.session_token, "tok-A") << c.name;
    EXPECT_TRUE(events.lines().empty()) << c.name;
    // Leaves time for a resend started late to reach the fake, so that the count of one is not
    // just read too early.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(fake.requests_to("/polish").size(), 1u) << c.name;
  }

  // No server at all: the first attempt fails and nothing is resent.
  PolishRequest req;
  // Built by hand, as there is no fake to take an origin from. Token, client id and language stay
  // at their defaults, which does not matter for a request that gets no connection.
  req.url = refused_origin() + "/polish";
  req.request_id = new_request_id();
  req.audio = random_audio(100);
  req.file_name = "audio.wav";
  req.content_type = "audio/wav";
  Events events;
  auto refused = run_upload(quick_timing(), req, events);
  ASSERT_FALSE(refused.polished);
  // The prefix tells the attempts apart: "polish request: " for a failure of the first, "polish
  // resend: " for one of the second.
  EXPECT_EQ(refused.polished.error().message.rfind("polish request: ", 0), 0u) << refused.polished.error().message;
  EXPECT_EQ(error_key(refused.polished.error()), "error.network");
  EXPECT_TRUE(events.lines().empty());

  // A content type the form refuses fails the attempt before anything is sent.
  req.content_type = "audio wav";
  auto refused_type = run_upload(quick_timing(), req, events);
  ASSERT_FALSE(refused_type.polished);
  EXPECT_EQ(refused_type.polished.error().message.rfind("polish request: ", 0), 0u);
}

// A connection reset, or closed cleanly, in the middle of the body.
TEST(PolishUpload, ConnectionClosedMidBodyIsAFailureWithoutResend) {
  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "closed cleanly");
    FakeService fake;
    // Both replies end the connection after 20,000 bytes of a 2 MiB clip, so most of the body is
    // still unsent when it happens. Neither way may count as a stall, which would be resent.
    fake.next("/polish", reset ? Reply::drop(20'000) : Reply::close(20'000));
    Events events;
    auto result = run_upload(quick_timing(), request_to(fake, random_audio(2u << 20)), events);
    ASSERT_FALSE(result.polished);
    EXPECT_EQ(result.polished.error().message.rfind("polish request: ", 0), 0u) << result.polished.error().message;
    EXPECT_TRUE(events.lines().empty());
    // The upload has ended without a resend; the one attempt is all the service saw.
    EXPECT_TRUE(fake.wait_for_requests("/polish", 1, 10s));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(fake.requests_to("/polish").size(), 1u);
  }
}

// The service may answer before the body ended (a refusal of a recording that is too long, or an
// answer from what it already had): that answer is the upload's answer, and nothing is resent.
TEST(PolishUpload, AnAnswerBeforeTheBodyEndedIsTheAnswer) {
  struct Case {
    const char* name;
    Reply reply;
    const char* text;  // the polished text, or none for a refusal
    const char* key;
  };
  std::vector<Case> cases;
  // The answer goes out after 20,000 bytes of the body. The upload has to notice it while still
  // sending, instead of reporting a broken send.
  cases.push_back({"refusal", Reply::error(3041301, "too long", 413).answer_early(20'000), nullptr, "error.shorten_recording"});
  cases.push_back({"answer", Reply::ok({{"polished_text", "early"}}).answer_early(20'000), "early", nullptr});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake;
    fake.next("/polish", std::move(c.reply));
    Events events;
    auto result = run_upload(quick_timing(), request_to(fake, random_audio(2u << 20)), events);
    // A null text marks the refusal row, whose key is compared instead; the other row has no key.
    if (c.text) {
      ASSERT_TRUE(result.polished) << result.polished.error().message;
      EXPECT_EQ(result.polished->polished_text, c.text);
    } else {
      ASSERT_FALSE(result.polished);
      EXPECT_EQ(result.polished.error().status, 413);
      EXPECT_EQ(error_key(result.polished.error()), c.key);
    }
    EXPECT_TRUE(events.lines().empty());
    std::this_thread::sleep_for(200ms);
    auto sent = fake.requests_to("/polish");
    ASSERT_EQ(sent.size(), 1u);
    // Confirms that the answer really came early: the service never got the whole form.
    EXPECT_FALSE(sent[0].complete);
  }
}

// The product's own timing: a server that reads nothing more is given up 8 s after the body
// last moved.
TEST(PolishUpload, RealStallAfterEightSeconds) {
  SmallSendBuffer small_sends;
  FakeService fake(FakeServiceOptions{.receive_buffer = 4096});
  fake.next("/polish", Reply::stall(16 * 1024));
  Events events;
  const auto t0 = std::chrono::steady_clock::now();
  // Uses kUploadTiming, so this test takes at least 8 s; it pins the real stall time, which the
  // quick tests cannot show.
  auto result = run_upload(kUploadTiming, request_to(fake, random_audio(kLargeClip)), events);
  ASSERT_TRUE(result.polished) << result.polished.error().message;
  std::lock_guard g(events.m);
  ASSERT_EQ(events.list.size(), 3u);
  auto& stall = std::get<polish_event::UploadStall>(events.list[0]);
  // Idle time counts from the last movement of the body, not from the start of the upload, so the
  // retry's elapsed time below is at least as long.
  EXPECT_GE(stall.idle, 8s);
  EXPECT_LT(stall.idle, 8s + 5s);  // one tick after the mark, with room for a loaded machine
  auto& start = std::get<polish_event::RetryStart>(events.list[1]);
  EXPECT_GE(start.elapsed, 8s);
  EXPECT_LE(start.elapsed, std::chrono::steady_clock::now() - t0);
  fake.release_stalls();
}
