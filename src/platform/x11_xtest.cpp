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

// A keyboard grab of ours answers whether another client holds one: the server refuses it then.
// Ours is taken on the focused window, since a grab on any other moves the focus there and back,
// which toolkits see as the window losing the focus. Nothing when no answer came (the window may
// have gone meanwhile).
std::optional<std::uint8_t> try_grab_keyboard(xcb_connection_t* c, xcb_window_t window) {
  auto cookie = xcb_grab_keyboard(c, 0, window, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_grab_keyboard_reply_t> reply(xcb_grab_keyboard_reply(c, cookie, &error), &std::free);
  std::free(error);
  if (!reply) return std::nullopt;
  return reply->status;
}

// True while another client holds an active keyboard grab; then every key goes to it, none to the
// focused window.
Result<bool> keyboard_grabbed_elsewhere(xcb_connection_t* c) {
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  Reply<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr), &std::free);
  if (!focus) return fail("cannot read the input focus: " + broken(c));
  xcb_window_t window = focus->focus;
  if (window == XCB_NONE || window == XCB_INPUT_FOCUS_POINTER_ROOT) window = root;
  auto status = try_grab_keyboard(c, window);
  if (window != root && (!status || *status == XCB_GRAB_STATUS_NOT_VIEWABLE)) status = try_grab_keyboard(c, root);
  if (!status) return fail("cannot tell whether another client holds the keyboard: " + broken(c));
  switch (*status) {
    case XCB_GRAB_STATUS_SUCCESS: {
      xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
      // The round trip has the server done with our grab before any key of the paste follows.
      if (!round_trip(c)) return fail("cannot let the keyboard go again: " + broken(c));
      return false;
    }
    case XCB_GRAB_STATUS_ALREADY_GRABBED:
    case XCB_GRAB_STATUS_FROZEN: return true;
    default: return fail("cannot tell whether another client holds the keyboard: grab status " + std::to_string(*status));
  }
}

// How the wait for another client's keyboard grab ended.
struct ForeignGrab {
  std::chrono::milliseconds waited{0};
  bool ours = false;  // the grab is one of ours after all: a shortcut of ours is down
};

// Another client's active grab (an open menu, a screen locker, a full-screen game) takes the keys
// from the window; it is waited for as a held modifier is, and the paste fails at the bound. A
// grab of our own registrar, whose shortcut was pressed again meanwhile, ends the wait at once:
// the checks after it hold the keys back for that round.
Result<ForeignGrab> wait_for_foreign_grab(Display& display, const HeldModifierTiming& timing, const SendChecks& checks) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  ForeignGrab report;
  for (bool first = true;; first = false) {
    if (!TRY(keyboard_grabbed_elsewhere(display.raw()))) {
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
    auto foreign = wait_for_foreign_grab(*display, timing, checks);
    if (foreign && !foreign->ours) held->grab_waited = foreign->waited;
    if (!foreign) {
      keys = fail(foreign.error());
    } else if (checks.may_send && !checks.may_send()) {
      held->pressed_again = "a newer round holds the talk key";
    } else if (auto again = pressed_since(*display, *held, talk_key); !again.empty()) {
      held->pressed_again = "pressed again before the keys went out: " + joined(again);
    } else {
      if (checks.presses_taken)
        if (auto n = checks.presses_taken(*insert)) taken_before = *n;
      keys = x11_fake_key(*display, *shift, true);
      if (keys) keys = x11_fake_key(*display, *insert, true);
      if (keys) keys = x11_fake_key(*display, *insert, false);
      // Shift goes up in every case, so that a half-sent combination never leaves it held.
      auto shift_up = x11_fake_key(*display, *shift, false);
      if (keys) keys = shift_up;
    }
    if (keys && taken_before) {
      // After the round trip below every key is through the server; a grab of ours that had
      // become active meanwhile (the talk key pressed as the keys went out) took Insert.
      (void)round_trip(c);
      if (auto n = checks.presses_taken(*insert); !n)
        keys = fail("cannot tell whether the keys reached the window: " + n.error());
      else if (*n != *taken_before)
        held->pressed_again = "the talk key was pressed as the keys went out, and its grab took them";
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
