#pragma once
// The sign-in window (label "signin", page signin.html).

#include <string>
#include <vector>

#include "platform/shell.h"

namespace vellamor {

inline constexpr const char* kSigninLabel = "signin";

// Shows and focuses the sign-in window, building it when it does not exist. A failure to build
// is logged as "sign-in window: " and the error. Any thread.
void open_signin_window(shell::App& app);

// Builds one of the program's ordinary windows (sign-in, settings) from its options. Test builds
// add the initialization scripts that a test set for the window's label.
Result<shell::Window> build_app_window(shell::App& app, shell::WindowOptions options);

#ifdef VELLAMOR_TESTING
// From now on, every window with this label that build_app_window builds also runs these scripts
// (after its own), e.g. a page's shorter timers; an empty list removes them. Any thread.
void set_window_init_scripts_for_tests(std::string label, std::vector<shell::InitScript> scripts);
#endif

}  // namespace vellamor
