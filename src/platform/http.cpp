/*
 * Sends one HTTP request per client over libcurl and hands the answer back from a detached thread.
 * Helpers build a request whose body is pulled piece by piece; Client::send turns it into a
 * configured handle inside a Transfer, and run_transfer drives that handle through libcurl's
 * callbacks. The thread and the returned Pending meet only in Pending::State, guarded by its
 * mutex: the thread publishes the head, the body and the end, the owner waits, abandons or asks
 * for notifications. The body source belongs to the thread, and its Waker is how a paused upload
 * starts again.
 */
#include "platform/http.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

extern "C" {
extern const unsigned char vellamor_ca_bundle[];
extern const std::size_t vellamor_ca_bundle_size;
}

namespace vellamor::http {
namespace {

void global_init() {
  // libcurl's global setup has to be done before handles are made, and several threads may build
  // clients at once.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

#ifdef VELLAMOR_TESTING
std::mutex test_roots_mutex;
std::string test_roots;
std::atomic<int> test_send_buffer{0};

// libcurl calls this on a new socket before connecting. The size travels inside the pointer value
// itself, so clientp is never dereferenced.
int set_send_buffer(void* clientp, curl_socket_t fd, curlsocktype purpose) {
  int bytes = static_cast<int>(reinterpret_cast<std::intptr_t>(clientp));
  if (purpose == CURLSOCKTYPE_IPCXN) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  return CURL_SOCKOPT_OK;
}
#endif

// The root set handed to the TLS layer; the built-in bundle unless a test replaced it.
std::string root_certificates() {
#ifdef VELLAMOR_TESTING
  {
    // The copy is returned under the lock, so a test that replaces the roots meanwhile cannot
    // change a string being read.
    std::lock_guard g(test_roots_mutex);
    if (!test_roots.empty()) return test_roots;
  }
#endif
  return std::string(reinterpret_cast<const char*>(vellamor_ca_bundle), vellamor_ca_bundle_size);
}

// The casts matter: tolower is undefined for a negative char, which any byte above 127 can be.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Besides blanks this takes off the line break that ends each header line, so the blank line
// closing a header block becomes empty. The result points into the caller's buffer.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

class BytesBody final : public BodySource {
 public:
  // A chunk size of 0 would make pull return empty data for ever, and read_cb asks again after
  // empty data. With 10 bytes and a chunk of 4, the pulls give 4, 4 and 2 bytes, then the end.
  BytesBody(std::string bytes, std::size_t chunk) : bytes_(std::move(bytes)), chunk_(std::max<std::size_t>(chunk, 1)) {}
  std::optional<std::uint64_t> length() const override { return bytes_.size(); }
  Pull pull(const Waker&) override {
    if (pos_ >= bytes_.size()) return Pull::end();
    std::size_t n = std::min(chunk_, bytes_.size() - pos_);
    std::string out = bytes_.substr(pos_, n);
    pos_ += n;
    return Pull::data(std::move(out));
  }

 private:
  std::string bytes_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

class MultipartBody final : public BodySource {
 public:
  // With a source set, only the source is sent and counted; without one, the bytes are.
  struct Segment {
    std::string bytes;
    std::unique_ptr<BodySource> source;
  };
  explicit MultipartBody(std::vector<Segment> segments) : segments_(std::move(segments)) {}
  // One part of unknown length makes the whole length unknown, and send then uses chunked
  // encoding. Ask before the first pull, since pulling moves segments out and releases sources.
  std::optional<std::uint64_t> length() const override {
    std::uint64_t total = 0;
    for (const auto& s : segments_) {
      if (s.source) {
        auto n = s.source->length();
        if (!n) return std::nullopt;
        total += *n;
      } else {
        total += s.bytes.size();
      }
    }
    return total;
  }
  // Gives the segments in order. Wait and Error from a source are passed on without advancing, so
  // the pull after a wait returns to the same source.
  Pull pull(const Waker& wake) override {
    while (index_ < segments_.size()) {
      auto& seg = segments_[index_];
      if (!seg.source) {
        // Advanced before the bytes are moved out, so an emptied segment is not visited again.
        ++index_;
        if (seg.bytes.empty()) continue;
        return Pull::data(std::move(seg.bytes));
      }
      Pull p = seg.source->pull(wake);
      if (p.kind != Pull::Kind::End) return p;
      // A source that has ended is released at once, not held until the whole body is gone.
      seg.source.reset();
      ++index_;
    }
    return Pull::end();
  }

 private:
  std::vector<Segment> segments_;
  std::size_t index_ = 0;
};

// Names are placed between quotes in a header line: a quote would end the name early, and a line
// break would end the line.
bool quotable(std::string_view s) { return s.find_first_of("\"\r\n") == std::string_view::npos; }

}  // namespace

// The 12 fixed characters and 24 random hex digits (96 bits) make a boundary of 36 characters that
// is very unlikely to occur in a part's content.
Multipart::Multipart() {
  std::random_device rd;
  static constexpr char hex[] = "0123456789abcdef";
  boundary_ = "----vellamor";
  for (int i = 0; i < 24; ++i) boundary_.push_back(hex[rd() & 15]);
}

// Takes the boundary as given. It must not occur in the content of a part, because the receiver
// splits the body there.
Multipart::Multipart(std::string boundary) : boundary_(std::move(boundary)) {}

// The value is sent as it is, without escaping. The closing line break belongs to the delimiter
// that follows, not to the value.
Result<void> Multipart::text(std::string_view name, std::string_view value) {
  if (!quotable(name)) return fail("multipart: part name refused");
  segments_.push_back({"--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) +
                           "\"\r\n\r\n" + std::string(value) + "\r\n",
                       nullptr});
  return {};
}

// Adds three segments: the part's header, the body source and the line break before the next
// delimiter. A null body gives an empty part, since its segment then counts as zero bytes.
Result<void> Multipart::file(std::string_view name, std::string_view file_name, std::string_view content_type,
                             std::unique_ptr<BodySource> body) {
  if (!quotable(name) || !quotable(file_name)) return fail("multipart: part name refused");
  // Accepts exactly a type and a subtype: "audio/wav" passes, while "audio", "audio/" and
  // "audio/wav; rate=1" are refused. Parameters are therefore not possible here.
  auto slash = content_type.find('/');
  auto token = [](std::string_view t) {
    return !t.empty() && t.find_first_of(" \t\r\n\";,/()<>@:\\[]?={}") == std::string_view::npos;
  };
  if (slash == std::string_view::npos || !token(content_type.substr(0, slash)) ||
      !token(content_type.substr(slash + 1)))
    return fail("multipart: content type " + std::string(content_type) + " refused");
  segments_.push_back({"--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) +
                           "\"; filename=\"" + std::string(file_name) + "\"\r\nContent-Type: " +
                           std::string(content_type) + "\r\n\r\n",
                       nullptr});
  segments_.push_back({{}, std::move(body)});
  segments_.push_back({"\r\n", nullptr});
  return {};
}

std::string Multipart::content_type() const { return "multipart/form-data; boundary=" + boundary_; }

// Moves the parts out, hence the call on an rvalue only. The final delimiter carries two extra
// hyphens, which tells the receiver that no part follows.
std::unique_ptr<BodySource> Multipart::into_body() && {
  std::vector<MultipartBody::Segment> segs;
  for (auto& s : segments_) segs.push_back({std::move(s.bytes), std::move(s.source)});
  segs.push_back({"--" + boundary_ + "--\r\n", nullptr});
  return std::make_unique<MultipartBody>(std::move(segs));
}

Request multipart_post(std::string url, Multipart form) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.content_type = form.content_type();
  r.body = std::move(form).into_body();
  return r;
}

std::unique_ptr<BodySource> bytes_body(std::string bytes, std::size_t chunk) {
  return std::make_unique<BytesBody>(std::move(bytes), chunk);
}

Request json_post(std::string url, std::string json_text) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.content_type = "application/json";
  r.body = bytes_body(std::move(json_text));
  return r;
}

// Names compare without regard to case. When a header is repeated, the first one received is
// returned.
std::optional<std::string> Head::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return std::nullopt;
}

