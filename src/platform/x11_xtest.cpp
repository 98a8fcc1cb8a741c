#include "platform/x11_xtest.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdlib>
#include <span>
#include <string>
#include <thread>

namespace vellamor::x11 {

void Display::Close::operator()(xcb_connection_t* c) const { xcb_disconnect(c); }

std::string connection_error_text(int xcb_error) {
  switch (xcb_error) {
    case 0: return "no error";
    case XCB_CONN_ERROR: return "the connection to the X server failed or was lost";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "the X server lacks an extension the request needs";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED: return "a request was longer than the X server accepts";
    case XCB_CONN_CLOSED_PARSE_ERR: return "the display name cannot be parsed";
    case XCB_CONN_CLOSED_INVALID_SCREEN: return "the X server has no such screen";
    case XCB_CONN_CLOSED_FDPASSING_FAILED: return "passing a file descriptor to the X server failed";
    default: return "X connection error " + std::to_string(xcb_error);
  }
}

Result<Display> Display::open() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return fail("DISPLAY is not set");
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (int err = xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return fail(std::string("cannot open display ") + name + ": " + connection_error_text(err));
  }
  return Display(c);
}

namespace {

std::string broken(xcb_connection_t* c) { return connection_error_text(xcb_connection_has_error(c)); }

}  // namespace

namespace {

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// The server's keyboard mapping: `per_key` keysyms for each key code from `min` on.
struct KeyboardMapping {
  int min = 0;
  int per_key = 0;
  std::vector<xcb_keysym_t> syms;

  std::span<const xcb_keysym_t> of(int code) const {
    const int i = code - min;
    if (per_key == 0 || i < 0 || static_cast<std::size_t>((i + 1) * per_key) > syms.size()) return {};
    return std::span<const xcb_keysym_t>(syms).subspan(static_cast<std::size_t>(i * per_key),
                                                       static_cast<std::size_t>(per_key));
  }
};

std::optional<KeyboardMapping> keyboard_mapping(xcb_connection_t* c) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  const int min = setup->min_keycode, max = setup->max_keycode;
  if (max < min) return std::nullopt;
  auto cookie = xcb_get_keyboard_mapping(c, static_cast<xcb_keycode_t>(min), static_cast<std::uint8_t>(max - min + 1));
  Reply<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(c, cookie, nullptr), &std::free);
  if (!reply) return std::nullopt;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
  const int count = xcb_get_keyboard_mapping_keysyms_length(reply.get());
  return KeyboardMapping{min, reply->keysyms_per_keycode, std::vector<xcb_keysym_t>(syms, syms + count)};
}

// Keys whose down state locks nothing by itself being held: the lock keys toggle on the press.
bool lock_keysym(xcb_keysym_t sym) {
  constexpr xcb_keysym_t kLocks[] = {0xFF7F /* Num_Lock */, 0xFFE5 /* Caps_Lock */, 0xFFE6 /* Shift_Lock */,
                                     0xFF14 /* Scroll_Lock */, 0xFE01 /* ISO_Lock */, 0xFE04 /* ISO_Level3_Lock */,
                                     0xFE13 /* ISO_Level5_Lock */};
  return std::find(std::begin(kLocks), std::end(kLocks), sym) != std::end(kLocks);
}

