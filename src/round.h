#pragma once
// The dictation round: the press that opens the microphone (or refuses), the release that ends the
// capture half a second later, the watchdog that ends a round whose release never comes, the end
// of capture, and the finish pipeline that turns the recording into pasted text and one history
// entry.
//
// A round lives in `Session` (lib.h). Only `start_round`, `release_round` and `abort_round` come in
// from outside; the rest are the round's own timers and tasks, each carrying the number of its
// round and acting only while that round is still the latest.

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio.h"
#include "lib.h"
#include "paste_turns.h"
#include "platform/shell.h"
#include "polish_upload.h"
#include "settings.h"
#include "stream_upload.h"
#include "vad.h"

namespace vellamor {

// The round's timings. The defaults are the product's; tests pass shorter ones.
struct RoundTiming {
  // Audio kept after the release, never beyond the limit.
  std::chrono::milliseconds release_tail{500};
  // How long a refusal at the press stays while the key is held (a release shortens it).
  std::chrono::seconds refusal_held{60};
  // Refusals without a release edge, and after the release: not signed in, credits spent.
  std::chrono::seconds signed_out{4};
  std::chrono::seconds no_credits{4};
  // A failure: no recording limit yet, a microphone that cannot be opened, a finish that failed.
  std::chrono::seconds failed{3};
  // At most one account refresh for a missing limit in this span.
  std::chrono::seconds limit_refresh_gap{5};
  // At most one account refresh for spent credits in this span.
  std::chrono::seconds credit_refresh_gap{5};
  // The pause before the paste, so that the HUD is gone when the keys go out.
  std::chrono::milliseconds paste_settle{220};
  UploadTiming upload = kUploadTiming;
  // A round's text waits for the texts of the rounds spoken before it. For one whose answer has not
  // come, about as long as a first attempt waits for an answer (`older_answer_wait`), and never
  // past the time its upload's own limits (budget, then the last answer's grace) must have ended
  // it, counted from the end of its capture plus this time for the clip's work and the sign-in
  // read before the upload.
  std::chrono::seconds before_upload{30};
  // For one whose answer came, while its paste runs: at most this long (a newer round's whole
  // recording with its key held, the bound for held keys, the injection thread's answer).
  std::chrono::seconds paste_turn_hold{150};
};
inline constexpr RoundTiming kRoundTiming{};

// Wall-clock Unix seconds of the last account refresh started by a press without a known limit.
extern std::atomic<std::uint64_t> LAST_LIMIT_REFRESH;
// The same for a press refused for spent credits.
extern std::atomic<std::uint64_t> LAST_CREDIT_REFRESH;

// ---- the microphone's failure ----

enum class MicErrorKind : std::uint8_t { AccessOff = 0, ConsentPending = 1, Unavailable = 2 };
struct MicError {
  MicErrorKind kind = MicErrorKind::Unavailable;
  std::string text;  // "input config: ...", "build input stream: ..." or "start stream: ..."
};
MicError classify_mic_error(std::string text);
// The log's detail of the failure.
std::string mic_error_detail(const MicError& error);
// "error.mic_access_off", "error.mic_consent_pending", "error.mic_unavailable".
std::string_view mic_error_key(MicErrorKind kind);

// ---- round control ----

// The press. `has_release_edge`: a release will follow (the key is held while recording); false
// for a `toggle` launch. Every outcome shows through the phase. Blocks for the stored sign-in
// read and the opening of the microphone; holds the Session lock while it opens the stream, so
// two presses never open two streams.
void start_round(shell::App& app, bool has_release_edge, const RoundTiming& timing = kRoundTiming);

// The release, or the second `toggle`: the capture ends release_tail later (at the limit at the
// latest); a refusal shown since the press hides sooner.
void release_round(shell::App& app, const RoundTiming& timing = kRoundTiming);

// A close that wakes later than this after its stop time says so in the log.
inline constexpr std::chrono::milliseconds kLateCloseMargin{250};

// Ends the capture of `round` at `stop_at` (at once when it has passed).
asio::awaitable<void> close_round_at(shell::App app, std::chrono::steady_clock::time_point stop_at,
                                     std::uint64_t round, RoundTiming timing);

// Ends the capture of `round` at its limit when no release did it first, on a detached thread.
void spawn_round_watchdog(shell::App& app, std::uint64_t round, std::uint32_t limit_secs,
                          const RoundTiming& timing = kRoundTiming);
// The watchdog thread's body.
void round_watchdog(shell::App app, std::uint64_t round, std::uint32_t limit_secs, RoundTiming timing);

// The longest a round's answer may take from the end of its capture: its upload's own limits and
// the work before the upload.
std::chrono::steady_clock::duration answer_bound(const RoundTiming& timing);

// How long an answered text waits for an older round whose answer has not come, counted from the
// first such wait: the fixed part of an upload's watch for a missing answer. The user, who moves
// on a few seconds after speaking, gets the newer text about then; the older text goes out
// whenever its answer comes (its resend or a slow answer may take minutes).
std::chrono::steady_clock::duration older_answer_wait(const RoundTiming& timing);

// Ends the capture of `round` if it is still the latest and still recording, takes its paste turn
// and starts its finish pipeline. Of two callers for the same round exactly one acts.
void end_capture(shell::App& app, std::uint64_t round, const RoundTiming& timing = kRoundTiming);

// ---- the finish pipeline ----

// The audio of a one-shot upload: the clip as Ogg Opus when the service asked for it and the
// conversion works, else the WAV clip itself. Logs "polish.encode_failed ..." for a failed
// conversion and "polish.encode ..." with the format, size and time.
struct OneShotAudio {
  std::shared_ptr<const std::vector<std::uint8_t>> audio;
  std::string file_name;     // "audio.opus" or "audio.wav"
  std::string content_type;  // "audio/ogg" or "audio/wav"
};
OneShotAudio one_shot_audio(std::vector<std::uint8_t> wav, bool opus, const std::string& request_id);

// What the end of capture hands the pipeline.
struct FinishInput {
  Capture capture;
  std::optional<StreamUpload> upload;
  LoadedSettings settings;  // as read when the capture ended
  std::uint64_t round = 0;
  float peak = 0;
  // Its place in the order the texts go out, taken as the capture ended; a finish started without
  // one takes one itself.
  PasteTurn turn;
};

// The recording to the pasted text: clip, gates, upload, paste, history entry, and the phase the
// round leaves. Runs on the runtime; its blocking steps go to the blocking pool. `vad` is the
// voice-activity model (the process's own unless a test brings one).
asio::awaitable<void> finish_round(shell::App app, FinishInput input, RoundTiming timing = kRoundTiming,
                                   LazyVadModel* vad = &VAD_MODEL);

}  // namespace vellamor
