#pragma once
// The sign-in window (label "signin", page signin.html).

#include <asio/awaitable.hpp>

#include "platform/shell.h"

namespace vellamor {

inline constexpr const char* signin_label = "signin";

// Shows and focuses the sign-in window, building it when it does not exist. A minimized window
// is not unminimized. A failure to build is logged as "sign-in window: " and the error. Any
// thread.
void open_signin_window(shell::App& app);

// The task that opens the sign-in window one second after the service ended the session during
// a round, once the round's own HUD has had its say.
asio::awaitable<void> reopen_signin_later(shell::App app);

}  // namespace vellamor