std::string key_name(const KeyboardMapping& mapping, int code) {
  for (xcb_keysym_t sym : mapping.of(code)) {
    if (sym == 0) continue;
    char name[64];
    if (xkb_keysym_get_name(sym, name, sizeof name) > 0) return name;
  }
  return "keycode " + std::to_string(code);
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

std::optional<std::uint8_t> x11_keycode_for(Display& display, std::uint32_t keysym) {
  auto mapping = keyboard_mapping(display.raw());
  if (!mapping || mapping->per_key == 0) return std::nullopt;
  const int keys = static_cast<int>(mapping->syms.size()) / mapping->per_key;
  for (int i = 0; i < keys; ++i) {
    auto syms = mapping->of(mapping->min + i);
    if (std::find(syms.begin(), syms.end(), keysym) == syms.end()) continue;
    const int code = mapping->min + i;
    if (code > 0xFF) return std::nullopt;
    return static_cast<std::uint8_t>(code);
  }
  return std::nullopt;
}

std::vector<std::pair<std::uint8_t, std::string>> x11_modifier_keys(Display& display) {
  xcb_connection_t* c = display.raw();
  Reply<xcb_get_modifier_mapping_reply_t> reply(
      xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr), &std::free);
  if (!reply) return {};
  auto mapping = keyboard_mapping(c).value_or(KeyboardMapping{});
  const int per_modifier = reply->keycodes_per_modifier;
  const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply.get());
  const auto in_row = [&](int row, xcb_keycode_t code) {
    return std::find(codes + row * per_modifier, codes + (row + 1) * per_modifier, code) != codes + (row + 1) * per_modifier;
  };
  std::vector<std::pair<std::uint8_t, std::string>> keys;
  // Rows 0 and 1 are Shift, which Shift+Insert holds anyway, and Lock.
  for (int row = 2; row < 8; ++row) {
    for (int k = 0; k < per_modifier; ++k) {
      const xcb_keycode_t code = codes[row * per_modifier + k];
      if (code == 0 || in_row(0, code)) continue;
      if (std::any_of(keys.begin(), keys.end(), [&](const auto& key) { return key.first == code; })) continue;
      auto syms = mapping.of(code);
      auto first = std::find_if(syms.begin(), syms.end(), [](xcb_keysym_t s) { return s != 0; });
      if (first != syms.end() && lock_keysym(*first)) continue;
      keys.emplace_back(code, key_name(mapping, code));
    }
  }
  return keys;
}

std::vector<std::pair<std::uint8_t, std::string>> x11_keys_down(Display& display,
                                                                  const std::vector<std::pair<std::uint8_t, std::string>>& keys) {
  xcb_connection_t* c = display.raw();
  Reply<xcb_query_keymap_reply_t> reply(xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr), &std::free);
  if (!reply) return {};
  std::vector<std::pair<std::uint8_t, std::string>> down;
  for (const auto& key : keys)
    if (reply->keys[key.first / 8] & (1u << (key.first % 8))) down.push_back(key);
  return down;
}

Result<void> x11_fake_key(Display& display, std::uint8_t keycode, bool pressed) {
  xcb_connection_t* c = display.raw();
  // Sending an extension request that the server lacks would make xcb close the connection.
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_test_id);
  if (!ext) return fail("XTEST lookup: " + broken(c));
  if (!ext->present) return fail("the X server has no XTEST extension");
  xcb_test_fake_input(c, pressed ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  if (xcb_connection_has_error(c)) return fail("XTEST key event: " + broken(c));
  return {};
}

namespace {

// Waits, then lifts; fails when the server still shows a modifier down after that. The talk key,
// when given, is waited for and lifted first, as its release is what ends its grab.
Result<HeldModifiers> settle_held_keys(Display& display, const HeldModifierTiming& timing,
                                       std::optional<std::uint8_t> talk_key) {
  using Clock = std::chrono::steady_clock;
  auto keys = x11_modifier_keys(display);
  HeldModifiers report;
  if (talk_key) {
    auto mapping = keyboard_mapping(display.raw()).value_or(KeyboardMapping{});
    std::erase_if(keys, [&](const auto& key) { return key.first == *talk_key; });
    report.talk_key_name = key_name(mapping, *talk_key);
    keys.insert(keys.begin(), {*talk_key, report.talk_key_name});
  }
  const auto is_talk_key = [&](std::uint8_t code) { return talk_key && code == *talk_key; };
  const auto start = Clock::now();
  auto down = x11_keys_down(display, keys);
  if (down.empty()) return report;
  if (std::any_of(down.begin(), down.end(), [&](const auto& key) { return is_talk_key(key.first); }))
    report.talk_key = TalkKeyEnd::CameUp;
  while (true) {
    const auto waited = Clock::now() - start;
    if (waited >= timing.bound) break;
    std::this_thread::sleep_for(std::min<Clock::duration>(timing.poll, timing.bound - waited));
    down = x11_keys_down(display, keys);
    if (down.empty()) {
      report.waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      return report;
    }
  }
  report.waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  for (const auto& [code, name] : down) {
    TRY(x11_fake_key(display, code, false));
    if (is_talk_key(code)) report.talk_key = TalkKeyEnd::Lifted;
    else report.lifted.push_back(name);
  }
  // The key state of another keyboard device may not follow an XTEST release: then the keys
  // would still go out combined with it.
  auto still = x11_keys_down(display, down);
  std::vector<std::string> names;
  for (const auto& key : still)
    if (!is_talk_key(key.first)) names.push_back(key.second);
  if (!names.empty()) return fail("modifier keys held down: " + joined(names));
  return report;
}

}  // namespace

