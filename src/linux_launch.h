#pragma once
// What the program does for the Linux desktop at every launch, before the window shell exists:
// an AppImage installs its own desktop entry and icons and keeps an existing autostart entry
// pointing at itself; every start moves into an application scope of its own so that the
// shortcuts portal accepts it. The start-at-login entry itself is owned here too. None of it
// ever stops the start: each step ends in one log line.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common.h"
#include "launcher_path.h"

namespace vellamor {

// ---- file upkeep ----

// Writes `bytes` to `path` only when the file's content differs, through a temporary file in
// the same directory renamed over the target, so no reader ever sees half a file. True when the
// file was written. Errors: "<path> has no parent", "create <dir>: ...", "write <tmp>: ...",
// "replace <path>: ...".
Result<bool> write_if_changed(const std::filesystem::path& path, std::string_view bytes);

// ---- the desktop entry of an AppImage ----

// $XDG_DATA_HOME when absolute, else $HOME/.local/share; error "cannot locate the data directory".
Result<std::filesystem::path> data_dir();
// <data dir>/applications/<application id>.desktop.
Result<std::filesystem::path> desktop_entry_path();
// The entry written for an AppImage at `appimage`, whose Exec argument is `exec_arg`
// (desktop_exec_arg of the same path).
std::string desktop_entry_text(std::string_view exec_arg, const std::filesystem::path& appimage);
// Reads back a value written with escape_desktop_value (its exact inverse).
std::string unescape_desktop_value(std::string_view text);
// The AppImage an entry in the data directory was written for: the unescaped value of its first
// TryExec line when it carries our marker line; none for any other entry (the user's own, or
// one without TryExec).
std::optional<std::string> installed_entry_appimage(std::string_view text);

// Step one of the launch: installs or refreshes the entry and icons of an AppImage, or removes
// the entry of an AppImage that is gone. The whole log line: "desktop entry: <what happened>" or
// "desktop entry not written: <error>".
std::string desktop_entry_step();

// ---- start at login ----

// $XDG_CONFIG_HOME/autostart, by the configuration directory's rule; nothing without a base.
std::optional<std::filesystem::path> autostart_dir();
// <autostart dir>/<application id>.desktop.
std::optional<std::filesystem::path> autostart_entry_path();
// <autostart dir>/vellamor.desktop: an older name that still counts as on and is never written.
std::optional<std::filesystem::path> legacy_autostart_entry_path();
// The entry that starts `launcher` at login; error "cannot express <path> in a desktop entry".
Result<std::string> autostart_entry_text(const std::filesystem::path& launcher);
// True when the entry or the legacy entry exists.
bool autostart_enabled();

struct AutostartError {
  std::string text;
  const std::string& display() const { return text; }
};

// Turns start at login on or off (the legacy entry is removed either way) and checks that the
// files now say what was asked.
std::expected<void, AutostartError> set_autostart(bool on);

// Step two of the launch, for an AppImage: rewrites an existing autostart entry when it does not
// start this AppImage. The log line, or nothing when there was nothing to do.
std::optional<std::string> autostart_step();

// ---- the application scope ----

enum class ScopeDecision { AlreadyOurs, Messenger, OptedOut, NoGraphicalSession, NoUserManager, Unknown, Move };
std::string_view scope_decision_name(ScopeDecision d);

// The unit the process runs in below the user's systemd manager, from the text of
// /proc/self/cgroup; nothing when there is none.
std::optional<std::string> own_cgroup_path(std::string_view cgroup_text);
// The application identifier a unit name carries (the name without "app-" and without its type
// suffix), unescaped; nothing when it carries none.
std::optional<std::string> app_id_from_unit(bool is_scope, std::string_view name);
// True when `unit` is an application unit of this program's identifier.
bool unit_is_ours(std::string_view unit);

// Everything the decision looks at, read before deciding.
struct ScopeFacts {
  std::optional<std::string> cgroup_text;  // nothing: /proc/self/cgroup could not be read
  bool keep_scope = false;                 // VELLAMOR_KEEP_SCOPE is set
  bool display = false;                    // WAYLAND_DISPLAY or DISPLAY is set
  bool user_manager = false;               // $XDG_RUNTIME_DIR/systemd/private exists
  std::vector<std::string> argv;           // the launch's arguments, the program path first
};
// The facts of this process with the given arguments.
ScopeFacts read_scope_facts(std::vector<std::string> argv);

struct ScopeVerdict {
  ScopeDecision decision;
  std::string unit;  // the own unit, or "none"
};
ScopeVerdict decide_scope(const ScopeFacts& facts);

// "app-<application id>-<32 hex digits of a new random UUID>.scope".
std::string new_scope_name();

// The scope step's waits. The defaults are the product's; tests pass shorter ones.
struct ScopeTiming {
  std::chrono::steady_clock::duration reply_timeout = std::chrono::seconds(2);
  std::chrono::steady_clock::duration move_deadline = std::chrono::seconds(2);
  std::chrono::steady_clock::duration poll = std::chrono::milliseconds(20);
};
inline constexpr ScopeTiming kScopeTiming{};

// Asks the user's systemd manager on the session bus for the scope `scope_name` holding this
// process and waits until /proc/self/cgroup shows the process in it.
Result<void> move_into_scope(const std::string& scope_name, const ScopeTiming& timing = kScopeTiming);

// Step three of the launch: decides and, when needed, moves. The log line, or nothing for a
// launch that only hands `toggle` to the running instance.
std::optional<std::string> scope_step(const std::vector<std::string>& argv, const ScopeTiming& timing = kScopeTiming);

// ---- the launch ----

// The arguments of this process from /proc/self/cmdline (empty when unreadable).
std::vector<std::string> process_arguments();

// The three steps in order, each logged; never fails and never stops the start.
void prepare_linux_launch();

#ifdef VELLAMOR_TESTING
// Makes the scope step read this file instead of /proc/self/cgroup (nothing: the real one again).
void override_cgroup_file_for_tests(std::optional<std::filesystem::path> file);
#endif

}  // namespace vellamor
