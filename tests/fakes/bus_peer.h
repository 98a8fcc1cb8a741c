#pragma once
// Test helper: a fake D-Bus peer (a python3-dbus script under tests/fakes/) or any other helper
// program run as a child process, stopped with the test.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vellamor::test {

// Polls `ready` every 20 ms until it is true or `limit` passes.
inline bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

inline std::string fake_script(const std::string& name) {
  const char* src = std::getenv("VELLAMOR_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/fakes/" + name;
}

class ChildProcess {
 public:
  ChildProcess() = default;
  // Starts `argv` with the test's environment plus `env` (NAME -> value; replaces a variable of
  // that name). pid() is -1 when the start failed.
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      if (!env.contains(kv.substr(0, kv.find('=')))) env_text.push_back(kv);
    }
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  }
  ChildProcess(ChildProcess&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  ChildProcess& operator=(ChildProcess&& o) noexcept {
    if (this != &o) {
      stop();
      pid_ = std::exchange(o.pid_, -1);
    }
    return *this;
  }
  ~ChildProcess() { stop(); }

  pid_t pid() const { return pid_; }

  // True while the child runs (an ended child is reaped here).
  bool running() {
    if (pid_ <= 0) return false;
    if (waitpid(pid_, nullptr, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
  }

  // Waits for the child to end by itself; its exit status, or -1.
  int wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// A python3-dbus fake from tests/fakes/, started with its arguments and waited for until
// `ready_file` exists.
inline ChildProcess start_fake(const std::string& script, std::vector<std::string> args, const std::string& ready_file,
                               const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> argv{"/usr/bin/python3", fake_script(script)};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess child(argv, env);
  eventually([&] { return std::filesystem::exists(ready_file) || !child.running(); });
  if (!std::filesystem::exists(ready_file)) child.stop();
  return child;
}

}  // namespace vellamor::test
