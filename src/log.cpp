#include "log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// The length of the well-formed UTF-8 sequence at `s[i]`, with its code point in `cp`; 0 when
// none starts there: a lone continuation byte, a byte never used in UTF-8, an overlong form, an
// encoded surrogate, a code point past U+10FFFF, or a sequence cut short.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t n = 0;
  unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
    if (c == 0xE0) low = 0xA0;   // overlong below U+0800
    if (c == 0xED) high = 0x9F;  // the surrogates U+D800..U+DFFF
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
    if (c == 0xF0) low = 0x90;   // overlong below U+10000
    if (c == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto t = static_cast<unsigned char>(s[i + k]);
    if (t < (k == 1 ? low : 0x80) || t > (k == 1 ? high : 0xBF)) return 0;
    cp = (cp << 6) | (t & 0x3F);
  }
  return n;
}

// Characters that tools take as a line break (U+2028, U+2029) or that reorder the text shown
// around them (the bidirectional marks, embeddings, overrides and isolates): a message could
// otherwise split a line or make one line read as another.
bool breaks_or_reorders(char32_t cp) {
  return cp == 0x2028 || cp == 0x2029 || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0x061C;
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
  const std::size_t body = line.size();
  line.reserve(body + std::min(message.size(), kLogMessageBytes) + 32);
  // One call is one line: a message that carries a line break (a path from the environment, a
  // peer's error text) cannot forge a line of its own, and no other control byte reaches a
  // terminal that shows the log. Every escape starts with a backslash and a literal one is
  // doubled, so that a message holding the text "\x41" reads differently from an escaped byte.
  static constexpr char hex[] = "0123456789abcdef";
  std::string piece;
  auto escaped = [&](unsigned char c) {
    piece += "\\x";
    piece += hex[c >> 4];
    piece += hex[c & 0x0F];
  };
  std::size_t i = 0;
  while (i < message.size()) {
    piece.clear();
    char32_t cp = 0;
    std::size_t n = utf8_sequence(message, i, cp);
    if (n == 0) {
      // Not UTF-8 (a lone continuation byte such as 0x9B, 0xFF, an overlong form, a surrogate, a
      // sequence cut short): byte by byte, as a viewer would otherwise guess at it.
      escaped(static_cast<unsigned char>(message[i]));
      n = 1;
    } else if (n == 1) {
      if (cp == '\\') {
        piece = "\\\\";
      } else if (cp >= 0x20 && cp != 0x7F) {
        piece += static_cast<char>(cp);
      } else if (cp == '\n') {
        piece = "\\n";
      } else if (cp == '\r') {
        piece = "\\r";
      } else if (cp == '\t') {
        piece = "\\t";
      } else {
        escaped(static_cast<unsigned char>(cp));
      }
    } else if (cp <= 0x9F) {
      // U+0080..U+009F: the C1 controls, which terminals act on as they do on ESC.
      escaped(static_cast<unsigned char>(message[i]));
      escaped(static_cast<unsigned char>(message[i + 1]));
    } else if (breaks_or_reorders(cp)) {
      char code[16];
      std::snprintf(code, sizeof code, "\\u{%x}", static_cast<unsigned>(cp));
      piece = code;
    } else {
      piece.assign(message.substr(i, n));
    }
    // Cut between whole characters and whole escapes, never inside one.
    if (line.size() - body + piece.size() > kLogMessageBytes) break;
    line += piece;
    i += n;
  }
  // The marker opens with a raw tab, which the escaping above always writes as "\t": no message,
  // whatever it holds, can make its line read as cut.
  if (const std::size_t cut = message.size() - i; cut > 0)
    line += "\t... [cut " + std::to_string(cut) + (cut == 1 ? " byte]" : " bytes]");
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