// Shared between the owner's `Pending` and the transfer's thread.
struct Pending::State {
  // Guards all the fields below. It must not be held while the owner's function or a body source
  // runs, since both may come back and take it.
  std::mutex mutex;
  std::condition_variable changed;
  // Transfer progress, written by the transfer thread.
  bool head_done = false;
  // Set once, as the thread's last change to the result; afterwards body() no longer waits.
  bool finished = false;
  Head head;
  std::string body;
  std::optional<std::string> error;
  bool timed_out = false;
  // Requests from other threads to the transfer thread.
  bool abandoned = false;
  // Set by a Waker and consumed by the transfer loop, because the paused handle may only be
  // touched on the transfer's own thread.
  bool resume = false;
  CURLM* multi = nullptr;  // valid while the transfer runs; used only for curl_multi_wakeup
  std::function<void()> notify;
  // Calls of `notify` running right now, and the thread that makes them: the owner waits for
  // them before it lets go of its function (unless it lets go from inside one of them).
  int notifying = 0;
  std::thread::id transfer_thread;

  // Waits until no call of `notify` runs on the transfer's thread. Caller holds `lock`.
  void settle(std::unique_lock<std::mutex>& lock) {
    // Inside a notification the count includes the caller's own call, so waiting for zero would
    // never end.
    if (std::this_thread::get_id() == transfer_thread) return;
    changed.wait(lock, [&] { return notifying == 0; });
  }

