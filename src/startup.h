#pragma once
// The program's start: the launch step, the window shell with everything the program hands it
// (the single-instance callback, the app state, the command dispatcher, the tray's menu handler,
// the talk key's handler) and the setup hook that starts every part once the event loop runs.

#include <string>

#include "common.h"
#include "platform/shell.h"

namespace vellamor {

// The exit status of a start that could not build the window shell.
inline constexpr int kShellFailedStatus = 101;

// The whole process, on the main thread. Returns only when the event loop ends, once the rounds'
// records still on their way are in the history (or after HistoryTiming::flush_at_exit): 0 after
// Quit in the tray or SIGTERM, SIGINT or SIGHUP, and for a later launch that handed its arguments
// to the running program; 1 when the setup hook failed; 101 (after "error while running Vellamor:
// <error>" on standard error) when the window shell could not be built. A main thread that does
// not get there within 15 s of the first of those signals is not waited for: the process is killed
// by that signal, and at once by a repeat of the same signal.
int run(int argc, char** argv);

// The setup hook: called once on the main thread when the event loop is ready. It logs the start
// lines, builds the HUD window and the tray, starts the talk key, keeps settings and history in
// shape, and starts the background threads; then it opens the sign-in window or, when signed in,
// refreshes the credits and prepares the input connection. Only the HUD window, the tray and a
// background thread that cannot be started fail it.
Result<void> setup(shell::App& app);

// The process's first step: a write past the file-size limit (RLIMIT_FSIZE) fails with EFBIG, as on
// a full disk, instead of ending the process with SIGXFSZ, so that the file being replaced stays
// whole and the cause is logged.
void ignore_file_size_signal();

// Removes the state files' temporary files left in the configuration directory by writes whose
// process no longer runs (files::remove_stale_temp_files), under the history lock; logs what it
// removed and why it could not look.
void sweep_state_temp_files();

// The setup steps that keep the user's files in shape, in their order; each logs its failures.
// A settings.json that exists but did not parse is left byte for byte and nothing is pruned
// from the history by its defaults.
void migrate_settings_file();

// "version <version> build <build id> api <API_BASE>".
std::string version_line();

}  // namespace vellamor
