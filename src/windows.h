#pragma once
// The sign-in window (label "signin", page signin.html).

#include "platform/shell.h"

namespace vellamor {

inline constexpr const char* kSigninLabel = "signin";

// Shows and focuses the sign-in window, building it when it does not exist. A failure to build
// is logged as "sign-in window: " and the error. Any thread.
void open_signin_window(shell::App& app);

}  // namespace vellamor
