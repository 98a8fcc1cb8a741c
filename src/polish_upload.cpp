/*
 * Sends an audio clip in a multipart request, watches it from a timer and makes one further
 * attempt when the first stalls or gets no answer in time. upload_clip runs the first attempt
 * through post_polish; a stall or a missing answer leads to post_polish_with_resend, which works
 * with what is left of the same time budget. Within an attempt, the body source records progress
 * in a guarded struct as the connection pulls chunks, and the tick callback reads that struct to
 * reach a verdict. An answer's head ends the watch, and the rest is then read and parsed on a
 * blocking thread.
 */
#include "polish_upload.h"

#include <algorithm>
#include <cmath>

#include "log.h"
#include "platform/runtime.h"

namespace vellamor {
namespace {

// Drops the fraction, so 1.9 ms is logged as 1, and turns a negative duration into 0 before the
// cast to unsigned, which would otherwise make it a huge number.
std::uint64_t whole_ms(UploadClock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The audio of one attempt, handed to the connection in chunks of at most 16384 bytes; every
// chunk handed moves the attempt's progress.
class AudioBody final : public http::BodySource {
 public:
  AudioBody(std::shared_ptr<const std::vector<std::uint8_t>> audio, std::shared_ptr<Guarded<UploadProgress>> progress)
      : audio_(std::move(audio)), progress_(std::move(progress)) {}

  std::optional<std::uint64_t> length() const override { return audio_->size(); }

  // Called by the connection when it wants more body. The clip is already in memory, so the waker
  // is not needed. A clip of 40000 bytes goes out as 16384, 16384 and 7232, and the pull after
  // those reports the end.
  http::Pull pull(const http::Waker&) override {
    const auto now = UploadClock::now();
    auto p = progress_->lock();  // a broken lock is used all the same
    const std::uint64_t pos = p->handed;
    if (pos >= audio_->size()) {
      // The end may be asked for more than once; the first time is kept, because the wait for an
      // answer is measured from it.
      if (!p->body_done_at) p->body_done_at = now;
      return http::Pull::end();
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(16384, audio_->size() - pos));
    std::string chunk(reinterpret_cast<const char*>(audio_->data()) + pos, n);
    p->handed = pos + n;
    p->last_progress = now;
    return http::Pull::data(std::move(chunk));
  }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> audio_;
  std::shared_ptr<Guarded<UploadProgress>> progress_;
};

// Rounds up, so 1500.2 ms becomes 1501, and zero or a negative remainder becomes 1.
std::chrono::milliseconds client_limit(UploadClock::duration d) {
  // libcurl reads 0 as "no limit": never let a tiny remainder round down to it.
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(d), std::chrono::milliseconds(1));
}

}  // namespace

// Gives zero when `then` is the later one. That can happen here: the tick callback reads the clock
// before it takes the lock, and a pull may store a newer time in between.
UploadClock::duration time_since(UploadClock::time_point now, UploadClock::time_point then) {
  return now > then ? now - then : UploadClock::duration::zero();
}

namespace {

// Lets a coroutine wait for news of a request in flight (its answer's head, or its end) beside a
// timer. A wake-up may be spurious: look at the request after each one.
class AnswerNews {
 public:
  // Keeps a bare pointer, so the request must stay in place and outlive this object. The callback
  // holds its own copy of the sender, and the value sent carries no meaning beyond the wake-up.
  explicit AnswerNews(http::Pending& pending) : pending_(&pending) {
    auto [tx, rx] = rt::unbounded<int>();
    news_ = std::move(rx);
    pending_->on_change([tx] { tx.send(0); });
  }
  // Stops listening before the request is handed on.
  ~AnswerNews() { pending_->on_change(nullptr); }
  // A copy's destructor would clear the callback while the other object still waits for it.
  AnswerNews(const AnswerNews&) = delete;
  AnswerNews& operator=(const AnswerNews&) = delete;
  asio::awaitable<void> changed() {
    auto r = co_await news_.recv();
    (void)r;
  }

