#include "log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <system_error>

#include "launcher_path.h"
#include "platform/files.h"

namespace vellamor {
namespace {

// One line at a time inside the process: two threads that both saw a full file would otherwise
// rotate twice (the second rename throwing away the megabyte just rotated) and both write a
// byte-order mark into the new file.
std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

std::optional<std::filesystem::path> state_dir() {
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && xdg[0] == '/') return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  return std::filesystem::path(home) / ".local/state";
}

#ifdef VELLAMOR_TESTING
std::function<void()>& rotation_hook() {
  static std::function<void()> hook;
  return hook;
}
#endif

// The log holds what the program did and for whom: readable by the user alone, whatever the
// umask, and also when an earlier version left the file readable by others.
constexpr mode_t kLogMode = 0600;

void make_private(int fd) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) != kLogMode) ::fchmod(fd, kLogMode);
}

void append_line(const std::filesystem::path& path, std::string_view message) {
  const char* file = path.c_str();
  struct stat st;
  bool emptied_in_place = false;
  if (::stat(file, &st) == 0 && static_cast<std::uintmax_t>(st.st_size) >= kLogRotateBytes) {
#ifdef VELLAMOR_TESTING
    if (rotation_hook()) rotation_hook()();
#endif
    std::string rotated = path.native() + ".1";
    ::unlink(rotated.c_str());
    // The rotated file keeps the live file's mode: make that private before it moves.
    if (int fd = ::open(file, O_RDONLY | O_CLOEXEC); fd >= 0) {
      make_private(fd);
      ::close(fd);
    }
    if (::rename(file, rotated.c_str()) != 0) {
      int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kLogMode);
      if (fd >= 0) ::close(fd);
      emptied_in_place = true;
    }
  }

  int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogMode);
  if (fd < 0) return;
  const bool known = ::fstat(fd, &st) == 0;
  if (known && (st.st_mode & 07777) != kLogMode) ::fchmod(fd, kLogMode);
  // Any empty file gets the mark, not only one made just now: when the first write into a new
  // file failed (a full disk), the next line must still open the file with it. A log emptied in
  // place after a failed rotation goes on without one.
  if (!emptied_in_place && known && st.st_size == 0) files::write_all(fd, "\xEF\xBB\xBF");
  files::write_all(fd, format_log_line(std::chrono::system_clock::now(), message));
  ::close(fd);
}

}  // namespace

bool is_installed_exe(const std::filesystem::path& exe, bool from_appimage) {
  return from_appimage || path_starts_with(exe, "/usr") || path_starts_with(exe, "/opt");
}

std::optional<std::filesystem::path> log_path_for_exe(const std::filesystem::path& exe) {
  if (!is_installed_exe(exe, appimage_path_for(exe).has_value())) return exe.parent_path() / "vellamor.log";
  auto base = state_dir();
  if (!base) return std::nullopt;
  auto dir = *base / "Vellamor";
  if (!files::create_private_directories(dir)) return std::nullopt;
  return dir / "vellamor.log";
}

std::optional<std::filesystem::path> log_path() {
  auto exe = current_exe();
  if (!exe) return std::nullopt;
  return log_path_for_exe(*exe);
}

std::string format_log_line(std::chrono::system_clock::time_point now, std::string_view message) {
  using namespace std::chrono;
  auto since = now.time_since_epoch();
  std::uint64_t millis = since.count() < 0 ? 0 : static_cast<std::uint64_t>(duration_cast<milliseconds>(since).count());
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%llu.%03u ", static_cast<unsigned long long>(millis / 1000),
                static_cast<unsigned>(millis % 1000));
  std::string line = stamp;
  line.reserve(line.size() + message.size() + 1);
  // One call is one line: a message that carries a line break (a path from the environment, a
  // peer's error text) cannot forge a line of its own, and no other control byte reaches a
  // terminal that shows the log.
  static constexpr char hex[] = "0123456789abcdef";
  auto escaped = [&](unsigned char c) {
    line += "\\x";
    line += hex[c >> 4];
    line += hex[c & 0x0F];
  };
  for (std::size_t i = 0; i < message.size(); ++i) {
    const auto c = static_cast<unsigned char>(message[i]);
    const auto next = i + 1 < message.size() ? static_cast<unsigned char>(message[i + 1]) : 0;
    if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
      // U+0080..U+009F in UTF-8: the C1 controls, which terminals act on as they do on ESC.
      escaped(c);
      escaped(next);
      ++i;
    } else if (c >= 0x20 && c != 0x7F) {
      line += static_cast<char>(c);
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\t') {
      line += "\\t";
    } else {
      escaped(c);
    }
  }
  line += '\n';
  return line;
}

#ifdef VELLAMOR_TESTING
void set_log_rotation_hook_for_tests(std::function<void()> hook) {
  std::lock_guard g(log_mutex());
  rotation_hook() = std::move(hook);
}
#endif

void log_line(std::string_view message) {
  try {
    std::lock_guard g(log_mutex());
    auto path = log_path();
    if (!path) return;
    append_line(*path, message);
  } catch (...) {
    // Logging never fails its caller.
  }
}

}  // namespace vellamor
