#include "paste.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "device_hotkey.h"
#include "input_route.h"
#include "input_session_injector.h"
#include "log.h"
#include "platform/x11_grabs.h"
#include "platform/x11_xtest.h"

namespace vellamor {

namespace {

constexpr std::string_view kWriteFailed = "error.write_failed";

// The injection thread's failure kinds, in its numbering, and the keys the user sees for them.
constexpr std::string_view kInjectionKeys[] = {"error.needs_input_permission", "error.input_reconnecting",
                                               kWriteFailed};

#ifdef VELLAMOR_TESTING
std::function<void()>& after_save_hook() {
  static std::function<void()> hook;
  return hook;
}
std::function<void()>& before_keys_hook() {
  static std::function<void()> hook;
  return hook;
}
#endif

bool holds(const NewerRoundHolds& newer_round_holds) { return newer_round_holds && newer_round_holds(); }

PasteFailure held_for_newer_round(std::string detail) {
  return PasteFailure{std::string(kWriteFailed), std::move(detail), true};
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

void log_waited(std::chrono::milliseconds waited) {
  log_line("paste: waited " + std::to_string(waited.count()) + " ms for held modifiers");
}

std::vector<std::string> device_modifier_names(std::uint32_t bits) {
  std::vector<std::string> names;
  if (bits & keyboard::kDeviceCtrl) names.emplace_back("Ctrl");
  if (bits & keyboard::kDeviceAlt) names.emplace_back("Alt");
  if (bits & keyboard::kDeviceSuper) names.emplace_back("Super");
  return names;
}

// EI types on a keyboard of its own, so the user's held modifiers still count and cannot be let
// up from here. Only the device route's listener knows them: the keys wait for them there, and a
// paste that would go out combined with them fails instead of being reported as written.
std::optional<PasteFailure> wait_for_device_modifiers(const x11::HeldModifierTiming& timing) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto held = device_held_modifiers();
  if (!held || *held == 0) return std::nullopt;
  while (Clock::now() - start < timing.bound) {
    std::this_thread::sleep_for(timing.poll);
    held = device_held_modifiers();
    if (!held || *held == 0) {
      log_waited(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
      return std::nullopt;
    }
  }
  return PasteFailure{std::string(kWriteFailed), "modifier keys held down: " + joined(device_modifier_names(*held))};
}

PasteFailure session_unusable() {
  return PasteFailure{std::string(kWriteFailed), "the desktop session is locked or inactive"};
}

// On the device route the route knows when the login session is locked or inactive; keys typed
// then go to the lock screen or to another user's session, never to the window the text was for.
std::optional<PasteFailure> refused_while_session_unusable() {
  if (!device_session_unusable()) return std::nullopt;
  return session_unusable();
}

// Right before the keys the route's last check is not enough: it may be a check period old, and a
// logind slow to answer it may be slow to report a lock. logind is asked again now; no answer
// within the route's limit counts as a lock. Nor do the keys go out when logind cannot be asked
// because the system bus cannot be reached, but the failure says so rather than blaming a lock.
std::optional<PasteFailure> refused_unless_session_usable_now() {
  const SessionCheck now = check_device_session_now();
  const std::string waited = std::to_string(now.waited.count());
  if (now.answer == SessionNow::Unreachable) {
    log_line("paste: no connection to the system bus within " + waited + " ms (" + now.bus_error +
             "); logind could not be asked about the session");
    return PasteFailure{std::string(kWriteFailed),
                        "the system bus cannot be reached to ask whether the desktop session is unlocked"};
  }
  if (now.answer == SessionNow::Unanswered)
    log_line("paste: logind did not answer within " + waited + " ms; the session counts as locked");
  else if (now.late)
    log_line("paste: waited " + waited + " ms for logind's answer");
  if (now.answer == SessionNow::NotAsked || now.answer == SessionNow::Usable) return std::nullopt;
  return session_unusable();
}

void log_talk_key(const x11::HeldModifiers& sent) {
  const std::string key = "the talk key (" + sent.talk_key_name + ")";
  switch (sent.talk_key) {
    case x11::TalkKeyEnd::NotHeld: break;
    case x11::TalkKeyEnd::CameUp:
      log_line("paste: waited " + std::to_string(sent.waited.count()) + " ms for " + key + " to come up");
      break;
    case x11::TalkKeyEnd::Lifted: log_line("paste: lifted " + key + ", which ended its grab"); break;
    case x11::TalkKeyEnd::GrabEnded:
      log_line("paste: ended the grab of " + key + " from its own connection; the key is still down");
      break;
  }
}

// While the key of the native route's talk key is down, its grab takes every key: the paste waits
// for it as for a modifier and ends the grab when it must, unless a newer round holds it.
std::optional<PasteFailure> send_x11_shift_insert(const PasteTiming& timing, const NewerRoundHolds& newer_round_holds) {
  std::optional<x11::HeldTalkKey> talk_key;
  if (auto held = x11::global_shortcuts().held_key()) {
    if (holds(newer_round_holds))
      return held_for_newer_round("the talk key (" + held->key + ") is held for a newer round, whose grab takes the keys");
    talk_key = x11::HeldTalkKey{held->keycode, [wait = timing.held_modifiers.bound] {
                                  return x11::global_shortcuts().end_active_grab(wait);
                                }};
  }
  x11::SendChecks checks;
  std::optional<PasteFailure> unusable;
  checks.may_send = [&] {
#ifdef VELLAMOR_TESTING
    if (before_keys_hook()) before_keys_hook()();
#endif
    unusable = refused_unless_session_usable_now();
    return !unusable && !holds(newer_round_holds);
  };
  checks.presses_taken = [wait = timing.held_modifiers.bound](std::uint8_t keycode) {
    return x11::global_shortcuts().presses_taken(keycode, wait);
  };
  checks.own_grab_active = [wait = timing.held_modifiers.bound] {
    auto held = x11::global_shortcuts().held_key_now(wait);
    return held && held->has_value();
  };
  checks.own_presses = [wait = timing.held_modifiers.bound] { return x11::global_shortcuts().presses_read(wait); };
  auto sent = x11::x11_send_shift_insert(timing.held_modifiers, talk_key, checks);
  if (!sent) return PasteFailure{std::string(kWriteFailed), sent.error()};
  if (sent->grab_waited.count() > 0)
    log_line("paste: waited " + std::to_string(sent->grab_waited.count()) +
             " ms for another client's keyboard grab to end");
  if (unusable) return unusable;
  if (!sent->lifted.empty()) log_line("paste: lifted held modifiers: " + joined(sent->lifted));
  else if (sent->waited.count() > 0 && sent->talk_key == x11::TalkKeyEnd::NotHeld) log_waited(sent->waited);
  log_talk_key(*sent);
  if (!sent->pressed_again.empty()) return held_for_newer_round("no key reached the window: " + sent->pressed_again);
  return std::nullopt;
}

std::optional<PasteFailure> send_shift_insert(const PasteTiming& timing, const InjectionTiming& injection,
                                              const NewerRoundHolds& newer_round_holds) {
  if (auto unusable = refused_while_session_unusable()) return unusable;
  if (current_input_route() == InputRoute::X11) return send_x11_shift_insert(timing, newer_round_holds);
  // EI types beside the user's keys: keys sent while a newer round's talk key is down (its
  // modifiers, or the portal's shortcut) would go out combined with it.
  if (holds(newer_round_holds)) return held_for_newer_round("the talk key is held for a newer round");
  if (auto held = wait_for_device_modifiers(timing.held_modifiers)) return held;
#ifdef VELLAMOR_TESTING
  if (before_keys_hook()) before_keys_hook()();
#endif
  if (auto unusable = refused_unless_session_usable_now()) return unusable;
  if (holds(newer_round_holds)) return held_for_newer_round("the talk key was pressed again for a newer round");
  auto answer = send_injection_request(InjectionKind::Paste, injection);
  if (answer.done()) return std::nullopt;
  const auto kind = static_cast<std::size_t>(answer.kind);
  const auto key = kind < std::size(kInjectionKeys) ? kInjectionKeys[kind] : kWriteFailed;
  return PasteFailure{std::string(key), std::move(answer.text)};
}

// The window fetches a pasted text only once the keys have reached it, and a paste right after
// another may come sooner (texts waiting their turn go out one after the other). Had it put its
// text on the selections before that fetch, the window would paste the later text twice and the
// earlier one never: it waits until either selection was fetched since the earlier keys went out,
// at most `previous_fetch`, and never up to the earlier paste's restore.
struct KeysOut {
  std::mutex m;
  std::optional<std::chrono::steady_clock::time_point> at;
  std::uint64_t served_before = 0;  // of both selections, counted before those keys went out
};

KeysOut& last_keys_out() {
  static KeysOut last;
  return last;
}

std::uint64_t served_now(const x11::ClipboardHandle& handle) {
  return handle.served(Selection::Clipboard) + handle.served(Selection::Primary);
}

void await_previous_fetch(const x11::ClipboardHandle& handle, const PasteTiming& timing) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> at;
  std::uint64_t before = 0;
  {
    auto& last = last_keys_out();
    std::lock_guard g(last.m);
    at = last.at;
    before = last.served_before;
  }
  if (!at) return;
  const auto bound = std::min<std::chrono::milliseconds>(timing.previous_fetch, timing.restore_after / 2);
  const auto until = *at + bound;
  bool waited = false;
  while (served_now(handle) == before) {
    if (Clock::now() >= until) {
      log_line("paste: the window did not fetch the previous text within " + std::to_string(bound.count()) + " ms");
      return;
    }
    waited = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (waited)
    log_line("paste: waited " +
             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *at).count()) +
             " ms after the previous keys for the window to fetch that text");
}

void keys_went_out(std::uint64_t served_before) {
  auto& last = last_keys_out();
  std::lock_guard g(last.m);
  last.at = std::chrono::steady_clock::now();
  last.served_before = served_before;
}

// The handle for putting contents back after a failure: a connection that died meanwhile (a
// cause of the failure, often) is made again, so that the user's contents are not dropped with it.
x11::ClipboardHandle restoring_handle(const x11::ClipboardHandle& paste_handle) {
  auto fresh = x11::open_clipboard();
  return fresh ? *fresh : paste_handle;
}

}  // namespace