 private:
  http::Pending* pending_;
  rt::Receiver<int> news_;
};

}  // namespace

// Gives the answer's head, or the error that ended the request, and nullopt when at_tick asked to
// give up. The listener is destroyed on return, so the caller may move `pending` afterwards.
asio::awaitable<std::optional<Result<http::Head>>> watch_answer(http::Pending& pending, UploadClock::duration tick,
                                                                std::function<bool()> at_tick) {
  AnswerNews news(pending);
  rt::Interval ticks(tick);
  for (;;) {
    auto woke = co_await rt::first_of(news.changed(), ticks.tick());
    // Asks without waiting, and before at_tick, so an answer that is already there wins over a
    // verdict due at the same tick. As it runs after ticks too, news from before the callback was
    // set is still picked up.
    if (auto head = pending.head_for(std::chrono::milliseconds(0))) co_return std::move(*head);
    if (woke.index() == 1 && at_tick()) co_return std::nullopt;
  }
}

std::string polish_event_line(const PolishEvent& event) {
  using namespace polish_event;
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, UploadStall>) {
          return "polish.upload_stall attempt=" + std::to_string(e.attempt) + " handed=" + std::to_string(e.handed) +
                 " total=" + std::to_string(e.total) + " idle_ms=" + std::to_string(whole_ms(e.idle));
        } else if constexpr (std::is_same_v<E, NoResponse>) {
          return "polish.no_response attempt=" + std::to_string(e.attempt) + " total=" + std::to_string(e.total) +
                 " waited_ms=" + std::to_string(whole_ms(e.waited));
        } else if constexpr (std::is_same_v<E, StreamBroken>) {
          return "polish.stream_broken attempt=1 handed=" + std::to_string(e.handed) +
                 " total=" + std::to_string(e.total) + " error=" + e.error;
        } else if constexpr (std::is_same_v<E, RetryStart>) {
          return "polish.retry_start attempt=2 connection=fresh reason=" + e.reason +
                 " elapsed_ms=" + std::to_string(whole_ms(e.elapsed));
        } else {
          // This last branch takes whatever the others did not, so a new event type needs a branch
          // of its own above it.
          return "polish.retry_result result=" + e.result + " elapsed_ms=" + std::to_string(whole_ms(e.elapsed));
        }
      },
      event);
}

void log_polish_event(const PolishEvent& event) { log_line(polish_event_line(event)); }

// Only polished_text must be present. An absent latency becomes 0 and an absent text member
// becomes empty, while a member that is present but unreadable fails the whole parse.
Result<Polished> polished_from_json(const json::Sorted& data) {
  using J = json::Sorted;
  if (!data.is_object()) return fail("polished: not an object");
  Polished p;
  // A null member is as unreadable as a wrong type.
  p.polished_text = TRY(json::required_member<std::string>(data, "polished_text", json::as_string<J>));
  p.pipeline_latency_ms =
      TRY(json::optional_member<std::uint64_t>(data, "pipeline_latency_ms", json::as_u64<J>, false)).value_or(0);
  p.scenario = TRY(json::optional_member<std::string>(data, "scenario", json::as_string<J>, false)).value_or("");
  p.detected_language =
      TRY(json::optional_member<std::string>(data, "detected_language", json::as_string<J>, false)).value_or("");
  return p;
}

std::string new_request_id() { return random_uuid(); }

// The wait grows with the size of the clip: at a byte_rate of 50000, a clip of 1000000 bytes adds
// 20 seconds to reply_grace. byte_rate must not be zero.
UploadClock::duration no_answer_wait(const UploadTiming& timing, std::uint64_t bytes) {
  const double secs = static_cast<double>(bytes) / static_cast<double>(timing.byte_rate);
  return timing.reply_grace +
         std::chrono::duration_cast<UploadClock::duration>(std::chrono::duration<double>(secs));
}

