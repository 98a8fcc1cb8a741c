/*
 * Uploads captured audio while it is still growing, to a scripted fake service, then checks what
 * the service received, what the caller was told and what was logged. Samples go from a capture
 * buffer through the pump and its resampler into Ogg pages, which an open chunked request carries.
 * Completing the upload closes that stream, or resends it whole when the first attempt stalled,
 * broke or got no answer. The scripted reply and the API base must be set before the upload
 * starts. The capture, the pump state and the progress counters are shared behind locks, so the
 * tests can watch them while the upload runs.
 */
#include "stream_upload.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "api.h"
#include "quota.h"
#include "auth.h"
#include "fakes/fake_service.h"
#include "upload_timing.h"
#include "log.h"
#include "platform/runtime.h"

using namespace vellamor;
using namespace std::chrono_literals;
using fakes::FakeService;
using fakes::FakeServiceOptions;
using fakes::Reply;

namespace {

// The expiry lies 86400 seconds, one day, ahead of the current time. The tests look for tok-A and
// client-1 again in the request headers and in the upload result.
auth::Session session_a() {
  auth::Session s;
  s.session_token = "tok-A";
  s.client_id = "client-1";
  s.expires_at = static_cast<std::int64_t>(unix_now()) + 86400;
  s.email = "a@example.com";
  s.user_id = "user-42";
  return s;
}

// The guard c is released on return, so the caller can lock the new capture straight away.
SharedCaptureState make_capture(std::uint32_t rate = 48000, std::uint16_t channels = 1) {
  auto cap = std::make_shared<Guarded<CaptureState>>();
  auto c = cap->lock();
  c->sample_rate = rate;
  c->channels = channels;
  return cap;
}

// Appends `secs` of mono 48 kHz audio: a voice-like tone, or noise that makes the encoder spend
// its whole bit budget.
void feed(const SharedCaptureState& cap, double secs, bool noise = false) {
  // The generator is static, so successive calls continue one noise sequence instead of repeating
  // the same block.
  static std::mt19937 gen(3);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  auto c = cap->lock();
  // Rounding down happens before multiplying by the channel count, so the buffer grows by whole
  // frames. For example, 0.5 s at 16000 Hz in stereo gives 8000 frames and 16000 samples.
  const std::size_t n = static_cast<std::size_t>(secs * c->sample_rate) * c->channels;
  // Time is counted from the samples already present, which keeps the tone's phase continuous
  // across calls. After 24000 samples at 48 kHz the next one is computed for t = 0.5 s.
  const std::size_t base = c->samples.size();
  for (std::size_t i = 0; i < n; ++i) {
    double t = static_cast<double>(base + i) / c->sample_rate;
    // A 220 Hz tone whose level swings three times a second: the second factor runs from 0.2 to
    // 1.0, so the peak moves between 0.06 and 0.3.
    c->samples.push_back(noise ? d(gen) : static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t))));
  }
}

std::size_t captured(const SharedCaptureState& cap) { return cap->lock()->samples.size(); }

