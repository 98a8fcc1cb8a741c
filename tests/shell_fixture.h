#pragma once
// Runs a test program on the real shell: main() builds the App on the main thread and runs its
// event loop; the GoogleTest cases run on a second thread and reach GTK only through the shell's
// handles, as the program's own threads do. Pages report back through the command "report",
// whose arguments land in a mailbox the cases wait on.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common.h"
#include "platform/shell.h"

const vellamor::shell::PageSet& test_pages();

namespace shelltest {

struct Report {
  std::string window;
  vellamor::json::Sorted args;
};

class Mailbox {
 public:
  void put(Report r) {
    std::lock_guard g(m_);
    q_.push_back(std::move(r));
    cv_.notify_all();
  }
  // The first report that matches, taken out of the box; nothing after `limit`.
  std::optional<Report> take(const std::function<bool(const Report&)>& match,
                             std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock l(m_);
    std::optional<Report> out;
    cv_.wait_for(l, limit, [&] {
      for (auto it = q_.begin(); it != q_.end(); ++it)
        if (match(*it)) {
          out = std::move(*it);
          q_.erase(it);
          return true;
        }
      return false;
    });
    return out;
  }
  std::optional<Report> take_tag(const std::string& tag, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return take([&](const Report& r) { return r.args.value("tag", "") == tag; }, limit);
  }
  std::size_t count(const std::function<bool(const Report&)>& match) {
    std::lock_guard g(m_);
    std::size_t n = 0;
    for (auto& r : q_) n += match(r);
    return n;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Report> q_;
};

inline Mailbox& mailbox() {
  static Mailbox box;
  return box;
}

inline vellamor::shell::App& app() {
  static vellamor::shell::App a;
  return a;
}

// Handles "report"; other names go to `extra` (may be empty).
inline vellamor::shell::CommandHandler with_reports(vellamor::shell::CommandHandler extra) {
  return [extra](vellamor::shell::App& a, const vellamor::shell::Call& call) {
    if (call.name() == "report") {
      mailbox().put({call.window(), call.args()});
      call.resolve_null();
      return true;
    }
    return extra ? extra(a, call) : false;
  };
}

// Runs a shell command line and gives its standard output (trailing blanks removed).
inline std::string sh(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Polls `ok` until it holds or the limit passes.
inline bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ok();
}

// main() of a shell test program.
inline int run_tests(int argc, char** argv, vellamor::shell::AppOptions options) {
  testing::InitGoogleTest(&argc, argv);
  if (options.app_id.empty()) options.app_id = "app.vellamor.ShellTest";
  if (!options.pages) options.pages = &test_pages();
  options.on_command = with_reports(options.on_command);
  int result = 1;
  options.setup = [&result](vellamor::shell::App& a) -> vellamor::Result<void> {
    std::thread([&result, a]() mutable {
      result = RUN_ALL_TESTS();
      a.exit();
    }).detach();
    return {};
  };
  auto created = vellamor::shell::App::create(std::move(options));
  if (!created) {
    fprintf(stderr, "%s\n", created.error().c_str());
    return 1;
  }
  app() = *created;
  char* args[] = {argv[0], nullptr};
  int status = app().run(1, args);
  // As the program's own process ends: threads the cases started (a talk-key route, a round's
  // watchdog) run on and use objects of static storage, so none of those is destroyed under them.
  vellamor::end_process(status != 0 ? status : result);
}

}  // namespace shelltest
