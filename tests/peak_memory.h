#pragma once
// What one step costs in memory at its peak: the step runs in a forked child whose high-water mark
// of resident memory is first brought down to where it stands, so that nothing the test process
// did before counts.

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace vellamor::test {

// A "<field>: <n> kB" line of /proc/self/status, in KiB; -1 when there is none.
inline long proc_status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// Runs `step` in a forked child; how far the child's resident memory rose above its level before
// the step, at the peak, in KiB. Nothing when the peak could not be measured or `step` returned
// false (say why on standard error there).
inline std::optional<long> peak_growth_kib(const std::function<bool()>& step) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::close(fds[0]);
    long growth = -1;
    {
      std::ofstream reset("/proc/self/clear_refs");
      reset << "5";  // the high-water mark back to the resident size of now
    }
    // A fresh child's mark starts where the fork left it anyway; the reset makes it certain.
    const long before = proc_status_kib("VmHWM");
    if (before >= 0 && step()) {
      const long peak = proc_status_kib("VmHWM");
      // A mark read lower than before means resident pages were taken back (memory pressure on a
      // loaded machine) and never rose above the start: no growth.
      if (peak >= 0) growth = peak > before ? peak - before : 0;
    }
    (void)!::write(fds[1], &growth, sizeof growth);
    ::_exit(0);
  }
  ::close(fds[1]);
  long growth = -1;
  const bool got = ::read(fds[0], &growth, sizeof growth) == static_cast<ssize_t>(sizeof growth);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!got || growth < 0 || !WIFEXITED(status)) return std::nullopt;
  return growth;
}

}  // namespace vellamor::test