// Feeds `secs_per_step` of audio every `step` on its own thread until stopped.
class Feeder {
 public:
  // The thread works on its own copy of the shared capture pointer, but reads stop_ through this,
  // so it must be joined before the object goes away. The destructor does that.
  Feeder(SharedCaptureState cap, double secs_per_step, std::chrono::milliseconds step, bool noise)
      : thread_([=, this] {
          while (!stop_) {
            feed(cap, secs_per_step, noise);
            std::this_thread::sleep_for(step);
          }
        }) {}
  ~Feeder() { stop(); }
  // Raises the flag and then waits for the thread, which may first finish a sleep of one step.
  // After the join no more samples arrive, so a count taken afterwards is final. The joinable
  // check lets an explicit stop be followed by the destructor's.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Must stay declared before thread_: members are initialized in declaration order, and the
  // thread reads this flag as soon as it starts.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Collects the events in the order they are reported. The mutex covers a sink called from another
// thread, so the tests also take it before reading the list.
struct Events {
  std::mutex m;
  std::vector<PolishEvent> list;
  // The returned function keeps a plain pointer to this object, so the Events must outlive the
  // upload that reports to it.
  PolishEventSink sink() {
    return [this](const PolishEvent& e) {
      std::lock_guard g(m);
      list.push_back(e);
    };
  }
};

struct OggPage {
  std::size_t offset = 0;
  std::size_t size = 0;
  std::uint8_t flags = 0;
  std::uint64_t granule = 0;
  std::string body;
};

// Walks from page to page by the sizes the headers declare and stops where no full header with the
// capture pattern follows. Stray bytes leave the position short of the end, and a cut-off last
// body puts it past the end, so the final check fails in both cases.
std::vector<OggPage> ogg_pages(std::string_view s) {
  std::vector<OggPage> out;
  std::size_t pos = 0;
  // The length test comes first because substr throws when its start lies beyond the end.
  while (pos + 27 <= s.size() && s.substr(pos, 4) == "OggS") {
    OggPage p;
    p.offset = pos;
    p.flags = static_cast<std::uint8_t>(s[pos + 5]);
    // The granule position is stored little-endian in bytes 6 to 13, so it is built from the
    // highest byte down. Bytes 38 01 hex followed by six zeros give 138 hex, which is 312.
    for (int i = 7; i >= 0; --i) p.granule = (p.granule << 8) | static_cast<std::uint8_t>(s[pos + 6 + i]);
    std::size_t nseg = static_cast<std::uint8_t>(s[pos + 26]);
    std::size_t body = 0;
    // The body length is the sum of the segment table. Two segments of 255 and 10 make a body of
    // 265 bytes and a page of 27 + 2 + 265 = 294.
    for (std::size_t i = 0; i < nseg; ++i) body += static_cast<std::uint8_t>(s[pos + 27 + i]);
    p.size = 27 + nseg + body;
    p.body = std::string(s.substr(pos + 27 + nseg, body));
    out.push_back(p);
    pos += p.size;
  }
  EXPECT_EQ(pos, s.size()) << "bytes after the last whole page";
  return out;
}

// A whole Ogg Opus stream: the two header pages first, the end-of-stream page last.
void expect_whole_stream(std::string_view audio, std::size_t fed_samples_48k) {
  auto pages = ogg_pages(audio);
  // Two header pages and at least one audio page; the indexing below relies on it. A failed ASSERT
  // leaves this helper, not the test that called it.
  ASSERT_GE(pages.size(), 3u);
  // In Ogg, flag 2 marks the first page of a stream and 4 the last. Zero on the pages between also
  // means that none of them begins with a packet continued from the page before.
  EXPECT_EQ(pages[0].flags, 2);
  EXPECT_EQ(pages[0].body.substr(0, 8), "OpusHead");
  EXPECT_EQ(pages[1].body.substr(0, 8), "OpusTags");
  EXPECT_EQ(pages.back().flags, 4);
  for (std::size_t i = 1; i + 1 < pages.size(); ++i) EXPECT_EQ(pages[i].flags, 0) << "page " << i;
  // Every captured sample is in the stream: the last granule is the pre-skip plus the audio.
  const double expected = 312.0 + static_cast<double>(fed_samples_48k);
  // Opus granules count 48 kHz samples, so the raw sample count fits here for mono 48 kHz
  // captures. Half a second gives 24000 + 312 = 24312, and 960 samples, or 20 ms, either way are
  // accepted.
  EXPECT_NEAR(static_cast<double>(pages.back().granule), expected, 960.0);
}

// Returns the whole log, including lines from earlier tests. Callers therefore search for a
// request id or compare with a count taken beforehand. Without a log path the text is empty.
std::string read_log() {
  auto path = log_path();
  if (!path) return {};
  std::ifstream in(*path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

[[maybe_unused]] const fakes::FormPart* part(const std::vector<fakes::FormPart>& form, std::string_view name) {
  for (const auto& p : form)
    if (p.name == name) return &p;
  return nullptr;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last look after the deadline catches a condition that came true during the final sleep.
  return pred();
}

// Takes over the upload and blocks until its outcome is known. A refused or failed upload still
// arrives as a value: its error sits in result.polished, while r itself is expected to hold a
// result.
UploadResult complete(StreamUpload up, Events& events) {
  auto r = rt::block_on(complete_stream_upload(std::move(up), events.sink()));
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

class StreamUploadTest : public ::testing::Test {
 protected:
  // These settings outlive a single test, so they are put back here. The framework runs this even
  // when an ASSERT ended the test early.
  void TearDown() override {
    set_api_base_for_tests("");
    http::set_send_buffer_for_tests(0);
    UPLOAD_OPUS = false;
    UPLOAD_STREAMING = false;
  }
};

}  // namespace

TEST_F(StreamUploadTest, PumpTakesWholeFramesAndSurvivesABrokenCaptureLock) {
  auto progress = std::make_shared<Guarded<StreamProgress>>();
  PumpState pump;
  pump.capture = make_capture(16000, 2);
  {
    auto c = pump.capture->lock();
    c->samples = {0.1f, 0.3f, 0.5f, 0.7f, 0.9f};  // two frames and half of a third
  }
  pump_audio(pump, *progress);
  // consumed counts interleaved samples, not frames: five samples in stereo hold two whole frames,
  // so four are taken and the fifth waits.
  EXPECT_EQ(pump.consumed, 4u);
  ASSERT_TRUE(pump.resampler);
  EXPECT_EQ(pump.resampler->rate, 16000u);
  ASSERT_EQ(pump.resampler->mono_samples.size(), 2u);
  // The channels are averaged to mono: (0.1 + 0.3) / 2 = 0.2.
  EXPECT_FLOAT_EQ(pump.resampler->mono_samples[0], 0.2f);
  // Completes the waiting frame: 0.9 is paired with this 0.1, which gives the 0.5 expected below.
  pump.capture->lock()->samples.push_back(0.1f);
  pump_audio(pump, *progress);
  EXPECT_EQ(pump.consumed, 6u);
  ASSERT_EQ(pump.resampler->mono_samples.size(), 3u);
  EXPECT_FLOAT_EQ(pump.resampler->mono_samples[2], 0.5f);

  // A capture whose lock a failed holder left broken gives nothing this turn; a resampler made
  // now assumes 16 kHz.
  PumpState broken;
  broken.capture = make_capture(48000, 1);
  {
    auto c = broken.capture->lock();
    c->samples.assign(4800, 0.25f);
    c.mark_broken();
  }
  pump_audio(broken, *progress);
  EXPECT_EQ(broken.consumed, 0u);
  ASSERT_TRUE(broken.resampler);
  EXPECT_EQ(broken.resampler->rate, 16000u);
  EXPECT_TRUE(broken.resampler->mono_samples.empty());

  // Pages queued after the request is gone stay in the stream for a resend.
  auto [tx, rx] = rt::unbounded<Bytes>();
  PumpState closed;
  closed.sender.emplace(std::move(tx), nullptr);
  { auto gone = std::move(rx); }
  queue_packets(closed, Bytes{1, 2, 3}, *progress);
  queue_packets(closed, Bytes{}, *progress);
  EXPECT_EQ(closed.produced_bytes, (Bytes{1, 2, 3}));
  // The empty batch adds nothing. The two earlier pumps shared this progress, so a total of 3 also
  // shows that they counted no bytes as produced.
  EXPECT_EQ(progress->lock()->produced, 3u);
}

TEST_F(StreamUploadTest, StreamsPagesWhileSpeakingAndCompletes) {
  FakeService fake;
  fake.with_state([](auto& s) { s.polished_text = "Streamed."; });
  set_api_base_for_tests(fake.origin());
  auto cap = make_capture();
  feed(cap, 0.5);
  auto up = start_stream_upload_for(session_a(), "de", cap, 120, quick_timing());
  ASSERT_TRUE(up);
  const std::string id = up->request_id;
  {
    Feeder speaking(cap, 0.2, 200ms, false);
    std::this_thread::sleep_for(1500ms);
  }
  // Everything captured has been taken: a quiet connection is no stall, however long.
  std::this_thread::sleep_for(quick_timing().stall_after + 1s);
  EXPECT_FALSE(up->task->finished());
  const auto released = std::chrono::steady_clock::now();
  // Read after the feeder has been joined, so this is the full amount the finished stream must
  // contain.
  const std::size_t fed = captured(cap);

  Events events;
  auto result = complete(std::move(*up), events);
  ASSERT_TRUE(result.polished) << result.polished.error().message;
  EXPECT_EQ(result.polished->polished_text, "Streamed.");
  EXPECT_EQ(result.session_token, "tok-A");
  EXPECT_TRUE(events.list.empty());

  auto sent = fake.requests_to("/polish");
  ASSERT_EQ(sent.size(), 1u);
  const auto& r = sent[0];
  EXPECT_TRUE(r.chunked);
  EXPECT_TRUE(r.complete);
  EXPECT_FALSE(r.header("Content-Length"));
  EXPECT_EQ(r.header("Authorization"), "Bearer tok-A");
  EXPECT_EQ(r.header("X-Client-ID"), "client-1");
  EXPECT_EQ(r.header("X-Request-ID"), id);
  auto form = r.form();
  ASSERT_TRUE(form);
  ASSERT_EQ(form->size(), 3u);
  EXPECT_EQ((*form)[0].name, "audio_trim");
  EXPECT_EQ((*form)[0].data, "server");
  EXPECT_EQ((*form)[1].name, "target_language");
  EXPECT_EQ((*form)[1].data, "de");
  EXPECT_EQ((*form)[2].name, "audio");
  EXPECT_EQ((*form)[2].file_name, "audio.opus");
  EXPECT_EQ((*form)[2].content_type, "audio/ogg");
  const std::string& audio = (*form)[2].data;
  expect_whole_stream(audio, fed);

  // The first chunk of the audio is exactly the two header pages, and pages arrived before the
  // round was released.
  const std::size_t audio_at = r.body.find(audio);
  auto pages = ogg_pages(audio);
  ASSERT_GE(pages.size(), 3u);
  const std::size_t headers = pages[0].size + pages[1].size;
  // A chunk that starts exactly where the audio starts must hold the two header pages and nothing
  // else. Chunks further into the audio count as early when they arrived before the release time,
  // which shows that sending did not wait for the end of the round.
  bool header_chunk = false;
  std::size_t early = 0;
  for (const auto& a : r.arrivals) {
    if (a.offset == audio_at && a.size == headers) header_chunk = true;
    if (a.offset > audio_at && a.offset < audio_at + audio.size() && a.at < released) ++early;
  }
  EXPECT_TRUE(header_chunk);
  EXPECT_GE(early, 3u);

  auto log = read_log();
  // The id ties the count to this upload, and the newline makes sure the line ends right after it.
  EXPECT_EQ(count_of(log, "polish.stream_start request_id=" + id + "\n"), 1u);
  EXPECT_EQ(count_of(log, "polish.stream_release request_id=" + id + " produced="), 1u);
  EXPECT_EQ(count_of(log, "polish.stream_done request_id=" + id + "\n"), 1u);
}

TEST_F(StreamUploadTest, StalledStreamIsResentWholeOnAFreshConnection) {
  // Small buffers on both ends leave little room for unsent data in the sockets, so a service that
  // stops reading soon shows as handed falling behind. This is set before the connection is
  // opened.
  http::set_send_buffer_for_tests(4096);
  FakeService fake(FakeServiceOptions{.receive_buffer = 4096});
  fake.next("/polish", Reply::stall(2000));
  set_api_base_for_tests(fake.origin());
  auto cap = make_capture();
  feed(cap, 1, true);
  auto up = start_stream_upload_for(session_a(), "source", cap, 120, quick_timing());
  ASSERT_TRUE(up);
  const std::string id = up->request_id;
  {
    Feeder speaking(cap, 1.0, 100ms, true);  // ten times faster than speech
    ASSERT_TRUE(eventually([&] { return up->task->finished(); }));
  }
  const std::size_t fed = captured(cap);
  Events events;
  auto result = complete(std::move(*up), events);
  ASSERT_TRUE(result.polished) << result.polished.error().message;

  std::lock_guard g(events.m);
  ASSERT_EQ(events.list.size(), 3u);
  auto& stall = std::get<polish_event::UploadStall>(events.list[0]);
  EXPECT_EQ(stall.attempt, 1);
  EXPECT_LT(stall.handed, stall.total);
  EXPECT_GE(stall.idle, 2s);
  EXPECT_EQ(std::get<polish_event::RetryStart>(events.list[1]).reason, "stall");
  EXPECT_EQ(std::get<polish_event::RetryResult>(events.list[2]).result, "http=200");

  auto sent = fake.requests_to("/polish");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[0].complete);
  const auto& resend = sent[1];
  EXPECT_EQ(resend.header("X-Request-ID"), id);
  EXPECT_FALSE(resend.chunked);
  auto form = resend.form();
  ASSERT_TRUE(form);
  ASSERT_EQ(form->size(), 3u);
  EXPECT_EQ((*form)[0].name, "audio_trim");
  EXPECT_EQ((*form)[1].name, "target_language");
  EXPECT_EQ((*form)[2].file_name, "audio.opus");
  // The resend carries everything from the first byte, not merely the part the stalled connection
  // had not taken. Its length is known by then, so it goes out without chunking.
  EXPECT_EQ((*form)[2].data.size(), stall.total);
  expect_whole_stream((*form)[2].data, fed);
  fake.release_stalls();
}

namespace {

void broken_stream_is_resent(Reply cut) {
  FakeService fake;
  fake.next("/polish", std::move(cut));
  set_api_base_for_tests(fake.origin());
  auto cap = make_capture();
  feed(cap, 2, true);
  auto up = start_stream_upload_for(session_a(), "source", cap, 120, quick_timing());
  ASSERT_TRUE(up);
  std::uint64_t produced_at_break = 0;
  {
    Feeder speaking(cap, 0.2, 200ms, true);
    ASSERT_TRUE(eventually([&] { return up->task->finished(); }));
    // Marks how much existed when the connection failed. The total reported later must exceed it,
    // which proves that audio spoken after the break reached the resend.
    produced_at_break = up->progress->lock()->produced;
    // The pump goes on filling the stream for the resend.
    EXPECT_TRUE(eventually([&] { return up->progress->lock()->produced > produced_at_break; }, 5s));
  }
  const std::size_t fed = captured(cap);
  Events events;
  auto result = complete(std::move(*up), events);
  ASSERT_TRUE(result.polished) << result.polished.error().message;
  std::lock_guard g(events.m);
  ASSERT_EQ(events.list.size(), 3u);
  auto& broken = std::get<polish_event::StreamBroken>(events.list[0]);
  EXPECT_FALSE(broken.error.empty());
  EXPECT_LT(broken.handed, broken.total);
  EXPECT_GT(broken.total, produced_at_break);
  EXPECT_EQ(std::get<polish_event::RetryStart>(events.list[1]).reason, "broken");
  auto sent = fake.requests_to("/polish");
  ASSERT_EQ(sent.size(), 2u);
  auto form = sent[1].form();
  ASSERT_TRUE(form);
  expect_whole_stream((*form)[2].data, fed);
}

}  // namespace

// A connection reset, or closed cleanly, while the stream is open.
TEST_F(StreamUploadTest, BrokenStreamKeepsPumpingAndIsResent) {
  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "closed cleanly");
    broken_stream_is_resent(reset ? Reply::drop(4000) : Reply::close(4000));
  }
}

