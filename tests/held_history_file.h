#pragma once
// history.json held up as by a file system that stopped answering, through the history's test hook.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "history.h"

namespace vellamor::test {

// Holds every read and write of history.json, as a file system that stopped answering does,
// until let go (at the latest after a minute, so that a failing case cannot hang the suite).
class HeldHistoryFile {
 public:
  HeldHistoryFile() {
    set_history_file_hook_for_tests([this] {
      std::unique_lock l(m_);
      ++touched_;
      cv_.wait_for(l, std::chrono::seconds(60), [&] { return !held_; });
    });
  }
  ~HeldHistoryFile() {
    let_go();
    set_history_file_hook_for_tests({});
  }
  void let_go() {
    std::lock_guard g(m_);
    held_ = false;
    cv_.notify_all();
  }
  int touched() {
    std::lock_guard g(m_);
    return touched_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = true;
  int touched_ = 0;
};

}  // namespace vellamor::test