// Makes one attempt. time_limit bounds the request in the HTTP client, while the stall and
// no-answer limits are checked at each tick; watch_for_answer false turns the no-answer limit off.
asio::awaitable<PolishOutcome> post_polish(UploadClock::duration time_limit, UploadTiming timing,
                                           PolishRequest request, bool watch_for_answer) {
  const std::uint64_t total = request.audio ? request.audio->size() : 0;
  const auto answer_wait = no_answer_wait(timing, total);
  // Progress starts at the present moment, so time spent before the first chunk is pulled, such as
  // connecting, counts as idle time too.
  auto progress = std::make_shared<Guarded<UploadProgress>>(UploadProgress{std::nullopt, 0, UploadClock::now()});

  auto client = http::Client::build(client_limit(time_limit));
  if (!client) co_return PolishFailed{client.error()};

  // A missing clip is sent as an empty one, since AudioBody dereferences its pointer unchecked.
  auto audio = request.audio ? request.audio : std::make_shared<const std::vector<std::uint8_t>>();
  http::Multipart form;
  auto add_audio = [&]() {
    return form.file("audio", request.file_name, request.content_type, std::make_unique<AudioBody>(audio, progress));
  };
  // The order of the parts depends on the mode: with trimming on the server both text fields
  // precede the audio, otherwise the audio comes first and audio_trim is left out.
  if (request.trim_on_server) {
    if (auto r = form.text("audio_trim", "server"); !r) co_return PolishFailed{r.error()};
    if (auto r = form.text("target_language", request.target_language); !r) co_return PolishFailed{r.error()};
    if (auto r = add_audio(); !r) co_return PolishFailed{r.error()};
  } else {
    if (auto r = add_audio(); !r) co_return PolishFailed{r.error()};
    if (auto r = form.text("target_language", request.target_language); !r) co_return PolishFailed{r.error()};
  }
  http::Request req = http::multipart_post(request.url, std::move(form));
  req.headers = authorised_headers(request.session_token, request.client_id);
  // Added after the assignment above, which replaces the whole header list.
  req.headers.push_back({"X-Request-ID", request.request_id});

  auto pending = std::move(*client).send(std::move(req));
  if (!pending) co_return PolishFailed{pending.error()};

  std::optional<PolishOutcome> verdict;
  // Until the body is done, the time since the last chunk is held against stall_after; from then
  // on, the time since the end of the body against answer_wait. It captures locals by reference,
  // which live on in this coroutine's frame while it waits.
  std::function<bool()> at_tick = [&] {
    const auto now = UploadClock::now();
    auto p = progress->lock();
    if (!p->body_done_at) {
      const auto idle = time_since(now, p->last_progress);
      if (idle >= timing.stall_after) verdict = PolishStalled{p->handed, idle};
    } else if (watch_for_answer) {
      const auto waited = time_since(now, *p->body_done_at);
      if (waited >= answer_wait) verdict = PolishNoResponse{waited};
    }
    return verdict.has_value();
  };
  auto head = co_await watch_answer(*pending, timing.tick, std::move(at_tick));
  // No head means at_tick returned true, which it does only once verdict is set, so the
  // dereference holds.
  if (!head) co_return std::move(*verdict);
  if (*head) co_return PolishResponse{HttpAnswer{std::move(**head), std::move(*pending)}};
  co_return PolishFailed{head->error(), pending->timed_out()};
}

