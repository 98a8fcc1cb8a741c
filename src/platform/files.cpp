#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace vellamor::files {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

ReadOutcome read_file(const std::filesystem::path& path, std::string& out, std::size_t limit) {
  out.clear();
  // O_NONBLOCK: the open of a FIFO returns at once instead of waiting for a writer; the kind is
  // then looked at on the descriptor itself, so nothing can be swapped in between.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? ReadOutcome::Missing : ReadOutcome::Failed;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return ReadOutcome::Failed;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return ReadOutcome::NotRegular;
  }
  if (static_cast<std::uintmax_t>(st.st_size) > limit) {
    ::close(fd);
    return ReadOutcome::TooLarge;
  }
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      out.clear();
      errno = e;
      return ReadOutcome::Failed;
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > limit - out.size()) {
      ::close(fd);
      out.clear();
      out.shrink_to_fit();
      return ReadOutcome::TooLarge;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ReadOutcome::Ok;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Result<void> write_file(const std::filesystem::path& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(errno_text(errno));
  bool ok = write_all(fd, content);
  int e = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (!ok) return fail(errno_text(e));
  return {};
}

Result<void> create_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!ec) return {};
  // The look afterwards must not throw either: a path that cannot even be inspected (a symbolic
  // link loop, a name too long) fails here as it failed above.
  std::error_code look;
  if (std::filesystem::is_directory(dir, look)) return {};
  return fail(ec.message());
}

Result<void> create_private_directories(const std::filesystem::path& dir) {
  // Walk up to the first level that exists, then make the missing ones downwards: only those are
  // ours to make private.
  std::vector<std::filesystem::path> missing;
  std::filesystem::path at = dir;
  if (!at.has_filename() && at.has_parent_path()) at = at.parent_path();  // a trailing separator
  for (;;) {
    struct stat st;
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return fail(errno_text(ENOTDIR));
      break;
    }
    if (errno != ENOENT) return fail(errno_text(errno));
    missing.push_back(at);
    std::filesystem::path up = at.parent_path();
    if (up.empty() || up == at) break;
    at = std::move(up);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another thread or process may make the same level meanwhile; the look below decides.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text(errno));
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return fail(errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail(errno_text(ENOTDIR));
  return {};
}

namespace {

// rename(2) that never replaces `to`; a file system without the no-replace flag still never
// loses what is at `to`, through a hard link and an unlink. -1 with errno on failure.
int rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  int r = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
    r = ::link(from.c_str(), to.c_str());
    if (r == 0) ::unlink(from.c_str());
  }
  return r;
}

// The name of a temporary file of write_private_file for `target`, by the writer `pid`:
// ".<target's name>.<pid>.<n>.tmp"; parse_temp_name below reads it back.
std::string temp_name(const std::filesystem::path& target, pid_t pid, unsigned n) {
  return "." + target.filename().native() + "." + std::to_string(pid) + "." + std::to_string(n) + ".tmp";
}

// What a name that temp_name made was made for: the target's file name and the writer's process id.
struct TempName {
  std::string_view target;
  pid_t writer;
};

// The parts of a name that temp_name made, or nothing for any other name.
std::optional<TempName> parse_temp_name(std::string_view name) {
  constexpr std::string_view suffix = ".tmp";
  if (name.size() < 2 || name.front() != '.' || !name.ends_with(suffix)) return std::nullopt;
  name.remove_prefix(1);
  name.remove_suffix(suffix.size());
  // From the right: the counter, then the process id, each digits only; a non-empty name before.
  auto digits_from_right = [&name]() -> std::optional<std::string_view> {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view d = name.substr(dot + 1);
    if (d.empty() || d.size() > 10 || d.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    name = name.substr(0, dot);
    return d;
  };
  if (!digits_from_right()) return std::nullopt;
  auto pid_text = digits_from_right();
  if (!pid_text || name.empty()) return std::nullopt;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(pid_text->data(), pid_text->data() + pid_text->size(), pid);
  if (ec != std::errc() || end != pid_text->data() + pid_text->size() || pid <= 0) return std::nullopt;
  return TempName{name, pid};
}

// Whether a process with this id exists: a signal 0 reaches it, or is refused because it belongs to
// someone else (then its id was taken again since, and the file is left; only ours are certain).
bool process_runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// The rename is durable only once the directory itself is on disk; a failure here loses nothing
// that a plain write would have kept.
void sync_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

namespace {

// The one way a file is replaced whole: a new temporary file beside it, flushed, renamed over it.
// `private_mode`: exactly 0600, else 0666 before the umask.
Result<void> replace_whole(const std::filesystem::path& path, std::string_view content, Replace replace,
                           bool private_mode) {
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path dir = path.parent_path();
  std::filesystem::path tmp;
  int fd = -1;
  const mode_t mode = private_mode ? 0600 : 0666;
  // O_EXCL|O_NOFOLLOW: a name that someone else placed (a file, a link) is never written through.
  for (int attempt = 0; attempt < 16; ++attempt) {
    tmp = dir / temp_name(path, ::getpid(), counter.fetch_add(1));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return fail(errno_text(errno));
  // The umask can only narrow 0600; this makes it exactly that. Should it fail, the file is no
  // wider than 0600 anyway.
  if (private_mode) (void)::fchmod(fd, 0600);

  bool ok = write_all(fd, content);
  int e = errno;
  if (ok && ::fsync(fd) != 0) ok = false, e = errno;
  if (::close(fd) != 0 && ok) ok = false, e = errno;
  if (ok) {
    int placed = replace == Replace::Yes ? ::rename(tmp.c_str(), path.c_str()) : rename_noreplace(tmp, path);
    if (placed != 0) ok = false, e = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return fail(errno_text(e));
  }
  sync_directory(dir);
  return {};
}

}  // namespace

Result<void> write_private_file(const std::filesystem::path& path, std::string_view content, Replace replace) {
  return replace_whole(path, content, replace, true);
}

Result<void> write_shared_file(const std::filesystem::path& path, std::string_view content) {
  return replace_whole(path, content, Replace::Yes, false);
}

Result<std::size_t> remove_stale_temp_files(const std::filesystem::path& dir, std::span<const std::string> names) {
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return errno == ENOENT ? Result<std::size_t>(0) : fail(errno_text(errno));
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    const int e = errno;
    ::close(dfd);
    return fail(errno_text(e));
  }
  // The names first, the removals after: the directory is not changed under its own reading.
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    auto temp = parse_temp_name(name);
    if (!temp || std::find(names.begin(), names.end(), temp->target) == names.end() || process_runs(temp->writer))
      continue;
    // Looked at by name in this directory, the link itself, never what it points at.
    struct stat st;
    if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      stale.emplace_back(name);
  }
  std::size_t removed = 0;
  for (const auto& name : stale)
    if (::unlinkat(dfd, name.c_str(), 0) == 0) ++removed;
  ::closedir(d);  // closes dfd as well
  return removed;
}

Result<std::string> keep_damaged(const std::filesystem::path& path) {
  const std::string stem = path.filename().string() + ".damaged-" + std::to_string(::time(nullptr));
  for (int n = 1; n < 100; ++n) {
    std::string name = n == 1 ? stem : stem + "-" + std::to_string(n);
    if (rename_noreplace(path, path.parent_path() / name) == 0) return name;
    if (errno != EEXIST) return fail(errno_text(errno));
  }
  return fail("no free name");
}

}  // namespace vellamor::files
