/*
 * Runs a small HTTP/1.1 server on the loopback address inside the test process, plain or over TLS,
 * and answers one request per connection. An accept thread gives each connection a detached
 * thread, which reads the head, takes a reply queued for the path if there is one, reads the body,
 * records and checks the request, and then answers from the queue or from a route. The queue, the
 * routes, the records and the account state are shared under mutex_; changed_ wakes whoever waits
 * for a record, a release or the stop. The destructor stops accepting first and then waits for the
 * connections to end.
 */
#include "fakes/fake_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <stdexcept>
#include <thread>

namespace vellamor::fakes {
namespace {

// The casts matter: tolower is undefined for a negative char, which a byte above 127 can be.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Statuses without a case, such as the 409 and 422 of the promotion routes, get the filler word;
// the number carries the meaning in HTTP.
std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

// RFC 7636 S256, written apart from the program's own: base64url (no padding) of SHA-256.
std::string pkce_challenge(const std::string& verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(), nullptr);
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int have = 0;
  for (unsigned int i = 0; i < len; ++i) {
    // Older bits may fall off the top, since only the lowest `have` bits are still unread and the
    // mask picks six of them. Three bytes make four characters: 8 bits give one and leave 2, then
    // 10 give one and leave 4, then 12 give two and leave none.
    bits = (bits << 8) | digest[i];
    have += 8;
    while (have >= 6) {
      out += alphabet[(bits >> (have - 6)) & 63];
      have -= 6;
    }
  }
  // The 256 bits of the digest make 42 full characters and leave 4 bits, which are shifted left by
  // 2 to form the 43rd.
  if (have > 0) out += alphabet[(bits << (6 - have)) & 63];
  return out;
}

// The bytes of the form part `name` that arrived, also from a body cut short: up to the next
// delimiter, or to the end less a trailing piece that may be the start of one.
std::string part_so_far(const RecordedRequest& r, std::string_view name) {
  auto ct = r.header("Content-Type").value_or("");
  auto at = ct.find("boundary=");
  if (at == std::string::npos) return {};
  const std::string delim = "\r\n--" + ct.substr(at + 9);
  const std::string head = "name=\"" + std::string(name) + "\"";
  auto h = r.body.find(head);
  if (h == std::string::npos) return {};
  auto start = r.body.find("\r\n\r\n", h);
  if (start == std::string::npos) return {};
  // Skips the blank line that ends the part's headers, so the data starts right after it.
  start += 4;
  auto end = r.body.find(delim, start);
  if (end == std::string::npos) {
    end = r.body.size();
    // Longest piece first. A body that ends in CR LF and one dash loses those three bytes, as they
    // begin the delimiter. Kept, they would count as audio, and check() would report a correct
    // resend as different.
    for (std::size_t k = std::min(delim.size() - 1, end - start); k > 0; --k)
      if (r.body.compare(end - k, k, delim, 0, k) == 0) {
        end -= k;
        break;
      }
  }
  return r.body.substr(start, end - start);
}

// Adds members that no client knows to every object of an answer, its nested ones included.
void add_unknown_keys(nlohmann::json& j) {
  if (j.is_object()) {
    // Children come first, so the members added below are not themselves walked and extended.
    for (auto& [k, v] : j.items()) add_unknown_keys(v);
    j["x_fake_unknown"] = {{"note", "ignore me"}, {"list", {1, 2.5, nullptr, "x"}}};
  } else if (j.is_array()) {
    for (auto& v : j) add_unknown_keys(v);
  }
}

bool env_extra_keys() {
  const char* v = std::getenv("VELLAMOR_FAKE_EXTRA_KEYS");
  return v && std::string_view(v) == "1";
}

std::int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// One accepted connection, plain or TLS.
struct FakeService::Conn {
  // Borrowed: the connection's thread in accept_loop() closes it, after serve() has returned and
  // this object has freed its SSL.
  int fd = -1;
  SSL* ssl = nullptr;
  std::string buffered;  // bytes read beyond what was consumed

  ~Conn() {
    if (ssl) SSL_free(ssl);
  }
  // Reads some bytes; 0 at the end of the stream or on an error.
  std::size_t read_some(char* out, std::size_t n) {
    if (ssl) {
      // SSL_read takes an int, so the size is capped at 1 MiB before the cast. A clean close and a
      // failure both come out as 0, and callers treat them alike.
      int r = SSL_read(ssl, out, static_cast<int>(std::min<std::size_t>(n, 1 << 20)));
      return r > 0 ? static_cast<std::size_t>(r) : 0;
    }
    for (;;) {
      ssize_t r = ::recv(fd, out, n, 0);
      if (r < 0 && errno == EINTR) continue;
      return r > 0 ? static_cast<std::size_t>(r) : 0;
    }
  }
  bool fill() {
    char buf[4096];
    std::size_t n = read_some(buf, sizeof buf);
    if (n == 0) return false;
    buffered.append(buf, n);
    return true;
  }
  // Takes exactly n bytes (fewer at the end of the stream).
  std::string take(std::size_t n) {
    // Bytes left in the buffer by line() are used before the socket is read again. An empty result
    // for n above 0 means that the stream ended.
    while (buffered.size() < n && fill()) {
    }
    std::string out = buffered.substr(0, n);
    buffered.erase(0, out.size());
    return out;
  }
  // Returns the line without its CR LF. A stream that ends in the middle of a line gives nullopt,
  // and the fragment stays in the buffer.
  std::optional<std::string> line() {
    for (;;) {
      auto at = buffered.find("\r\n");
      if (at != std::string::npos) {
        std::string out = buffered.substr(0, at);
        buffered.erase(0, at + 2);
        return out;
      }
      if (!fill()) return std::nullopt;
    }
  }
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      if (ssl) {
        int r = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
        if (r <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(r));
      } else {
        // MSG_NOSIGNAL turns a write to a closed peer into an error; without it SIGPIPE could end
        // the whole test process. A short send is continued by the loop.
        ssize_t r = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(r));
      }
    }
    return true;
  }
};

