#pragma once
// The sign-in window (label "signin", page signin.html) and opening the settings window (label
// "settings", page settings.html).

#include <asio/awaitable.hpp>

#include <optional>
#include <string_view>

#include "platform/shell.h"
#include "settings_window.h"

namespace vellamor {

inline constexpr const char* kSigninLabel = "signin";

// The sections of the settings page that the window can be opened at. The name goes into a
// script and a URL fragment, so it only ever comes from this fixed set.
enum class SettingsPage { Account, Dictation, History, Hotkey, General };
std::string_view settings_page_name(SettingsPage page);

// Shows, unminimizes and focuses the settings window, moving it to `page` when given; builds it
// (centred, its title translated now) when it does not exist. A failure to build is logged as
// "settings window: " and the error; other window errors are ignored. Any thread.
void open_settings_window(shell::App& app, std::optional<SettingsPage> page = std::nullopt);

// Shows and focuses the sign-in window, building it when it does not exist. A minimized window
// is not unminimized. A failure to build is logged as "sign-in window: " and the error. Any
// thread.
void open_signin_window(shell::App& app);

// The task that opens the sign-in window one second after the service ended the session during
// a round, once the round's own HUD has had its say.
asio::awaitable<void> reopen_signin_later(shell::App app);

}  // namespace vellamor
