#pragma once
// The transcription upload to "/polish": one attempt of a multipart POST with the watch that
// notices a body that stopped moving or an answer that does not come, the one resend on a new
// connection within the upload's time budget, the log lines of what happened, and the answer
// record `Polished`.
//
// An upload makes at most two attempts. Only a stall, a missing answer after the whole body (and
// for a stream a connection broken mid-body) lead to the second; any answer, whatever its
// status, and any other failure end the upload.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api.h"
#include "common.h"
#include "errcode.h"
#include "platform/http.h"
#include "platform/runtime.h"

namespace vellamor {

using UploadClock = std::chrono::steady_clock;

// The watch's constants. The defaults are the product's; tests pass shorter ones.
struct UploadTiming {
  std::uint64_t byte_rate = 32000;                 // bytes per second of the no-answer wait
  UploadClock::duration stall_after = std::chrono::seconds(8);
  UploadClock::duration reply_grace = std::chrono::seconds(10);
  UploadClock::duration budget = std::chrono::seconds(180);
  UploadClock::duration tick = std::chrono::milliseconds(250);
};
inline constexpr UploadTiming kUploadTiming{};

// Everything one upload sends, shared by both attempts. The audio is read in place.
struct PolishRequest {
  std::string url;
  std::string session_token;
  std::string client_id;
  std::string request_id;
  std::string target_language;
  std::shared_ptr<const std::vector<std::uint8_t>> audio;
  std::string file_name;     // "audio.opus" or "audio.wav"
  std::string content_type;  // "audio/ogg" or "audio/wav"
  bool trim_on_server = false;
};

// What one attempt's body and its watch share.
struct UploadProgress {
  std::optional<UploadClock::time_point> body_done_at;
  std::uint64_t handed = 0;
  UploadClock::time_point last_progress;
};

// How one attempt ended.
struct PolishResponse {
  HttpAnswer answer;  // status and headers in, body not yet read
};
struct PolishFailed {
  std::string error;
  bool timed_out = false;
};
struct PolishStalled {
  std::uint64_t handed = 0;
  UploadClock::duration idle_for{};
};
struct PolishNoResponse {
  UploadClock::duration waited{};
};
using PolishOutcome = std::variant<PolishResponse, PolishFailed, PolishStalled, PolishNoResponse>;

// The notable steps of an upload, each one log line.
namespace polish_event {
struct UploadStall {
  std::uint8_t attempt = 1;
  std::uint64_t handed = 0;
  std::uint64_t total = 0;
  UploadClock::duration idle{};
};
struct NoResponse {
  std::uint8_t attempt = 1;
  std::uint64_t total = 0;
  UploadClock::duration waited{};
};
struct StreamBroken {
  std::uint64_t handed = 0;
  std::uint64_t total = 0;
  std::string error;
};
struct RetryStart {
  std::string reason;
  UploadClock::duration elapsed{};
};
struct RetryResult {
  std::string result;
  UploadClock::duration elapsed{};
};
}  // namespace polish_event
using PolishEvent = std::variant<polish_event::UploadStall, polish_event::NoResponse, polish_event::StreamBroken,
                                 polish_event::RetryStart, polish_event::RetryResult>;
using PolishEventSink = std::function<void(const PolishEvent&)>;

// The event's log line, for example "polish.upload_stall attempt=1 handed=... idle_ms=...".
std::string polish_event_line(const PolishEvent& event);
// Writes that line to the log.
void log_polish_event(const PolishEvent& event);

// The data of the transcription answer.
struct Polished {
  std::string polished_text;
  std::uint64_t pipeline_latency_ms = 0;
  std::string scenario;
  std::string detected_language;
};
Result<Polished> polished_from_json(const json::Sorted& data);

// A random version 4 UUID, hyphenated, lower case.
std::string new_request_id();

// The no-answer wait of a body of that many bytes: reply_grace + bytes / byte_rate seconds.
UploadClock::duration no_answer_wait(const UploadTiming& timing, std::uint64_t bytes);

// One attempt on its own client with the given whole-request time limit. With `watch_for_answer`,
// an answer that does not come within the no-answer wait after the body gives NoResponse.
asio::awaitable<PolishOutcome> post_polish(UploadClock::duration time_limit, UploadTiming timing,
                                           PolishRequest request, bool watch_for_answer);

// The resend step: a second attempt on a new connection with what is left of the budget counted
// from `start`, announced and reported to the sink.
asio::awaitable<ApiResult<HttpAnswer>> post_polish_with_resend(UploadClock::time_point start, UploadTiming timing,
                                                               PolishRequest request, PolishEventSink sink,
                                                               std::string reason);

// The answer's envelope with `Polished` as its data (label "polish").
ApiResult<Polished> read_polish_response(HttpAnswer answer);
// The same from a coroutine: the rest of the answer is awaited on a blocking thread.
asio::awaitable<ApiResult<Polished>> read_polish_response_async(HttpAnswer answer);

// The time from `then` to `now`; zero when `now` is not later.
UploadClock::duration time_since(UploadClock::time_point now, UploadClock::time_point then);

// The watch of a request in flight: waits for its answer's head beside a clock that ticks every
// `tick`. Gives the head (or the client's failure) as soon as it comes; at every tick calls
// `at_tick`, and gives none as soon as that answers true (the caller keeps why). The answer is
// always looked at before the clock.
asio::awaitable<std::optional<Result<http::Head>>> watch_answer(http::Pending& pending, UploadClock::duration tick,
                                                                std::function<bool()> at_tick);

// The polished text of an upload together with the sign-in token the upload was sent with, so
// that a refusal of the session is judged against the token the service actually saw.
struct UploadResult {
  std::string session_token;
  ApiResult<Polished> polished;
};

// A whole clip in one request: the first attempt with the budget as its time limit, watching
// for the answer; on a stall or a missing answer the event and one resend; then the answer read.
// A failure of the first attempt is "polish request: " + the client's text.
asio::awaitable<UploadResult> upload_clip(UploadTiming timing, PolishRequest request, PolishEventSink sink);

}  // namespace vellamor