  // Wakes the transfer thread out of its poll. Caller holds `mutex`.
  void poke() {
    // This call may be made from another thread while the transfer polls. The mutex keeps the
    // handle alive, as run_transfer clears the pointer under it before cleaning up.
    if (multi) curl_multi_wakeup(multi);
  }
};

namespace {

// Everything the transfer thread owns.
struct Transfer {
  // Shared ownership lets the thread finish its work after the owner has dropped the Pending.
  std::shared_ptr<Pending::State> state;
  CURL* easy = nullptr;
  // libcurl does not copy this list, so it has to live as long as the handle uses it.
  curl_slist* headers = nullptr;
  std::unique_ptr<BodySource> body;
  std::string chunk;       // the current chunk of the body
  std::size_t chunk_pos = 0;
  std::size_t answer_limit = 0;
  // A failure this driver decided (the body source's, the answer's size), reported in place of
  // libcurl's text.
  std::optional<std::string> own_error;
  // Header lines of the answer being received.
  std::vector<Header> pending_headers;
  std::string roots;
  // libcurl keeps a pointer to this buffer, and the callbacks one to the whole object, so a
  // Transfer must stay at one address.
  char errbuf[CURL_ERROR_SIZE] = {};

  // The handle goes first because it still refers to the header list. run_transfer sets it to null
  // after its own cleanup, so it is not freed twice.
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }
};

// Wakes the waiters, then calls the owner's function with the mutex released. Enters and returns
// with the lock held, but the state may have changed in between. The function is copied and the
// call counted before unlocking, so the owner can clear its function and settle() still sees the
// running call.
void notify_change(Pending::State& st, std::unique_lock<std::mutex>& lock) {
  st.changed.notify_all();
  auto notify = st.notify;
  if (!notify) return;
  ++st.notifying;
  lock.unlock();
  try {
    notify();
  } catch (...) {
    // The owner's wake-up function has nobody to report to on this thread.
  }
  lock.lock();
  // This second wake-up is for settle(), which waits for the count to reach zero.
  if (--st.notifying == 0) st.changed.notify_all();
}

// Fills libcurl's buffer from the current chunk and pulls another when that is used up. It runs
// without the state's mutex, so a source may call its Waker from within pull.
size_t read_cb(char* out, size_t size, size_t nitems, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t room = size * nitems;
  while (t->chunk_pos >= t->chunk.size()) {
    // A source may keep its Waker longer than the transfer lives; the weak pointer turns such a
    // late call into nothing.
    std::weak_ptr<Pending::State> weak = t->state;
    Waker wake = [weak] {
      if (auto st = weak.lock()) {
        std::lock_guard g(st->mutex);
        // The flag is set before the poke and stays set until the loop takes it, so a wake-up that
        // comes before the pause has taken effect is not lost.
        st->resume = true;
        st->poke();
      }
    };
    // An exception must not unwind through libcurl's C frames: it fails the request instead.
    Pull p;
    try {
      p = t->body->pull(wake);
    } catch (const std::exception& e) {
      p = Pull::error(std::string("request body: ") + e.what());
    } catch (...) {
      p = Pull::error("request body: unknown failure");
    }
    switch (p.kind) {
      case Pull::Kind::Data:
        t->chunk = std::move(p.bytes);
        t->chunk_pos = 0;
        break;  // an empty chunk asks again
      case Pull::Kind::Wait:
        // libcurl does not call again until run_transfer lifts the pause after a Waker call.
        return CURL_READFUNC_PAUSE;
      case Pull::Kind::End:
        return 0;
      case Pull::Kind::Error:
        t->own_error = std::move(p.bytes);
        return CURL_READFUNC_ABORT;
    }
  }
  // A chunk may be larger than the buffer: with room for 16384 bytes, a chunk of 40000 goes out as
  // 16384, 16384 and 7232.
  size_t n = std::min(room, t->chunk.size() - t->chunk_pos);
  std::memcpy(out, t->chunk.data() + t->chunk_pos, n);
  t->chunk_pos += n;
  return n;
}

