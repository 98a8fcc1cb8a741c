#pragma once
// Whole-file reads and writes and directory creation for the program's small local files (the
// log, the settings and the state files). Plain POSIX calls underneath; nothing here throws.

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common.h"

namespace vellamor::files {

// The system's description of an errno value.
std::string errno_text(int e);

enum class ReadOutcome { Ok, Missing, Failed, TooLarge, NotRegular };

// Reads a whole file into `out`; tells "not there" (no such file or directory on the way) apart
// from every other failure. The file is opened without waiting and read only when the opened
// descriptor is a regular file (a link is followed to what it names): a FIFO in its place would
// hold the reader until some writer came, a device may never end, and a directory or a socket has
// nothing to read, so each of those is NotRegular and is not read. A file of more than `limit`
// bytes is not read either (TooLarge, `out` empty): its size is looked at first, and one that grows
// while it is read stops at the limit. Every reader names the bound that suits what it reads.
ReadOutcome read_file(const std::filesystem::path& path, std::string& out, std::size_t limit);

// The largest history.json or settings.json that is read at all. A real one stays far below: 200
// records of two minutes of speech each come to well under a MiB. A larger one is damage, and
// parsing it would cost several times its size in memory.
inline constexpr std::size_t kStateFileReadLimit = std::size_t{8} << 20;

// The largest of the one-line state files (client-id, history-owner, server-max-input-seconds,
// input-session-token) that is read at all: each holds an id, a digest, a number or a token of a
// few dozen bytes.
inline constexpr std::size_t kSmallStateFileReadLimit = std::size_t{4} << 10;

// Writes all of `bytes` to `fd`, resuming after short writes and interruptions.
bool write_all(int fd, std::string_view bytes);

// Replaces the content of `path` in place (create or truncate, mode 0666 before the umask).
// Error: the system's description of the cause.
Result<void> write_file(const std::filesystem::path& path, std::string_view content);

// Creates `dir` with all missing parents (mode 0777 before the umask). Succeeds when `dir` is a
// directory afterwards. Error: the system's description of the cause. For directories that other
// programs read too (desktop entries, autostart); the program's own go through the private form.
Result<void> create_directories(const std::filesystem::path& dir);

// As create_directories, but every level made here is 0700, whatever the umask: the configuration
// and state directories hold what the user dictated and who they are. Levels that exist already
// keep their mode.
Result<void> create_private_directories(const std::filesystem::path& dir);

enum class Replace : bool { No, Yes };

// Writes a state file of the program whole and private (0600, whatever the umask). The content goes
// to a new temporary file in the same directory (created exclusively, never through a link), is
// flushed to disk and renamed over `path`: a reader or a crash sees the old file or the new one,
// never a part, and a symbolic link at `path` is replaced, its target left alone. With Replace::No
// an existing `path` is left as it is and the write fails with the system's "file exists" text.
// Error: the system's description of the cause; no temporary file is left behind.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view content,
                                Replace replace = Replace::Yes);

// As write_private_file, for a file that other programs read (the autostart entry, the tray's
// icon): the same whole replacement, with mode 0666 before the umask.
Result<void> write_shared_file(const std::filesystem::path& path, std::string_view content);

// Removes from `dir` the temporary files that write_private_file made for a write whose process no
// longer runs (killed mid-write, the machine stopped): they would otherwise stay for good, holding
// what the user dictated even after the history was cleared. Only the temporary files of the
// files named in `names` go (another program's ".<name>.<pid>.<n>.tmp" in the same directory is
// its own business), and only regular files, found without following links; a link or anything
// else of that name is left, and so is the file of any process id that is in use (the writer still
// at work, or a process that took its id since). Returns the number removed.
// Error: the system's description of why `dir` could not be read; a missing `dir` is 0.
Result<std::size_t> remove_stale_temp_files(const std::filesystem::path& dir, std::span<const std::string> names);

// Moves a file that did not parse out of the way, to the first free
// "<name>.damaged-<unix seconds>[-<n>]" beside it, never over an earlier copy, so that a fresh
// start does not cost the user what may still be repaired. Returns the new file name.
// Error: the system's description of the cause.
Result<std::string> keep_damaged(const std::filesystem::path& path);

}  // namespace vellamor::files
