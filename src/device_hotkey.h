#pragma once
// The talk key read straight from the keyboard devices, for desktops that offer neither a native
// global shortcut nor the GlobalShortcuts portal.
//
// One thread (the device hotkey thread) watches the user's login session through logind and
// listens only while that session is active and unlocked and every keyboard can be read. It
// starts, stops and restarts our keyboard-device listener and turns its reports into round
// calls. The route's state, `DeviceHotkeyState`, tells the commands and the tray whether it works
// and, if not, why.
//
// Lock order: the device state before nothing; it is released before the configured hotkey's
// lock is taken.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common.h"
#include "platform/keyboard_devices.h"
#include "platform/shell.h"

namespace vellamor {

// The route's timings. The defaults are the product's; tests and benches pass their own.
struct DeviceHotkeyTiming {
  // How often the login session and the keyboard access are checked.
  std::chrono::milliseconds check_every{250};
  // Reply timeout of the one-time logind lookup (GetUser, the user's Display).
  std::chrono::milliseconds lookup_timeout{200};
  // Reply timeout of each session property read of a check.
  std::chrono::milliseconds property_timeout{100};
  // How long reads that get no reply in time leave the route as it is (a round already held goes
  // on, a new press waits for an answer); a silence that lasts longer counts as a locked session.
  std::chrono::milliseconds unanswered_limit{2000};
  // How often the listener's reports are taken.
  std::chrono::milliseconds poll_every{10};
};
inline constexpr DeviceHotkeyTiming kDeviceHotkeyTiming{};

using keyboard::DeviceHotkey;

// "Desktop session is locked or inactive": the problem while the login session is not usable.
inline constexpr std::string_view kSessionUnusable = "Desktop session is locked or inactive";
// What keyboard_access_missing compares with.
inline constexpr std::string_view kKeyboardAccessNotEnabled = "Keyboard access has not been enabled by the Vellamor installer";
inline constexpr std::string_view kNoKeyboard = "No keyboard is connected";

// One running listener and the id of the talk key registered on it.
struct DeviceListener {
  std::unique_ptr<keyboard::Listener> handle;  // reports, registration, stop
  std::uint32_t hotkey_id = 0;
};

struct DeviceHotkeyState {
  std::optional<DeviceListener> listener;  // none while the route is stopped
  std::string problem;                     // why it is stopped; "" while listening and before the first check
  bool held = false;                       // the talk key is down, as the last delivered reports say
};

// The route's state behind its one lock (held for a check's state changes, a drain of reports, and
// by set_hotkey across its steps on this route).
Guarded<DeviceHotkeyState>& device_hotkey_state();

// Nothing when every keyboard's node opens; else "Keyboard access has not been enabled by the
// Vellamor installer", "No keyboard is connected", or the read error of the input class
// directory. Keeps no state and takes no lock.
std::optional<std::string> check_keyboard_access();

// The problem text while no listener runs; nothing while one runs.
std::optional<std::string> device_hotkey_problem();

// True exactly when the device route stopped because the process cannot read every keyboard.
bool keyboard_access_missing();

// True while the device route is stopped because the login session is locked or inactive (or
// logind stayed silent past the limit): keys typed now would go to whatever is in front of it.
bool device_session_unusable();

// What logind says of the login session when asked right before keys are typed.
enum class SessionNow : std::uint8_t {
  NotAsked,    // the device route does not run in this process: there is nothing to ask
  Usable,      // active and unlocked
  Unusable,    // locked, inactive, not found, a read refused, or the route stopped for the session
  Unanswered,  // no answer within the route's unanswered_limit: counts as a locked session
  Unreachable,  // no connection to the system bus within that limit: logind could not be asked
};

struct SessionCheck {
  SessionNow answer = SessionNow::NotAsked;
  std::chrono::milliseconds waited{0};  // for logind's answer (and for another paste's reads)
  bool late = false;                    // longer than the route's own reads wait for theirs
  std::string bus_error;                // Unreachable: why the last try at the system bus failed
};

// Asks logind now whether the login session is active and unlocked: keys about to be typed on
// the device route must not rely on the route's last check, which is up to check_every old and
// may have gone unanswered. Reads on a system-bus connection of its own (the route's belongs to
// its thread), on the calling thread, and waits at most the route's unanswered_limit, the time
// another paste's reads hold that connection included. That connection is opened when the route
// has found its session; when that failed, or the connection was lost since, it is opened again
// here within the same limit. A route stopped for the session answers Unusable without a read.
SessionCheck check_device_session_now();

#ifdef VELLAMOR_TESTING
// Runs `hook` before each open of the connection that check_device_session_now reads on; a text
// from it fails that open with the text, as a system bus that refuses the connection would. An
// empty function removes it.
void set_session_bus_open_hook_for_tests(std::function<std::optional<std::string>()> hook);
#endif

// The modifiers other than Shift (DeviceModifier bits) that the route's listener sees held on any
// keyboard; none while no listener runs, when nothing can be known about the keyboards.
std::optional<std::uint32_t> device_held_modifiers();

// One part of the talk-key text in the listener's vocabulary: Delete becomes ForwardDelete,
// ArrowUp Up (and the other arrows), Backquote Grave, BracketLeft/Right LeftBracket/RightBracket,
// KeyA A, Digit7 7; anything else stays.
std::string device_key_name(std::string_view part);

// The talk-key text in the listener's form (each part trimmed and mapped), or the parser's text.
Result<DeviceHotkey> parse_device_hotkey(std::string_view text);

// Stops the listener's thread and waits for it; no report of it is delivered afterwards.
void stop_device_listener(DeviceListener& listener);

// What the route calls outside itself: the round's functions and the notice of a change, passed in
// by the talk-key start (run_device_hotkey), which sits above both.
struct DeviceRouteCalls {
  std::function<void(shell::App&)> press;    // start_round, a release edge will follow
  std::function<void(shell::App&)> release;  // release_round
  std::function<void(shell::App&)> abort;    // abort_round: the route stopped while the key was held
  std::function<void(shell::App&)> changed;  // the route's running state or problem changed
};

// The loop: finds the login session once, then checks it and the keyboard access every
// check_every and takes the listener's reports every poll_every. Never returns.
[[noreturn]] void listen_device_hotkey(shell::App app, const DeviceRouteCalls& calls,
                                       const DeviceHotkeyTiming& timing = kDeviceHotkeyTiming);

}  // namespace vellamor
