#pragma once
// A step run in a forked child whose answer comes back through a pipe: for a step that may hang (a
// read that waits on a FIFO) or end its process (a failed allocation, a signal), which the suite
// itself must not suffer. The bound only ends a child that hangs; a step that works answers long
// before it, so nothing here measures time.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace vellamor::test {

struct ChildAnswer {
  std::optional<std::string> text;  // the step's answer; nothing when the child did not finish it
  bool hung = false;                // still running at the bound, and killed
  int status = -1;                  // the child's wait status when it ended on its own

  std::string why_none() const {
    if (hung) return "the step did not end (the child was killed)";
    if (WIFSIGNALED(status)) return "the child was ended by signal " + std::to_string(WTERMSIG(status));
    if (WIFEXITED(status)) return "the child exited with " + std::to_string(WEXITSTATUS(status)) + " before answering";
    return "the child could not be run";
  }
};

// `step` in a child made by fork; `prepare` runs in the child first (limits, signals).
inline ChildAnswer answer_in_child(const std::function<std::string()>& step, const std::function<void()>& prepare = {},
                                   std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  ChildAnswer out;
  int fds[2];
  if (::pipe(fds) != 0) return out;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return out;
  }
  if (child == 0) {
    ::close(fds[0]);
    if (prepare) prepare();
    const std::string answer = step();
    std::string_view rest = answer;
    while (!rest.empty()) {
      const ssize_t n = ::write(fds[1], rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) std::_Exit(3);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    std::_Exit(0);
  }
  ::close(fds[1]);
  std::string text;
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      out.hung = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;  // the bound is looked at again above
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (out.hung) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (out.hung) return out;
  out.status = status;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) out.text = std::move(text);
  return out;
}

}  // namespace vellamor::test
