// The single-instance guard: a later launch hands its arguments and working directory to the
// running instance over the session bus and ends with status 0; exit() ends the first with 0.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::string out_path() { return std::string(std::getenv("VELLAMOR_WORLD") ? std::getenv("VELLAMOR_WORLD") : "/tmp") + "/probe.out"; }

std::vector<std::string> lines() {
  std::ifstream in(out_path());
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

bool wait_lines(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (lines().size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

pid_t launch(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<char*> argv;
  std::vector<std::string> all = {PROBE};
  all.insert(all.end(), args.begin(), args.end());
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execv(PROBE, argv.data());
    _exit(127);
  }
  return pid;
}

// The exit status, or -1 when the process has not ended within the limit (it is then killed).
int wait_exit(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

}  // namespace

TEST(SingleInstance, LaterLaunchesHandOverArgumentsAndEndWithZero) {
  setenv("PROBE_OUT", out_path().c_str(), 1);
  std::remove(out_path().c_str());
  std::string world = std::getenv("VELLAMOR_WORLD") ? std::getenv("VELLAMOR_WORLD") : "/tmp";
  std::string elsewhere = world + "/elsewhere dir";
  std::filesystem::create_directories(elsewhere);

  pid_t first = launch({}, world);
  ASSERT_TRUE(wait_lines(1)) << "the first launch did not start";
  EXPECT_EQ(lines()[0], "ready");

  pid_t second = launch({"toggle", "two words"}, elsewhere);
  EXPECT_EQ(wait_exit(second), 0);
  ASSERT_TRUE(wait_lines(2));
  EXPECT_EQ(lines()[1], std::string("second|") + PROBE + "|toggle|two words|cwd=" + elsewhere);

  pid_t third = launch({}, world);
  EXPECT_EQ(wait_exit(third), 0);
  ASSERT_TRUE(wait_lines(3));
  EXPECT_EQ(lines()[2], std::string("second|") + PROBE + "|cwd=" + world);

  // Still one instance: nothing but the first wrote "ready".
  for (std::size_t i = 1; i < lines().size(); ++i) EXPECT_NE(lines()[i], "ready");

  pid_t quit = launch({"quit"}, world);
  EXPECT_EQ(wait_exit(quit), 0);
  EXPECT_EQ(wait_exit(first), 0);  // exit() ends the event loop with status 0
}
