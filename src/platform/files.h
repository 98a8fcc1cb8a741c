#pragma once
// Whole-file reads and writes and directory creation for the program's small local files (the
// log, the settings and the state files). Plain POSIX calls underneath; nothing here throws.

#include <filesystem>
#include <string>
#include <string_view>

#include "common.h"

namespace vellamor::files {

// The system's description of an errno value.
std::string errno_text(int e);

enum class ReadOutcome { Ok, Missing, Failed };

// Reads a whole file into `out`; tells "not there" (no such file or directory on the way) apart
// from every other failure.
ReadOutcome read_file(const std::filesystem::path& path, std::string& out);

// Writes all of `bytes` to `fd`, resuming after short writes and interruptions.
bool write_all(int fd, std::string_view bytes);

// Replaces the content of `path` in place (create or truncate, mode 0666 before the umask).
// Error: the system's description of the cause.
Result<void> write_file(const std::filesystem::path& path, std::string_view content);

// Creates `dir` with all missing parents (mode 0777 before the umask). Succeeds when `dir` is a
// directory afterwards. Error: the system's description of the cause.
Result<void> create_directories(const std::filesystem::path& dir);

}  // namespace vellamor::files