// The name is compared without regard to case, and of repeated headers the first one wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// A malformed body becomes a null value instead of an exception, which is why the handlers test
// is_object() before they look at a member.
nlohmann::json RecordedRequest::json() const {
  return nlohmann::json::parse(body, nullptr, false).is_discarded() ? nlohmann::json() : nlohmann::json::parse(body);
}

// Parses the complete body strictly: no multipart type, no boundary, text before the first
// delimiter or a missing closing delimiter gives nullopt. For a body cut short, part_so_far() is
// the one that still yields data.
std::optional<std::vector<FormPart>> RecordedRequest::form() const {
  auto ct = header("Content-Type").value_or("");
  auto at = ct.find("boundary=");
  if (ct.rfind("multipart/form-data", 0) != 0 || at == std::string::npos) return std::nullopt;
  std::string boundary = ct.substr(at + 9);
  // A boundary may be quoted in the header, while the delimiters in the body carry it without the
  // quotes.
  if (!boundary.empty() && boundary.front() == '"') boundary = boundary.substr(1, boundary.find('"', 1) - 1);
  const std::string delim = "--" + boundary;
  std::vector<FormPart> parts;
  std::size_t pos = 0;
  if (body.compare(0, delim.size(), delim) != 0) return std::nullopt;
  for (;;) {
    // At the top of each round pos is at the first byte of a delimiter; two dashes behind it end
    // the form, CR LF starts another part.
    pos += delim.size();
    if (body.compare(pos, 2, "--") == 0) return parts;  // closing delimiter
    if (body.compare(pos, 2, "\r\n") != 0) return std::nullopt;
    pos += 2;
    auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) return std::nullopt;
    FormPart part;
    std::string head = body.substr(pos, head_end - pos);
    std::size_t line_start = 0;
    while (line_start <= head.size()) {
      auto line_end = head.find("\r\n", line_start);
      std::string line = head.substr(line_start, line_end == std::string::npos ? std::string::npos : line_end - line_start);
      auto quoted = [&](const std::string& key) -> std::optional<std::string> {
        auto k = line.find(key + "=\"");
        if (k == std::string::npos) return std::nullopt;
        auto start = k + key.size() + 2;
        return line.substr(start, line.find('"', start) - start);
      };
      if (iequals(line.substr(0, 20), "Content-Disposition:")) {
        // The leading space or semicolon keeps the search off the tail of filename=, which also
        // contains name= and may come first.
        part.name = quoted(" name").value_or(quoted(";name").value_or(""));
        part.file_name = quoted("filename");
      } else if (iequals(line.substr(0, 13), "Content-Type:")) {
        auto v = line.substr(13);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        part.content_type = v;
      }
      if (line_end == std::string::npos) break;
      line_start = line_end + 2;
    }
    // The search starts at the first data byte, so an empty part is found too. With head_end 60
    // and next 164, the data is the 100 bytes from 64 on, and pos becomes 166, past the CR LF that
    // belongs to the delimiter.
    auto next = body.find("\r\n" + delim, head_end + 4);
    if (next == std::string::npos) return std::nullopt;
    part.data = body.substr(head_end + 4, next - head_end - 4);
    parts.push_back(std::move(part));
    pos = next + 2;
  }
}

// Null data is sent as an explicit null unless omit_data is set; data that is not null is sent
// either way. The JSON is kept beside its text so that finish_reply_body() can still add members
// to it.
Reply Reply::envelope(int code, std::string message, nlohmann::json data, int status, bool omit_data) {
  Reply r;
  r.status = status;
  nlohmann::json env = {{"code", code}, {"message", std::move(message)}};
  if (!(omit_data && data.is_null())) env["data"] = std::move(data);
  r.body = env.dump();
  r.json_body = std::move(env);
  return r;
}

