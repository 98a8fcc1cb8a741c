// The round calls of the talk key: the native handler and the hotkey edge router.
#include "round.h"
#include "talk_key.h"

namespace vellamor {

void on_global_shortcut(shell::App& app, const ParsedHotkey& hotkey, x11::ShortcutState state) {
  {
    auto held = configured_hotkey().lock();
    if (held.broken() || *held != hotkey) return;
  }
  if (state == x11::ShortcutState::Pressed)
    start_round(app, true);
  else
    release_round(app);
}

void install_global_shortcut_handler(shell::App& app) {
  x11::global_shortcuts().set_handler(
      [app](const ParsedHotkey& hotkey, x11::ShortcutState state) mutable { on_global_shortcut(app, hotkey, state); });
}

void route_hotkey_edges(rt::Receiver<HotkeyEdge> edges, shell::App app) {
  while (true) {
    auto edge = edges.recv_blocking();
    if (!edge) return;  // every sender is gone and nothing is left
    if (*edge == HotkeyEdge::Press)
      start_round(app, true);
    else
      release_round(app);
  }
}

}  // namespace vellamor
