// The pieces of the browser sign-ins: the redirect parser, the answer page, the loopback listener,
// the remembered authorization URL and its launch, and the text helpers.
#include "oauth.h"

#include <glib.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <asio/ip/address_v4.hpp>
#include <asio/redirect_error.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "build_config.h"
#include "i18n.h"
#include "log.h"
#include "platform/runtime.h"
#include "windows.h"

namespace vellamor::oauth {

namespace {

// The code point at `i` of valid UTF-8 text, and its length in bytes.
char32_t code_point_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto c = static_cast<unsigned char>(s[i]);
  len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The first `count` words of the line, split at runs of white space.
std::vector<std::string_view> first_words(std::string_view line, std::size_t count) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < line.size() && words.size() < count) {
    std::size_t len = 0;
    const bool blank = is_white_space(code_point_at(line, i, len));
    if (blank && start != std::string_view::npos) {
      words.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!blank && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos && words.size() < count) words.push_back(line.substr(start));
  return words;
}

// A query value: "+" is a blank, "%XX" a byte, a "%" without two hex digits stays as it is.
std::string decode_value(std::string_view v) {
  std::string bytes;
  bytes.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '+') {
      bytes += ' ';
    } else if (v[i] == '%' && i + 2 < v.size() && hex_digit_value(v[i + 1]) >= 0 && hex_digit_value(v[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_digit_value(v[i + 1]) * 16 + hex_digit_value(v[i + 2]));
      i += 2;
    } else {
      bytes += v[i];
    }
  }
  return lossy_utf8(bytes);
}

}  // namespace

// ---------------------------------------------------------------- the redirect

