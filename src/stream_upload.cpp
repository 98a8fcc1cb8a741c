/*
 * Uploads a recording while it is still being made, and can send it again whole if the stream
 * fails. Each pump turn mixes, resamples and encodes the capture's new samples and queues the
 * pages on a channel, from which the request body pulls them; a waker parked by the body is fired
 * after each send. Pump state and progress counters have separate locks, and the progress lock may
 * be taken while the pump's is held, not the other way round. A started upload is finished by
 * complete_stream_upload or given up by end_audio_stream.
 */
#include "stream_upload.h"

#include <memory>

#include "api.h"
#include "auth.h"
#include "log.h"
#include "quota.h"
#include "settings.h"

namespace vellamor {
namespace {

// At 48 kHz stereo, one period brings about 19200 interleaved samples, which become 3200 mono
// samples at 16 kHz.
constexpr auto kPumpPeriod = std::chrono::milliseconds(200);

}  // namespace

// The connection's waker, parked here while the body waits for the next page.
struct StreamSender::Wake {
  // Guards the waker, which the body replaces while the sending side may be firing it.
  std::mutex mutex;
  http::Waker waker;

  void set(const http::Waker& w) {
    std::lock_guard g(mutex);
    waker = w;
  }
  void fire() {
    // Called from a copy after the lock is released: a waker that led straight back into pull
    // would otherwise block on this mutex in set.
    http::Waker w;
    {
      std::lock_guard g(mutex);
      w = waker;
    }
    if (w) w();
  }
};

StreamSender::StreamSender(rt::Sender<Bytes> sender, std::shared_ptr<Wake> wake)
    : sender_(std::move(sender)), wake_(std::move(wake)) {}

StreamSender& StreamSender::operator=(StreamSender&& other) noexcept {
  // Without this check, assigning a sender to itself would close its own channel.
  if (this != &other) {
    close();
    sender_ = std::move(other.sender_);
    wake_ = std::move(other.wake_);
  }
  return *this;
}

StreamSender::~StreamSender() { close(); }

bool StreamSender::send(Bytes bytes) const {
  bool sent = sender_.send(std::move(bytes));
  // Fired only once the bytes are in the channel; fired earlier, the body could look, find nothing
  // and go on waiting beside a queued page.
  if (sent && wake_) wake_->fire();
  return sent;
}

void StreamSender::close() {
  // Closed before the wake-up, so that the woken body finds the channel closed, not merely empty.
  // Moving wake_ out leaves it null, so a second close, such as the destructor's, wakes nobody.
  sender_.reset();
  // The body may be waiting for a page that will never come: let it see the channel closed.
  if (auto wake = std::move(wake_)) wake->fire();
}

namespace {

// The request body of a stream: each queued buffer becomes one chunk as it is.
class StreamBody final : public http::BodySource {
 public:
  StreamBody(rt::Receiver<Bytes> receiver, std::shared_ptr<StreamSender::Wake> wake, SharedStreamProgress progress)
      : receiver_(std::move(receiver)), wake_(std::move(wake)), progress_(std::move(progress)) {}

  http::Pull pull(const http::Waker& wake) override {
    // Park the waker before looking, so that a page sent in between still wakes us.
    wake_->set(wake);
    auto next = receiver_.try_recv();
    const auto now = UploadClock::now();
    if (next) {
      auto p = progress_->lock();
      // Counts what the connection has taken from the queue, which does not prove that the service
      // received it.
      p->handed += next->size();
      p->last_progress = now;
      return http::Pull::data(std::string(next->begin(), next->end()));
    }
    if (next.error() == rt::RecvError::empty) return http::Pull::wait();
    auto p = progress_->lock();
    // An abandoned round must never look like a whole recording to the service.
    if (p->aborted) return http::Pull::error("round aborted");
    // Set once, because run_stream_upload measures its wait for an answer from this moment.
    if (!p->body_done_at) p->body_done_at = now;
    return http::Pull::end();
  }

