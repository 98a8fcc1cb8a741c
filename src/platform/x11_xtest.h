#pragma once
// Synthetic keys on X11 through the XTEST extension, on a connection of libxcb. xcb rather than
// Xlib: an unchecked xcb request drops the error the server may send for it, while Xlib routes
// every error to one process-wide handler that the key grabs need for themselves.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common.h"

struct xcb_connection_t;

namespace vellamor::x11 {

inline constexpr std::uint32_t kKeysymShiftL = 0xFFE1;
inline constexpr std::uint32_t kKeysymInsert = 0xFF63;

// One connection to the display named by DISPLAY, closed with the object.
class Display {
 public:
  // The server's refusal or an unusable DISPLAY gives the client's text for it.
  static Result<Display> open();
  xcb_connection_t* raw() const { return conn_.get(); }
  // Hands the connection over to a caller that closes it itself.
  xcb_connection_t* release() { return conn_.release(); }

 private:
  struct Close {
    void operator()(xcb_connection_t* c) const;
  };
  explicit Display(xcb_connection_t* c) : conn_(c) {}
  std::unique_ptr<xcb_connection_t, Close> conn_;
};

// The text for a connection that xcb marked broken (0 when it is fine).
std::string connection_error_text(int xcb_error);

// The lowest key code whose keyboard mapping carries the keysym at any group or level.
std::optional<std::uint8_t> x11_keycode_for(Display& display, std::uint32_t keysym);

// One XTEST FakeInput key event (time 0). The request is not waited for, and an error the server
// sends back for it is dropped.
Result<void> x11_fake_key(Display& display, std::uint8_t keycode, bool pressed);

// Modifier keys other than Shift that are still down when a paste goes out (the talk key's
// Ctrl+Alt, held a moment after its last key) would turn Shift+Insert into a combination that most
// fields ignore. The paste waits for them, polling, up to `bound`.
struct HeldModifierTiming {
  std::chrono::milliseconds bound = std::chrono::milliseconds(1500);
  std::chrono::milliseconds poll = std::chrono::milliseconds(10);
};
inline constexpr HeldModifierTiming kHeldModifierTiming{};

// The talk key of the native route, when its key is down as the paste begins: the server's grab
// of it is then active and sends every key, Shift+Insert too, to the grabbing connection instead
// of the focused window. It ends when that key comes up.
struct HeldTalkKey {
  std::uint8_t keycode = 0;
  // Ends the grab from the connection that owns it; true when one was still active.
  std::function<Result<bool>()> end_grab;
};

// How the talk key's grab ended before the keys went out.
enum class TalkKeyEnd : std::uint8_t {
  NotHeld = 0,    // no talk key was down
  CameUp = 1,     // the user let it go within the bound
  Lifted = 2,     // released by us through XTEST at the bound, which ended the grab
  GrabEnded = 3,  // still down on a keyboard XTEST cannot release: its grab ended by its owner
};

// The last looks before and after the keys. A key pressed once the wait is over (the talk key
// pressed again for a newer round) would take the keys into that round's grab or combine them with
// its modifiers: the keys must not go out then, and keys that went into a grab of ours did not
// reach the window.
struct SendChecks {
  // Right before Shift goes down: false when the keys must not go out now.
  std::function<bool()> may_send;
  // How many presses of a key code a grab of ours has taken so far; an error when unknown.
  std::function<Result<std::uint64_t>(std::uint8_t keycode)> presses_taken;
  // True while a grab of ours is active (a shortcut's key is down), which then is no other
  // client's grab.
  std::function<bool()> own_grab_active;
  // How many key presses grabs of ours have read so far, of any key: a change tells that a grab
  // which became active meanwhile was ours, not another client's.
  std::function<Result<std::uint64_t>()> own_presses;
};

// What the paste had to do about modifiers held by the user.
struct HeldModifiers {
  std::chrono::milliseconds waited{0};  // until they came up (0: none was down)
  std::vector<std::string> lifted;      // modifiers released by us at the bound, by keysym name
  TalkKeyEnd talk_key = TalkKeyEnd::NotHeld;
  std::string talk_key_name;            // its keysym name, when it was down
  // How long another client's active keyboard grab held the keys back (0: none was held).
  std::chrono::milliseconds grab_waited{0};
  // Set when no key reached the window because a key went down again after the wait (the keys
  // were held back, or went into a grab of ours): what happened, for the log. The paste did not
  // happen and may be made again once that key is up.
  std::string pressed_again;
};

// The key codes of the modifiers that count as held: those of Control and Mod1 to Mod5 in the
// server's modifier mapping, except lock keys (Num_Lock, Caps_Lock...), whose down state changes
// nothing. With the keysym name of each.
std::vector<std::pair<std::uint8_t, std::string>> x11_modifier_keys(Display& display);

// Those of `keys` that the server's keyboard state (QueryKeymap) shows down; none when the state
// cannot be read.
std::vector<std::pair<std::uint8_t, std::string>> x11_keys_down(Display& display,
                                                                  const std::vector<std::pair<std::uint8_t, std::string>>& keys);

// Shift+Insert on a connection of its own: the keys go out, then a flush and a round trip prove
// the server took them. A Shift that went down is always let up again. Before Shift goes down,
// held modifiers, and the talk key when one is given, are waited for; those still down at the
// bound are released through XTEST and never pressed again (the user's own release later finds
// them up, which does no harm). When the server still shows a modifier down after that, no key is
// sent and the paste fails. A talk key still down then is another keyboard's: its grab is ended by
// its owner, and when that fails no key is sent either. Right before the keys, `checks` and the
// server's key state are asked again: a modifier or the talk key down by then holds the keys back,
// and keys that a grab of ours took count as not sent (both reported in `pressed_again`). Another
// client's active keyboard grab would take the keys too: it is waited for up to the bound, and
// when it is still held then no key is sent and the paste fails. One taken by another client after
// the keyboard was found free (a grab that comes and goes, or one that a key of the paste sets
// off) is seen in the focus events: before the keys, none is sent; once they went out, the paste
// fails all the same, as keys of it went to that client.
Result<HeldModifiers> x11_send_shift_insert(const HeldModifierTiming& timing = kHeldModifierTiming,
                                            const std::optional<HeldTalkKey>& talk_key = std::nullopt,
                                            const SendChecks& checks = {});

}  // namespace vellamor::x11
