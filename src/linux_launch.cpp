/*
 * Prepares the program's place in a Linux desktop at launch and switches its start at login on and
 * off. prepare_linux_launch runs three steps in turn: refresh the AppImage's menu entry and icons,
 * re-point an existing autostart entry, and move the process into a systemd scope named after the
 * application. A step hands back a line for the log, or nothing, and its failure does not keep the
 * next one from running. The scope step first gathers facts, then decides from them alone, and
 * calls the user's service manager over D-Bus when the decision is Move. Both kinds of entry take
 * their Exec argument from desktop_exec_arg.
 */
#include "linux_launch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

#include "app_icons.h"
#include "build_config.h"
#include "launcher_path.h"
#include "log.h"
#include "platform/dbus.h"
#include "platform/files.h"
#include "settings.h"

namespace vellamor {
namespace {

namespace fs = std::filesystem;
using files::errno_text;

// Tells our entry from one the user or another tool wrote. installed_entry_appimage looks for this
// exact line, so entries already on disk stop being recognised if the text changes.
constexpr std::string_view kMarker = "X-Vellamor-Installed-By=appimage";

// Bounds of the files read here. An entry of ours is a few hundred bytes and a user's own one not
// much more; the process's own cgroup and command line come from the kernel, the latter at most
// the system's argument space.
constexpr std::size_t kEntryReadLimit = std::size_t{64} << 10;
constexpr std::size_t kCgroupReadLimit = std::size_t{64} << 10;
constexpr std::size_t kCommandLineReadLimit = std::size_t{16} << 20;

// Lines 1 to 12 of the entry; TryExec and the marker follow.
constexpr std::string_view kEntryTemplate =
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Name=Vellamor\n"
    "GenericName=Voice Dictation\n"
    "Comment=Hold a key, speak, and your words are typed where the cursor is\n"
    "Exec={{exec}}\n"
    "Icon=vellamor-desktop\n"
    "StartupWMClass=vellamor-desktop\n"
    "Terminal=false\n"
    "Categories=Utility;Accessibility;\n"
    "Keywords=dictation;voice;speech;transcription;\n"
    "X-AppImage-Integrate=false\n";
// An edit that changes the template's length stops the build here until the number is changed with
// it.
static_assert(kEntryTemplate.size() == 338);

#ifdef VELLAMOR_TESTING
std::mutex cgroup_override_mutex;
std::optional<fs::path> cgroup_override;
#endif

// Read by read_scope_facts and again by the wait in move_into_scope, so a test's override file has
// to serve both.
fs::path cgroup_file() {
#ifdef VELLAMOR_TESTING
  std::lock_guard g(cgroup_override_mutex);
  if (cgroup_override) return *cgroup_override;
#endif
  return "/proc/self/cgroup";
}

// For messages: bytes that are not UTF-8 may come out changed, so the result must not be used to
// open a file.
std::string shown(const fs::path& p) { return lossy_utf8(p.native()); }

// The file as text: nothing when it cannot be read or is not UTF-8.
std::optional<std::string> read_text(const fs::path& p) {
  std::string bytes;
  if (files::read_file(p, bytes, kEntryReadLimit) != files::ReadOutcome::Ok || !is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

// Lines split at line feeds, a carriage return at a line's end dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them. A final line feed adds no
  // empty line, while one in the middle counts: "a\r\n\nb" gives "a", "" and "b".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Existence as the system reports it for the path, following links.
bool path_exists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a path that itself contains the placeholder is
  // not expanded again and the loop ends.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// True for an empty string as well, so callers that need at least one character must check for it
// themselves, as unit_is_ours does with dash > 0.
bool ascii_alnum(std::string_view s) {
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// systemd's unit-name escaping undone: "\xHH" becomes that byte, all else is copied.
std::string unescape_unit_name(std::string_view name) {
  std::string bytes;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // All four characters must be there: a\x2db becomes a-b, while an escape cut short at the end
    // is copied as it stands.
    if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' && hex_digit_value(name[i + 2]) >= 0 &&
        hex_digit_value(name[i + 3]) >= 0) {
      bytes += static_cast<char>(hex_digit_value(name[i + 2]) * 16 + hex_digit_value(name[i + 3]));
      i += 3;
    } else {
      bytes += name[i];
    }
  }
  // Decoded after all bytes are joined, because one UTF-8 character may be spread over several
  // escapes.
  return lossy_utf8(bytes);
}

// A variable that is set but empty gives an empty string, not nothing; callers that need a value
// check for that.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

#ifdef VELLAMOR_TESTING
void override_cgroup_file_for_tests(std::optional<fs::path> file) {
  std::lock_guard g(cgroup_override_mutex);
  cgroup_override = std::move(file);
}
#endif

// ---- file upkeep ----

Result<bool> write_if_changed(const fs::path& path, std::string_view bytes) {
  // Skipping an identical file leaves its modification time alone and lets the caller report that
  // nothing changed. A failed read counts as a difference and leads to a write.
  std::string current;
  // A file longer than the bytes differs from them, and is not read.
  if (files::read_file(path, current, bytes.size()) == files::ReadOutcome::Ok && current == bytes) return false;

  const fs::path dir = path.parent_path();
  if (dir.empty()) return fail(shown(path) + " has no parent");
  if (auto made = files::create_directories(dir); !made) return fail("create " + shown(dir) + ": " + made.error());

  std::string name = path.filename().native();
  if (!is_valid_utf8(name)) name = "entry";
  // In the target's own folder, so that the rename stays within one file system and replaces the
  // old file in one step. The process id keeps two running copies from sharing a temporary file,
  // and as the name ends in that id, it does not look like a .desktop or .png file.
  const fs::path tmp = dir / ("." + name + "." + std::to_string(::getpid()));
  if (auto w = files::write_file(tmp, bytes); !w) {
    ::unlink(tmp.c_str());  // a half-written temporary file is of no use to anyone
    return fail("write " + shown(tmp) + ": " + w.error());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first, since the unlink below may overwrite errno.
    const int e = errno;
    ::unlink(tmp.c_str());
    return fail("replace " + shown(path) + ": " + errno_text(e));
  }
  return true;
}

// ---- the desktop entry of an AppImage ----

Result<fs::path> data_dir() {
  // A relative XDG_DATA_HOME is passed over, and HOME is tried as if it were unset.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') return fs::path(*xdg);
  // An empty HOME would put the entry below whatever folder the program was started from.
  if (auto home = env("HOME"); home && !home->empty()) return fs::path(*home) / ".local/share";
  return fail("cannot locate the data directory");
}

Result<fs::path> desktop_entry_path() {
  return TRY(data_dir()) / "applications" / (std::string(build::kAppId) + ".desktop");
}

// exec_arg must come ready from desktop_exec_arg, while the AppImage path is given raw. TryExec
// holds a plain path, not a command line, so it gets value escaping without quotes or doubled
// percent signs: for /a b%, Exec is "/a b%%" and TryExec is /a b%.
std::string desktop_entry_text(std::string_view exec_arg, const fs::path& appimage) {
  std::string text = replace_all(std::string(kEntryTemplate), "{{exec}}", exec_arg);
  text += "TryExec=" + escape_desktop_value(appimage.native()) + "\n";
  text += std::string(kMarker) + "\n";
  return text;
}

std::string unescape_desktop_value(std::string_view text) {
  // The four escapes escape_desktop_value writes, and what each stands for.
  static constexpr std::string_view codes = "\\ntr", chars = "\\\n\t\r";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // One pass from left to right, so an escaped backslash is used up before the letter after it
    // is looked at: \\n gives a backslash and an n, not a line feed. An unknown escape or a
    // backslash at the end is kept.
    if (text[i] == '\\' && i + 1 < text.size()) {
      if (auto k = codes.find(text[i + 1]); k != std::string_view::npos) {
        out += chars[k];
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::optional<std::string> installed_entry_appimage(std::string_view text) {
  auto lines = split_lines(text);
  // The marker may stand on any line, so the whole text is searched before TryExec is trusted to
  // name our AppImage. Without the marker the answer is nothing, which keeps
  // forget_vanished_appimage from deleting a user's own entry.
  bool marked = false;
  for (auto line : lines)
    if (trim_white_space(line) == kMarker) marked = true;
  if (!marked) return std::nullopt;
  for (auto line : lines)
    if (line.starts_with("TryExec=")) return unescape_desktop_value(line.substr(8));
  return std::nullopt;
}

namespace {

// Not an AppImage: an entry that we wrote for an AppImage that is gone is removed; anything
// else is left alone.
Result<std::string> forget_vanished_appimage(const fs::path& entry) {
  constexpr std::string_view nothing = "not an AppImage; nothing to do";
  auto text = read_text(entry);
  if (!text) return std::string(nothing);
  // The path comes back unescaped, as it was when the entry was written, so it can be looked up on
  // disk directly.
  auto try_exec = installed_entry_appimage(*text);
  if (!try_exec || path_exists(*try_exec)) return std::string(nothing);
  if (::unlink(entry.c_str()) != 0) return fail("remove stale AppImage entry: " + errno_text(errno));
  return std::string("removed the entry of an AppImage that no longer exists");
}

Result<std::string> install_entry(const fs::path& data, const fs::path& entry, const fs::path& appimage) {
  // Settled before the first write, so a path that cannot be expressed leaves the icons and the
  // old entry untouched.
  auto exec = desktop_exec_arg(appimage);
  if (!exec) return fail("cannot express " + shown(appimage) + " in a desktop entry");
  const std::string text = desktop_entry_text(*exec, appimage);

  bool changed = false;
  for (const auto& icon : app_icons()) {
    const fs::path file =
        data / "icons/hicolor" / std::string(icon.size_name) / "apps" / (std::string(kAppIconName) + ".png");
    std::string_view png(reinterpret_cast<const char*>(icon.png.data()), icon.png.size());
    changed |= TRY(write_if_changed(file, png));
  }
  // Written last: a failed icon write returns from the loop above, so a new entry does not appear
  // ahead of the icons it names.
  changed |= TRY(write_if_changed(entry, text));
  if (changed) return "desktop entry written for " + shown(appimage);
  return std::string("desktop entry already current");
}

Result<std::string> refresh_desktop_entry() {
  const fs::path data = TRY(data_dir());
  const fs::path entry = TRY(desktop_entry_path());
  auto appimage = appimage_path();
  // Without an AppImage nothing is installed; a copy started in another way does no more than
  // clean up after an AppImage that is gone.
  if (!appimage) return forget_vanished_appimage(entry);
  return install_entry(data, entry, *appimage);
}

}  // namespace

std::string desktop_entry_step() {
  auto outcome = refresh_desktop_entry();
  if (outcome) return "desktop entry: " + *outcome;
  return "desktop entry not written: " + outcome.error();
}

// ---- start at login ----

std::optional<fs::path> autostart_dir() {
  auto base = config_home();
  if (!base) return std::nullopt;
  return *base / "autostart";
}

std::optional<fs::path> autostart_entry_path() {
  auto dir = autostart_dir();
  if (!dir) return std::nullopt;
  return *dir / (std::string(build::kAppId) + ".desktop");
}

std::optional<fs::path> legacy_autostart_entry_path() {
  auto dir = autostart_dir();
  if (!dir) return std::nullopt;
  return *dir / "vellamor.desktop";
}

// The launcher goes through the same quoting as the menu entry. The text depends on nothing but
// the path, which lets autostart_step compare it with the file to see whether the path is still
// right.
Result<std::string> autostart_entry_text(const fs::path& launcher) {
  auto exec = desktop_exec_arg(launcher);
  if (!exec) return fail("cannot express " + shown(launcher) + " in a desktop entry");
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Vellamor\n"
         "Exec=" +
         *exec +
         "\n"
         "X-GNOME-Autostart-enabled=true\n"
         "NoDisplay=true\n";
}

// An entry under either name starts the program at login, so either one counts as on.
bool autostart_enabled() {
  auto entry = autostart_entry_path();
  auto legacy = legacy_autostart_entry_path();
  return (entry && path_exists(*entry)) || (legacy && path_exists(*legacy));
}

std::expected<void, AutostartError> set_autostart(bool on) {
  auto refuse = [](std::string text) { return std::unexpected(AutostartError{std::move(text)}); };
  auto dir = autostart_dir();
  if (!dir) return refuse("cannot locate autostart");
  const fs::path entry = *autostart_entry_path();
  // The older name goes whichever way the setting changes; whether that works shows below.
  ::unlink(legacy_autostart_entry_path()->c_str());

  if (on) {
    auto launcher = launcher_path();
    if (!launcher) return refuse(launcher.error());
    auto text = autostart_entry_text(*launcher);
    if (!text) return refuse(text.error());
    if (auto made = files::create_directories(*dir); !made) return refuse("create autostart dir: " + made.error());
    // Whole or not at all: a full disk or a file size limit leaves the old entry as it was.
    if (auto w = files::write_shared_file(entry, *text); !w) return refuse("write autostart entry: " + w.error());
  } else if (::unlink(entry.c_str()) != 0 && errno != ENOENT) {
    // A missing entry is no error here, since switching off what is already off has reached its
    // goal.
    return refuse("remove autostart entry: " + errno_text(errno));
  }
  // Looks at the disk instead of relying on the calls above. When switching off, an entry of the
  // older name that could not be removed still counts as on and is reported here.
  if (autostart_enabled() != on) return refuse("the system did not accept the change");
  return {};
}

std::optional<std::string> autostart_step() {
  // The path of an AppImage changes when the user moves or renames the file, and the autostart
  // entry would go on naming the old place. Other installs leave the entry alone.
  if (!appimage_path()) return std::nullopt;
  constexpr std::string_view failed = "autostart entry not refreshed: ";
  auto entry = autostart_entry_path();
  if (!entry) return std::string(failed) + "cannot locate autostart";
  auto current = read_text(*entry);
  if (!current) return std::nullopt;  // start at login is off: nothing to re-point
  auto launcher = launcher_path();
  if (!launcher) return std::string(failed) + launcher.error();
  auto text = autostart_entry_text(*launcher);
  if (!text) return std::string(failed) + text.error();
  // The whole text is compared, so a hand-edited entry differs too and is replaced by the standard
  // one.
  if (*text == *current) return std::nullopt;
  // A cut entry would start nothing at login, or a path cut short: the old one stays until the new
  // one is whole.
  if (auto w = files::write_shared_file(*entry, *text); !w)
    return std::string(failed) + "rewrite autostart entry: " + w.error();
  return std::string("autostart entry now points at this AppImage");
}

// ---- the application scope ----

std::string_view scope_decision_name(ScopeDecision d) {
  switch (d) {
    case ScopeDecision::AlreadyOurs: return "AlreadyOurs";
    case ScopeDecision::Messenger: return "Messenger";
    case ScopeDecision::OptedOut: return "OptedOut";
    case ScopeDecision::NoGraphicalSession: return "NoGraphicalSession";
    case ScopeDecision::NoUserManager: return "NoUserManager";
    case ScopeDecision::Unknown: return "Unknown";
    case ScopeDecision::Move: return "Move";
  }
  return "Unknown";
}

namespace {

// The rest of the unified hierarchy's line ("0::<path>"), or nothing without one.
std::optional<std::string_view> unified_cgroup_line(std::string_view cgroup_text) {
  // Lines of the older cgroup hierarchies start with other numbers or name a controller between
  // the colons, and are passed over.
  for (auto line : split_lines(cgroup_text))
    if (line.starts_with("0::")) return line.substr(3);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> own_cgroup_path(std::string_view cgroup_text) {
  auto rest = unified_cgroup_line(cgroup_text);
  if (!rest) return std::nullopt;
  std::string_view path = trim_white_space(*rest);

  std::vector<std::string_view> segments;
  for (std::size_t start = 0;;) {
    auto end = path.find('/', start);
    segments.push_back(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::size_t i = 0;
  while (i < segments.size() && !(segments[i].starts_with("user@") && segments[i].ends_with(".service"))) ++i;
  // Steps past the user manager's own segment. When no such segment was found, i is already at the
  // end and the loop body does not run, so a system service gets nothing.
  for (++i; i < segments.size(); ++i) {
    if (segments[i].empty() || segments[i].ends_with(".slice")) continue;
    return std::string(segments[i]);
  }
  return std::nullopt;
}

std::optional<std::string> app_id_from_unit(bool is_scope, std::string_view name) {
  std::string_view id = name;
  // The name arrives without "app-" and without its type suffix. A scope must end in a dash and an
  // instance part, so x-42 gives x; a service may end in @ and an instance, in -autostart, or in
  // neither.
  if (is_scope) {
    auto dash = name.rfind('-');
    if (dash == std::string_view::npos || !ascii_alnum(name.substr(dash + 1))) return std::nullopt;
    id = name.substr(0, dash);
  } else if (auto at = name.rfind('@'); at != std::string_view::npos && ascii_alnum(name.substr(at + 1))) {
    id = name.substr(0, at);
  } else if (name.ends_with("-autostart")) {
    id = name.substr(0, name.size() - std::string_view("-autostart").size());
  }
  // Unescaped after the split, so that a dash written as \x2d inside the id is not taken for the
  // separator.
  std::string unescaped = unescape_unit_name(id);
  if (unescaped.empty()) return std::nullopt;
  return unescaped;
}

bool unit_is_ours(std::string_view unit) {
  // Ten characters are "app-" and ".scope" with nothing between them, the shortest name that could
  // pass the suffix tests below.
  if (!unit.starts_with("app-") || unit.size() < 10) return false;
  bool is_scope;
  std::string_view middle = unit.substr(4);
  if (middle.ends_with(".scope") || middle.ends_with(".slice")) {
    is_scope = true;
    middle.remove_suffix(6);
  } else if (middle.ends_with(".service")) {
    is_scope = false;
    middle.remove_suffix(8);
  } else {
    return false;
  }
  std::optional<std::string> id;
  // A launcher may put its own name first ("app-gnome-<id>-<n>.scope").
  if (auto dash = middle.find('-'); dash != std::string_view::npos && dash > 0 && ascii_alnum(middle.substr(0, dash)))
    id = app_id_from_unit(is_scope, middle.substr(dash + 1));
  // Reached when dropping the first word left no valid name: for x-42 the first try sees 42, which
  // has no dash, and the whole middle then gives x. With gnome-x-42 the first try already gives x.
  if (!id) id = app_id_from_unit(is_scope, middle);
  return id && *id == build::kAppId;
}

ScopeFacts read_scope_facts(std::vector<std::string> argv) {
  ScopeFacts facts;
  std::string text;
  if (files::read_file(cgroup_file(), text, kCgroupReadLimit) == files::ReadOutcome::Ok) facts.cgroup_text = std::move(text);
  // Being set is enough for this variable and the two display ones; an empty value counts as well.
  facts.keep_scope = std::getenv("VELLAMOR_KEEP_SCOPE") != nullptr;
  facts.display = std::getenv("WAYLAND_DISPLAY") != nullptr || std::getenv("DISPLAY") != nullptr;
  // The user's systemd instance keeps its private socket at this path, so its presence is taken as
  // the sign that a manager is there to ask.
  if (auto runtime = env("XDG_RUNTIME_DIR")) facts.user_manager = path_exists(fs::path(*runtime) / "systemd/private");
  facts.argv = std::move(argv);
  return facts;
}

ScopeVerdict decide_scope(const ScopeFacts& facts) {
  std::optional<std::string> own;
  if (facts.cgroup_text) own = own_cgroup_path(*facts.cgroup_text);
  // The unit is filled in whatever the decision turns out to be, because scope_step puts it at the
  // head of its log line.
  ScopeVerdict v{ScopeDecision::Move, own ? lossy_utf8(*own) : std::string("none")};

  bool toggle = false;
  // Starts at 1 because argv[0] is the program's name. An empty list is fine and means no toggle.
  for (std::size_t i = 1; i < facts.argv.size(); ++i) toggle |= facts.argv[i] == "toggle";

  auto decide = [&] {
    // The first match wins, so the order is part of the result: with the opt-out set, a toggle
    // launch is reported as OptedOut, not passed over in silence as Messenger.
    if (facts.keep_scope) return ScopeDecision::OptedOut;
    if (toggle) return ScopeDecision::Messenger;
    // Unknown means that there is no unified line at all. A line such as "0::/" names no unit but
    // is still known, and the checks go on, possibly to Move.
    if (!facts.cgroup_text || !unified_cgroup_line(*facts.cgroup_text)) return ScopeDecision::Unknown;
    if (own && unit_is_ours(*own)) return ScopeDecision::AlreadyOurs;
    if (!facts.display) return ScopeDecision::NoGraphicalSession;
    if (!facts.user_manager) return ScopeDecision::NoUserManager;
    return ScopeDecision::Move;
  };
  v.decision = decide();
  return v;
}

// unit_is_ours has to recognise this name at the next check, so what follows the last dash must be
// ASCII letters and digits.
std::string new_scope_name() { return "app-" + std::string(build::kAppId) + "-" + random_uuid_hex() + ".scope"; }

Result<void> move_into_scope(const std::string& scope_name, const ScopeTiming& timing) {
  auto bus = dbus::Connection::session();
  if (!bus) return fail("session bus: " + bus.error());

  using namespace dbus;
  // Builds one (sv) pair, a name and a variant, the element type of the property array that
  // StartTransientUnit takes.
  auto property = [](std::string name, Value value) {
    return structure({str(std::move(name)), variant(std::move(value))});
  };
  // Asks for a scope that holds this process, placed in app.slice. The mode "fail" refuses the
  // request if it would conflict with a queued job, and the CollectMode lets systemd unload the
  // unit even after it has failed.
  const Call call{
      "org.freedesktop.systemd1",
      "/org/freedesktop/systemd1",
      "org.freedesktop.systemd1.Manager",
      "StartTransientUnit",
      {str(scope_name), str("fail"),
       array("(sv)", {property("PIDs", array("u", {u32(static_cast<std::uint32_t>(::getpid()))})),
                      property("Slice", str("app.slice")), property("Description", str("Vellamor")),
                      property("CollectMode", str("inactive-or-failed"))}),
       array("(sa(sv))", {})},
  };
  auto reply = bus->call(call, timing.reply_timeout);
  if (!reply) return fail("StartTransientUnit: " + reply.error());
  if (reply->empty()) return fail("StartTransientUnit: the reply holds no job");
  // The job path is checked for its type and then dropped; the wait below watches the cgroup file,
  // not the job.
  if (auto job = reply->front().as_object_path(); !job) return fail("StartTransientUnit: " + job.error());

  // The manager answers once the job is queued; the move itself may land a little later.
  const auto deadline = std::chrono::steady_clock::now() + timing.move_deadline;
  for (;;) {
    std::string text;
    // The check comes before the deadline test, so the file is read at least once even with a
    // deadline of zero.
    if (files::read_file(cgroup_file(), text, kCgroupReadLimit) == files::ReadOutcome::Ok && own_cgroup_path(text) == scope_name)
      return {};
    if (std::chrono::steady_clock::now() >= deadline)
      return fail(scope_name + " was created but this process is not in it");
    std::this_thread::sleep_for(timing.poll);
  }
}

std::optional<std::string> scope_step(const std::vector<std::string>& argv, const ScopeTiming& timing) {
  const ScopeVerdict v = decide_scope(read_scope_facts(argv));
  const std::string unit = "systemd unit " + v.unit + ": ";
  // A toggle launch stays silent, so that pressing a shortcut does not add a line to the log.
  if (v.decision == ScopeDecision::Messenger) return std::nullopt;
  if (v.decision != ScopeDecision::Move) return unit + std::string(scope_decision_name(v.decision));
  const std::string scope = new_scope_name();
  if (auto moved = move_into_scope(scope, timing); !moved)
    return unit + "could not move into an app scope (" + moved.error() + "); the shortcuts portal may refuse us";
  return unit + "moved into " + scope;
}

// ---- the launch ----

std::vector<std::string> process_arguments() {
  std::string bytes;
  if (files::read_file("/proc/self/cmdline", bytes, kCommandLineReadLimit) != files::ReadOutcome::Ok) return {};
  std::vector<std::string> args;
  // Arguments end in a NUL byte, and empty ones are kept to hold the positions: "a\0\0b\0" gives
  // "a", "" and "b". A last argument without its NUL runs to the end of the bytes.
  std::size_t start = 0;
  while (start < bytes.size()) {
    auto end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    args.emplace_back(bytes, start, end - start);
    start = end + 1;
  }
  return args;
}

void prepare_linux_launch() {
  // Whatever goes wrong in one step, the next one runs and the program starts.
  auto guarded = [](auto step) {
    try {
      // A step that returns nothing has nothing worth logging, which is not a failure.
      if (std::optional<std::string> line = step()) log_line(*line);
    } catch (const std::exception& e) {
      log_line(std::string("launch step failed: ") + e.what());
    } catch (...) {
      log_line("launch step failed");
    }
  };
  // This step always has a line to log, so its string is wrapped to fit the optional that guarded
  // expects.
  guarded([] { return std::optional<std::string>(desktop_entry_step()); });
  guarded([] { return autostart_step(); });
  guarded([] { return scope_step(process_arguments()); });
}

}  // namespace vellamor
