#pragma once
// The program's one plain-text log. Every component appends through `log_line`; the diagnostic
// report finds the file (and its ".1" predecessor) through `log_path`. Logging never fails its
// caller: whatever goes wrong with the file is swallowed and the line is lost.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vellamor {

// Appends "<unix seconds>.<millis> <message>\n" to the log, rotating a file of 1 MiB or more to
// "<name>.1" first. A new file starts with a UTF-8 byte-order mark. The files are the user's
// alone (mode 0600). Callable from any thread; calls are serialised inside the process so that
// concurrent rotations cannot collide.
void log_line(std::string_view message);

// The log file's path for the running executable, or nothing when no location can be found.
// In the installed case the state directory's product folder is created as a side effect.
std::optional<std::filesystem::path> log_path();

// The same decision for a given executable path (AppImage variables and XDG_STATE_HOME/HOME are
// read from the environment): installed under /usr, /opt or from an AppImage -> state
// directory; anywhere else -> "vellamor.log" beside the executable.
std::optional<std::filesystem::path> log_path_for_exe(const std::filesystem::path& exe);

// True when an executable at `exe` counts as installed (not portable): it runs from an AppImage,
// or its path starts with the components /usr or /opt.
bool is_installed_exe(const std::filesystem::path& exe, bool from_appimage);

// One log line for the given wall-clock instant, line feed included. A clock before 1970
// counts as 0. The message is written escaped, so that the line feed at the end is the line's
// only one and nothing in it acts on a terminal or a viewer: control bytes as \n, \r, \t or
// \xNN; the C1 controls of UTF-8 as their two bytes; the Unicode line and paragraph separators
// and the bidirectional controls as \u{hex}; bytes that are not well-formed UTF-8 as \xNN; and
// a backslash as two, so that every escape reads back as what the message held. A message whose
// written form would pass kLogMessageBytes is cut there, between characters, and ends in
// a tab and "... [cut <n> bytes]", n counting the message's bytes left out. That tab is the
// line's only raw one (a message's own are escaped), so no message can forge the marker.
std::string format_log_line(std::chrono::system_clock::time_point now, std::string_view message);

#ifdef VELLAMOR_TESTING
// Runs `hook` on the writing thread between its size check and its rotation (empty: none).
void set_log_rotation_hook_for_tests(std::function<void()> hook);
#endif

// Most bytes of (escaped) message text one line carries: a peer's 4 MiB answer is not a line.
inline constexpr std::size_t kLogMessageBytes = 4096;

// Size at which the live log is rotated before the next line.
inline constexpr std::uintmax_t kLogRotateBytes = 0x100000;

}  // namespace vellamor
