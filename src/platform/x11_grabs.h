#pragma once
// The global-shortcut registrar on X11: passive key grabs on the root window, one press and one
// release per physical hold, handed to one handler.
//
// libX11 is opened with dlopen on the first registration, so that a machine without it (or a
// session without a display) loses only the talk key. The registrar then keeps a display
// connection and a thread of its own that owns it; the events go out on a second thread, the
// delivery thread, so that a handler that waits (for a lock held by someone who is registering)
// never stalls the registrar.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common.h"
#include "platform/shortcut.h"

namespace vellamor::x11 {

enum class ShortcutState : std::uint8_t { Pressed = 0, Released = 1 };
using ShortcutHandler = std::function<void(const ParsedHotkey&, ShortcutState)>;

// What a registration refused because another client holds the combination says (within its text).
inline constexpr std::string_view kHotkeyTaken = "HotKey already registered";

// Timings that tests shrink.
struct GrabTiming {
  // How long a registration waits for the registrar's thread before it gives up.
  std::chrono::milliseconds request_wait{10000};
};
inline constexpr GrabTiming kGrabTiming{};

class GlobalShortcuts {
 public:
  explicit GlobalShortcuts(ShortcutHandler handler = {}, GrabTiming timing = kGrabTiming);
  // Ends the threads (waiting for a handler call under way) and closes the connection, which
  // releases every grab.
  ~GlobalShortcuts();
  GlobalShortcuts(const GlobalShortcuts&) = delete;
  GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

  // Replaces the handler; events already queued go to the new one.
  void set_handler(ShortcutHandler handler);
  // Runs on the registrar's thread each time it has taken requests, before it carries them out.
  void set_before_requests_hook_for_tests(std::function<void()> hook);

  // Grabs the shortcut on the root window in every state of Caps Lock and Num Lock. Fails
  // without libX11 or a display, for a key without a key code or a modifier the server's modifier
  // map lacks, and when the server refuses a grab (text containing kHotkeyTaken when another
  // client holds the combination); nothing stays grabbed then. Registering a registered shortcut
  // succeeds at once. Waits only for the registrar's thread, never for the handler.
  Result<void> register_shortcut(const ParsedHotkey& hotkey);

  // A lookup under the registrar's lock.
  bool is_registered(const ParsedHotkey& hotkey);

  // Releases the grabs of a registered shortcut; fails for one that is not registered.
  Result<void> unregister_shortcut(const ParsedHotkey& hotkey);

  // While the key of a registered shortcut is down, the server's grab of it is active and sends
  // every key of the keyboard to the registrar, none to the focused window.
  struct HeldKey {
    std::uint8_t keycode = 0;
    std::string key;  // the shortcut's key, as registered ("Space")
  };
  // The shortcut whose key is down, as the last event the registrar read left it (a release the
  // server has sent but the registrar not yet read still counts as down). A lookup under its lock.
  std::optional<HeldKey> held_key();

  // Ends that active grab from the registrar's own connection, after reading every event the
  // server has sent it so far (a release that already ended the grab counts). The passive grabs
  // stay, so the next press works as before; the release of this hold goes to the focused window
  // and no Released is delivered for it. True when a grab was ended, false when none was active
  // (or the registrar never started). Waits up to `wait` for the registrar's thread.
  Result<bool> end_active_grab(std::chrono::milliseconds wait);

  // The shortcut whose key is down once every event the server has sent so far is read (a round
  // trip on the registrar's own connection); none when the registrar never started. Waits up to
  // `wait` for the registrar's thread.
  Result<std::optional<HeldKey>> held_key_now(std::chrono::milliseconds wait);

  // How many presses of `keycode` reached the registrar so far, every event the server has sent
  // read first. A key that is not a shortcut's reaches it only through an active grab of ours,
  // which took the press from the focused window. 0 when the registrar never started.
  Result<std::uint64_t> presses_taken(std::uint8_t keycode, std::chrono::milliseconds wait);

  // How many presses of any key, shortcut presses included, reached the registrar so far, every
  // event the server has sent read first. Each came through a grab of ours: one more means such a
  // grab was active meanwhile. 0 when the registrar never started.
  Result<std::uint64_t> presses_read(std::chrono::milliseconds wait);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// The program's registrar (never destroyed).
GlobalShortcuts& global_shortcuts();

}  // namespace vellamor::x11
