#pragma once
// The commands that every page calls to render in the user's language and to word its hints for
// the talk key's route: ui_bundle, route_info and language_catalog. Inline, never failing.

#include "commands.h"
#include "hotkey_route.h"

namespace vellamor {

// Whether a key release follows the press on this route (every route but the manual one).
bool route_has_release_edge(HotkeyRoute route);

// {locale, setting, system, languages, strings}: the current UI locale, the stored ui_locale
// setting, "system", the 14 interface languages as {name, tag}, and every message key with its
// text (zh-CN overlaid by the current locale).
commands::Answer ui_bundle();
// {platform, releaseEdge, route, updaterConfigured}.
commands::Answer route_info();
// The language presentation document with the output languages the service serves.
commands::Answer language_catalog();

// Registers the three commands above.
void register_ui_commands();

}  // namespace vellamor