// Leaves json_body unset, so the body goes out byte for byte even while extra keys are switched
// on.
Reply Reply::raw(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

// Reads up to read_first body bytes, then keeps the connection open and idle until
// release_stalls(), the reply's hold time or the end of the service; the connection is then reset.
Reply Reply::stall(std::size_t read_first) {
  Reply r;
  r.kind = Kind::Stall;
  r.read_first = read_first;
  return r;
}

// Unlike a stall, this lets the whole body arrive and be recorded before the answer fails to come.
Reply Reply::silent() {
  Reply r;
  r.kind = Kind::Silent;
  return r;
}

// The piece is repeated as one chunk after another until a write fails or the service stops. It
// must not be empty: a chunk of size zero is the end of a chunked body.
Reply Reply::endless(std::string piece) {
  Reply r;
  r.kind = Kind::Endless;
  r.body = std::move(piece);
  return r;
}

// Ends the connection in an orderly way, with no answer: serve() shuts down its sending side and
// drains what the client has sent.
Reply Reply::close(std::size_t read_first) {
  Reply r;
  r.kind = Kind::Close;
  r.read_first = read_first;
  return r;
}

// Ends the connection with a reset instead, after read_first body bytes and the reply's delay, if
// it has one.
Reply Reply::drop(std::size_t read_first) {
  Reply r;
  r.kind = Kind::Drop;
  r.read_first = read_first;
  return r;
}

FakeService::FakeService(FakeServiceOptions options) : options_(std::move(options)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("fake service: socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Set before listen() because accepted sockets inherit the size and the TCP window is negotiated
  // during the handshake. A small buffer makes a client feel a slow reader sooner.
  if (options_.receive_buffer > 0)
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &options_.receive_buffer, sizeof options_.receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(options_.port);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("fake service: bind/listen on 127.0.0.1:" + std::to_string(options_.port) + ": " +
                             std::strerror(errno));
  extra_keys_ = options_.extra_keys || env_extra_keys();
  // With port 0 the kernel picks a free one, so the real number is read back from the socket for
  // origin().
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);

  if (!options_.tls_cert_pem.empty()) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(options_.tls_cert_pem.data(), static_cast<int>(options_.tls_cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(options_.tls_key_pem.data(), static_cast<int>(options_.tls_key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    if (!ctx || !cert || !key || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)
      throw std::runtime_error("fake service: TLS set-up");
    // The context holds references of its own to the certificate and the key, so ours are given up
    // here.
    X509_free(cert);
    EVP_PKEY_free(key);
    ssl_ctx_ = ctx;
  }
  // Comes before the accept thread starts, so the first connection already finds the routes.
  install_default_routes();
  acceptor_ = new std::thread([this] { accept_loop(); });
  if (options_.fail_tests) watch_fake(this);
}

FakeService::~FakeService() {
  {
    std::lock_guard g(mutex_);
    stopping_ = true;
    // Wakes threads blocked in a read or write. The descriptors are shut down but not closed,
    // since each connection's thread closes its own under this same mutex; a number in open_fds_
    // is therefore still the one it was.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  // The accept thread has to be gone before active_ is waited for, or it could still add a
  // connection. The detached threads use this object, so it must outlive them.
  acceptor_->join();
  delete acceptor_;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return active_ == 0; });
  }
  ::close(listen_fd_);
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
  if (options_.fail_tests) unwatch_fake(this);
}

std::string FakeService::origin() const {
  return std::string(ssl_ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// A second call for the same method and path replaces the handler, which is how a test overrides a
// default route.
void FakeService::route(std::string method, std::string path, Handler handler) {
  std::lock_guard g(mutex_);
  routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

// Queued by path alone, whatever the method. Replies are used once each, in the order they were
// queued, and take precedence over the routes.
void FakeService::next(std::string path, Reply reply) {
  std::lock_guard g(mutex_);
  queued_[std::move(path)].push_back(std::move(reply));
}

void FakeService::release_stalls() {
  {
    std::lock_guard g(mutex_);
    // The flag is not set back, so later stalls and silent replies end at once as well.
    release_ = true;
  }
  changed_.notify_all();
}

std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard g(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakeService::requests_to(std::string_view path) const {
  std::lock_guard g(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_)
    if (r.path == path) out.push_back(r);
  return out;
}

std::vector<RecordedRequest> FakeService::requests_in_flight(std::string_view path) const {
  std::lock_guard g(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& [id, r] : in_flight_) {
    // Requests under the control prefix are the test's own traffic and are left out. An empty path
    // selects the requests to every other path.
    bool control = !options_.control_prefix.empty() && r.path.rfind(options_.control_prefix, 0) == 0;
    if (!control && (path.empty() || r.path == path)) out.push_back(r);
  }
  return out;
}

void FakeService::clear_requests() {
  std::lock_guard g(mutex_);
  requests_.clear();
}

bool FakeService::wait_for_requests(std::string_view path, std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Counts what was recorded since the last clear_requests(), including requests whose body was
  // cut short. The result is false when the time runs out first.
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                  [&](const RecordedRequest& r) { return r.path == path; })) >= count;
  });
}

void FakeService::with_state(const std::function<void(State&)>& f) {
  std::lock_guard g(mutex_);
  // Runs with mutex_ held, so f must keep to the State it is given and not call members that lock
  // again.
  f(state_);
}

void FakeService::accept_token(std::string token, std::string client_id) {
  std::lock_guard g(mutex_);
  state_.accounts.push_back({"", state_.user_id, std::move(token), now_secs() + 86400, std::move(client_id)});
}

void FakeService::record(RecordedRequest r) {
  if (!options_.control_prefix.empty() && r.path.rfind(options_.control_prefix, 0) == 0) return;
  // The count before the check marks where this request's faults begin: with 2 known and 3
  // afterwards, on_record gets the third. The min covers a take_violations() that empties the list
  // in between.
  std::size_t known = violations().size();
  check(r);
  if (options_.on_record) {
    auto all = violations();
    options_.on_record(r, std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(known, all.size())), all.end()));
  }
  {
    std::lock_guard g(mutex_);
    // Stored after the check, so a test woken by wait_for_requests() already finds the faults of
    // that request.
    requests_.push_back(std::move(r));
  }
  changed_.notify_all();
}

// Takes mutex_ itself and so must not be called with it held; check() has a lambda of its own for
// its locked part.
void FakeService::violation(const RecordedRequest& r, std::string fault) {
  std::lock_guard g(mutex_);
  violations_.push_back(r.method + " " + r.path + ": " + std::move(fault));
}

void FakeService::check(const RecordedRequest& r) {
  if (auto faults = request_form_faults(r))
    for (auto& f : *faults) violation(r, std::move(f));
  if (r.path != "/polish") return;
  auto id = r.header("X-Request-ID");
  if (!id) return;
  // Each attempt is on a connection of its own by construction: the fake serves one request per
  // connection and closes it.
  std::string audio = part_so_far(r, "audio");
  std::lock_guard g(mutex_);
  // Attempts are grouped by X-Request-ID. The first one only leaves its audio here for comparison;
  // the faults below concern later ones.
  Upload& u = uploads_[*id];
  ++u.attempts;
  auto fault = [&](std::string f) { violations_.push_back(r.method + " " + r.path + ": " + std::move(f)); };
  if (u.attempts == 1) {
    u.first_audio = std::move(audio);
    return;
  }
  if (u.attempts > 2) fault("attempt " + std::to_string(u.attempts) + " of upload " + *id);
  if (u.answered) fault("upload " + *id + " sent again after it was answered");
  // Either attempt may have been cut short, so only the common length is compared: 3000 bytes of a
  // first attempt against a resend of 10000 compares 3000.
  std::size_t n = std::min(audio.size(), u.first_audio.size());
  if (audio.compare(0, n, u.first_audio, 0, n) != 0)
    fault("the resend of upload " + *id + " does not start with the bytes of its first attempt");
}