std::optional<RedirectParams> parse_redirect_request(std::string_view bytes) {
  const std::string text = lossy_utf8(bytes);
  if (text.empty()) return std::nullopt;
  std::string_view line = text;
  if (auto lf = line.find('\n'); lf != std::string_view::npos) {
    line = line.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  auto words = first_words(line, 2);
  if (words.size() < 2 || words[0] != "GET") return std::nullopt;
  std::string_view target = words[1];
  auto q = target.find('?');
  // The redirect address has no path: a browser coming back asks for "/", while "/favicon.ico"
  // and any other path come from something else.
  if (target.substr(0, q) != "/") return std::nullopt;

  RedirectParams p;
  if (q == std::string_view::npos) return p;
  std::string_view query = target.substr(q + 1);
  while (true) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      std::string_view key = piece.substr(0, eq);
      std::optional<std::string>* slot = key == "code"     ? &p.code
                                         : key == "state"  ? &p.state
                                         : key == "ticket" ? &p.ticket
                                         : key == "error"  ? &p.error
                                                           : nullptr;
      if (slot) *slot = decode_value(piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return p;
}

bool redirect_ok(const RedirectParams& p) { return (p.code || p.ticket) && !p.error; }

bool completes_attempt(const RedirectParams& p, const std::optional<std::string>& state) {
  if (!p.code && !p.ticket && !p.error) return false;
  return !state || p.state == state;
}

std::string redirect_response(std::string_view locale, bool ok) {
  // The text is the program's own translation table, inserted as it is.
  const std::string text = lookup_string(locale, ok ? "signin.browser_handoff" : "signin.browser_failed");
  const std::string body =
      "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width,initial-scale=1\"><title>Vellamor</title></head><body "
      "style=\"font-family:system-ui,sans-serif;display:flex;align-items:center;justify-content:center;height:"
      "100vh;margin:0;color:#111\"><p style=\"font-size:1rem\">" +
      text + "</p></body></html>";
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// ---------------------------------------------------------------- the listener

std::string LoopbackListener::redirect_address() const { return "http://127.0.0.1:" + std::to_string(port); }

void LoopbackListener::close() {
  asio::error_code ignored;
  acceptor.close(ignored);
}

ApiError flow_error(std::string_view key) { return api_error_with_key(std::string(key), std::string(key)); }

ApiResult<LoopbackListener> open_loopback_listener() {
  using asio::ip::tcp;
  // Close-on-exec from the start: the browser is started while the listener is open.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(flow_error("error.signin_no_port"));
  tcp::acceptor acceptor(rt::runtime().context());
  asio::error_code ec;
  acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(flow_error("error.signin_no_port"));
  }
  acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  auto local = ec ? tcp::endpoint() : acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(flow_error("error.signin_no_port"));
  return LoopbackListener{std::move(acceptor), local.port()};
}

namespace {

// A cancelled wait (the sign-in's time limit) ends the task; every other socket error is the
// caller's to judge.
void rethrow_if_cancelled(const asio::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
}

enum class Accepted { Socket, NonePending, Failed };

// Takes a queued connection, non-blocking and close-on-exec, without waiting for one. Its socket
// is not bound to this task's strand: the connection is served by a task of its own.
Accepted accept_queued(asio::ip::tcp::acceptor& acceptor, std::optional<asio::ip::tcp::socket>& out) {
  int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    switch (errno) {
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
      case EINTR:
      // A connection that its peer reset while it was queued, or one that brought a pending
      // network error: that peer's trouble, not the listener's.
      case ECONNABORTED:
      case EPROTO:
      case ENETDOWN:
      case ENOPROTOOPT:
      case EHOSTDOWN:
      case ENONET:
      case EHOSTUNREACH:
      case EOPNOTSUPP:
      case ENETUNREACH:
        return Accepted::NonePending;
      default:
        return Accepted::Failed;
    }
  }
  asio::ip::tcp::socket socket(acceptor.get_executor());
  asio::error_code ec;
  socket.assign(asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return Accepted::Failed;
  }
  out.emplace(std::move(socket));
  return Accepted::Socket;
}

// Waits until a connection is queued; false when the listener failed. Cancelling the wait takes
// no connection away: it stays queued for the next look.
asio::awaitable<bool> connection_queued(asio::ip::tcp::acceptor& acceptor) {
  asio::error_code ec;
  co_await acceptor.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  rethrow_if_cancelled(ec);
  co_return !ec;
}

// One read, whatever it brings (a read error counts as nothing).
asio::awaitable<std::string> read_once(asio::ip::tcp::socket& socket) {
  std::string buffer(4096, '\0');
  asio::error_code ec;
  std::size_t n =
      co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
  rethrow_if_cancelled(ec);
  buffer.resize(ec ? 0 : n);
  co_return buffer;
}

// Writes the page, shuts the sending side, closes; every failure is ignored.
asio::awaitable<void> finish_connection(asio::ip::tcp::socket& socket, std::string response) {
  asio::error_code ec;
  co_await asio::async_write(socket, asio::buffer(response), asio::redirect_error(asio::use_awaitable, ec));
  rethrow_if_cancelled(ec);
  socket.shutdown(asio::socket_base::shutdown_send, ec);
  socket.close(ec);
}

// What a connection's task reports as it ends: the attempt's answer, or nothing.
using Served = std::optional<RedirectParams>;

// Reports the end of a connection's task however it ends, so that the listener's count of open
// connections stays true.
struct ReportServed {
  rt::Sender<Served> to;
  Served value;
  ~ReportServed() { to.send(std::move(value)); }
};

// The page fits the socket's send buffer, so its write does not wait for the peer to read; the
// bound is only for a peer that has the buffer filled somehow, and needs no shrinking in tests.
constexpr auto kAnswerLimit = std::chrono::seconds(5);

// What has arrived on the connection by now, without waiting for more: nothing while the peer
// is still silent; an end of stream or an error counts as an empty request.
std::optional<std::string> read_arrived(asio::ip::tcp::socket& socket) {
  std::string buffer(4096, '\0');
  const ssize_t n = ::recv(socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
  buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return buffer;
}

// The one read of a connection, or, when the listener needs its slot for a connection that waits
// (`give_up` fires), whatever has arrived by then: a peer whose request came in the meantime is
// still served, a silent one gets nothing. `give_up` closed without a value: the wait is over,
// and the connection is left unanswered.
asio::awaitable<std::optional<std::string>> read_unless_given_up(asio::ip::tcp::socket& socket,
                                                                 rt::OneshotReceiver<bool>& give_up) {
  auto first = co_await rt::first_of(read_once(socket), give_up.recv());
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  if (!std::get<1>(first)) throw asio::system_error(asio::error::operation_aborted);
  co_return read_arrived(socket);
}

// One connection: one read within the deadline, the page, and the parameters when they are this
// attempt's answer, reported only once the page is out. A connection still silent when its
// deadline comes or its slot is taken back is closed without an answer: it may be a browser's
// connection opened ahead of its request, and a browser that finds such a connection closed sends
// the request again on a fresh one, while a page would be taken as the answer to it. `heard` is
// set as the read ends: from then on the connection is no longer silent.
asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, std::string locale,
                                       std::optional<std::string> state, SigninTiming timing,
                                       rt::OneshotReceiver<bool> give_up, std::shared_ptr<std::atomic<bool>> heard,
                                       rt::Sender<Served> done) {
  ReportServed report{std::move(done), std::nullopt};
  auto read = co_await rt::timeout(timing.connection, read_unless_given_up(socket, give_up));
  std::optional<std::string> bytes = read ? std::move(*read) : read_arrived(socket);
  heard->store(true);
  if (!bytes) co_return;
  Served params = parse_redirect_request(*bytes);
  if (params && !completes_attempt(*params, state)) params.reset();
  std::string page = redirect_response(locale, params && redirect_ok(*params));
  (void)co_await rt::timeout(kAnswerLimit, finish_connection(socket, std::move(page)));
  report.value = std::move(params);
}

// A connection being served, in the order they were accepted.
struct Serving {
  rt::OneshotSender<bool> give_up;
  std::shared_ptr<std::atomic<bool>> heard;
  bool given_up = false;
  // Last, so that it goes first: the task is cancelled (its connection closed unanswered) before
  // `give_up` closes.
  rt::Task<void> task;
};

}  // namespace

asio::awaitable<ApiResult<RedirectParams>> await_browser_redirect(LoopbackListener& listener, std::string locale,
                                                                  std::optional<std::string> state,
                                                                  SigninTiming timing) {
  auto [done_tx, done_rx] = rt::unbounded<Served>();
  // Each connection is served by a task of its own, so that a peer that stays silent delays no
  // other. Dropping these when the wait ends (answered, or past the limit) closes every
  // connection still open without an answer.
  std::vector<Serving> serving;
  std::size_t open = 0;
  while (true) {
    std::erase_if(serving, [](const Serving& s) { return s.task.finished(); });
    if (open < kRedirectConnections) {
      std::optional<asio::ip::tcp::socket> socket;
      const Accepted accepted = accept_queued(listener.acceptor, socket);
      if (accepted == Accepted::Failed) co_return std::unexpected(flow_error("error.signin_rejected"));
      if (accepted == Accepted::Socket) {
        ++open;
        auto [give_up_tx, give_up_rx] = rt::oneshot<bool>();
        auto heard = std::make_shared<std::atomic<bool>>(false);
        auto task = rt::spawn(
            serve_connection(std::move(*socket), locale, state, timing, std::move(give_up_rx), heard, done_tx));
        task.cancel_on_drop();
        serving.push_back(Serving{std::move(give_up_tx), std::move(heard), false, std::move(task)});
        continue;
      }
    }
    // Neither wait takes anything away when the other one wins: a connection that ended stays
    // in the channel, a queued one in the listener's queue.
    rt::Recv<Served> ended;
    const auto silent = [](const Serving& s) { return !s.given_up && !s.heard->load(); };
    if (open < kRedirectConnections || std::ranges::any_of(serving, silent)) {
      auto next = co_await rt::first_of(done_rx.recv(), connection_queued(listener.acceptor));
      if (next.index() == 1) {
        if (!std::get<1>(next)) co_return std::unexpected(flow_error("error.signin_rejected"));
        if (open < kRedirectConnections) continue;
        // Every slot is taken and more connections wait: a flood of silent peers would hold the
        // slots deadline after deadline while the browser's redirect waits behind them in the
        // queue. The peer silent longest gives its slot up now, as if its deadline had come
        // (closed unanswered, unless its request arrived meanwhile).
        auto oldest = std::ranges::find_if(serving, silent);
        if (oldest != serving.end()) {
          oldest->given_up = true;
          oldest->give_up.send(true);
        }
        ended = co_await done_rx.recv();
      } else {
        ended = std::move(std::get<0>(next));
      }
    } else {
      ended = co_await done_rx.recv();
    }
    --open;
    if (ended && *ended) co_return std::move(**ended);
  }
}

asio::awaitable<ApiResult<RedirectParams>> with_signin_timeout(LoopbackListener& listener, std::string locale,
                                                               std::optional<std::string> state,
                                                               SigninTiming timing) {
  auto r = co_await rt::timeout(timing.wait, await_browser_redirect(listener, std::move(locale), std::move(state), timing));
  if (!r) co_return std::unexpected(flow_error("error.signin_timeout"));
  co_return std::move(*r);
}

// ---------------------------------------------------------------- the URL in the browser

namespace {

Guarded<std::optional<std::string>>& pending_slot() {
  static Guarded<std::optional<std::string>> slot;
  return slot;
}

// The answer of the main thread's launch job: for a shown URL, which way showed it; for a
// failed launch, why.
struct Launch {
  enum class Kind { Shown, NoWindow, Failed } kind = Kind::Shown;
  std::string text;
};

// The xdg-open of the first absolute element of PATH that has one. An empty or relative element
// names a place relative to the working directory, which may be anyone's: it is passed over.
std::optional<std::string> find_xdg_open(std::string_view path) {
  while (true) {
    const auto colon = path.find(':');
    const std::string_view dir = path.substr(0, colon);
    if (dir.starts_with('/')) {
      std::string program = std::string(dir) + "/xdg-open";
      struct stat st{};
      if (::stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(program.c_str(), X_OK) == 0)
        return program;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    path.remove_prefix(colon + 1);
  }
}

// Starts `xdg-open <url>` from PATH: many minimal desktops register no default handler with GIO
// yet open links through it. Run by its full path, with no shell, the URL as one argument, and
// no wait beyond the start (GLib reports a program that could not be run; the opener then lives
// on by itself).
Result<void> start_xdg_open(const std::string& url) {
  // An argument with a leading dash would be read as an option, not as a URL.
  if (url.empty() || url.front() == '-') return fail("xdg-open: not a URL");
  const char* path = g_getenv("PATH");
  if (!path || !*path) return fail("xdg-open: no PATH");
  auto found = find_xdg_open(path);
  if (!found) return fail("xdg-open: none in the absolute directories of PATH");
  std::string argument = url;
  char* argv[] = {found->data(), argument.data(), nullptr};
  GError* err = nullptr;
  if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &err)) {
    std::string text = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return fail("xdg-open: " + text);
  }
  return {};
}

// On the main thread: the sign-in window's GTK window as parent, then the desktop's opener, then
// xdg-open.
void show_uri_in_browser(shell::App& app, const std::string& url, rt::OneshotSender<Launch> answer) {
  auto window = app.window(kSigninLabel);
  if (!window) {
    answer.send({Launch::Kind::NoWindow, ""});
    return;
  }
  auto gtk = window->gtk_window();
  if (!gtk) {
    answer.send({Launch::Kind::Failed, gtk.error()});
    return;
  }
  auto shown = app.open_url(url, *gtk);
  if (shown) {
    answer.send({Launch::Kind::Shown, "the default handler"});
    return;
  }
  auto started = start_xdg_open(url);
  answer.send(started ? Launch{Launch::Kind::Shown, "xdg-open (the default handler failed: " + shown.error() + ")"}
                      : Launch{Launch::Kind::Failed, shown.error() + "; " + started.error()});
}

}  // namespace

