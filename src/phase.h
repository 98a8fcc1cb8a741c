#pragma once
// What the HUD shows: the phase of the program with its message line, the hide timer, and the
// failure and refusal states that end a round. Modules at any height set phases through this
// header; it names no round type (the `Session` record that holds the phase, with the round's
// members, is in lib.h, whose lib.cpp defines these functions).
//
// Every function here may be called from any thread, the runtime's included: none waits for the
// main loop.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vellamor {

namespace shell {
class App;
}
struct CreditCheck;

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

// Stores the phase and detail (+1 epoch) and sends the event "phase" {phase, detail} to the
// window "hud" only (posted to the main thread). With a broken lock nothing is stored but the
// event is still sent. Never fails.
void set_phase(shell::App& app, Phase phase, std::string detail);

// After that many whole seconds, returns the HUD to Idle and hides it, unless the phase changed
// in between. Returns at once.
void arm_hide_timer(shell::App& app, std::chrono::seconds seconds);

// Logs "<text>: <detail>", shows Failed with the text (translated) as detail, hides after the
// given seconds. The detail (the technical cause) goes only to the log.
void fail_round(shell::App& app, std::string_view text, std::string_view detail, std::chrono::seconds seconds);

// Shows OutOfCredits for a refusing credit check: Wait with the hours until the credits return,
// Redeem without. Hides after the given seconds. Logs nothing.
void refuse_out_of_credits(shell::App& app, const CreditCheck& refusal, std::chrono::seconds seconds);

// Drops the recording of the current round without finishing it; phase, detail, epoch and
// round stay, and no event is sent. With a broken lock only the capture, the streamed upload and
// the reminder are dropped.
void abort_round(shell::App& app);

}  // namespace vellamor