namespace {

// After the wait every modifier, and the talk key unless its grab was ended under a key that stays
// down, is up: one down now was pressed since.
std::vector<std::string> pressed_since(Display& display, const HeldModifiers& held,
                                       const std::optional<HeldTalkKey>& talk_key) {
  auto keys = x11_modifier_keys(display);
  if (talk_key && held.talk_key != TalkKeyEnd::GrabEnded) keys.emplace_back(talk_key->keycode, held.talk_key_name);
  std::vector<std::string> names;
  for (const auto& key : x11_keys_down(display, keys)) names.push_back(key.second);
  return names;
}

}  // namespace

namespace {

// A request with a reply: once it comes, the server has handled every request sent before it.
bool round_trip(xcb_connection_t* c) {
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_get_input_focus_reply_t> reply(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), &error), &std::free);
  std::free(error);
  return reply != nullptr;
}

// A keyboard grab that becomes active after the keyboard was found free, seen in the focus events.
// For as long as a grab lasts the server reports the focus as moved to the grab window (mode
// NotifyGrab): the focused window gets a FocusOut, whether it is a top-level or a window inside
// one; with the focus PointerRoot or None (or on the root itself) the root window does, and a
// grab on the root sends it a FocusIn. A grab on the focused window itself moves nothing and is
// not seen. Each client selects its own focus events, so watching another's window changes nothing
// for it.
class GrabWatch {
 public:
  explicit GrabWatch(xcb_connection_t* c) : c_(c), root_(xcb_setup_roots_iterator(xcb_get_setup(c)).data->root) {
    select(root_);
  }

  // The window that has the focus now. An unchecked request: a window gone meanwhile gives an
  // error in the queue, which read() drops.
  void watch(xcb_window_t window) {
    if (window == root_ || window == watched_) return;
    select(window);
    watched_ = window;
  }

  // From the request with this sequence number on, a grab counts; our own check's grab, whose
  // request came earlier, does not. Events of an earlier mark's time are let go.
  void mark(unsigned sequence) {
    since_ = sequence;
    first_grab_.reset();
    read();
  }

  // Whether a grab became active since the mark, as far as the events read so far tell (a round
  // trip just before makes that every event the server sent up to its reply); with `before`, only
  // one the server took before it took that request of ours.
  bool grab_seen(std::optional<unsigned> before = std::nullopt) {
    read();
    return first_grab_ && (!before || after(*before, *first_grab_));
  }

 private:
  void select(xcb_window_t window) {
    const std::uint32_t mask = XCB_EVENT_MASK_FOCUS_CHANGE;
    xcb_change_window_attributes(c_, window, XCB_CW_EVENT_MASK, &mask);
  }

  // True when sequence number `later` comes after `earlier` (they wrap).
  static bool after(std::uint32_t later, std::uint32_t earlier) {
    return static_cast<std::int32_t>(later - earlier) > 0;
  }

  // Only what the connection has read already; nothing waits for the server. An event carries the
  // number of the last request of ours that the server had taken when it made the event, so those
  // made from the marked request on are told from those of our own grab before it.
  void read() {
    while (xcb_generic_event_t* ev = xcb_poll_for_queued_event(c_)) {
      const auto type = ev->response_type & 0x7F;
      if ((type == XCB_FOCUS_IN || type == XCB_FOCUS_OUT) && since_ && !first_grab_ &&
          reinterpret_cast<const xcb_focus_in_event_t*>(ev)->mode == XCB_NOTIFY_MODE_GRAB &&
          !after(*since_, ev->full_sequence))
        first_grab_ = ev->full_sequence;
      std::free(ev);
    }
  }

  xcb_connection_t* c_;
  xcb_window_t root_;
  xcb_window_t watched_ = XCB_NONE;
  std::optional<std::uint32_t> since_;
  std::optional<std::uint32_t> first_grab_;  // of the first grab event since the mark
};

