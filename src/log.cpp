#include "log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

void append_line(const std::filesystem::path& path, std::string_view message) {
  const char* file = path.c_str();
  struct stat st;
  bool emptied_in_place = false;
  if (::stat(file, &st) == 0 && static_cast<std::uintmax_t>(st.st_size) >= kLogRotateBytes) {
    std::string rotated = path.native() + ".1";
    ::unlink(rotated.c_str());
    if (::rename(file, rotated.c_str()) != 0) {
      int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd >= 0) ::close(fd);
      emptied_in_place = true;
    }
  }

  int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  // Any empty file gets the mark, not only one made just now: when the first write into a new
  // file failed (a full disk), the next line must still open the file with it. A log emptied in
  // place after a failed rotation goes on without one.
  if (!emptied_in_place && ::fstat(fd, &st) == 0 && st.st_size == 0) files::write_all(fd, "\xEF\xBB\xBF");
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
  if (!files::create_directories(dir)) return std::nullopt;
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
  line.append(message);
  line += '\n';
  return line;
}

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