TEST_F(StreamUploadTest, UnansweredStreamIsResent) {
  FakeService fake;
  fake.next("/polish", Reply::silent());
  set_api_base_for_tests(fake.origin());
  auto cap = make_capture();
  feed(cap, 1);
  auto up = start_stream_upload_for(session_a(), "source", cap, 120, quick_timing());
  ASSERT_TRUE(up);
  std::this_thread::sleep_for(500ms);
  Events events;
  auto result = complete(std::move(*up), events);
  ASSERT_TRUE(result.polished) << result.polished.error().message;
  std::lock_guard g(events.m);
  ASSERT_EQ(events.list.size(), 3u);
  auto& none = std::get<polish_event::NoResponse>(events.list[0]);
  // The expected wait depends on the size of the stream, so it is computed from the total that the
  // event reports.
  EXPECT_GE(none.waited, no_answer_wait(quick_timing(), none.total));
  EXPECT_EQ(std::get<polish_event::RetryStart>(events.list[1]).reason, "no_response");
  auto sent = fake.requests_to("/polish");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].complete);
  auto first = sent[0].form();
  auto second = sent[1].form();
  ASSERT_TRUE(first && second);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two binary streams.
  EXPECT_TRUE((*first)[2].data == (*second)[2].data);  // the same stream, sent whole
  fake.release_stalls();
}

