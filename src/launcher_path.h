#pragma once
// The file that starts the program again (the AppImage itself when running from one) and the
// quoting of a path as one argument of a desktop entry's Exec value.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common.h"

namespace vellamor {

// The running executable (target of /proc/self/exe), or the system's error text.
Result<std::filesystem::path> current_exe();

// True when `path` begins with all components of `base` (component-wise, so /usrx is not under
// /usr; redundant separators and a trailing slash do not matter).
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& base);

// The AppImage file the process runs from: $APPIMAGE when APPIMAGE and APPDIR are both absolute
// and the executable lies inside APPDIR; otherwise nothing.
std::optional<std::filesystem::path> appimage_path();
// The same decision for a given executable path.
std::optional<std::filesystem::path> appimage_path_for(const std::filesystem::path& exe);

// The path a desktop entry or shortcut command must run: the AppImage, else the executable.
Result<std::filesystem::path> launcher_path();

// `path` as one argument of an Exec value (quoted and escaped as needed), or nothing when it is
// not valid UTF-8 or holds a control character other than tab (a line feed, a carriage return,
// a vertical tab, DEL, ...).
std::optional<std::string> desktop_exec_arg(const std::filesystem::path& path);

// Escapes a desktop-entry string value: backslash, line feed, tab and carriage return.
std::string escape_desktop_value(std::string_view text);

#ifdef VELLAMOR_TESTING
// Makes current_exe() answer `exe` (nothing: the real /proc/self/exe again).
void override_current_exe_for_tests(std::optional<std::filesystem::path> exe);
#endif

}  // namespace vellamor