void FakeService::note_answered(const std::string& request_id) {
  std::lock_guard g(mutex_);
  auto it = uploads_.find(request_id);
  if (it != uploads_.end()) it->second.answered = true;
}

std::vector<std::string> FakeService::violations() const {
  std::lock_guard g(mutex_);
  return violations_;
}

std::vector<std::string> FakeService::take_violations() {
  std::lock_guard g(mutex_);
  // Reading and emptying under one lock means that a violation added meanwhile is not lost.
  return std::exchange(violations_, {});
}

void FakeService::set_extra_keys(bool on) {
  std::lock_guard g(mutex_);
  extra_keys_ = on;
}

std::string FakeService::finish_reply_body(const Reply& reply) {
  {
    std::lock_guard g(mutex_);
    if (!extra_keys_ || !reply.json_body) return reply.body;
  }
  // Works on a copy, and only for replies built from JSON. The caller takes Content-Length from
  // this result, so it fits the longer body.
  nlohmann::json j = *reply.json_body;
  add_unknown_keys(j);
  return j.dump();
}

std::optional<Reply> FakeService::take_next(const std::string& path) {
  std::lock_guard g(mutex_);
  auto it = queued_.find(path);
  if (it == queued_.end() || it->second.empty()) return std::nullopt;
  Reply r = std::move(it->second.front());
  it->second.erase(it->second.begin());
  return r;
}

Handler FakeService::find_route(const std::string& method, const std::string& path) {
  std::lock_guard g(mutex_);
  auto it = routes_.find({method, path});
  // The handler is copied out so that it runs after the lock is released; the default handlers
  // lock mutex_ themselves.
  return it == routes_.end() ? Handler{} : it->second;
}

void FakeService::accept_loop() {
  for (;;) {
    {
      std::lock_guard g(mutex_);
      if (stopping_) return;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    // The wait of 100 ms bounds how long the destructor has to wait for this loop to notice
    // stopping_.
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard g(mutex_);
      // Checked again under the lock that registers the connection: either the destructor finds
      // the descriptor in open_fds_ and shuts it down, or this thread sees stopping_ and drops it.
      if (stopping_) {
        ::close(fd);
        return;
      }
      ++active_;
      open_fds_.push_back(fd);
    }
    std::thread([this, fd] {
      serve(fd);
      {
        std::lock_guard g(mutex_);
        // Taken off the list and closed under one lock. Otherwise the destructor could shut down a
        // number that the system has already given to something else.
        open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
        ::close(fd);
        --active_;
      }
      changed_.notify_all();
    }).detach();
  }
}

