#pragma once
// A fake of the service on 127.0.0.1 for tests: a small threaded HTTP/1.1 server (optionally
// over TLS) that speaks the service's endpoints with its envelope, codes and data records,
// records every request, and can be told per request to misbehave.
//
// Each instance listens on its own ephemeral port; point the library at it with
// `set_api_base_for_tests(fake.origin())`. Routes are looked up by method and path; the default
// routes implement the sign-ins and renewal, the stats endpoint, the transcription upload (/polish),
// promotion codes and diagnostic reports, and tests add their own (`route`).
// One-shot behaviours queued with `next` are taken by the following requests to that path before
// the route's handler runs, so a test can say "the first upload stalls, the second answers".
//
// The fake is strict: every request to one of the service's endpoints is checked against the form
// the service documents (method, the exact JSON members in order and their value forms, the JSON
// Content-Type, Authorization, X-Client-ID, X-Request-ID and Idempotency-Key exactly where they
// belong, no body on a GET, the order of the upload's form parts) and against the upload's resend
// rules (at most two attempts per X-Request-ID, each on its own connection, none after an answer,
// a resend whose audio starts with the bytes the first attempt delivered). A request to a path that
// is neither an endpoint nor a route a test added counts too. Each fault is recorded as a
// violation, and a GoogleTest test during which one was recorded fails: when the fake is destroyed
// inside the test, or at the test's end for a fake that outlives it. Tests that send a faulty
// request on purpose take the violations out with `take_violations`.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellamor::fakes {

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  std::string data;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body;                                          // de-chunked body bytes received
  bool chunked = false;
  bool complete = false;  // the whole body arrived
  std::chrono::steady_clock::time_point received_at;  // when the head was read
  // When each piece of the body arrived: one entry per chunk of a chunked body, one per read of
  // a body of known length. Offsets count de-chunked body bytes.
  struct Arrival {
    std::size_t offset = 0;
    std::size_t size = 0;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Arrival> arrivals;

  // First header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  nlohmann::json json() const;  // the body parsed (null when it is not JSON)
  // The parts of a multipart/form-data body in order; none when the body is not a whole form.
  std::optional<std::vector<FormPart>> form() const;
};

struct Reply {
  enum class Kind {
    Answer,  // write the status, headers and body
    Stall,   // stop reading the request (after `read_first` body bytes) and hold the connection
    Drop,    // close the connection without an answer (after `read_first` body bytes)
    Silent,  // read the whole body, then hold the connection without answering (as Stall)
    Endless, // answer with a chunked body that repeats `body` until the client goes away
    Close,   // close the connection cleanly (FIN, no reset for what was sent so far) without an
             // answer, after `read_first` body bytes; what the client sends later meets a closed socket
  };
  Kind kind = Kind::Answer;
  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Slow: wait this long after the request was read before answering (or dropping).
  std::chrono::milliseconds delay{0};
  // Slow body: write the body in pieces of this size with `trickle` between them (0 = at once).
  std::size_t trickle_bytes = 0;
  std::chrono::milliseconds trickle{0};
  // Stall and Drop: body bytes read before the behaviour starts.
  std::size_t read_first = 0;
  // Stall and Silent: how long to hold the connection without reading; none = until the fake stops or
  // `release_stalls` is called.
  std::optional<std::chrono::milliseconds> hold;
  // Answer and Silent: read the body in steps of this many bytes with `read_pause` after each
  // (0 = as fast as it comes), like a slow link that keeps moving.
  std::size_t read_step = 0;
  std::chrono::milliseconds read_pause{0};
  // Answer: answer as soon as `read_first` body bytes arrived, while the client is still sending the
  // rest (which is then read and thrown away until the client closes).
  bool early = false;
  // The answer as JSON, when it was built as an envelope: the unknown-keys mode adds to it.
  std::optional<nlohmann::json> json_body;