void clear_pending_signin() { *pending_slot().lock() = std::nullopt; }

std::optional<std::string> pending_signin_url() { return *pending_slot().lock(); }

asio::awaitable<ApiResult<void>> show_uri_on_main_thread(shell::App app, std::string url) {
  auto [tx, rx] = rt::oneshot<Launch>();
  // A job dropped unrun drops its sender too, which closes the channel: an answer, not a hang.
  auto job = [app, url, tx = std::make_shared<rt::OneshotSender<Launch>>(std::move(tx))]() mutable {
    show_uri_in_browser(app, url, std::move(*tx));
  };
  app.post_to_main(std::move(job));
  auto answer = co_await rx.recv();
  if (!answer || answer->kind == Launch::Kind::NoWindow) co_return std::unexpected(flow_error("error.no_browser"));
  if (answer->kind == Launch::Kind::Failed) {
    log_line("sign-in: browser launch failed: " + answer->text);
    co_return std::unexpected(flow_error("error.no_browser"));
  }
  log_line("sign-in: browser opened by " + answer->text);
  co_return ApiResult<void>{};
}

asio::awaitable<ApiResult<void>> open_signin_url(shell::App app, std::string url) {
  *pending_slot().lock() = url;
  co_return co_await show_uri_on_main_thread(app, std::move(url));
}

