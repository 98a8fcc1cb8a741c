#pragma once
// The app state of the running program: the one `Session` record (the round in progress and
// what the HUD shows), its phases, the phase setter with its event to the HUD, the hide timer,
// the refusal and failure states, and the abort of a recording.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio.h"
#include "common.h"
#include "platform/shell.h"
#include "recording_cue_player.h"
#include "stream_upload.h"

namespace vellamor {

enum class Phase : std::uint8_t {
  Idle = 0,
  Listening = 1,
  Finishing = 2,
  Working = 3,
  NotSignedIn = 4,
  Failed = 5,
  OutOfCredits = 6,
};

// "idle", "listening", "finishing", "working", "not-signed-in", "failed", "out-of-credits".
std::string_view phase_name(Phase phase);
// "Idle", "Listening", "Finishing", "Working", "NotSignedIn", "Failed", "OutOfCredits".
std::string_view phase_log_name(Phase phase);

struct Session {
  Phase phase = Phase::Idle;
  std::string detail;           // the HUD's message line: a translated failure or refusal text
  std::uint64_t epoch = 0;      // +1 at every stored set_phase and every release that stops a recording
  std::uint64_t round = 0;      // number of the latest round: +1 at every successful start
  std::uint32_t limit_secs = 0; // recording limit of the latest round
  std::optional<std::chrono::steady_clock::time_point> started_at;
  std::optional<std::chrono::steady_clock::time_point> stop_at;
  // Present while a round records: the running input stream and its shared state; dropping it
  // stops the stream.
  std::optional<Capture> capture;
  // The round's recording reminder; dropping the handle wakes its thread, which then plays nothing.
  std::optional<ReminderHandle> reminder;
  // The round's streamed upload while it runs; dropping it abandons the upload.
  std::optional<StreamUpload> upload;
};

// The shell keeps it as managed state behind its lock; a holder that fails while holding it
// leaves it broken for the rest of the process.
using SessionState = Guarded<Session>;

// Creates the record and hands it to the shell (once, while the shell is assembled).
void manage_session(shell::App& app);
// The record, or null before manage_session.
std::shared_ptr<SessionState> session_state(const shell::App& app);

// Stores the phase and detail (+1 epoch) and sends the event "phase" {phase, detail} to the
// window "hud" only. With a broken lock nothing is stored but the event is still sent. Any
// thread; never fails.
void set_phase(shell::App& app, Phase phase, std::string detail);

// After that many whole seconds, returns the HUD to Idle and hides it, unless the phase changed
// in between. Returns at once.
void arm_hide_timer(shell::App& app, std::chrono::seconds seconds);
// The waiting half of the hide timer; `armed` is the epoch read when it was armed (none when the
// lock was broken then).
asio::awaitable<void> hide_after(shell::App app, std::optional<std::uint64_t> armed, std::chrono::seconds seconds);

// Logs "<text>: <detail>", shows Failed with the text (translated) as detail, hides after the
// given seconds. The detail (the technical cause) goes only to the log.
void fail_round(shell::App& app, std::string_view text, std::string_view detail, std::chrono::seconds seconds);

// Shows OutOfCredits: kind 0 (credits spent, restore time known) with the hours until then,
// any other kind without. Hides after the given seconds. Logs nothing.
void refuse_out_of_credits(shell::App& app, std::uint8_t kind, std::uint64_t hours, std::chrono::seconds seconds);

// Drops the recording of the current round without finishing it; phase, detail, epoch and
// round stay, and no event is sent. With a broken lock only the capture, the streamed upload and
// the reminder are dropped.
void abort_round(shell::App& app);

}  // namespace vellamor
