/*
 * Keeps the process-wide talk key and the registration notice, each behind a lock of its own, and
 * decides which combinations count as protected. The key is read from the settings once, when
 * first asked for.
 */
#include "talk_key.h"

#include <array>
#include <mutex>

#include "settings.h"

namespace vellamor {

namespace {

constexpr std::array<std::string_view, 15> kProtectedKeys{
    "KeyA", "KeyC", "KeyF", "KeyN", "KeyO", "KeyP", "KeyQ", "KeyR",
    "KeyS", "KeyT", "KeyV", "KeyW", "KeyX", "KeyY", "KeyZ",
};

std::mutex notice_lock;
std::optional<std::string> notice;

}  // namespace

bool is_protected(const ParsedHotkey& hotkey) {
  // The modifiers must match exactly: Ctrl+KeyC is protected, while Ctrl+Alt+KeyC passes.
  if (hotkey.modifiers != kModControl && hotkey.modifiers != (kModControl | kModShift)) return false;
  for (auto key : kProtectedKeys)
    if (hotkey.key == key) return true;
  return false;
}

ParsedHotkey load_configured_hotkey() {
  if (auto parsed = parse_hotkey(load_settings().hotkey)) return *parsed;
  // The default text has to parse, since its result is dereferenced unchecked.
  return *parse_hotkey(default_settings().hotkey);
}

Guarded<ParsedHotkey>& configured_hotkey() {
  static Guarded<ParsedHotkey> value(load_configured_hotkey());
  return value;
}

std::optional<std::string> registration_error() {
  std::lock_guard g(notice_lock);
  return notice;
}

void set_registration_error(std::optional<std::string> text) {
  std::lock_guard g(notice_lock);
  notice = std::move(text);
}

}  // namespace vellamor