  // {"code": code, "message": message, "data": data}; `data` null leaves the member out when
  // `omit_data` is set.
  static Reply envelope(int code, std::string message, nlohmann::json data, int status = 200, bool omit_data = false);
  static Reply ok(nlohmann::json data) { return envelope(0, "ok", std::move(data)); }
  static Reply error(int code, std::string message, int status = 200) {
    return envelope(code, std::move(message), nullptr, status);
  }
  static Reply raw(int status, std::string body, std::string content_type = "text/html");
  static Reply garbage(int status = 200) { return raw(status, "<html><body>Bad Gateway</body></html>"); }
  static Reply stall(std::size_t read_first = 0);
  static Reply drop(std::size_t read_first = 0);
  static Reply silent();
  static Reply endless(std::string piece);
  static Reply close(std::size_t read_first = 0);
  Reply&& slow(std::chrono::milliseconds d) && {
    delay = d;
    return std::move(*this);
  }
  // Answer after `read_first` body bytes, before the rest of the body arrived.
  Reply&& answer_early(std::size_t read_first_bytes) && {
    early = true;
    read_first = read_first_bytes;
    return std::move(*this);
  }
  Reply&& read_paced(std::size_t step, std::chrono::milliseconds pause) && {
    read_step = step;
    read_pause = pause;
    return std::move(*this);
  }
};

using Handler = std::function<Reply(const RecordedRequest&)>;

struct FakeServiceOptions {
  // PEM certificate and key: serve HTTPS with them. Empty: plain HTTP.
  std::string tls_cert_pem;
  std::string tls_key_pem;
  // Receive buffer of accepted connections (set before listening, so the TCP window is small
  // too and a stalled reader really stops the sender).
  int receive_buffer = 16384;
  // The port to listen on; 0 takes a free one.
  std::uint16_t port = 0;
  // Add members the client does not know to every JSON object of every envelope answer (the client
  // must ignore them). Also set for every fake of a process by VELLAMOR_FAKE_EXTRA_KEYS=1.
  bool extra_keys = false;
  // Requests whose path begins with this are the fake's own control calls (the standalone runner):
  // neither recorded nor checked. Empty: none.
  std::string control_prefix;
  // Report violations as failures of the running GoogleTest test.
  bool fail_tests = true;
  // Called on the connection's thread with each request as it is recorded, and with the violations
  // it raised (a log for by-hand use).
  std::function<void(const RecordedRequest&, const std::vector<std::string>&)> on_record;
};

// The faults of one request against the form the service documents for its endpoint; none when the
// path is not one of the service's endpoints.
std::optional<std::vector<std::string>> request_form_faults(const RecordedRequest& r);

class FakeService {
 public:
  explicit FakeService(FakeServiceOptions options = {});
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" (or https).
  std::string origin() const;

  // Adds or replaces the handler of a method and path.
  void route(std::string method, std::string path, Handler handler);
  // Queues a one-shot reply for the next request to `path` (any method).
  void next(std::string path, Reply reply);
  // Ends every stall now (the stalled connections are closed).
  void release_stalls();

  // Every request received so far, in arrival order (partial bodies for stalls and drops).
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  void clear_requests();
  // Requests (to `path`, or to any path when empty) whose connection is still open: the head and
  // the arrivals of the body so far, without the body itself. A streamed upload shows here while
  // its pages come in.
  std::vector<RecordedRequest> requests_in_flight(std::string_view path = {}) const;
  // Waits until `count` requests to `path` were received (complete or not); false on time-out.
  bool wait_for_requests(std::string_view path, std::size_t count, std::chrono::milliseconds timeout);

  // The violations recorded so far ("POST /polish: <fault>"), and taking them out (so that they no
  // longer fail the test).
  std::vector<std::string> violations() const;
  std::vector<std::string> take_violations();
  void set_extra_keys(bool on);

  // ---- the service's state, as the default routes use it ----
  struct Account {
    std::string email;
    std::string user_id;
    std::string token;      // the session token issued at login
    std::int64_t expires_at = 0;
    std::string client_id;  // the client id of the login request
  };
  struct State {
    std::string verification_code = "246810";
    // Issued at the next login; `session_override` replaces the whole session record sent.
    std::string next_token = "tok-1";
    std::string user_id = "user-42";
    std::int64_t session_lifetime = 30 * 86400;
    std::string session_email;  // the e-mail the service writes into the session (empty: as typed)
    std::optional<nlohmann::json> session_override;
    nlohmann::json quota = nlohmann::json::object();  // the stats data record
    std::vector<Account> accounts;                    // sessions issued (tokens accepted by stats)
    // What POST /polish answers for a whole form with an `audio` part.
    std::string polished_text = "Hello from the fake service.";

