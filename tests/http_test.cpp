/*
 * Runs the HTTP client against a scripted server on the loopback address and checks both ends:
 * what the server recorded and what the caller got back. Most tests script a reply, pass a request
 * through send(), then wait on the pending result for the head and the body. Uploads come from
 * body sources that the transfer pulls from on its own thread, while the test feeds or watches
 * them through state held in a shared_ptr. Proxy variables and the root certificates are
 * process-wide, so a test that changes them puts them back before it ends.
 */
#include "platform/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fakes/fake_service.h"

using namespace vellamor;
using namespace std::chrono_literals;
using fakes::FakeService;
using fakes::Reply;

namespace {

// The client is used up by send() and is gone when this returns, so the pending request has to
// carry on without it. Tests that expect send() itself to fail call the client directly.
http::Pending send(http::Request r, std::chrono::milliseconds limit = 30s) {
  auto client = http::Client::build(limit);
  EXPECT_TRUE(client.has_value());
  auto p = std::move(*client).send(std::move(r));
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error());
  return std::move(*p);
}

http::Request get(std::string url) {
  http::Request r;
  r.method = "GET";
  r.url = std::move(url);
  return r;
}

// A body fed by the test: chunks are queued from outside and the transfer is woken for them.
class FedBody : public http::BodySource {
 public:
  // Held by both the test and the body, so the test can still read it after the transfer has
  // destroyed the body. The mutex guards the queue, the end, the error and the waker; the atomics
  // are read without it.
  struct Shared {
    std::mutex m;
    std::vector<std::string> queue;
    bool ended = false;
    std::optional<std::string> error;
    http::Waker waker;
    std::atomic<int> waits{0};
    std::atomic<std::uint64_t> handed{0};
    std::atomic<bool> destroyed{false};
  };
  explicit FedBody(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  ~FedBody() override { s_->destroyed = true; }
  // Queued chunks go out before an error or the end is reported, so data pushed before finish() is
  // not lost. The waker is stored under the same lock that found the queue empty; a push therefore
  // either is seen here or finds the waker.
  http::Pull pull(const http::Waker& wake) override {
    std::lock_guard g(s_->m);
    if (!s_->queue.empty()) {
      std::string c = std::move(s_->queue.front());
      s_->queue.erase(s_->queue.begin());
      s_->handed += c.size();
      return http::Pull::data(std::move(c));
    }
    if (s_->error) return http::Pull::error(*s_->error);
    if (s_->ended) return http::Pull::end();
    s_->waker = wake;
    ++s_->waits;
    return http::Pull::wait();
  }
  // The waker is copied under the lock and called after it is released, since a wake that led
  // straight to pull() would lock the same mutex twice. Before the first wait there is no waker,
  // and the chunk simply stays queued for the next pull.
  static void push(Shared& s, std::string chunk) {
    http::Waker w;
    {
      std::lock_guard g(s.m);
      s.queue.push_back(std::move(chunk));
      w = s.waker;
    }
    if (w) w();
  }
  // With an error text the body fails; without one it ends normally. The waker is called outside
  // the lock for the same reason as in push().
  static void finish(Shared& s, std::optional<std::string> error = std::nullopt) {
    http::Waker w;
    {
      std::lock_guard g(s.m);
      if (error) s.error = error; else s.ended = true;
      w = s.waker;
    }
    if (w) w();
  }

 private:
  std::shared_ptr<Shared> s_;
};

// A known-length body that counts what the connection took.
class CountingBody : public http::BodySource {
 public:
  // The shared counter is also the read position, so it must start at zero and belong to one body.
  CountingBody(std::uint64_t total, std::shared_ptr<std::atomic<std::uint64_t>> handed)
      : total_(total), handed_(std::move(handed)) {}
  std::optional<std::uint64_t> length() const override { return total_; }
  http::Pull pull(const http::Waker&) override {
    if (*handed_ >= total_) return http::Pull::end();
    // The last piece is cut to what is left, so the bytes handed out add up to exactly the
    // announced length.
    std::uint64_t n = std::min<std::uint64_t>(16384, total_ - *handed_);
    *handed_ += n;
    return http::Pull::data(std::string(n, 'a'));
  }