// A keyboard grab of ours answers whether another client holds one: the server refuses it then.
// Ours is taken on the focused window, since a grab on any other moves the focus there and back,
// which toolkits see as the window losing the focus. Nothing when no answer came (the window may
// have gone meanwhile). `sequence` gets the number of the grab's request.
std::optional<std::uint8_t> try_grab_keyboard(xcb_connection_t* c, xcb_window_t window, unsigned& sequence) {
  auto cookie = xcb_grab_keyboard(c, 0, window, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
  sequence = cookie.sequence;
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_grab_keyboard_reply_t> reply(xcb_grab_keyboard_reply(c, cookie, &error), &std::free);
  std::free(error);
  if (!reply) return std::nullopt;
  return reply->status;
}

// True while another client holds an active keyboard grab; then every key goes to it, none to the
// focused window. Either way `watch` counts grabs from the end of this check on.
Result<bool> keyboard_grabbed_elsewhere(xcb_connection_t* c, GrabWatch& watch) {
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  Reply<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr), &std::free);
  if (!focus) return fail("cannot read the input focus: " + broken(c));
  xcb_window_t window = focus->focus;
  if (window == XCB_NONE || window == XCB_INPUT_FOCUS_POINTER_ROOT) window = root;
  // Watched before the grab's request, so that no grab after ours can come unseen.
  watch.watch(window);
  unsigned attempt = 0;
  auto status = try_grab_keyboard(c, window, attempt);
  if (window != root && (!status || *status == XCB_GRAB_STATUS_NOT_VIEWABLE))
    status = try_grab_keyboard(c, root, attempt);
  if (!status) return fail("cannot tell whether another client holds the keyboard: " + broken(c));
  switch (*status) {
    case XCB_GRAB_STATUS_SUCCESS: {
      watch.mark(xcb_ungrab_keyboard(c, XCB_CURRENT_TIME).sequence);
      // The round trip has the server done with our grab before any key of the paste follows.
      if (!round_trip(c)) return fail("cannot let the keyboard go again: " + broken(c));
      return false;
    }
    case XCB_GRAB_STATUS_ALREADY_GRABBED:
    case XCB_GRAB_STATUS_FROZEN: watch.mark(attempt); return true;
    default: return fail("cannot tell whether another client holds the keyboard: grab status " + std::to_string(*status));
  }
}

// Whether a grab that the focus events show after the check was another client's. One of ours
// read a press while it was active (its shortcut's own press, at the least); another's did not.
// An error when our count cannot be read.
Result<bool> foreign_grab_seen(GrabWatch& watch, const SendChecks& checks, const Result<std::uint64_t>& own_before,
                               std::optional<unsigned> before = std::nullopt) {
  if (!watch.grab_seen(before)) return false;
  if (!checks.own_presses) return true;
  if (!own_before) return fail(own_before.error());
  return TRY(checks.own_presses()) == *own_before;
}

// How the wait for another client's keyboard grab ended.
struct ForeignGrab {
  std::chrono::milliseconds waited{0};
  bool ours = false;  // the grab is one of ours after all: a shortcut of ours is down
  // The presses our grabs had read before the last check (0 without that check).
  Result<std::uint64_t> own_presses = std::uint64_t{0};
};

// Another client's active grab (an open menu, a screen locker, a full-screen game) takes the keys
// from the window; it is waited for as a held modifier is, and the paste fails at the bound. A
// grab of our own registrar, whose shortcut was pressed again meanwhile, ends the wait at once:
// the checks after it hold the keys back for that round.
Result<ForeignGrab> wait_for_foreign_grab(Display& display, GrabWatch& watch, const HeldModifierTiming& timing,
                                          const SendChecks& checks) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  ForeignGrab report;
  for (bool first = true;; first = false) {
    if (checks.own_presses) report.own_presses = checks.own_presses();
    if (!TRY(keyboard_grabbed_elsewhere(display.raw(), watch))) {
      if (first) return report;
      break;
    }
    if (checks.own_grab_active && checks.own_grab_active()) {
      report.ours = true;
      return report;
    }
    const auto waited = Clock::now() - start;
    if (waited >= timing.bound)
      return fail("another client holds the keyboard (as an open menu or a screen locker does) and kept it for " +
                  std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()) +
                  " ms: no key was sent");
    std::this_thread::sleep_for(std::min<Clock::duration>(timing.poll, timing.bound - waited));
  }
  report.waited = std::max(std::chrono::milliseconds(1),
                           std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
  return report;
}

}  // namespace