TEST_F(StreamUploadTest, AbandonedStreamEndsWithoutTheClosingChunk) {
  FakeService fake;
  set_api_base_for_tests(fake.origin());
  auto cap = make_capture();
  feed(cap, 0.5);
  auto up = start_stream_upload_for(session_a(), "source", cap, 120, quick_timing());
  ASSERT_TRUE(up);
  // These handles are copied before the upload is dropped, so its state can still be inspected
  // afterwards.
  auto pump = up->pump;
  auto progress = up->progress;
  Feeder speaking(cap, 0.2, 200ms, false);
  ASSERT_TRUE(eventually([&] { return progress->lock()->handed > 2000; }));
  up.reset();  // the round is abandoned
  EXPECT_TRUE(pump->lock()->ended);
  EXPECT_TRUE(progress->lock()->aborted);
  ASSERT_TRUE(fake.wait_for_requests("/polish", 1, 20s));
  auto r = fake.requests_to("/polish").at(0);
  EXPECT_TRUE(r.chunked);
  EXPECT_FALSE(r.complete);
  // A finished multipart body ends in two dashes and a line break. Their absence from the last
  // four bytes shows that the request was cut off instead of closed as if complete.
  EXPECT_EQ(r.body.find("--\r\n", r.body.size() - 4), std::string::npos);
  EXPECT_FALSE(r.form());
  // The pump has stopped: nothing more is produced while capture goes on.
  std::this_thread::sleep_for(300ms);
  // The first pause lets a pump turn already under way finish. The second spans about three feeder
  // steps, enough for a running pump to raise the count.
  auto produced = progress->lock()->produced;
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(progress->lock()->produced, produced);
  EXPECT_FALSE(progress->lock()->body_done_at);
}

