/*
 * Spawns a Python script as a child process and speaks a line protocol with it: one JSON command
 * per line goes out on its standard input, and one JSON line comes back on its standard output.
 * start() wires the pipes and the socketpair and hands back an owner; command() is the single
 * exchange on which wait_for() builds; the destructor ends the child. Two free functions produce
 * and edit keymap text for the tests.
 */
#include "fakes/fake_eis.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/files.h"

extern char** environ;

namespace vellamor::fakes {
namespace {

std::string sys_error(const char* step) { return std::string(step) + ": " + files::errno_text(errno); }

}  // namespace

Result<std::unique_ptr<FakeEis>> FakeEis::start(const FakeEisOptions& o) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return fail(sys_error("socketpair"));
  // Each pair goes into owners at once, so an early return closes what was opened so far.
  UniqueFd ours(pair[0]), theirs(pair[1]);
  int to[2], from[2];
  if (::pipe2(to, O_CLOEXEC) != 0) return fail(sys_error("pipe"));
  UniqueFd to_read(to[0]), to_write(to[1]);
  if (::pipe2(from, O_CLOEXEC) != 0) return fail(sys_error("pipe"));
  UniqueFd from_read(from[0]), from_write(from[1]);
  if (::fcntl(ours.get(), F_SETFL, O_NONBLOCK) != 0) return fail(sys_error("non-blocking"));

  const char* python = std::getenv("VELLAMOR_PYTHON");
  std::vector<std::string> args = {python && *python ? python : "/usr/bin/python3", FAKE_EIS_SCRIPT, "--fd", "3"};
  if (!o.keymap.empty()) args.insert(args.end(), {"--keymap", o.keymap.string()});
  if (!o.keyboard) args.push_back("--no-keyboard");
  if (!o.send_keymap) args.push_back("--no-keymap");
  if (!o.resumed) args.push_back("--paused");
  if (o.ping) args.push_back("--ping");
  // argv points into the strings of args, so args must be complete before this; a later push_back
  // could move them.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // dup2 leaves the copies without close-on-exec; every other descriptor of ours has it.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child reads commands on 0, answers on 1 and finds its socket on 3, the number given to
  // --fd above.
  posix_spawn_file_actions_adddup2(&actions, to_read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, from_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, theirs.get(), 3);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno, hence no sys_error here.
  if (rc != 0) return fail("spawn fake EIS: " + files::errno_text(rc));

  // The child's ends of the pipes close in this process on return, so read() in command() sees the
  // end of the stream once the child is gone.
  std::unique_ptr<FakeEis> fake(new FakeEis());
  fake->pid_ = pid;
  fake->to_ = std::move(to_write);
  fake->from_ = std::move(from_read);
  fake->client_ = std::move(ours);
  return fake;
}

FakeEis::~FakeEis() {
  to_.reset();  // the fake exits when its control input ends
  client_.reset();
  if (pid_ > 0) {
    // Up to 200 rounds of 10 ms, about two seconds, for a voluntary exit; then the child is killed
    // and reaped so that no zombie stays behind.
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      ::usleep(10000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

Result<nlohmann::json> FakeEis::command(const nlohmann::json& cmd, std::chrono::milliseconds deadline) {
  const std::string line = cmd.dump() + "\n";
  if (!files::write_all(to_.get(), line)) return fail(sys_error("write to fake EIS"));
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // One read may bring part of a line or more than one; what follows the newline stays in
    // pending_ for the next call.
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      auto answer = nlohmann::json::parse(pending_.substr(0, nl), nullptr, false);
      pending_.erase(0, nl + 1);
      if (answer.is_discarded()) return fail("fake EIS: unreadable answer");
      return answer;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("fake EIS: no answer to " + cmd.dump());
    pollfd p{from_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return fail(sys_error("poll"));
    char buf[65536];
    const ssize_t n = ::read(from_.get(), buf, sizeof buf);
    if (n == 0) return fail("fake EIS: exited");
    if (n > 0) pending_.append(buf, static_cast<std::size_t>(n));
  }
}

Result<nlohmann::json> FakeEis::wait_for(const std::string& request, int count, double timeout_s) {
  // The script gets the timeout itself and we wait ten seconds longer, so its own refusal arrives
  // first: 20 s gives 20000 + 10000 = 30000 ms.
  auto answer = TRY(command({{"cmd", "wait"}, {"request", request}, {"count", count}, {"timeout", timeout_s}},
                            std::chrono::milliseconds(static_cast<long>(timeout_s * 1000) + 10000)));
  if (!answer["ok"].get<bool>()) return fail("fake EIS: no " + request + " within the timeout");
  return answer["record"];
}

Result<std::string> compiled_keymap(const std::string& layout) {
  const std::string cmd = "xkbcli compile-keymap --layout " + layout;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return fail(sys_error("xkbcli"));
  std::string text;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  const int status = ::pclose(p);
  if (status != 0 || text.empty()) return fail("xkbcli compile-keymap failed (status " + std::to_string(status) + ")");
  return text;
}

std::string with_key(std::string keymap, const std::string& name, const std::string& line) {
  // The tab and the angle brackets keep a name from matching inside a longer one. A keymap without
  // the key comes back unchanged.
  const std::string head = "\tkey <" + name + ">";
  auto at = keymap.find(head);
  if (at == std::string::npos) return keymap;
  const auto end = keymap.find('\n', at);
  keymap.replace(at, end - at + 1, line.empty() ? "" : "\t" + line + "\n");
  return keymap;
}

}  // namespace vellamor::fakes
