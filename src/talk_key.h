#pragma once
// The talk key in force and the two components that turn its presses and releases into round
// calls: the native handler, which the global-shortcut registrar calls, and the hotkey edge
// router, the thread that serves the portal route's edge channel. Also the protected
// combinations and the notice of a registration that failed at start.
//
// Lock order: the configured hotkey before the registration notice, never the other way round.

#include <cstdint>
#include <optional>
#include <string>

#include "common.h"
#include "platform/runtime.h"
#include "platform/shell.h"
#include "platform/shortcut.h"
#include "platform/x11_grabs.h"

namespace vellamor {

// One edge on the portal route's channel.
enum class HotkeyEdge : std::uint8_t { Press = 0, Release = 1 };

// Ctrl, or Ctrl+Shift, with one of the keys of common application shortcuts (A C F N O P Q R S T
// V W X Y Z): such a combination may not be the talk key.
bool is_protected(const ParsedHotkey& hotkey);

// The stored `hotkey` text parsed, or Control+Alt+Space when it does not parse (the stored text
// stays as it is).
ParsedHotkey load_configured_hotkey();

// The talk key in force, initialised from the settings on first use (concurrent first users
// wait for that one read). Held only for a copy, except by the command that changes it, which
// holds it across the registrar calls and the settings write.
Guarded<ParsedHotkey>& configured_hotkey();

// The notice of the last registration that failed at start; empty at start and after a change
// of the key on the native route.
std::optional<std::string> registration_error();
void set_registration_error(std::optional<std::string> notice);

// The registrar's one handler: an event of the configured shortcut starts a round (press, a
// release will follow) or releases it; events of any other shortcut, or while the configured
// hotkey is unreadable, are ignored. Repeats and unmatched releases are passed on as they come.
void on_global_shortcut(shell::App& app, const ParsedHotkey& hotkey, x11::ShortcutState state);

// Gives the process's registrar its handler, on_global_shortcut with this application.
void install_global_shortcut_handler(shell::App& app);

// Body of the hotkey edge router thread: Press starts a round (a release will follow), Release
// releases it, one edge at a time in sending order, until every sender is gone and the channel
// is empty.
void route_hotkey_edges(rt::Receiver<HotkeyEdge> edges, shell::App app);

}  // namespace vellamor