// Makes the second attempt. The budget runs from the start of the first one: with 30 seconds in
// all and 12 gone, this one gets 18. With nothing left it fails at once and sends no event.
asio::awaitable<ApiResult<HttpAnswer>> post_polish_with_resend(UploadClock::time_point start, UploadTiming timing,
                                                               PolishRequest request, PolishEventSink sink,
                                                               std::string reason) {
  const auto elapsed = time_since(UploadClock::now(), start);
  if (elapsed >= timing.budget)
    co_return std::unexpected(transport_error("polish request: " + reason + ", no budget left to resend"));
  const auto left = timing.budget - elapsed;
  sink(polish_event::RetryStart{reason, elapsed});

  // No separate limit on the wait for an answer here: a resend whose body is out may use up the
  // rest of the budget, though a stall still ends it.
  PolishOutcome outcome = co_await post_polish(left, timing, std::move(request), false);

  std::string result;
  if (auto* r = std::get_if<PolishResponse>(&outcome)) {
    // The status is read before the answer is moved out below. Any status counts as a result here,
    // error codes included.
    result = "http=" + std::to_string(r->answer.head.status);
  } else if (auto* f = std::get_if<PolishFailed>(&outcome)) {
    result = f->timed_out ? "timeout" : "error";
  } else if (std::holds_alternative<PolishStalled>(outcome)) {
    result = "stalled";
  } else {
    result = "error";  // not watched for, so it cannot happen
  }
  sink(polish_event::RetryResult{result, time_since(UploadClock::now(), start)});

  if (auto* r = std::get_if<PolishResponse>(&outcome)) co_return std::move(r->answer);
  if (auto* f = std::get_if<PolishFailed>(&outcome)) co_return std::unexpected(transport_error("polish resend: " + f->error));
  if (std::holds_alternative<PolishStalled>(outcome)) co_return std::unexpected(transport_error("polish resend stalled"));
  co_return std::unexpected(transport_error("polish resend: no answer"));
}

ApiResult<Polished> read_polish_response(HttpAnswer answer) {
  return read_envelope_as<Polished>("polish", std::move(answer), polished_from_json);
}

asio::awaitable<ApiResult<Polished>> read_polish_response_async(HttpAnswer answer) {
  // Reading waits for the rest of the answer: on a blocking thread, not a runtime one.
  auto held = std::make_shared<std::optional<HttpAnswer>>(std::move(answer));
  auto read = [held] { return read_polish_response(std::move(**held)); };
  auto r = co_await rt::run_blocking(std::move(read));
  // This is a failure to run the job itself; a failure to read or parse the answer is inside *r
  // and passes through unchanged.
  if (!r) co_return std::unexpected(transport_error("polish response: " + r.error().text));
  co_return std::move(*r);
}

asio::awaitable<UploadResult> upload_clip(UploadTiming timing, PolishRequest request, PolishEventSink sink) {
  // The token is copied out first, because request may be moved into the resend. The empty error
  // is a placeholder that both ways out replace.
  UploadResult out{request.session_token, std::unexpected(transport_error(""))};
  const std::uint64_t total = request.audio ? request.audio->size() : 0;
  const auto start = UploadClock::now();
  // Passes a copy, since a resend needs the request again. The clip is shared rather than
  // duplicated, and both attempts carry the same request_id.
  PolishOutcome first = co_await post_polish(timing.budget, timing, request, true);

  ApiResult<HttpAnswer> answer = std::unexpected(transport_error(""));
  if (auto* r = std::get_if<PolishResponse>(&first)) {
    answer = std::move(r->answer);
  } else if (auto* f = std::get_if<PolishFailed>(&first)) {
    // A failed request is reported as it is; only a stall or a missing answer leads to a resend.
    answer = std::unexpected(transport_error("polish request: " + f->error));
  } else if (auto* s = std::get_if<PolishStalled>(&first)) {
    sink(polish_event::UploadStall{1, s->handed, total, s->idle_for});
    answer = co_await post_polish_with_resend(start, timing, std::move(request), sink, "stall");
  } else {
    const auto& n = std::get<PolishNoResponse>(first);
    sink(polish_event::NoResponse{1, total, n.waited});
    answer = co_await post_polish_with_resend(start, timing, std::move(request), sink, "no_response");
  }
  if (!answer) {
    out.polished = std::unexpected(std::move(answer).error());
    co_return out;
  }
  out.polished = co_await read_polish_response_async(std::move(*answer));
  co_return out;
}

}  // namespace vellamor
