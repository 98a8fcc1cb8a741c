#pragma once
// The streamed upload: the transcription request starts with the round and the recording flows
// to the service as Ogg Opus pages while the user still speaks.
//
// Three tasks share a stream: the pump (every 200 ms it takes the audio captured since its last
// turn, converts and encodes it and queues the finished pages), the connection (which pulls the
// queued pages as the request body) and the upload task (which sends the request and watches it
// for stalls and missing answers). The round's end completes the stream: the last pump turn,
// the end of the Ogg stream, the outcome, and one whole-file resend of a stream that broke,
// stalled or got no answer.
//
// Locks: the pump lock (PumpState) is taken before the capture lock and the counter lock
// (StreamProgress); the counter lock is never held while taking the pump lock.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio.h"
#include "common.h"
#include "opus_upload.h"
#include "platform/http.h"
#include "platform/runtime.h"
#include "polish_upload.h"
#include "session_record.h"

namespace vellamor {

// The sending end of the upload channel. Sending or dropping it wakes the connection, which
// waits for pages between pump turns.
class StreamSender {
 public:
  struct Wake;
  StreamSender(rt::Sender<Bytes> sender, std::shared_ptr<Wake> wake);
  StreamSender(StreamSender&&) noexcept = default;
  StreamSender& operator=(StreamSender&&) noexcept;
  ~StreamSender();
  // False when the channel's receiving end is gone (the request ended).
  bool send(Bytes bytes) const;

 private:
  void close();
  rt::Sender<Bytes> sender_;
  std::shared_ptr<Wake> wake_;
};

struct StreamProgress {
  // When the connection last took a chunk, or when bytes began to wait after it had taken all.
  UploadClock::time_point last_progress;
  std::optional<UploadClock::time_point> body_done_at;
  std::uint64_t produced = 0;
  std::uint64_t handed = 0;
  bool aborted = false;
};
using SharedStreamProgress = std::shared_ptr<Guarded<StreamProgress>>;

struct PumpState {
  Bytes produced_bytes;  // the whole stream so far, kept for a whole-file resend
  std::optional<StreamResampler> resampler;
  std::optional<OggOpusWriter> writer;
  std::optional<std::string> encode_error;
  SharedCaptureState capture;
  std::uint64_t consumed = 0;  // interleaved capture samples taken
  std::optional<StreamSender> sender;
  bool ended = false;
};
using SharedPumpState = std::shared_ptr<Guarded<PumpState>>;

// How the upload task ended.
namespace stream_outcome {
struct Response {
  HttpAnswer answer;
};
struct Failed {  // after the body had ended cleanly
  std::string error;
};
struct Broken {  // while the body was still open
  std::uint64_t handed = 0;
  std::string error;
};
struct Stalled {
  std::uint64_t handed = 0;
  UploadClock::duration idle_for{};
};
struct NoResponse {
  UploadClock::duration waited{};
};
struct OutOfBudget {
  UploadClock::duration waited{};
};
}  // namespace stream_outcome
using StreamOutcome = std::variant<stream_outcome::Response, stream_outcome::Failed, stream_outcome::Broken,
                                   stream_outcome::Stalled, stream_outcome::NoResponse, stream_outcome::OutOfBudget>;

// What the round keeps while a stream runs. Dropping it abandons the stream (end_audio_stream).
class StreamUpload {
 public:
  StreamUpload() = default;
  StreamUpload(StreamUpload&&) noexcept = default;
  StreamUpload& operator=(StreamUpload&& other) noexcept;
  ~StreamUpload();

  std::string request_id;
  std::string url;
  std::string session_token;
  std::string client_id;
  std::string target_language;
  UploadTiming timing;
  SharedPumpState pump;
  SharedStreamProgress progress;
  std::optional<rt::Task<StreamOutcome>> task;
};

// Starts the stream of a round for the sign-in record the press read, when the service asked
// for streamed Ogg Opus; none otherwise (nothing logged) or when it cannot be built (logged).
// Reads neither the Secret Service nor the settings file: the press holds the Session lock here.
std::optional<StreamUpload> start_stream_upload(const auth::Session& session, std::string target_language,
                                                SharedCaptureState capture, std::uint32_t limit_secs,
                                                UploadTiming timing = kUploadTiming);

// The same for a given sign-in record and target language, without looking at the upload flags.
std::optional<StreamUpload> start_stream_upload_for(const auth::Session& session, std::string target_language,
                                                    SharedCaptureState capture, std::uint32_t limit_secs,
                                                    UploadTiming timing = kUploadTiming);

// The pump task: a turn every 200 ms until `ended`.
asio::awaitable<void> run_stream_pump(SharedPumpState pump, SharedStreamProgress progress);
// One turn; the caller holds the pump lock.
void pump_audio(PumpState& pump, Guarded<StreamProgress>& progress);
// Keeps the bytes for a resend, counts them, and sends them to the connection as one chunk.
void queue_packets(PumpState& pump, Bytes bytes, Guarded<StreamProgress>& progress);

// The request's body over the channel's receiving end.
std::unique_ptr<http::BodySource> stream_body(rt::Receiver<Bytes> receiver, std::shared_ptr<StreamSender::Wake> wake,
                                              SharedStreamProgress progress);

// The upload task: sends the request and watches it.
asio::awaitable<StreamOutcome> run_stream_upload(http::Client client, http::Request request,
                                                 SharedStreamProgress progress, UploadTiming timing);

// Abandons the stream: the task is cancelled, the body fails with "round aborted", the pump
// stops at its next turn.
void end_audio_stream(StreamUpload& upload);

// The round's end of a stream: the release line, the last pump turn and the end of the Ogg
// stream, the outcome, one whole-file resend when the stream broke, stalled or got no answer,
// the "polish.stream_done" line and the answer read. The result carries the stream's own
// sign-in token.
asio::awaitable<UploadResult> complete_stream_upload(StreamUpload upload, PolishEventSink sink);

}  // namespace vellamor