TEST_F(StreamUploadTest, AnswersFailuresAndAnExhaustedBudgetAreNotResent) {
  struct Case {
    const char* name;
    Reply reply;
    UploadTiming timing;
    std::uint16_t status;
    const char* message_start;
  };
  auto budget_only = quick_timing();
  budget_only.byte_rate = 1;  // a no-answer wait far beyond the budget
  budget_only.budget = 2s;
  std::vector<Case> cases;
  cases.push_back({"503 html", Reply::garbage(503), quick_timing(), 503, "polish response: "});
  cases.push_back({"429 envelope", Reply::error(7042901, "slow down", 429), quick_timing(), 429, "slow down"});
  // The limit lies beyond any body, so the connection closes after the whole stream was taken.
  // Unlike the cut at 4000 bytes in the test above, this is reported as a failure and not sent
  // again.
  cases.push_back({"closed after the whole body", Reply::drop(SIZE_MAX), quick_timing(), 0, "polish stream: "});
  cases.push_back({"closed cleanly after the whole body", Reply::close(SIZE_MAX), quick_timing(), 0, "polish stream: "});
  // The service may refuse while the stream is still open: its answer is the answer.
  cases.push_back({"an answer while the stream is open", Reply::error(6042901, "no credits", 429).answer_early(100),
                   quick_timing(), 429, "no credits"});
  cases.push_back({"no answer within the budget", Reply::silent(), budget_only, 0, "polish stream: out of budget"});
  for (auto& c : cases) {
    FakeService fake;
    fake.next("/polish", std::move(c.reply));
    set_api_base_for_tests(fake.origin());
    auto cap = make_capture();
    feed(cap, 1);
    auto up = start_stream_upload_for(session_a(), "source", cap, 120, c.timing);
    ASSERT_TRUE(up) << c.name;
    std::this_thread::sleep_for(300ms);
    Events events;
    auto result = complete(std::move(*up), events);
    ASSERT_FALSE(result.polished) << c.name;
    EXPECT_EQ(result.polished.error().status, c.status) << c.name;
    // rfind with position 0 can match at the very start alone, so this tests for a prefix.
    EXPECT_EQ(result.polished.error().message.rfind(c.message_start, 0), 0u)
        << c.name << ": " << result.polished.error().message;
    EXPECT_TRUE(events.list.empty()) << c.name;
    // Leaves time for an unwanted second request to show up before the requests are counted.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(fake.requests_to("/polish").size(), 1u) << c.name;
    fake.release_stalls();
  }
}

