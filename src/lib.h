#pragma once
// The app state of the running program: the one `Session` record (the round in progress and
// what the HUD shows). The phase functions that work on it are declared in phase.h, so that
// modules below the round can set phases without the round's types.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio.h"
#include "common.h"
#include "phase.h"
#include "platform/shell.h"
#include "recording_cue_player.h"
#include "stream_upload.h"

namespace vellamor {

struct Session {
  Phase phase = Phase::Idle;
  std::string detail;           // the HUD's message line: a translated failure or refusal text
  std::uint64_t epoch = 0;      // +1 at every stored set_phase and every release that stops a recording
  std::uint64_t round = 0;      // number of the latest round: +1 at every successful start
  std::uint32_t limit_secs = 0; // recording limit of the latest round
  // Whether a release ends the latest round: false for one started by `toggle`, which a second
  // launch ends whatever the talk key's route could deliver.
  bool release_edge = true;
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

// The waiting half of the hide timer; `armed` is the epoch read when it was armed (none when the
// lock was broken then).
asio::awaitable<void> hide_after(shell::App app, std::optional<std::uint64_t> armed, std::chrono::seconds seconds);

// The end of a round that leaves nothing to show: Idle stored and the HUD hidden, while `round`
// is still the latest and nothing records (else false, and the newer round keeps its phase and
// window). The hide is made only while that Idle stands, so a failure or a press shown right
// after it keeps its window. Waits for the main loop: never from a runtime worker.
bool settle_idle(shell::App& app, std::uint64_t round);

}  // namespace vellamor