asio::awaitable<commands::Answer> reopen_signin_browser(shell::App app) {
  auto url = pending_signin_url();
  ApiResult<void> shown = std::unexpected(flow_error("error.signin_timeout"));
  if (url) shown = co_await show_uri_on_main_thread(app, std::move(*url));
  if (!shown) {
    log_line("sign-in reopen failed: " + shown.error().message);
    co_return fail(t(error_key(shown.error())));
  }
  co_return json::Ordered(nullptr);
}

// ---------------------------------------------------------------- text helpers

std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

std::string random_token() {
  std::string out;
  for (int half = 0; half < 2; ++half) {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_lower(id, text);
    for (const char* c = text; *c; ++c)
      if (*c != '-') out += *c;
  }
  return out;
}

std::string code_challenge(std::string_view verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  std::string out(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::string google_authorization_url(std::string_view endpoint, std::string_view client_id,
                                     std::string_view redirect_address, std::string_view state,
                                     std::string_view challenge) {
  return std::string(endpoint) + "?client_id=" + percent_encode(client_id) +
         "&redirect_uri=" + percent_encode(redirect_address) +
         "&response_type=code&scope=" + percent_encode("openid email profile") + "&state=" + percent_encode(state) +
         "&code_challenge=" + percent_encode(challenge) + "&code_challenge_method=S256&prompt=select_account";
}

bool is_https_url(std::string_view url) {
  // The scheme is compared without regard to case, as URL parsers do; a host must follow "//".
  if (url.size() < 8) return false;
  for (std::size_t i = 0; i < 8; ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != "https://"[i]) return false;
  std::string_view rest = url.substr(8);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority.starts_with('[') ? authority.substr(0, authority.find(']') + 1)
                                                     : authority.substr(0, authority.find(':'));
  if (host.empty() || host == "[") return false;
  for (char c : rest)
    if (static_cast<unsigned char>(c) <= 0x20 || c == '\\') return false;
  return true;
}

}  // namespace vellamor::oauth