 private:
  std::uint64_t total_;
  std::shared_ptr<std::atomic<std::uint64_t>> handed_;
};

}  // namespace

TEST(Http, JsonPostSendsExactlyTheBodyWithoutExpect) {
  FakeService fake;
  fake.route("POST", "/echo", [](const fakes::RecordedRequest&) { return Reply::ok({{"x", 1}}); });
  std::string body = R"({"a":"\u00e9","b":[1,2]})";
  auto p = send(http::json_post(fake.origin() + "/echo?q=1", body));
  auto head = p.head();
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-type"), "application/json");
  auto got = p.body();
  ASSERT_TRUE(got) << got.error();
  // The fake wraps the value given to Reply::ok under "data", and the client returns those bytes
  // unparsed.
  EXPECT_EQ(*got, R"({"code":0,"data":{"x":1},"message":"ok"})");

  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/echo?q=1");
  EXPECT_EQ(r.version, "HTTP/1.1");
  EXPECT_EQ(r.body, body);
  EXPECT_TRUE(r.complete);
  EXPECT_FALSE(r.chunked);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(fake.port()));
  EXPECT_FALSE(r.header("Expect").has_value());
  EXPECT_FALSE(r.header("Transfer-Encoding").has_value());
}

TEST(Http, CustomHeadersAndGetWithoutBody) {
  FakeService fake;
  fake.route("GET", "/h", [](const fakes::RecordedRequest&) { return Reply::ok(1); });
  auto r = get(fake.origin() + "/h");
  r.headers = {{"Authorization", "Bearer abc"}, {"X-Client-ID", "linux_0"}};
  auto p = send(std::move(r));
  ASSERT_TRUE(p.body());
  auto rec = fake.requests().at(0);
  EXPECT_EQ(rec.method, "GET");
  EXPECT_EQ(rec.header("Authorization"), "Bearer abc");
  EXPECT_EQ(rec.header("X-Client-ID"), "linux_0");
  EXPECT_FALSE(rec.header("Content-Length").has_value());
  EXPECT_TRUE(rec.body.empty());
}

TEST(Http, HeaderWithLineBreakIsRefusedBeforeSending) {
  auto client = http::Client::build(5s);
  ASSERT_TRUE(client);
  // Nothing needs to listen on this port: the error comes from send() itself, before there is a
  // pending request.
  auto r = get("http://127.0.0.1:9/");
  r.headers = {{"X-Bad", "a\r\nInjected: 1"}};
  auto p = std::move(*client).send(std::move(r));
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().find("X-Bad"), std::string::npos);
}

TEST(Http, PausedChunkedBodyResumesWhenWoken) {
  FakeService fake;
  fake.route("POST", "/stream", [](const fakes::RecordedRequest& r) { return Reply::ok(r.body.size()); });
  auto shared = std::make_shared<FedBody::Shared>();
  http::Request r;
  r.method = "POST";
  r.url = fake.origin() + "/stream";
  r.content_type = "audio/ogg";
  r.body = std::make_unique<FedBody>(shared);
  auto p = send(std::move(r));

  std::string expected;
  for (int i = 0; i < 5; ++i) {
    // The gap gives the transfer time to drain the queue and pause, so that later pushes have to
    // wake it.
    std::this_thread::sleep_for(100ms);
    // Sizes grow from 6 bytes ("page-0") to 4006, 10030 in total, so lost, repeated or reordered
    // chunks show up in the comparison.
    std::string chunk = "page-" + std::to_string(i) + std::string(i * 1000, 'x');
    expected += chunk;
    FedBody::push(*shared, chunk);
  }
  // Nothing is answered while the body is open.
  EXPECT_FALSE(p.head_for(300ms).has_value());
  FedBody::finish(*shared);
  auto head = p.head();
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->status, 200);
  EXPECT_GE(shared->waits.load(), 1);  // the transfer really paused

  auto rec = fake.requests().at(0);
  EXPECT_TRUE(rec.chunked);
  EXPECT_TRUE(rec.complete);
  EXPECT_EQ(rec.body, expected);
  EXPECT_EQ(rec.header("Content-Type"), "audio/ogg");
  EXPECT_FALSE(rec.header("Content-Length").has_value());
  EXPECT_FALSE(rec.header("Expect").has_value());
}