// Handles one connection from handshake to close. Returning is the way to end it, as the caller
// closes the descriptor. A connection that ends before the request's head is complete leaves no
// record.
void FakeService::serve(int fd) {
  Conn c;
  c.fd = fd;
  if (ssl_ctx_) {
    c.ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(c.ssl, fd);
    if (SSL_accept(c.ssl) != 1) return;  // e.g. the client refused our certificate
  }
  RecordedRequest req;
  auto request_line = c.line();
  if (!request_line) return;
  {
    // The first and the last space split the line: in POST /polish HTTP/1.1 they are at 4 and 12,
    // so the target is the 7 characters from 5 on. With a single space there is no version, and
    // the connection is dropped.
    auto sp1 = request_line->find(' ');
    auto sp2 = request_line->rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return;
    req.method = request_line->substr(0, sp1);
    req.target = request_line->substr(sp1 + 1, sp2 - sp1 - 1);
    req.version = request_line->substr(sp2 + 1);
    // Routes and queued replies go by the path without its query; without a question mark, find()
    // gives npos and the whole target is kept.
    req.path = req.target.substr(0, req.target.find('?'));
  }
  for (;;) {
    auto l = c.line();
    if (!l) return;
    if (l->empty()) break;
    auto colon = l->find(':');
    if (colon == std::string::npos) continue;
    std::string value = l->substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    req.headers.emplace_back(l->substr(0, colon), value);
  }
  req.received_at = std::chrono::steady_clock::now();
  // Visible while its body arrives (head and arrivals, no body), until this connection ends.
  const std::uint64_t flight = [&] {
    std::lock_guard g(mutex_);
    in_flight_[++flights_] = req;
    return flights_;
  }();
  // Takes the request off in_flight_ on whichever return ends this function, so the many early
  // exits below need no code for it.
  struct Landed {
    FakeService* self;
    std::uint64_t id;
    ~Landed() {
      std::lock_guard g(self->mutex_);
      self->in_flight_.erase(id);
    }
  } landed{this, flight};
  auto te = req.header("Transfer-Encoding");
  req.chunked = te && iequals(*te, "chunked");
  std::size_t content_length = 0;
  if (auto cl = req.header("Content-Length")) content_length = std::stoull(*cl);

  // Taken before the body is read, because the reply decides how much of the body is read and how
  // fast.
  std::optional<Reply> queued = take_next(req.path);

  // Reads up to `limit` body bytes into req.body; true when the whole body arrived.
  const std::size_t read_step = queued ? queued->read_step : 0;
  const auto read_pause = queued ? queued->read_pause : std::chrono::milliseconds(0);
  std::size_t since_pause = 0;
  // Called after n bytes were appended, so their offset is the new size less n.
  auto arrived = [&](std::size_t n) {
    req.arrivals.push_back({req.body.size() - n, n, std::chrono::steady_clock::now()});
    {
      std::lock_guard g(mutex_);
      in_flight_[flight].arrivals.push_back(req.arrivals.back());
    }
    since_pause += n;
    // Not reading lets the socket buffers fill up and slows the client down. The surplus is not
    // carried over: with a step of 4096 and pieces of 3000 bytes, the pause comes after 6000, and
    // counting starts again from zero.
    if (read_step > 0 && since_pause >= read_step) {
      since_pause = 0;
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, read_pause, [&] { return stopping_; });
    }
  };
  auto read_body = [&](std::size_t limit) -> bool {
    if (!req.chunked) {
      // Without a Content-Length the wanted size is 0, so the body counts as complete and empty at
      // once. A limit below the declared length makes the result false.
      std::size_t want = std::min(limit, content_length);
      while (req.body.size() < want) {
        if (c.buffered.empty() && !c.fill()) break;
        std::size_t n = std::min(c.buffered.size(), want - req.body.size());
        req.body.append(c.buffered, 0, n);
        c.buffered.erase(0, n);
        arrived(n);
      }
      return req.body.size() == content_length;
    }
    // An arrival here stands for one whole chunk, however many reads it took. A chunk cut off by
    // the limit or by the end of the stream leaves its bytes in req.body without an arrival.
    std::size_t chunk_start = req.body.size();
    std::size_t left_in_chunk = 0;
    for (;;) {
      if (left_in_chunk == 0) {
        auto size_line = c.line();
        if (!size_line) return false;
        // The size is hexadecimal and may be followed by an extension after a semicolon: 1a0;x
        // means 416 bytes.
        std::size_t size = std::stoull(size_line->substr(0, size_line->find(';')), nullptr, 16);
        if (size == 0) {
          // Trailers until the blank line.
          for (;;) {
            auto t = c.line();
            if (!t || t->empty()) break;
          }
          return true;
        }
        left_in_chunk = size;
        chunk_start = req.body.size();
      }
      std::size_t room = limit - req.body.size();
      if (room == 0) return false;
      std::string part = c.take(std::min(room, left_in_chunk));
      if (part.empty()) return false;
      req.body += part;
      left_in_chunk -= part.size();
      if (left_in_chunk == 0) {
        arrived(req.body.size() - chunk_start);
        // Each chunk's data is followed by a CR LF that belongs to the framing; anything else
        // there means that the framing is broken.
        if (c.take(2) != "\r\n") return false;
      }
    }
  };

  // Throws away what the client sends: until it closes (`until_closed`, after an early answer, so
  // that the client can finish its body and read the answer), or only what is there now and comes
  // within a moment (a close without an answer: closing with unread data would be a reset, while
  // what the client sends later meets a closed socket, as with a real server).
  auto drain = [&](bool until_closed) {
    c.buffered.clear();
    char buf[4096];
    for (;;) {
      {
        std::lock_guard g(mutex_);
        if (stopping_) return;
      }
      pollfd p{fd, POLLIN, 0};
      // Without until_closed, 50 ms of quiet end the drain. With it, the 100 ms only set how often
      // stopping_ is looked at.
      int n = ::poll(&p, 1, until_closed ? 100 : 50);
      if (n < 0 && errno != EINTR) return;
      if (n == 0 && !until_closed) return;
      if (n <= 0) continue;
      if (c.read_some(buf, sizeof buf) == 0) return;
    }
  };

  if (queued && queued->kind == Reply::Kind::Close) {
    if (queued->read_first > 0) read_body(queued->read_first);
    req.complete = false;
    // Recorded before the delay, so a test can see the request while the connection is still open.
    record(req);
    if (queued->delay.count() > 0) {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, queued->delay, [&] { return stopping_; });
    }
    // Tells a TLS client that the stream ends on purpose; the shutdown of the sending side then
    // tells the same at the TCP level.
    if (c.ssl) SSL_shutdown(c.ssl);
    ::shutdown(fd, SHUT_WR);
    drain(false);
    return;
  }

  if (queued && (queued->kind == Reply::Kind::Stall || queued->kind == Reply::Kind::Drop)) {
    if (queued->read_first > 0) read_body(queued->read_first);
    req.complete = false;
    record(req);
    if (queued->kind == Reply::Kind::Stall) {
      std::unique_lock lock(mutex_);
      auto done = [&] { return stopping_ || release_; };
      // With a hold time the stall ends by itself; without one it lasts until release_stalls() or
      // the destructor.
      if (queued->hold)
        changed_.wait_for(lock, *queued->hold, done);
      else
        changed_.wait(lock, done);
    } else if (queued->delay.count() > 0) {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, queued->delay, [&] { return stopping_; });
    }
    // Unread data makes the kernel reset the connection rather than close it gently.
    linger lg{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    return;
  }

  // An early reply goes out after read_first body bytes, while the client may still be sending.
  // Such a request is recorded as incomplete unless its body ended within that limit.
  const bool early = queued && queued->kind == Reply::Kind::Answer && queued->early;
  req.complete = read_body(early ? queued->read_first : SIZE_MAX);
  // Comes before the handler runs, so wait_for_requests() can return while the answer is still on
  // its way.
  record(req);
  Reply reply;
  if (queued) {
    reply = std::move(*queued);
  } else if (Handler h = find_route(req.method, req.path)) {
    // Called without the lock, as the handlers take it themselves.
    reply = h(req);
  } else {
    // A wrong method on one of the service's paths was reported as such.
    bool control = !options_.control_prefix.empty() && req.path.rfind(options_.control_prefix, 0) == 0;
    if (!control && !request_form_faults(req)) violation(req, "no such endpoint");
    reply = Reply::error(1040001, "no such endpoint", 404);
  }
  // Ends without an answer even when released: the kind is still not Answer, so the reset further
  // down closes the connection.
  if (reply.kind == Reply::Kind::Silent) {
    std::unique_lock lock(mutex_);
    auto done = [&] { return stopping_ || release_; };
    if (reply.hold)
      changed_.wait_for(lock, *reply.hold, done);
    else
      changed_.wait(lock, done);
  }
  if (reply.kind == Reply::Kind::Endless) {
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                       "\r\nContent-Type: " + reply.content_type + "\r\nTransfer-Encoding: chunked\r\n\r\n";
    char size_line[24];
    // Chunk sizes are written in hexadecimal, so a piece of 16 bytes is announced as 10. The
    // finished chunk is built once and sent again and again.
    std::snprintf(size_line, sizeof size_line, "%zx", reply.body.size());
    std::string chunk = size_line + std::string("\r\n") + reply.body + "\r\n";
    if (!c.write_all(head)) return;
    if (auto id = req.header("X-Request-ID")) note_answered(*id);
    for (unsigned n = 0; c.write_all(chunk); ++n) {
      // The flag is looked at on every 64th chunk, to keep the lock out of most rounds; a client
      // that goes away ends the loop through the failed write.
      if (n % 64 == 0) {
        std::lock_guard g(mutex_);
        if (stopping_) break;
      }
    }
    return;
  }
  if (reply.kind != Reply::Kind::Answer) {
    // A linger time of zero makes the close in accept_loop() reset the connection.
    linger lg{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    return;
  }
  if (reply.delay.count() > 0) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, reply.delay, [&] { return stopping_; });
    if (stopping_) return;
  }
  // Must come before the head, since added members change the Content-Length.
  const std::string body = finish_reply_body(reply);
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  if (!reply.content_type.empty()) head += "Content-Type: " + reply.content_type + "\r\n";
  for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  // Marked before the first byte leaves, so that a client which resends as soon as it has the
  // answer is caught by check().
  if (auto id = req.header("X-Request-ID")) note_answered(*id);
  if (!c.write_all(head)) return;
  if (reply.trickle_bytes == 0) {
    c.write_all(body);
  } else {
    std::string_view rest = body;
    while (!rest.empty()) {
      // A body of 25 bytes with trickle_bytes 10 goes out as 10, 10 and 5, with a pause after each
      // piece, the last included.
      std::size_t n = std::min(reply.trickle_bytes, rest.size());
      if (!c.write_all(rest.substr(0, n))) return;
      rest.remove_prefix(n);
      std::unique_lock lock(mutex_);
      // The result is true only when the service is stopping; an elapsed pause gives false and the
      // next piece follows.
      if (changed_.wait_for(lock, reply.trickle, [&] { return stopping_; })) return;
    }
  }
  if (c.ssl) SSL_shutdown(c.ssl);
  ::shutdown(fd, SHUT_WR);
  // After an early answer the rest of the body is still coming in, and closing now could reset the
  // connection before the client has read the answer.
  if (early) drain(true);
}

