#include "platform/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <system_error>
#include <vector>

namespace vellamor::files {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

ReadOutcome read_file(const std::filesystem::path& path, std::string& out, std::size_t limit) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? ReadOutcome::Missing : ReadOutcome::Failed;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (static_cast<std::uintmax_t>(st.st_size) > limit) {
      ::close(fd);
      return ReadOutcome::TooLarge;
    }
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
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

// The rename is durable only once the directory itself is on disk; a failure here loses nothing
// that a plain write would have kept.
void sync_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Result<void> write_private_file(const std::filesystem::path& path, std::string_view content, Replace replace) {
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path dir = path.parent_path();
  std::filesystem::path tmp;
  int fd = -1;
  // O_EXCL|O_NOFOLLOW: a name that someone else placed (a file, a link) is never written through.
  for (int attempt = 0; attempt < 16; ++attempt) {
    tmp = dir / ("." + path.filename().native() + "." + std::to_string(::getpid()) + "." +
                 std::to_string(counter.fetch_add(1)) + ".tmp");
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return fail(errno_text(errno));
  // The umask can only narrow 0600; this makes it exactly that. Should it fail, the file is no
  // wider than 0600 anyway.
  (void)::fchmod(fd, 0600);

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
