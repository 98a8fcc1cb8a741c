/*
 * Finds the path that starts the program again and turns a path into text that a desktop entry can
 * hold. The executable comes from /proc/self/exe and gives way to $APPIMAGE when both AppImage
 * variables are absolute and the executable lies under APPDIR. appimage_path and launcher_path
 * share that decision through appimage_path_for but treat a failed current_exe differently: the
 * first answers nothing, the second passes the error on. A path becomes an Exec argument in three
 * passes, percent signs, quoting and value escaping, and the result depends on that order.
 */
#include "launcher_path.h"

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#include "common.h"

namespace vellamor {
namespace {

#ifdef VELLAMOR_TESTING
std::mutex exe_override_mutex;
std::optional<std::filesystem::path> exe_override;
#endif

// Path components with empty (trailing slash) and interior "." elements dropped, as a
// component-wise comparison needs them.
std::vector<std::string> components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    std::string s = part.native();
    if (s.empty()) continue;
    if (s == "." && !out.empty()) continue;
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

bool absolute_value(const std::optional<std::string>& v) { return v && !v->empty() && (*v)[0] == '/'; }

}  // namespace

#ifdef VELLAMOR_TESTING
void override_current_exe_for_tests(std::optional<std::filesystem::path> exe) {
  std::lock_guard g(exe_override_mutex);
  exe_override = std::move(exe);
}
#endif

Result<std::filesystem::path> current_exe() {
#ifdef VELLAMOR_TESTING
  {
    std::lock_guard g(exe_override_mutex);
    if (exe_override) return *exe_override;
  }
#endif
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return p;
}

bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& base) {
  auto p = components(path);
  auto b = components(base);
  // An empty base has no components and would match every path, so appimage_path_for turns an
  // empty APPDIR away before it asks. A ".." is compared as plain text, not resolved.
  if (b.size() > p.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i)
    if (p[i] != b[i]) return false;
  return true;
}

std::optional<std::filesystem::path> appimage_path_for(const std::filesystem::path& exe) {
  auto appimage = env("APPIMAGE");
  auto appdir = env("APPDIR");
  if (!appimage || !appdir) return std::nullopt;
  if (!absolute_value(appimage) || !absolute_value(appdir)) return std::nullopt;
  // Child processes inherit both variables from an AppImage that starts them, so their presence
  // alone proves nothing; an executable outside APPDIR is not the AppImage's own.
  if (!path_starts_with(exe, *appdir)) return std::nullopt;
  return std::filesystem::path(*appimage);
}

std::optional<std::filesystem::path> appimage_path() {
  auto exe = current_exe();
  if (!exe) return std::nullopt;
  return appimage_path_for(*exe);
}

Result<std::filesystem::path> launcher_path() {
  auto exe = TRY(current_exe());
  if (auto image = appimage_path_for(exe)) return *image;
  return exe;
}

std::optional<std::string> desktop_exec_arg(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  if (!is_valid_utf8(raw)) return std::nullopt;
  // Line breaks would end the value; the other control bytes would go in raw, where readers
  // differ (some take them, the validator refuses the entry). A tab has an escape of its own.
  for (char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return std::nullopt;
  }

  std::string text;
  text.reserve(raw.size() + 8);
  // A single percent sign starts a field code in an Exec value, so "100%" has to be written
  // "100%%".
  for (char c : raw) {
    if (c == '%') text += "%%";
    else text += c;
  }

  static constexpr std::string_view reserved = " \t\"'\\><~|&;$*?#()`=";
  if (text.find_first_of(reserved) != std::string::npos) {
    std::string quoted = "\"";
    for (char c : text) {
      if (c == '"' || c == '$' || c == '\\' || c == '`') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
    text = std::move(quoted);
  }
  // A reader undoes the value escaping first and the argument quoting second, so the backslashes
  // added by the quoting are doubled here: /a$b becomes "/a\$b" and then "/a\\$b".
  return escape_desktop_value(text);
}

std::string escape_desktop_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace vellamor