Result<HeldModifiers> x11_send_shift_insert(const HeldModifierTiming& timing, const std::optional<HeldTalkKey>& talk_key,
                                            const SendChecks& checks) {
  auto display = Display::open();
  if (!display) return fail("no X display to write through: " + display.error());
  xcb_connection_t* c = display->raw();

  GrabWatch watch(c);
  Result<void> keys;
  Result<HeldModifiers> held;
  if (auto shift = x11_keycode_for(*display, kKeysymShiftL); !shift) {
    keys = fail("no keycode for Shift");
  } else if (auto insert = x11_keycode_for(*display, kKeysymInsert); !insert) {
    keys = fail("no keycode for Insert");
  } else if (held = settle_held_keys(*display, timing, talk_key ? std::optional(talk_key->keycode) : std::nullopt);
             !held) {
    keys = fail(held.error());
  } else if (auto ended = talk_key ? talk_key->end_grab() : Result<bool>(false); !ended) {
    // The grab may still be active: the keys would go to it and be lost.
    keys = fail("the talk key's grab could not be ended: " + ended.error());
  } else {
    if (*ended) held->talk_key = TalkKeyEnd::GrabEnded;
    std::optional<std::uint64_t> taken_before;
    bool sent = false;
    std::optional<unsigned> after_insert;
    auto foreign = wait_for_foreign_grab(*display, watch, timing, checks);
    if (foreign && !foreign->ours) held->grab_waited = foreign->waited;
    if (!foreign) {
      keys = fail(foreign.error());
    } else if (checks.may_send && !checks.may_send()) {
      held->pressed_again = "a newer round holds the talk key";
    } else if (auto again = pressed_since(*display, *held, talk_key); !again.empty()) {
      held->pressed_again = "pressed again before the keys went out: " + joined(again);
    } else if (auto taken = foreign_grab_seen(watch, checks, foreign->own_presses); !taken || *taken) {
      // The looks since the check were round trips: a grab taken before them is seen here.
      keys = taken ? fail("another client took the keyboard after it was found free (as an open menu or a screen "
                          "locker does): no key was sent")
                   : fail("cannot tell whose keyboard grab began before the keys: " + taken.error());
    } else {
      if (checks.presses_taken)
        if (auto n = checks.presses_taken(*insert)) taken_before = *n;
      sent = true;
      keys = x11_fake_key(*display, *shift, true);
      if (keys) keys = x11_fake_key(*display, *insert, true);
      // The server takes an XTEST key as it takes its request. A grab it took after the Insert
      // press came too late to take the paste (the window has pressed Shift+Insert by then): this
      // request right after the press tells such a grab from one that took the keys.
      if (keys) after_insert = xcb_no_operation(c).sequence;
      if (keys) keys = x11_fake_key(*display, *insert, false);
      // Shift goes up in every case, so that a half-sent combination never leaves it held.
      auto shift_up = x11_fake_key(*display, *shift, false);
      if (keys) keys = shift_up;
    }
    // After this round trip every key is through the server, and every focus event the server
    // made until then has been read.
    if (keys && sent) (void)round_trip(c);
    if (keys && taken_before) {
      // A grab of ours that had become active meanwhile (the talk key pressed as the keys went
      // out) took Insert.
      if (auto n = checks.presses_taken(*insert); !n)
        keys = fail("cannot tell whether the keys reached the window: " + n.error());
      else if (*n != *taken_before)
        held->pressed_again = "the talk key was pressed as the keys went out, and its grab took them";
    }
    if (keys && sent && held->pressed_again.empty()) {
      // Another client's grab taken while the keys went out took some of them: the window may
      // have had Shift alone, or nothing. Nothing is sent again.
      if (auto taken = foreign_grab_seen(watch, checks, foreign->own_presses, after_insert); !taken)
        keys = fail("cannot tell whether the keys reached the window: " + taken.error());
      else if (*taken)
        keys = fail("another client took the keyboard while the keys went out (as an open menu or a screen locker "
                    "does): they may have gone to it instead of the window");
    }
  }

  Result<void> flushed;
  if (xcb_flush(c) <= 0) flushed = fail(broken(c));

  Result<void> answered;
  xcb_generic_error_t* error = nullptr;
  std::unique_ptr<xcb_get_input_focus_reply_t, decltype(&std::free)> focus(
      xcb_get_input_focus_reply(c, xcb_get_input_focus(c), &error), &std::free);
  if (!focus) {
    std::string why = error ? "X error " + std::to_string(error->error_code) : broken(c);
    answered = fail("keys were sent but the server never answered: " + why);
  }
  std::free(error);

  if (!keys) return fail(keys.error());
  if (!flushed) return fail(flushed.error());
  if (!answered) return fail(answered.error());
  return std::move(*held);
}

}  // namespace vellamor::x11