// Receives one header line per call and collects them until the blank line. Returning anything but
// n would make libcurl fail the transfer.
size_t header_cb(char* data, size_t size, size_t nitems, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nitems;
  std::string_view line(data, n);
  std::string_view content = trim(line);
  if (content.empty()) {
    // End of one header block. Interim (1xx) answers are skipped; the final one is signalled.
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) {
      std::unique_lock lock(t->state->mutex);
      // The head is published once; a later header block does not replace what the owner may have
      // read already.
      if (!t->state->head_done) {
        t->state->head.status = static_cast<int>(status);
        t->state->head.headers = std::move(t->pending_headers);
        t->state->head_done = true;
        notify_change(*t->state, lock);
      }
    }
    t->pending_headers.clear();
    return n;
  }
  if (content.starts_with("HTTP/")) {
    // A status line starts a new block, so nothing collected earlier may leak into it.
    t->pending_headers.clear();
    return n;
  }
  auto colon = content.find(':');
  if (colon == std::string_view::npos) return n;
  t->pending_headers.push_back(
      {std::string(trim(content.substr(0, colon))), std::string(trim(content.substr(colon + 1)))});
  return n;
}

// Appends to the answer under the mutex. Returning 0 for a non-empty piece stops the transfer with
// a write error.
size_t write_cb(char* data, size_t size, size_t nitems, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nitems;
  std::lock_guard g(t->state->mutex);
  if (t->state->abandoned) return 0;
  // Compares with the space left, so the sum cannot overflow, and min keeps the subtraction from
  // going below zero. With a limit of 10 and 8 bytes held, 2 more fit and 3 are refused.
  if (n > t->answer_limit - std::min(t->answer_limit, t->state->body.size())) {
    t->own_error = "answer larger than " + std::to_string(t->answer_limit) + " bytes";
    return 0;
  }
  try {
    t->state->body.append(data, n);
  } catch (...) {
    return 0;  // out of memory for the answer: the transfer fails as a write error
  }
  return n;
}

// Drives the transfer to its end, publishes the result, then frees the handles. libcurl's calls
// are made without the mutex because the callbacks take it themselves.
void run_transfer(std::unique_ptr<Transfer> t) {
  auto& st = *t->state;
  {
    std::lock_guard g(st.mutex);
    // Recorded before a notification can run, since settle() compares against it.
    st.transfer_thread = std::this_thread::get_id();
  }
  CURLM* multi = curl_multi_init();
  CURLcode result = CURLE_OK;
  bool done = false;
  if (!multi || curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
    result = CURLE_OUT_OF_MEMORY;
    done = true;
  } else {
    std::lock_guard g(st.mutex);
    // From here on poke() can end a poll early. An abandon that came sooner is caught by the check
    // at the top of the loop.
    st.multi = multi;
  }
  while (!done) {
    bool resume = false;
    {
      std::lock_guard g(st.mutex);
      if (st.abandoned) break;
      resume = std::exchange(st.resume, false);
    }
    if (resume) curl_easy_pause(t->easy, CURLPAUSE_CONT);
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    // No running transfer also ends the loop, even without a completion message.
    if (done || running == 0) {
      done = true;
      break;
    }
    // Sleeps until there is network activity, a wake-up or a second has passed.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }

  {
    std::unique_lock lock(st.mutex);
    // Cleared under the mutex before the cleanup below, so no poke() can reach a freed handle.
    st.multi = nullptr;
    // An abandoned transfer records no error and calls no function; it is only marked finished.
    if (!st.abandoned && done) {
      if (result != CURLE_OK) {
        // When a callback stopped the transfer, libcurl knows just that it was aborted; the
        // driver's own text names the cause.
        if (t->own_error) {
          st.error = *t->own_error;
        } else {
          std::string text = t->errbuf[0] ? std::string(t->errbuf) : std::string(curl_easy_strerror(result));
          st.error = text;
          st.timed_out = result == CURLE_OPERATION_TIMEDOUT;
        }
      } else if (!st.head_done) {
        st.error = "no answer from the server";
      }
      st.finished = true;
      notify_change(st, lock);
    } else {
      st.finished = true;
      st.changed.notify_all();
    }
  }
  if (multi) {
    curl_multi_remove_handle(multi, t->easy);
    curl_easy_cleanup(t->easy);  // closes the connection, which belongs to the handle's cache
    t->easy = nullptr;
    curl_multi_cleanup(multi);
  }
  // The body source goes with the transfer, on this thread.
  t.reset();
}

}  // namespace