 private:
  rt::Receiver<Bytes> receiver_;
  std::shared_ptr<StreamSender::Wake> wake_;
  SharedStreamProgress progress_;
};

}  // namespace

std::unique_ptr<http::BodySource> stream_body(rt::Receiver<Bytes> receiver, std::shared_ptr<StreamSender::Wake> wake,
                                              SharedStreamProgress progress) {
  return std::make_unique<StreamBody>(std::move(receiver), std::move(wake), std::move(progress));
}

StreamUpload& StreamUpload::operator=(StreamUpload&& other) noexcept {
  // Without this check, an upload assigned to itself would be destroyed and then built from its
  // own remains.
  if (this != &other) {
    // The destructor ends this stream; the member-wise move constructor then takes every member
    // of the other, those added later included.
    std::destroy_at(this);
    std::construct_at(this, std::move(other));
  }
  return *this;
}

// Dropping an upload that was never completed aborts it. One that was moved from has null progress
// and pump pointers, which end_audio_stream checks for.
StreamUpload::~StreamUpload() { end_audio_stream(*this); }

void queue_packets(PumpState& pump, Bytes bytes, Guarded<StreamProgress>& progress) {
  if (bytes.empty()) return;
  // Keeps the stream from its first header page on, since a resend has to start from the
  // beginning.
  pump.produced_bytes.insert(pump.produced_bytes.end(), bytes.begin(), bytes.end());
  {
    // For example, with 5000 bytes produced and 5000 handed, a quiet spell of 40 s is forgotten
    // here; with only 4000 handed the clock keeps running.
    const auto now = UploadClock::now();
    auto p = progress.lock();
    // A connection that had taken everything cannot be blamed for the time it had nothing to
    // take: when these are the only bytes waiting, its stall clock starts now. Otherwise pages
    // queued after a quiet spell (the capture paused, or the round's last page) would count as
    // a stall before the connection had any chance to take them.
    if (p->produced <= p->handed && p->last_progress < now) p->last_progress = now;
    // Counted before the send, because the body may take the bytes at once on another thread and
    // `handed` would then run ahead of `produced`.
    p->produced += bytes.size();
  }
  // A closed channel drops them; they stay in produced_bytes for a resend.
  if (pump.sender) pump.sender->send(std::move(bytes));
}

// One turn of the pump; the caller holds the pump's lock. An encode error is kept and stops later
// turns, until complete_stream_upload reports it.
void pump_audio(PumpState& pump, Guarded<StreamProgress>& progress) {
  if (pump.encode_error) return;
  std::vector<float> mono;
  std::uint32_t rate = 16000;
  {
    auto cap = pump.capture->lock();
    if (!cap.broken()) {
      const std::uint64_t n = cap->samples.size();
      // `consumed` counts interleaved samples, not frames. With n = 1003, consumed = 600 and c =
      // 2, 403 samples are new, one is left over, and `whole` is 1002. Zero channels count as one,
      // which keeps the remainder from dividing by zero.
      const std::uint64_t c = cap->channels == 0 ? 1 : cap->channels;
      // Whole frames only: a partial frame waits for the next turn.
      const std::uint64_t whole = n - ((n - pump.consumed) % c);
      if (whole > pump.consumed) {
        // The span points into the capture's own buffer, so it must be mixed down before the lock
        // goes. Resampling and encoding come after, to keep the capture locked for less time.
        std::span<const float> fresh(cap->samples.data() + pump.consumed, whole - pump.consumed);
        mono = downmix(fresh, static_cast<std::uint16_t>(c));
        pump.consumed = whole;
      }
      rate = cap->sample_rate;
    }
  }
  if (!pump.resampler) {
    // A capture that has not told its rate yet has no samples either; wait for it.
    if (rate == 0) return;
    // Built once with the rate seen now; later turns do not look at the capture's rate again.
    pump.resampler = StreamResampler{{}, 0, rate};
  }
  auto& rs = *pump.resampler;
  rs.mono_samples.insert(rs.mono_samples.end(), mono.begin(), mono.end());
  // Takes output only as far as resample_ready_upto allows; complete_stream_upload fetches the
  // remainder with resample_final_upto.
  auto pcm = to_pcm16(resample_16k(rs, resample_ready_upto(rs)));
  if (!pump.writer) return;
  if (auto r = feed_opus(*pump.writer, pcm); !r) {
    pump.encode_error = r.error();
    return;
  }
  // A turn may complete no page; queue_packets then returns without queuing an empty chunk.
  queue_packets(pump, take_output(*pump.writer), progress);
}

asio::awaitable<void> run_stream_pump(SharedPumpState pump, SharedStreamProgress progress) {
  for (;;) {
    {
      // `ended` is set under this same lock, so no turn starts after it. The inner block frees the
      // lock before the sleep; held across it, the lock would shut out whoever wants to finish or
      // abort the upload.
      auto p = pump->lock();
      if (p->ended) co_return;
      pump_audio(*p, *progress);
    }
    co_await rt::sleep(kPumpPeriod);
  }
}

asio::awaitable<StreamOutcome> run_stream_upload(http::Client client, http::Request request,
                                                 SharedStreamProgress progress, UploadTiming timing) {
  namespace so = stream_outcome;
  // The same connection error has two meanings: before the body's end it is Broken, and
  // complete_stream_upload sends the recording again; after it, it is Failed, which is final.
  auto client_error = [&](std::string error) -> StreamOutcome {
    auto p = progress->lock();
    if (p->body_done_at) return so::Failed{std::move(error)};
    return so::Broken{p->handed, std::move(error)};
  };
  auto pending = std::move(client).send(std::move(request));
  if (!pending) co_return client_error(pending.error());

  std::optional<StreamOutcome> verdict;
  std::function<bool()> at_tick = [&] {
    const auto now = UploadClock::now();
    auto p = progress->lock();
    if (!p->body_done_at) {
      // A quiet connection is a stall only while pages wait for it.
      const auto idle = time_since(now, p->last_progress);
      // With stall_after at 10 s, 5000 bytes produced, 3000 handed and nothing taken for 10 s, the
      // verdict is Stalled with 3000 handed. Had all 5000 been handed, the silence would not
      // count.
      if (p->produced > p->handed && idle >= timing.stall_after) verdict = so::Stalled{p->handed, idle};
    } else {
      const auto waited = time_since(now, *p->body_done_at);
      // Tested before the budget, so when one tick finds both limits passed the verdict is
      // NoResponse, which leads to a resend, and not OutOfBudget, which ends the upload.
      if (waited >= no_answer_wait(timing, p->produced)) verdict = so::NoResponse{waited};
      else if (waited >= timing.budget) verdict = so::OutOfBudget{waited};
    }
    return verdict.has_value();
  };
  auto head = co_await watch_answer(*pending, timing.tick, std::move(at_tick));
  // No head means that at_tick stopped the wait, and it does so only with a verdict set.
  if (!head) co_return std::move(*verdict);
  if (*head) co_return so::Response{HttpAnswer{std::move(**head), std::move(*pending)}};
  co_return client_error(head->error());
}

// May be called again on the same upload: the task is taken out the first time. `aborted` must be
// set before the sender is closed below, or the body would see a closed channel and end like a
// complete recording.
void end_audio_stream(StreamUpload& upload) {
  if (upload.task) {
    auto task = std::move(*upload.task);
    upload.task.reset();
    if (upload.progress) upload.progress->lock()->aborted = true;
    task.cancel();
  }
  if (upload.pump) {
    auto p = upload.pump->lock();
    // Stops the detached pump at its next turn; resetting the sender closes the channel and wakes
    // the body.
    p->ended = true;
    p->sender.reset();
  }
}

std::optional<StreamUpload> start_stream_upload_for(const auth::Session& session, std::string target_language,
                                                    SharedCaptureState capture, std::uint32_t limit_secs,
                                                    UploadTiming timing) {
  // On an early return the destructor of `up` marks the pump as ended and closes the channel.
  StreamUpload up;
  up.request_id = new_request_id();
  up.url = api_url("/polish");
  up.session_token = session.session_token;
  up.client_id = session.client_id;
  up.target_language = std::move(target_language);
  up.timing = timing;

  auto writer = new_ogg_opus_writer();
  if (!writer) {
    log_line("polish.stream_unavailable error=" + writer.error());
    return std::nullopt;
  }

  auto wake = std::make_shared<StreamSender::Wake>();
  auto [tx, rx] = rt::unbounded<Bytes>();
  up.progress = std::make_shared<Guarded<StreamProgress>>(StreamProgress{UploadClock::now(), std::nullopt, 0, 0, false});
  PumpState ps;
  ps.writer = std::move(*writer);
  ps.capture = std::move(capture);
  ps.sender.emplace(std::move(tx), wake);
  up.pump = std::make_shared<Guarded<PumpState>>(std::move(ps));
  {
    // The two header pages, as one buffer, are the body's first chunk.
    auto p = up.pump->lock();
    queue_packets(*p, take_output(*p->writer), *up.progress);
  }

  auto unavailable = [&](const std::string& error) {
    log_line("polish.stream_unavailable error=build request: " + error);
    return std::nullopt;
  };
  // Widened to 64 bits before the addition, so that a large limit cannot wrap around. A limit of
  // 120 gives 301 seconds.
  auto client = http::Client::build(std::chrono::seconds(std::uint64_t{limit_secs} + 181));
  if (!client) return unavailable(client.error());
  http::Multipart form;
  // The stream is not trimmed here, so the service is asked to trim it.
  if (auto r = form.text("audio_trim", "server"); !r) return unavailable(r.error());
  if (auto r = form.text("target_language", up.target_language); !r) return unavailable(r.error());
  if (auto r = form.file("audio", "audio.opus", "audio/ogg", stream_body(std::move(rx), wake, up.progress)); !r)
    return unavailable(r.error());
  http::Request req = http::multipart_post(up.url, std::move(form));
  req.headers = authorised_headers(up.session_token, up.client_id);
  // A resend in complete_stream_upload carries this same id.
  req.headers.push_back({"X-Request-ID", up.request_id});

  // Spawned after the last step that can fail, so `unavailable` never leaves a running task
  // behind.
  up.task = rt::spawn(run_stream_upload(std::move(*client), std::move(req), up.progress, timing));
  // Detached: it stops by itself once `ended` is set.
  rt::spawn(run_stream_pump(up.pump, up.progress));
  log_line("polish.stream_start request_id=" + up.request_id);
  return up;
}

std::optional<StreamUpload> start_stream_upload(const auth::Session& session, std::string target_language,
                                                SharedCaptureState capture, std::uint32_t limit_secs,
                                                UploadTiming timing) {
  // Both switches must be on; otherwise nothing is started or logged, and the caller gets no
  // upload.
  if (!UPLOAD_STREAMING.load() || !UPLOAD_OPUS.load()) return std::nullopt;
  return start_stream_upload_for(session, std::move(target_language), std::move(capture), limit_secs, timing);
}

asio::awaitable<UploadResult> complete_stream_upload(StreamUpload upload, PolishEventSink sink) {
  namespace so = stream_outcome;
  // The empty error is a placeholder; each way out replaces it.
  UploadResult out{upload.session_token, std::unexpected(transport_error(""))};
  // Moves `out` away, so its result must be returned at once.
  auto failed = [&](std::string message) {
    out.polished = std::unexpected(transport_error(std::move(message)));
    return std::move(out);
  };
  const auto start = UploadClock::now();
  const std::string id = upload.request_id;
  {
    std::uint64_t produced = 0, handed = 0;
    {
      auto p = upload.progress->lock();
      produced = p->produced;
      handed = p->handed;
    }
    log_line("polish.stream_release request_id=" + id + " produced=" + std::to_string(produced) +
             " handed=" + std::to_string(handed));
  }

  std::optional<std::string> encode_error;
  {
    auto p = upload.pump->lock();
    // Set under the same lock as the last turn, so the periodic pump cannot run in between or
    // afterwards. Samples that reach the capture after this turn are not sent.
    p->ended = true;
    pump_audio(*p, *upload.progress);
    if (p->encode_error) {
      encode_error = *p->encode_error;
    } else {
      std::vector<std::int16_t> rest;
      // Without a resampler there were no samples to convert; `rest` stays empty and the stream is
      // still finished properly.
      if (p->resampler) rest = to_pcm16(resample_16k(*p->resampler, resample_final_upto(*p->resampler)));
      if (!p->writer) {
        encode_error = "stream already finished";
      } else {
        OggOpusWriter writer = std::move(*p->writer);
        p->writer.reset();
        if (auto r = feed_opus(writer, rest); !r) {
          encode_error = r.error();
        } else if (auto f = finish_ogg_opus(writer); !f) {
          encode_error = f.error();
        } else {
          // The last pages must be queued before the sender is reset, since a closed channel drops
          // them.
          queue_packets(*p, take_output(writer), *upload.progress);
          p->sender.reset();  // the body ends once the last page is taken
        }
      }
    }
  }
  if (encode_error) {
    // Called after the block above has released the pump's lock, which end_audio_stream takes
    // itself.
    end_audio_stream(upload);
    co_return failed("stream encode: " + *encode_error);
  }

  if (!upload.task) co_return failed("polish stream task: task failed: no task");
  auto task = std::move(*upload.task);
  upload.task.reset();
  // The stream may have broken long before this; its verdict is read only now, when the whole
  // recording has been encoded.
  auto outcome = co_await task.join();
  if (!outcome) co_return failed("polish stream task: " + outcome.error().text);

  ApiResult<HttpAnswer> answer = std::unexpected(transport_error(""));
  if (auto* r = std::get_if<so::Response>(&*outcome)) {
    answer = std::move(r->answer);
  } else if (auto* f = std::get_if<so::Failed>(&*outcome)) {
    co_return failed("polish stream: " + f->error);
  } else if (std::holds_alternative<so::OutOfBudget>(*outcome)) {
    co_return failed("polish stream: out of budget");
  } else {
    std::uint64_t produced = upload.progress->lock()->produced;
    std::string reason;
    if (auto* s = std::get_if<so::Stalled>(&*outcome)) {
      sink(polish_event::UploadStall{1, s->handed, produced, s->idle_for});
      reason = "stall";
    } else if (auto* n = std::get_if<so::NoResponse>(&*outcome)) {
      sink(polish_event::NoResponse{1, produced, n->waited});
      reason = "no_response";
    } else {
      const auto& b = std::get<so::Broken>(*outcome);
      sink(polish_event::StreamBroken{b.handed, produced, b.error});
      reason = "broken";
    }
    Bytes whole;
    {
      auto p = upload.pump->lock();
      // Complete even if the connection stopped early, because queue_packets kept every page,
      // taken or not, and the last ones were added above.
      whole = std::move(p->produced_bytes);
      p->produced_bytes.clear();
    }
    PolishRequest req;
    req.url = upload.url;
    req.session_token = upload.session_token;
    req.client_id = upload.client_id;
    req.request_id = id;
    req.target_language = upload.target_language;
    req.audio = std::make_shared<const Bytes>(std::move(whole));
    req.file_name = "audio.opus";
    req.content_type = "audio/ogg";
    req.trim_on_server = true;
    answer = co_await post_polish_with_resend(start, upload.timing, std::move(req), sink, reason);
    if (!answer) {
      out.polished = std::unexpected(std::move(answer).error());
      co_return out;
    }
  }
  log_line("polish.stream_done request_id=" + id);
  out.polished = co_await read_polish_response_async(std::move(*answer));
  co_return out;
}

}  // namespace vellamor