TEST(Http, BodyErrorFailsTheRequestWithItsText) {
  FakeService fake;
  fake.route("POST", "/stream", [](const fakes::RecordedRequest&) { return Reply::ok(1); });
  auto shared = std::make_shared<FedBody::Shared>();
  http::Request r;
  r.method = "POST";
  r.url = fake.origin() + "/stream";
  r.body = std::make_unique<FedBody>(shared);
  auto p = send(std::move(r));
  FedBody::push(*shared, "some audio");
  // The connection took the chunk and waits for more.
  for (int i = 0; i < 1000 && (shared->handed < 10 || shared->waits < 1); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(shared->handed.load(), 10u);
  // The body fails after part of it has been sent. Its text must reach the caller unchanged, and
  // the failure must not be reported as a timeout.
  FedBody::finish(*shared, "round aborted");
  auto head = p.head();
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error(), "round aborted");
  EXPECT_FALSE(p.timed_out());
}

TEST(Http, HeadIsSignalledBeforeTheBodyEnds) {
  FakeService fake;
  Reply slow = Reply::raw(200, std::string(4000, 'z'), "text/plain");
  // 4000 bytes in pieces of 1000 make three pauses of 400 ms, 1200 ms in all. The 800 ms checked
  // below leaves room for a head that is noticed late.
  slow.trickle_bytes = 1000;
  slow.trickle = 400ms;
  fake.next("/slow", slow);
  auto p = send(get(fake.origin() + "/slow"));
  std::atomic<int> notified{0};
  p.on_change([&] { ++notified; });
  auto head = p.head();
  auto at_head = std::chrono::steady_clock::now();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  auto body = p.body();
  auto at_body = std::chrono::steady_clock::now();
  ASSERT_TRUE(body);
  EXPECT_EQ(body->size(), 4000u);
  EXPECT_GE(at_body - at_head, 800ms);  // three pauses came after the head
  // Head, then the end (the second call may still be on its way when body() returns).
  for (int i = 0; i < 100 && notified.load() < 2; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(notified.load(), 2);
}

TEST(Http, TimeLimitCoversTheWholeRequest) {
  FakeService fake;
  // The answer would take 10 s against a limit of 1 s, so a limit that covered just the connecting
  // would let it through.
  fake.next("/late", Reply::ok(1).slow(10s));
  auto p = send(get(fake.origin() + "/late"), 1s);
  auto head = p.head();
  ASSERT_FALSE(head);
  EXPECT_TRUE(p.timed_out());
  EXPECT_NE(head.error().find("timed out"), std::string::npos) << head.error();
}

TEST(Http, RefusedConnectionFails) {
  int port;
  {
    FakeService gone;
    port = gone.port();
  }
  auto p = send(get("http://127.0.0.1:" + std::to_string(port) + "/x"), 10s);
  auto head = p.head();
  ASSERT_FALSE(head);
  EXPECT_FALSE(p.timed_out());
}

TEST(Http, DroppedConnectionFails) {
  FakeService fake;
  fake.next("/drop", Reply::drop());
  auto p = send(http::json_post(fake.origin() + "/drop", "{}"));
  EXPECT_FALSE(p.head());
}

// The peak resident memory since the last reset, in bytes (0 when the kernel does not say).
static std::uint64_t peak_memory() {
  std::ifstream in("/proc/self/status");
  std::string line;
  // The line gives kilobytes, as in "VmHWM:  2048 kB". The six characters of the label are
  // skipped, stoull passes over the blanks and stops at the unit, and 2048 * 1024 gives 2097152.
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// Writing 5 makes Linux set the peak back to the current resident size, so the next reading covers
// just what follows.
static void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

TEST(Http, AnswerBodyIsCappedAtItsLimit) {
  FakeService fake;
  // At the limit and one byte over, with the length announced and chunked.
  struct Case {
    Reply reply;
    bool ok;
  } cases[] = {
      {Reply::raw(200, std::string(1000, 'x')), true},
      {Reply::raw(200, std::string(1001, 'x')), false},
      {Reply::endless(std::string(10, 'x')), false},
  };
  for (auto& c : cases) {
    fake.next("/sized", std::move(c.reply));
    auto r = get(fake.origin() + "/sized");
    r.answer_limit = 1000;
    auto p = send(std::move(r));
    // The head arrives even for an answer that is too large; the limit shows up as an error of the
    // body.
    ASSERT_TRUE(p.head());
    auto body = p.body();
    EXPECT_EQ(body.has_value(), c.ok);
    if (c.ok) EXPECT_EQ(body->size(), 1000u);
    else EXPECT_EQ(body.error(), "answer larger than 1000 bytes");
  }
}

TEST(Http, HugeAndEndlessAnswersFailWithoutTakingTheirSizeInMemory) {
  FakeService fake;
  // One MiB more than the default limit of 16 MiB, which applies because answer_limit is not set
  // here.
  fake.next("/huge", Reply::raw(200, std::string(17u << 20, 'x'), "application/json"));
  fake.next("/endless", Reply::endless(std::string(64 * 1024, 'y')));
  const std::string expected = "answer larger than " + std::to_string(16u << 20) + " bytes";
  for (const char* path : {"/huge", "/endless"}) {
    // Reset for each path, or the peak of the first would hide growth in the second.
    reset_peak_memory();
    const std::uint64_t start = peak_memory();
    auto p = send(get(fake.origin() + path), 60s);
    ASSERT_TRUE(p.head()) << path;
    auto body = p.body();
    ASSERT_FALSE(body) << path;
    EXPECT_EQ(body.error(), expected) << path;
    EXPECT_FALSE(p.timed_out()) << path;
    // The mark reads lower than the first reading when a loaded machine takes resident pages
    // back after it: no growth then, not a wrapped difference.
    const std::uint64_t peak = peak_memory();
    // The bound of 64 MiB leaves room for the 16 MiB that may be kept, yet would catch a client
    // that went on collecting the endless answer.
    EXPECT_LT(peak > start ? peak - start : 0, std::uint64_t{64} << 20) << path;
  }
}

TEST(Http, StalledServerStopsTakingTheBody) {
  FakeService fake;  // small receive buffer
  fake.next("/upload", Reply::stall(1000));
  auto handed = std::make_shared<std::atomic<std::uint64_t>>(0);
  // 64 MiB is meant to be far more than the socket buffers hold, so the counter can stop short of
  // it only if the client stops pulling.
  const std::uint64_t total = 64ull << 20;
  http::Request r;
  r.method = "POST";
  r.url = fake.origin() + "/upload";
  r.body = std::make_unique<CountingBody>(total, handed);
  auto p = send(std::move(r), 60s);
  ASSERT_TRUE(fake.wait_for_requests("/upload", 1, 10s));
  // The first wait lets the buffers fill. After it, a full second without another pull shows that
  // the upload is held back and not just slow.
  std::this_thread::sleep_for(1500ms);
  auto first = handed->load();
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(handed->load(), first);
  EXPECT_LT(first, total);
  // A limit of 0 ms only asks whether there is an answer yet; it does not wait.
  EXPECT_FALSE(p.head_for(0ms).has_value());
  // Without the release, head() would sit there until the 60 s limit.
  fake.release_stalls();
  EXPECT_FALSE(p.head());  // the fake closes without answering
}

TEST(Http, DroppingAPendingRequestAbandonsIt) {
  FakeService fake;
  fake.next("/wait", Reply::stall());
  auto shared = std::make_shared<FedBody::Shared>();
  {
    http::Request r;
    r.method = "POST";
    r.url = fake.origin() + "/wait";
    r.body = std::make_unique<FedBody>(shared);
    // The pending request lives in this block, so the closing brace drops it while the server is
    // still holding back its answer and the body is still open.
    auto p = send(std::move(r));
    FedBody::push(*shared, "x");
    ASSERT_TRUE(fake.wait_for_requests("/wait", 1, 10s));
  }
  // The transfer ends on its own thread and takes the body with it.
  for (int i = 0; i < 100 && !shared->destroyed; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(shared->destroyed.load());
  // Waking an ended transfer is harmless.
  FedBody::push(*shared, "late");
}

TEST(Http, ProxyComesFromTheEnvironment) {
  FakeService proxy;
  // The route is the full URL because a client sends a plain http request to a proxy in that form.
  // Names under .invalid do not resolve, so an answer can only have come through the proxy.
  proxy.route("GET", "http://service.invalid/api/v1/user/stats",
              [](const fakes::RecordedRequest&) { return Reply::ok("via proxy"); });
  setenv("http_proxy", proxy.origin().c_str(), 1);
  // Both spellings are cleared, since an exemption inherited from the caller's environment could
  // bypass the proxy.
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  auto p = send(get("http://service.invalid/api/v1/user/stats"));
  auto body = p.body();
  // Unset before the ASSERT, which returns on failure and would leave the proxy set for later
  // tests.
  unsetenv("http_proxy");
  ASSERT_TRUE(body) << body.error();
  EXPECT_NE(body->find("via proxy"), std::string::npos);
  EXPECT_EQ(proxy.requests().at(0).target, "http://service.invalid/api/v1/user/stats");
}

extern "C" {
// C linkage keeps the plain symbol names, so they match the object that holds the bundle.
extern const unsigned char vellamor_ca_bundle[];
extern const std::size_t vellamor_ca_bundle_size;
}

TEST(Http, BuiltInRootsAreExactlyTheMozillaSet) {
  // Not the build machine's /etc/ssl/certs, which also carries the authorities added locally.
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator("/usr/share/ca-certificates/mozilla"))
    if (e.path().extension() == ".crt") files.push_back(e.path());
  // A directory is listed in no fixed order, while the comparison below is byte for byte, so the
  // files are joined in sorted order.
  std::sort(files.begin(), files.end());
  // Keeps a missing or nearly empty certificate directory from passing as a match.
  ASSERT_GT(files.size(), 100u);
  std::string joined;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    joined.append(std::istreambuf_iterator<char>(in), {});
    // Without a final line break the END line of one certificate would run into the BEGIN line of
    // the next.
    if (!joined.ends_with('\n')) joined += '\n';
  }
  const std::string embedded(reinterpret_cast<const char*>(vellamor_ca_bundle), vellamor_ca_bundle_size);
  auto certificates = [](const std::string& pem) {
    std::size_t n = 0;
    for (auto at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
         at = pem.find("-----BEGIN CERTIFICATE-----", at + 1))
      ++n;
    return n;
  };
  // The count comes first because it says how many roots are missing or extra. The byte comparison
  // uses EXPECT_TRUE, as EXPECT_EQ would print both bundles on failure.
  EXPECT_EQ(certificates(embedded), files.size());
  EXPECT_TRUE(embedded == joined);
}

TEST(Http, ServerOutsideTheBuiltInRootsIsRefused) {
  auto cert = fakes::make_self_signed_certificate();
  FakeService fake({cert.cert_pem, cert.key_pem});
  fake.route("GET", "/x", [](const fakes::RecordedRequest&) { return Reply::ok(1); });

  // The system store is not consulted: pointing OpenSSL's variables at the certificate changes nothing.
  std::string dir = ::testing::TempDir();
  std::string file = dir + "/selfsigned.pem";
  std::ofstream(file) << cert.cert_pem;
  setenv("SSL_CERT_FILE", file.c_str(), 1);
  setenv("SSL_CERT_DIR", dir.c_str(), 1);
  setenv("CURL_CA_BUNDLE", file.c_str(), 1);
  auto refused = send(get(fake.origin() + "/x"), 10s);
  auto head = refused.head();
  ASSERT_FALSE(head);
  EXPECT_NE(head.error().find("certificate"), std::string::npos) << head.error();
  // The refusal must come during the handshake, before a request has reached the server.
  EXPECT_TRUE(fake.requests().empty());

  // The same server is accepted once its certificate is in the root set handed to the TLS layer.
  http::set_root_certificates_for_tests(cert.cert_pem);
  auto accepted = send(get(fake.origin() + "/x"), 10s);
  auto body = accepted.body();
  // Roots and variables are put back before the ASSERT, since its early return would leave them
  // changed for later tests.
  http::set_root_certificates_for_tests("");
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  unsetenv("CURL_CA_BUNDLE");
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST(Http, MultipartFormInOrderWithKnownOrStreamedLength) {
  FakeService fake;
  fake.route("POST", "/upload", [](const fakes::RecordedRequest&) { return Reply::ok(1); });

  // A fixed boundary lets the whole body be written out and compared byte for byte.
  http::Multipart form("XyZ");
  ASSERT_TRUE(form.text("audio_trim", "server"));
  ASSERT_TRUE(form.text("target_language", "en"));
  // 40000 bytes in pieces of at most 16384 take three pulls (16384, 16384, 7232), so the file part
  // has to be joined again without gaps. Its length is known, which allows a Content-Length for
  // the whole form.
  ASSERT_TRUE(form.file("audio", "audio.wav", "audio/wav", http::bytes_body(std::string(40000, 'w'), 16384)));
  auto p = send(http::multipart_post(fake.origin() + "/upload", std::move(form)));
  ASSERT_TRUE(p.body());
  auto r = fake.requests().at(0);
  std::string expected =
      "--XyZ\r\nContent-Disposition: form-data; name=\"audio_trim\"\r\n\r\nserver\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"target_language\"\r\n\r\nen\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"audio.wav\"\r\n"
      "Content-Type: audio/wav\r\n\r\n" +
      std::string(40000, 'w') + "\r\n--XyZ--\r\n";
  EXPECT_EQ(r.body, expected);
  EXPECT_EQ(r.header("Content-Type"), "multipart/form-data; boundary=XyZ");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(expected.size()));
  auto parts = r.form();
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ((*parts)[0].name, "audio_trim");
  EXPECT_EQ((*parts)[0].data, "server");
  EXPECT_EQ((*parts)[2].name, "audio");
  EXPECT_EQ((*parts)[2].file_name, "audio.wav");
  EXPECT_EQ((*parts)[2].content_type, "audio/wav");
  EXPECT_EQ((*parts)[2].data.size(), 40000u);

  // A file part of unknown length makes the whole form chunked.
  auto shared = std::make_shared<FedBody::Shared>();
  http::Multipart streamed;
  ASSERT_TRUE(streamed.file("audio", "audio.opus", "audio/ogg", std::make_unique<FedBody>(shared)));
  // Read before the form is moved into the request. No boundary was given here, so the header can
  // only be compared with what the form itself reports.
  auto ct = streamed.content_type();
  auto p2 = send(http::multipart_post(fake.origin() + "/upload", std::move(streamed)));
  FedBody::push(*shared, "OggS-head");
  FedBody::push(*shared, "OggS-page");
  FedBody::finish(*shared);
  ASSERT_TRUE(p2.body());
  auto r2 = fake.requests().at(1);
  EXPECT_TRUE(r2.chunked);
  EXPECT_EQ(r2.header("Content-Type"), ct);
  // The two chunks must run together with nothing between them, and the closing boundary follows
  // only after the body has ended.
  EXPECT_NE(r2.body.find("Content-Type: audio/ogg\r\n\r\nOggS-headOggS-page\r\n--"), std::string::npos);

  // A content type with a line break could add header lines to the part, and one without a slash
  // is no media type. Both are refused when the part is added.
  http::Multipart bad;
  EXPECT_FALSE(bad.file("audio", "a", "audio/ogg\r\nX: y", http::bytes_body("")));
  EXPECT_FALSE(bad.file("audio", "a", "nonsense", http::bytes_body("")));
}

TEST(Http, NoChangeCallOutlivesTheOwnersLettingGo) {
  // The owner lets go while a change call is still running on the transfer's thread: letting go
  // waits for it, so whatever the call touches may be freed right after. Both ways of letting go.
  for (bool drop : {false, true}) {
    FakeService fake;
    fake.next("/late", Reply::ok(1));
    struct Flags {
      std::atomic<bool> entered{false};
      std::atomic<bool> left{false};
    };
    auto flags = std::make_shared<Flags>();
    // The answer can only come once the body ends, so the change call comes after registering.
    auto body = std::make_shared<FedBody::Shared>();
    http::Request r;
    r.method = "POST";
    r.url = fake.origin() + "/late";
    r.body = std::make_unique<FedBody>(body);
    auto p = std::make_optional(send(std::move(r)));
    const auto owner = std::this_thread::get_id();
    p->on_change([flags, owner] {
      // Calls made on the owner's own thread are ignored, because waiting for those would prove
      // nothing. The exchange lets just the first call from the transfer's thread go on to the
      // sleep.
      if (std::this_thread::get_id() == owner || flags->entered.exchange(true)) return;
      std::this_thread::sleep_for(500ms);
      // Set after the sleep, so the owner finds it true only if letting go waited for the call to
      // finish.
      flags->left = true;
    });
    FedBody::finish(*body);
    for (int i = 0; i < 600 && !flags->entered; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(flags->entered.load()) << drop;
    // Reached while the change call is most likely still in its 500 ms sleep: once by destroying
    // the pending request, once by clearing the callback and keeping the request.
    if (drop) p.reset(); else p->on_change(nullptr);
    EXPECT_TRUE(flags->left.load()) << drop;
  }
}

TEST(Http, ZeroTimeLimitIsNotUnlimited) {
  FakeService fake;
  // If 0 were taken to mean no limit, the answer would arrive after 5 s and head() would succeed.
  fake.next("/late", Reply::ok(1).slow(5s));
  auto p = send(get(fake.origin() + "/late"), 0ms);
  auto head = p.head();
  ASSERT_FALSE(head);
  EXPECT_TRUE(p.timed_out()) << head.error();
}

TEST(Http, TimeLimitRunsOutWhileTheBodyWaits) {
  FakeService fake;
  fake.route("POST", "/stream", [](const fakes::RecordedRequest&) { return Reply::ok(1); });
  auto shared = std::make_shared<FedBody::Shared>();
  http::Request r;
  r.method = "POST";
  r.url = fake.origin() + "/stream";
  r.body = std::make_unique<FedBody>(shared);
  auto p = send(std::move(r), 1s);
  // After this chunk the transfer is paused and nothing will wake it, so the limit has to run out
  // by itself while no data is moving.
  FedBody::push(*shared, "first page");
  auto head = p.head();  // the body is never finished
  ASSERT_FALSE(head);
  EXPECT_TRUE(p.timed_out()) << head.error();
}

TEST(Http, TlsServerClosingDuringTheUploadFailsTheRequestOnly) {
  // Writing on a connection the server has closed must fail the request, not raise SIGPIPE.
  auto cert = fakes::make_self_signed_certificate();
  FakeService fake({cert.cert_pem, cert.key_pem});
  // The server closes after about 1000 bytes of a 64 MiB upload, so the client is still writing at
  // that point. An unhandled SIGPIPE would end the whole test process, not just this request.
  fake.next("/upload", Reply::drop(1000));
  http::set_root_certificates_for_tests(cert.cert_pem);
  auto handed = std::make_shared<std::atomic<std::uint64_t>>(0);
  http::Request r;
  r.method = "POST";
  r.url = fake.origin() + "/upload";
  r.body = std::make_unique<CountingBody>(64ull << 20, handed);
  auto p = send(std::move(r), 60s);
  auto head = p.head();
  http::set_root_certificates_for_tests("");
  EXPECT_FALSE(head);
  EXPECT_FALSE(p.timed_out());
}

TEST(Http, BodySourceThatThrowsFailsTheRequest) {
  struct Throwing : http::BodySource {
    // The exception must be caught around pull(): if it escaped from the transfer's thread, the
    // process would terminate. Its text arrives with "request body: " in front, unlike the text of
    // Pull::error, which is passed on as it is.
    http::Pull pull(const http::Waker&) override { throw std::runtime_error("encoder broke"); }
  };
  FakeService fake;
  fake.route("POST", "/stream", [](const fakes::RecordedRequest&) { return Reply::ok(1); });
  http::Request r;
  r.method = "POST";
  r.url = fake.origin() + "/stream";
  r.body = std::make_unique<Throwing>();
  auto p = send(std::move(r));
  auto head = p.head();
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error(), "request body: encoder broke");
}