Pending::Pending(std::shared_ptr<State> state) : state_(std::move(state)) {}
Pending::Pending(Pending&&) noexcept = default;
// The transfer held so far is abandoned first; without that it would run on with nobody able to
// stop it.
Pending& Pending::operator=(Pending&& other) noexcept {
  if (this != &other) {
    abandon();
    state_ = std::move(other.state_);
  }
  return *this;
}

Pending::~Pending() { abandon(); }

// Asks the thread to stop without waiting for the transfer to end. It does wait for a running
// notification, so afterwards the owner may destroy what its function uses, except when called
// from inside that function. A moved-from Pending has no state and is left alone.
void Pending::abandon() {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  state_->abandoned = true;
  state_->notify = nullptr;
  state_->poke();
  state_->settle(lock);
}

// A head that arrived counts even if the transfer failed later; that failure is reported by
// body().
Result<Head> Pending::head() {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->head_done || state_->finished; });
  if (state_->head_done) return state_->head;
  return fail(state_->error.value_or("request ended"));
}

// An empty optional means only that the time ran out; the transfer goes on and the call can be
// repeated.
std::optional<Result<Head>> Pending::head_for(std::chrono::milliseconds wait) {
  std::unique_lock lock(state_->mutex);
  if (!state_->changed.wait_for(lock, wait, [&] { return state_->head_done || state_->finished; }))
    return std::nullopt;
  if (state_->head_done) return Result<Head>(state_->head);
  return Result<Head>(fail(state_->error.value_or("request ended")));
}

// Waits for the end of the transfer. After an error the bytes received so far are not returned.
// The body is moved out, so take it once.
Result<std::string> Pending::body() {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->finished; });
  if (state_->error) return fail(*state_->error);
  return std::move(state_->body);
}

bool Pending::timed_out() const {
  std::lock_guard g(state_->mutex);
  return state_->timed_out;
}

// Replaces the function and waits until the earlier one is no longer running. If the head or the
// end came before, the new function is called here, on the caller's thread, so that the event is
// not missed.
void Pending::on_change(std::function<void()> notify) {
  bool already = false;
  {
    std::unique_lock lock(state_->mutex);
    state_->notify = notify;
    // Read before settle(), which may release the lock: a change during that wait already calls
    // the new function through the transfer's thread.
    already = state_->head_done || state_->finished;
    state_->settle(lock);
  }
  if (already && notify) notify();
}