// Needs the world's Secret Service: the stream is started for the stored sign-in record.
TEST_F(StreamUploadTest, StartsOnlyWhenAskedFor) {
  FakeService fake;
  set_api_base_for_tests(fake.origin());
  auth::delete_session();
  auto cap = make_capture();
  // The prefix covers the start, release and done lines alike, so an unchanged count shows that
  // the refused calls logged no stream activity.
  const auto before = count_of(read_log(), "polish.stream");
  struct Flags {
    bool streaming, opus;
  } refused[] = {{false, false}, {true, false}, {false, true}};
  for (auto f : refused) {
    UPLOAD_STREAMING = f.streaming;
    UPLOAD_OPUS = f.opus;
    EXPECT_FALSE(start_stream_upload(session_a(), "source", cap, 120)) << f.streaming << f.opus;
  }
  EXPECT_EQ(count_of(read_log(), "polish.stream"), before);
  UPLOAD_STREAMING = true;
  UPLOAD_OPUS = true;

  // The record the press read is the one used: nothing is read from the store here.
  ASSERT_TRUE(auth::save_session(session_a()));
  feed(cap, 0.5);
  fake.next("/polish", Reply::error(1040102, "session expired", 401));
  auto up = start_stream_upload(session_a(), "source", cap, 120);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->session_token, "tok-A");
  EXPECT_EQ(up->client_id, "client-1");
  EXPECT_EQ(up->target_language, "source");
  EXPECT_EQ(up->url, fake.origin() + "/polish");
  EXPECT_EQ(count_of(read_log(), "polish.stream_start request_id=" + up->request_id + "\n"), 1u);

  // The session is renewed during the round and the service refuses the stream's token: the
  // result names the token the stream was sent with, not the one stored now.
  auth::Session renewed = session_a();
  renewed.session_token = "tok-B";
  ASSERT_TRUE(auth::save_session(renewed));
  Events events;
  auto result = complete(std::move(*up), events);
  ASSERT_FALSE(result.polished);
  EXPECT_EQ(result.polished.error().kind, ErrorKind::Reauthenticate);
  EXPECT_EQ(result.session_token, "tok-A");
  EXPECT_EQ(auth::load_session().value_or(auth::Session{}).session_token, "tok-B");
  EXPECT_FALSE(auth::is_stored_session(result.session_token));
  EXPECT_EQ(fake.requests_to("/polish").at(0).header("Authorization"), "Bearer tok-A");
  // The fixture does not clear the stored sign-in, so the test removes its own.
  auth::delete_session();
}

