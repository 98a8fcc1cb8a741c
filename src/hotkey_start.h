#pragma once
// The start of the talk key when the application starts, once, from the setup hook after the
// tray is built: on the native route the configured shortcut is registered (a failure is shown on
// the HUD and in the settings window), on the portal route the portal shortcuts thread and the
// edge router start, on the device route the device hotkey thread, and on the manual route only a
// log line says how rounds start.

#include <chrono>

#include "platform/shell.h"

namespace vellamor {

// Timings that tests shrink.
struct TalkKeyTiming {
  // How long the HUD shows a registration that failed at start.
  std::chrono::seconds start_notice{8};
};
inline constexpr TalkKeyTiming kTalkKeyTiming{};

void start_talk_key(shell::App& app, const TalkKeyTiming& timing = kTalkKeyTiming);

// Body of the device hotkey thread: the keyboard-device route with the round's start, release and
// abort, and the notice that tells the settings page and the tray. Never returns.
[[noreturn]] void run_device_hotkey(shell::App app);

}  // namespace vellamor
