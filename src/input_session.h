#pragma once
// The input session of the portal typing route and the program's side of its EI conversation:
// answering the server's handshake, binding the keyboard alone, following the device, its keymap
// and its resumed state, and typing one key (optionally with Shift) as an EI sender.
//
// Only the injection thread touches a session; nothing here locks.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common.h"
#include "input_session_portal.h"
#include "platform/ei.h"

struct xkb_keymap;

namespace vellamor {

struct XkbKeymapUnref {
  void operator()(xkb_keymap* keymap) const;
};
using XkbKeymap = std::unique_ptr<xkb_keymap, XkbKeymapUnref>;

// Compiles an XKB text keymap (text format v1, no flags) in a fresh context of its own. A
// trailing NUL, which servers count in the size they announce, is accepted. A text with a comma
// right after an opening brace is refused before the library sees it (libxkbcommon 1.5 crashes on
// a key body that opens with one).
Result<XkbKeymap> compile_keymap(std::string_view text);

using InputClock = std::chrono::steady_clock;

// How long `send_key` waits for a suspended device. The defaults are the product's; tests pass
// shorter ones.
struct InputSessionTiming {
  InputClock::duration resume_wait = std::chrono::seconds(3);
  InputClock::duration resume_step = std::chrono::milliseconds(20);
};
inline constexpr InputSessionTiming kInputSessionTiming{};

inline constexpr std::uint32_t kKeysymShiftL = 0xFFE1;

struct InputSession {
  explicit InputSession(ei::Connection c) : connection(std::move(c)) {}

  XkbKeymap keymap;                   // the newest of a dispatch's keymaps that compiled; any keyboard
  // The server's layout may be a keymap that was never read (its newest keymaps failed after one
  // was left untried): `keymap` is gone and no key goes out until a later keymap compiles.
  bool layout_unknown = false;
  std::optional<std::string> closed;  // once set, every dispatch and key fails with it
  ei::Connection connection;
  // The RemoteDesktop session that handed out the socket; closed when the session is dropped
  // (input_session_injector.h).
  std::optional<PortalSession> portal;
  std::optional<std::uint64_t> keyboard;  // the ei_keyboard object of `device`
  std::optional<std::uint64_t> device;    // the device that announced `keyboard`
  std::uint32_t last_serial = 0xFFFFFFFF;
  std::uint32_t sequence = 0;  // for the next start_emulating
  bool resumed = false;
};

// Handles everything the server has sent so far and flushes the answers. Never waits for data.
// Of the keymaps met, those a memfd or tmpfs file holds are read at the end, the newest first,
// until one compiles (of a storm, only its first and last few); the layout in use stays when none
// does and all were tried, and is unknown when one was left untried. Refusals, failed compiles and
// untried keymaps make one log line. The dispatch that meets a `disconnected` event still
// succeeds; later ones fail.
Result<void> dispatch_ei_events(InputSession& session);

// Presses and releases the key that produces `keysym`, with Shift held around it when asked.
// Waits up to the timing's resume wait for a suspended device. Fails without a key when the
// connection is closed, also when its own dispatch is the one that met the server's goodbye.
Result<void> send_key(InputSession& session, std::uint32_t keysym, bool shift,
                      const InputSessionTiming& timing = kInputSessionTiming);

// The evdev code of the lowest key whose shift level 0 or 1 in layout 0 produces `keysym`.
std::optional<std::uint32_t> evdev_code_for(const InputSession& session, std::uint32_t keysym);

}  // namespace vellamor