// Pages queued after a spell in which the connection had taken everything: the connection gets
// the whole stall time to take them, instead of being blamed for the time it had nothing to do.
TEST_F(StreamUploadTest, PagesQueuedAfterAQuietSpellAreNotAStallAtOnce) {
  // A request of the test's own on a path of its own: only the watch is under test here.
  FakeService fake;
  fake.next("/upload", Reply::stall());
  // A body that never hands anything over: the pages below stay waiting.
  struct NeverBody final : http::BodySource {
    http::Pull pull(const http::Waker&) override { return http::Pull::wait(); }
  };
  http::Request req;
  req.method = "POST";
  req.url = fake.origin() + "/upload";
  req.content_type = "application/octet-stream";
  req.body = std::make_unique<NeverBody>();
  auto client = http::Client::build(60s);
  ASSERT_TRUE(client);

  const auto timing = quick_timing();
  auto progress = std::make_shared<Guarded<StreamProgress>>();
  {
    // Everything queued so far was taken a minute ago.
    auto p = progress->lock();
    // With produced equal to handed nothing is waiting, and the old timestamp is the trap:
    // measured from it, pages queued later would already look a minute late.
    p->last_progress = UploadClock::now() - 60s;
    p->produced = 100;
    p->handed = 100;
  }
  auto task = rt::spawn(run_stream_upload(std::move(*client), std::move(req), progress, timing));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(task.finished()) << "nothing waits: a quiet connection is no stall";

  PumpState pump;  // no sender: the pages never reach the connection
  const auto queued = UploadClock::now();
  // Raises produced from 100 to 600 while handed stays at 100, so 500 bytes now wait and the stall
  // time starts to run.
  queue_packets(pump, Bytes(500, 7), *progress);
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(task.finished()) << "pages that waited one second are no stall";

  auto outcome = task.wait_for(30s);
  ASSERT_TRUE(outcome);
  auto* stalled = std::get_if<stream_outcome::Stalled>(&*outcome);
  ASSERT_TRUE(stalled) << "outcome " << outcome->index();
  EXPECT_EQ(stalled->handed, 100u);
  EXPECT_GE(UploadClock::now() - queued, timing.stall_after);
  // An idle time that included the quiet minute would be over 60 s. Staying below 30 s shows that
  // the count began when the pages were queued.
  EXPECT_LT(stalled->idle_for, 30s);
  fake.release_stalls();
}