#ifdef VELLAMOR_TESTING
void set_after_save_hook_for_tests(std::function<void()> hook) { after_save_hook() = std::move(hook); }
void set_before_keys_hook_for_tests(std::function<void()> hook) { before_keys_hook() = std::move(hook); }
#endif

bool native_talk_key_down() {
  if (current_input_route() != InputRoute::X11) return false;
  auto held = x11::global_shortcuts().held_key_now(x11::kHeldModifierTiming.bound);
  return held && held->has_value();
}

std::optional<PasteFailure> paste_text(const std::string& text, PasteTiming timing, const InjectionTiming& injection,
                                       const NewerRoundHolds& newer_round_holds) {
  if (text.empty()) return std::nullopt;
  auto handle = x11::open_clipboard();
  if (!handle) return PasteFailure{std::string(kWriteFailed), handle.error()};
  await_previous_fetch(*handle, timing);

  const std::uint64_t claim = save_selections(*handle, text);
#ifdef VELLAMOR_TESTING
  if (after_save_hook()) after_save_hook()();
#endif
  // The slots are this paste's now: an earlier paste's restore leaves them alone, so whatever
  // fails from here on puts them back itself.
  if (auto set = set_clipboard_text(*handle, text); !set) {
    auto restoring = restoring_handle(*handle);
    release_claim(claim, restoring);
    return PasteFailure{std::string(kWriteFailed), set.error()};
  }
  if (auto primary = handle->offer(Selection::Primary, text, true); !primary)
    log_line("primary selection not set: " + primary.error());

  std::this_thread::sleep_for(timing.settle);
  const std::uint64_t served_before = served_now(*handle);
  auto failure = send_shift_insert(timing, injection, newer_round_holds);
  if (failure) {
    auto restoring = restoring_handle(*handle);
    restore_selection(Selection::Clipboard, restoring);
    restore_selection(Selection::Primary, restoring);
    return failure;
  }
  keys_went_out(served_before);
  auto started = spawn_detached([text, paste_handle = *handle, claim, timing] {
    restore_selections(text, paste_handle, claim, timing);
  });
  if (!started) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  return std::nullopt;
}

}  // namespace vellamor