// Each handler checks the shape of the body and takes mutex_ itself, as serve() calls it unlocked.
// The lambdas shared between handlers touch state_ without locking and rely on the caller's lock.
// Changes that a handler makes to state_ are what later requests see, so a sign-in makes its token
// valid for the routes that need an account.
void FakeService::install_default_routes() {
  route("POST", "/api/v1/auth/email/send-code", [](const RecordedRequest& r) {
    auto body = r.json();
    if (!body.is_object() || !body.contains("email") || !body["email"].is_string() || !body.contains("client_id"))
      return Reply::error(1040001, "invalid request", 400);
    if (body["email"].get<std::string>().find('@') == std::string::npos)
      return Reply::error(1040004, "invalid email", 400);
    return Reply::ok({{"sent", true}});
  });
  // Under the lock: the session of a new sign-in (or the test's override), its token accepted
  // from then on.
  auto issue_session = [this](const std::string& email, const std::string& client_id) {
    nlohmann::json session;
    // The override is handed out as it is, even without a token; in that case no account is added
    // below.
    if (state_.session_override) {
      session = *state_.session_override;
    } else {
      session = {{"session_token", state_.next_token},
                 {"client_id", client_id},
                 {"expires_at", now_secs() + state_.session_lifetime},
                 {"email", email},
                 {"user_id", state_.user_id}};
    }
    if (session.contains("session_token") && session["session_token"].is_string())
      state_.accounts.push_back({email, state_.user_id, session["session_token"].get<std::string>(),
                                 now_secs() + state_.session_lifetime, client_id});
    return session;
  };
  route("POST", "/api/v1/auth/email/login", [this, issue_session](const RecordedRequest& r) {
    auto body = r.json();
    if (!body.is_object() || !body.contains("email") || !body.contains("verification_code") ||
        !body.contains("client_id"))
      return Reply::error(1040001, "invalid request", 400);
    std::lock_guard g(mutex_);
    // Compared as JSON, so a code sent as a number is simply unequal and gets the same answer as a
    // wrong one.
    if (body["verification_code"] != state_.verification_code) return Reply::error(1040005, "invalid code", 400);
    std::string email = state_.session_email.empty() ? body["email"].get<std::string>() : state_.session_email;
    auto session = issue_session(email, body["client_id"].get<std::string>());
    return Reply::ok({{"session", session}, {"user", {{"email", email}}}});
  });
  // The answer of a browser sign-in, under the lock.
  auto browser_login = [this, issue_session](const std::string& client_id) {
    nlohmann::json data = {{"session", issue_session(state_.browser_session_email, client_id)}};
    // Three cases: no user member at all, the test's own value, or one with just the browser
    // account's email.
    if (!state_.omit_user) data["user"] = state_.user_override.value_or(nlohmann::json{{"email", state_.browser_email}});
    return Reply::ok(data);
  };
  // What Google's consent page does for the fake browser: a code bound to the challenge.
  route("POST", "/test/google/authorize", [this](const RecordedRequest& r) {
    auto body = r.json();
    if (!body.is_object() || body.value("code_challenge_method", "") != "S256")
      return Reply::error(1040001, "invalid request", 400);
    std::lock_guard g(mutex_);
    // Numbered by the grants so far, so the codes differ: the first is 4/g-code-1, the next
    // 4/g-code-2.
    std::string code = "4/g-code-" + std::to_string(state_.google_grants.size() + 1);
    state_.google_grants.push_back({code, body.value("code_challenge", ""), body.value("redirect_uri", ""), false});
    return Reply::ok({{"code", code}});
  });
  route("POST", "/api/v1/auth/google/desktop/exchange", [this, browser_login](const RecordedRequest& r) {
    auto body = r.json();
    for (const char* key : {"code", "code_verifier", "redirect_uri", "client_id", "platform"})
      if (!body.is_object() || !body.contains(key) || !body[key].is_string())
        return Reply::error(1040001, "invalid request", 400);
    std::lock_guard g(mutex_);
    for (auto& grant : state_.google_grants) {
      // A used code is passed over and ends as an invalid code, so it works once. A wrong verifier
      // or redirect address returns before the grant is marked, which leaves the code usable.
      if (grant.code != body["code"] || grant.used) continue;
      if (pkce_challenge(body["code_verifier"].get<std::string>()) != grant.challenge)
        return Reply::error(1040001, "code verifier does not match the challenge", 400);
      if (grant.redirect_uri != body["redirect_uri"]) return Reply::error(1040001, "redirect_uri mismatch", 400);
      grant.used = true;
      return browser_login(body["client_id"].get<std::string>());
    }
    return Reply::error(1040005, "invalid code", 400);
  });
  route("POST", "/api/v1/auth/apple/web/start", [this](const RecordedRequest& r) {
    auto body = r.json();
    for (const char* key : {"client_id", "platform", "device_secret", "return_target"})
      if (!body.is_object() || !body.contains(key) || !body[key].is_string())
        return Reply::error(1040001, "invalid request", 400);
    std::lock_guard g(mutex_);
    std::string ticket = "apple-ticket-" + std::to_string(state_.apple_starts.size() + 1);
    state_.apple_starts.push_back({body["device_secret"], body["return_target"], ticket, false});
    std::string url = state_.apple_authorization_url;
    auto fill = [&url](const std::string& name, const std::string& value) {
      // Replaces the first occurrence of the placeholder; a template without it stays as it is.
      if (auto at = url.find(name); at != std::string::npos) url.replace(at, name.size(), value);
    };
    fill("{ticket}", ticket);
    std::string encoded;
    // Percent-encodes the target for use inside a query. The unsigned type keeps the shift and the
    // mask within 0 to 15: a colon, 0x3A, becomes %3A.
    for (unsigned char c : body["return_target"].get<std::string>()) {
      static const char* hex = "0123456789ABCDEF";
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') encoded += static_cast<char>(c);
      else encoded += {'%', hex[c >> 4], hex[c & 15]};
    }
    fill("{return}", encoded);
    return Reply::ok({{"authorization_url", url}});
  });
  route("POST", "/api/v1/auth/apple/web/redeem", [this, browser_login](const RecordedRequest& r) {
    auto body = r.json();
    for (const char* key : {"ticket", "device_secret"})
      if (!body.is_object() || !body.contains(key) || !body[key].is_string())
        return Reply::error(1040001, "invalid request", 400);
    std::lock_guard g(mutex_);
    for (auto& start : state_.apple_starts) {
      // As with the Google codes, a redeemed ticket is passed over, and a wrong device secret does
      // not use it up.
      if (start.ticket != body["ticket"] || start.redeemed) continue;
      if (start.device_secret != body["device_secret"]) return Reply::error(1040001, "device secret mismatch", 400);
      start.redeemed = true;
      // This request has no client id of its own, so the session names a fixed one, and later
      // calls with its token must carry that id in X-Client-ID.
      return browser_login("apple-client");
    }
    return Reply::error(1040005, "invalid ticket", 400);
  });
  route("POST", "/api/v1/auth/refresh", [this](const RecordedRequest& r) {
    auto auth = r.header("Authorization").value_or("");
    std::lock_guard g(mutex_);
    for (const auto& a : state_.accounts) {
      if (auth != "Bearer " + a.token || r.header("X-Client-ID").value_or("") != a.client_id) continue;
      // Without a refresh token set by the test, the same token is handed out again with a new
      // expiry.
      nlohmann::json session = state_.refresh_override.value_or(nlohmann::json{
          {"session_token", state_.refresh_token.empty() ? a.token : state_.refresh_token},
          {"client_id", a.client_id},
          {"expires_at", now_secs() + state_.session_lifetime},
          {"email", a.email},
          {"user_id", a.user_id}});
      if (session.contains("session_token") && session["session_token"].is_string())
        state_.accounts.push_back({a.email, a.user_id, session["session_token"].get<std::string>(),
                                   now_secs() + state_.session_lifetime, a.client_id});
      return Reply::ok({{"session", session}});
    }
    return Reply::error(1040102, "session expired", 401);
  });
  route("POST", "/polish", [this](const RecordedRequest& r) {
    auto form = r.form();
    if (!form) return Reply::error(1040001, "invalid form", 400);
    // The part only has to be there; its content plays no role in the answer.
    bool audio = std::any_of(form->begin(), form->end(), [](const FormPart& p) { return p.name == "audio"; });
    if (!audio) return Reply::error(3040001, "no audio", 400);
    std::lock_guard g(mutex_);
    return Reply::ok({{"polished_text", state_.polished_text},
                      {"pipeline_latency_ms", 42},
                      {"scenario", "dictation"},
                      {"detected_language", "en"}});
  });
  // Under the lock: the account whose token and client id the request carries, or none.
  auto account_of = [this](const RecordedRequest& r) -> const Account* {
    auto auth = r.header("Authorization").value_or("");
    for (const auto& a : state_.accounts)
      if (auth == "Bearer " + a.token && r.header("X-Client-ID").value_or("") == a.client_id) return &a;
    return nullptr;
  };
  route("GET", "/api/v1/user/stats", [this, account_of](const RecordedRequest& r) {
    std::lock_guard g(mutex_);
    const Account* a = account_of(r);
    if (!a) return Reply::error(1040102, "session expired", 401);
    nlohmann::json q = state_.quota;
    // Filled in on the copy, so a user id that the test put into the quota wins and the stored
    // quota stays unchanged.
    if (!q.contains("user_id")) q["user_id"] = a->user_id;
    return Reply::ok(q);
  });
  // The body of both promotion calls: the code as sent, or none when the body is malformed.
  auto promotion_code = [](const RecordedRequest& r) -> std::optional<std::string> {
    auto body = r.json();
    for (const char* key : {"code", "distribution_channel", "platform"})
      if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return std::nullopt;
    // Dashes go and ASCII letters become capitals, so ab-12c turns into AB12C. The keys of
    // promotion_codes have to be in that form to be found.
    std::string code;
    for (char c : body["code"].get<std::string>())
      if (c != '-') code += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return code;
  };
  route("POST", "/api/v1/billing/promotion-codes/preview", [this, account_of, promotion_code](const RecordedRequest& r) {
    std::lock_guard g(mutex_);
    // The account is checked before the body, so a malformed request without a valid session gets
    // 401 and not 400.
    if (!account_of(r)) return Reply::error(1040102, "session expired", 401);
    auto code = promotion_code(r);
    if (!code) return Reply::error(5040001, "invalid request", 400);
    auto offer = state_.promotion_codes.find(*code);
    if (offer == state_.promotion_codes.end()) return Reply::error(5042201, "code unavailable", 422);
    return Reply::ok(offer->second.preview);
  });
  route("POST", "/api/v1/billing/promotion-codes/redeem", [this, account_of, promotion_code](const RecordedRequest& r) {
    std::lock_guard g(mutex_);
    if (!account_of(r)) return Reply::error(1040102, "session expired", 401);
    auto code = promotion_code(r);
    auto key = r.header("Idempotency-Key");
    if (!code || !key || key->empty()) return Reply::error(5040001, "invalid request", 400);
    // A repeat with the same key and code gets the stored state and adds no credits again; the
    // same key with another code is a conflict. This comes before the offer is looked up, so a
    // repeat is answered even if the offer has gone since.
    for (const auto& done : state_.promotion_redemptions) {
      if (done.idempotency_key != *key) continue;
      if (done.code != *code) return Reply::error(5040901, "idempotency key reused", 409);
      return Reply::ok({{"state", done.state}});
    }
    auto offer = state_.promotion_codes.find(*code);
    if (offer == state_.promotion_codes.end()) return Reply::error(5042201, "code unavailable", 422);
    state_.promotion_redemptions.push_back({*key, *code, offer->second.state});
    // Only this state changes the quota: 100 credits left and an offer of 50 make 150 in the next
    // stats answer. Other states are just remembered for repeats.
    if (offer->second.state == "applied")
      state_.quota["credits_remaining"] = state_.quota.value("credits_remaining", std::int64_t{0}) + offer->second.credits;
    return Reply::ok({{"state", offer->second.state}});
  });
  route("POST", "/api/v1/diagnostic-reports", [this, account_of](const RecordedRequest& r) {
    auto body = r.json();
    for (const char* key : {"app_version", "build", "environment", "log", "note", "platform"})
      if (!body.is_object() || !body.contains(key)) return Reply::error(5040001, "invalid request", 400);
    std::lock_guard g(mutex_);
    // A report may come without an account. Once either header is present, though, the two
    // together must match one.
    if ((r.header("Authorization") || r.header("X-Client-ID")) && !account_of(r))
      return Reply::error(1040102, "session expired", 401);
    return Reply::ok({{"report_code", "RPT-" + std::to_string(++state_.diagnostic_reports)}});
  });
}

// Makes a P-256 key and a certificate signed with it, both as PEM text in the form that the
// FakeService constructor reads back.
TestCertificate make_self_signed_certificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, the one that allows the extensions
  // added below.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 4242);
  // Valid from an hour ago, which tolerates a small difference between clocks, and for one day
  // from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same name, which makes the certificate self-signed.
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  // A client that connects to an IP address looks for it among the alternative names, not just in
  // the common name. CA:TRUE lets a test hand the certificate to the client as its own trusted
  // root.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the fields and extensions set above.
  X509_sign(x, key, EVP_sha256());
  auto to_pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    // The data still belongs to the BIO, so it is copied before the BIO is freed.
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return out;
  };
  TestCertificate out;
  out.cert_pem = to_pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  // Without a cipher the key is written unencrypted, so reading it back needs no passphrase.
  out.key_pem = to_pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace vellamor::fakes