    // Renewal: an accepted token is renewed to `refresh_token` (empty: the same token again);
    // `refresh_override` replaces the whole session record sent.
    std::string refresh_token = "tok-renewed";
    std::optional<nlohmann::json> refresh_override;

    // The browser sign-ins answer with the session of a login (`next_token`, `user_id`,
    // `session_override`), the session's own e-mail set to `browser_session_email`, and a `user`
    // carrying `browser_email` unless `user_override` replaces it (null, or an object) or
    // `omit_user` leaves it out.
    std::string browser_email = "browser@example.org";
    std::string browser_session_email = "not-the-account@example.org";
    std::optional<nlohmann::json> user_override;
    bool omit_user = false;

    // Google: codes that the fake browser obtained for a challenge (POST /test/google/authorize),
    // redeemed once with the verifier that hashes to it and the same redirect address.
    struct GoogleGrant {
      std::string code;
      std::string challenge;
      std::string redirect_uri;
      bool used = false;
    };
    std::vector<GoogleGrant> google_grants;

    // Apple: started attempts; the ticket is redeemed once, with the device secret of its start.
    struct AppleStart {
      std::string device_secret;
      std::string return_target;
      std::string ticket;
      bool redeemed = false;
    };
    std::vector<AppleStart> apple_starts;
    // The authorization URL of a start: "{ticket}" and "{return}" (percent-encoded) are filled
    // in; the fake browser plays Apple's page for it.
    std::string apple_authorization_url = "https://appleid.example/auth?ticket={ticket}&return_target={return}";

    // Promotion codes the service knows, by their normalised form (ASCII upper case, no '-'):
    // the data a preview answers and the state a redemption ends in. An "applied" redemption adds
    // `credits` to the quota's credits_remaining.
    struct PromotionOffer {
      nlohmann::json preview;
      std::string state = "applied";
      std::int64_t credits = 0;
    };
    std::map<std::string, PromotionOffer> promotion_codes;
    // Redemptions made, one per Idempotency-Key: a repeated key is answered as that redemption
    // again (with the same code) and adds nothing; with another code it is a conflict.
    struct PromotionRedemption {
      std::string idempotency_key;
      std::string code;
      std::string state;
    };
    std::vector<PromotionRedemption> promotion_redemptions;

    // Diagnostic reports filed; the n-th is answered with the report code "RPT-<n>". A report
    // with a session's headers is filed only for a token the service accepts.
    std::size_t diagnostic_reports = 0;
  };
  // Runs `f` with the state under the fake's lock.
  void with_state(const std::function<void(State&)>& f);
  // Registers a token that the stats endpoint accepts.
  void accept_token(std::string token, std::string client_id);

 private:
  struct Conn;
  void accept_loop();
  void serve(int fd);
  std::optional<Reply> take_next(const std::string& path);
  Handler find_route(const std::string& method, const std::string& path);
  void install_default_routes();
  void record(RecordedRequest r);
  // Checks a request as it is recorded; `answered` tells the resend rules that an answer went out.
  void check(const RecordedRequest& r);
  void note_answered(const std::string& request_id);
  void violation(const RecordedRequest& r, std::string fault);
  std::string finish_reply_body(const Reply& reply);

  FakeServiceOptions options_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  void* ssl_ctx_ = nullptr;  // SSL_CTX*
  std::thread* acceptor_ = nullptr;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool release_ = false;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::map<std::string, std::vector<Reply>> queued_;
  std::vector<RecordedRequest> requests_;
  State state_;
  int active_ = 0;
  std::vector<int> open_fds_;
  std::vector<std::string> violations_;
  bool extra_keys_ = false;
  // The attempts of each upload, by X-Request-ID.
  struct Upload {
    int attempts = 0;
    bool answered = false;
    std::string first_audio;  // the audio bytes the first attempt delivered
  };
  std::map<std::string, Upload> uploads_;
  std::map<std::uint64_t, RecordedRequest> in_flight_;
  std::uint64_t flights_ = 0;
};

// The check of every test against a fake's violations (fake_service_report.cpp); the fake calls
// them itself when `fail_tests` is set.
void watch_fake(FakeService* fake);
void unwatch_fake(FakeService* fake);

// A self-signed certificate for 127.0.0.1 and localhost, made with the OpenSSL API.
struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};
TestCertificate make_self_signed_certificate();

}  // namespace vellamor::fakes