struct Client::Impl {
  std::chrono::milliseconds limit;
  CURL* easy = nullptr;
  ~Impl() {
    if (easy) curl_easy_cleanup(easy);
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client> Client::build(std::chrono::milliseconds time_limit) {
  global_init();
  auto impl = std::make_unique<Impl>();
  // libcurl reads a limit of 0 as "none at all": the shortest limit it can keep is 1 ms.
  impl->limit = std::max(time_limit, std::chrono::milliseconds(1));
  impl->easy = curl_easy_init();
  if (!impl->easy) return fail("build http client: libcurl could not make a handle");
  return Client(std::move(impl));
}

// Uses up the client: the handle moves into the Transfer, so a second call fails and every early
// return below frees what was set up.
Result<Pending> Client::send(Request request) && {
  if (!impl_ || !impl_->easy) return fail("send request: client already used");
  auto t = std::make_unique<Transfer>();
  t->state = std::make_shared<Pending::State>();
  t->easy = std::exchange(impl_->easy, nullptr);
  t->body = std::move(request.body);
  t->answer_limit = request.answer_limit;
  t->roots = root_certificates();
  CURL* e = t->easy;

  auto check = [&](CURLcode c, const char* what) -> Result<void> {
    if (c != CURLE_OK) return fail(std::string("build request: ") + what + ": " + curl_easy_strerror(c));
    return {};
  };

  TRY(check(curl_easy_setopt(e, CURLOPT_URL, request.url.c_str()), "url"));
  TRY(check(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"), "protocols"));
  // Keeps libcurl from using signals for its timeouts, which would not suit a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  // Covers the whole transfer, including the time an upload stays paused waiting for its source.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(impl_->limit.count()));
  // A redirect is not followed; it reaches the owner as an ordinary head, for example with status
  // 302.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  // Without this a proxy's "200" to CONNECT would reach header_cb and be published as the server's
  // head.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
#ifdef VELLAMOR_TESTING
  if (int bytes = test_send_buffer.load(); bytes > 0) {
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, set_send_buffer);
    curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, reinterpret_cast<void*>(static_cast<std::intptr_t>(bytes)));
  }
#endif

  // Only the built-in roots: no file or directory of the system store, for the server and for an
  // HTTPS proxy alike.
  curl_blob roots{t->roots.data(), t->roots.size(), CURL_BLOB_COPY};
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  TRY(check(curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &roots), "root certificates"));
  curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &roots);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);

  if (request.method == "GET" && !t->body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
  } else {
    // This changes only the method's name; a body for such a request is switched on by the upload
    // option below.
    TRY(check(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str()), "method"));
  }

  auto add = [&](const std::string& line) -> Result<void> {
    // On failure the old list stays valid and is still owned by the Transfer, so the pointer is
    // replaced only on success.
    curl_slist* next = curl_slist_append(t->headers, line.c_str());
    if (!next) return fail("build request: header list");
    t->headers = next;
    return {};
  };
  if (t->body) {
    auto len = t->body->length();
    // POST already sends a body, and the upload option would turn the request into a PUT.
    if (request.method != "POST") curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, read_cb);
    curl_easy_setopt(e, CURLOPT_READDATA, t.get());
    if (len) {
      curl_easy_setopt(e, request.method == "POST" ? CURLOPT_POSTFIELDSIZE_LARGE : CURLOPT_INFILESIZE_LARGE,
                       static_cast<curl_off_t>(*len));
    } else {
      TRY(add("Transfer-Encoding: chunked"));
    }
    if (!request.content_type.empty()) TRY(add("Content-Type: " + request.content_type));
  } else if (request.method == "POST") {
    // A POST without a body needs an explicit size of zero, or libcurl would try to read one.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  }
  for (const auto& h : request.headers) {
    // A colon in the name or a line break in either half would change where the header ends, so
    // the request is refused before anything is sent.
    if (h.name.empty() || h.name.find_first_of(":\r\n") != std::string::npos ||
        h.value.find_first_of("\r\n") != std::string::npos)
      return fail("build request: header " + h.name + " refused");
    TRY(add(h.name + ": " + h.value));
  }
  // Without this, libcurl holds a body back for about a second waiting for "100 Continue".
  TRY(add("Expect:"));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, header_cb);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

  // Copied before the thread starts, because the thread may have destroyed the Transfer by the
  // time this function returns.
  auto state = t->state;
  auto* raw = t.release();
  auto started = spawn_detached([raw] { run_transfer(std::unique_ptr<Transfer>(raw)); });
  if (!started) {
    // The function did not run, so ownership is still here.
    delete raw;
    return fail("send request: " + started.error());
  }
  return Pending(std::move(state));
}

// Returns as soon as the head is there, while the body may still be arriving. Keep the Pending
// until the body is read, since dropping it abandons the transfer.
Result<std::pair<Head, Pending>> Client::send_and_wait(Request request) && {
  Pending p = TRY(std::move(*this).send(std::move(request)));
  Head h = TRY(p.head());
  return std::pair<Head, Pending>(std::move(h), std::move(p));
}

#ifdef VELLAMOR_TESTING
// Takes effect for requests sent afterwards; an empty string brings back the built-in bundle.
void set_root_certificates_for_tests(std::string pem) {
  std::lock_guard g(test_roots_mutex);
  test_roots = std::move(pem);
}

// Zero or less leaves the socket's buffer size alone.
void set_send_buffer_for_tests(int bytes) { test_send_buffer.store(bytes); }
#endif

}  // namespace vellamor::http
