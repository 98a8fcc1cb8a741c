// The X11 paste and the selection reads, on a real X server. Run it headless:
//   tests/harness/world --x11 -- build-tests/bench/paste_bench [pastes] [reads]
// 1. paste_text without the settle wait, from the call to the Shift release arriving in a focused
//    window of our own (median and maximum).
// 2. Reading a 1 MiB selection that xclip owns (INCR), against `xclip -o` reading the same one
//    (the peer's figure includes starting its process).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "paste.h"
#include "platform/x11_xtest.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace vellamor;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  double median, max;
};
Figures figures(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.back()};
}

// A focused window that notes when a given key is released.
class KeyWindow {
 public:
  explicit KeyWindow(std::uint8_t watched) : watched_(watched) {
    conn_ = xcb_connect(nullptr, nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    window_ = xcb_generate_id(conn_);
    const std::uint32_t mask = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE;
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 200, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, &mask);
    xcb_map_window(conn_, window_);
    xcb_flush(conn_);
    // Mapping is asynchronous: focus only a viewable window.
    for (;;) {
      auto* attrs = xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, window_), nullptr);
      const bool viewable = attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
      std::free(attrs);
      if (viewable) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
    xcb_flush(conn_);
    reader_ = std::thread([this] {
      while (auto* event = xcb_wait_for_event(conn_)) {
        const bool release = (event->response_type & 0x7F) == XCB_KEY_RELEASE &&
                             reinterpret_cast<xcb_key_release_event_t*>(event)->detail == watched_;
        std::free(event);
        if (!release) continue;
        std::lock_guard g(m_);
        last_release_ = Clock::now();
        cv_.notify_all();
      }
    });
    reader_.detach();
  }
  void arm() {
    std::lock_guard g(m_);
    last_release_.reset();
  }
  std::optional<Clock::time_point> wait_release() {
    std::unique_lock l(m_);
    cv_.wait_for(l, std::chrono::seconds(10), [&] { return last_release_.has_value(); });
    return last_release_;
  }

 private:
  std::uint8_t watched_;
  xcb_connection_t* conn_;
  xcb_window_t window_;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> last_release_;
};

pid_t spawn(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const int pastes = argc > 1 ? std::atoi(argv[1]) : 300;
  const int reads = argc > 2 ? std::atoi(argv[2]) : 30;
  setenv("XDG_SESSION_TYPE", "x11", 1);

  auto display = x11::Display::open();
  if (!display) {
    std::fprintf(stderr, "%s\n", display.error().c_str());
    return 1;
  }
  auto shift = x11::x11_keycode_for(*display, x11::kKeysymShiftL);
  if (!shift) return 1;
  KeyWindow window(*shift);

  // The restore threads never act during the run: they would compete with the pastes measured.
  const PasteTiming timing{.settle = std::chrono::milliseconds(0), .restore_after = std::chrono::hours(1)};
  std::vector<double> paste_ms;
  for (int i = 0; i < pastes; ++i) {
    window.arm();
    const auto start = Clock::now();
    if (auto failure = paste_text("benchmark text " + std::to_string(i), timing)) {
      std::fprintf(stderr, "paste failed: %s\n", failure->detail.c_str());
      return 1;
    }
    auto released = window.wait_release();
    if (!released) {
      std::fprintf(stderr, "no Shift release seen\n");
      return 1;
    }
    paste_ms.push_back(ms(*released - start));
  }
  auto p = figures(paste_ms);
  std::printf("paste_text on X11, call to the last key event in the focused window (%d pastes): median %.3f ms, max %.3f ms\n",
              pastes, p.median, p.max);

  // A 1 MiB text on PRIMARY, owned by xclip.
  std::string text(1 << 20, 'x');
  const std::string file = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/paste_bench.txt";
  std::ofstream(file, std::ios::binary) << text;
  pid_t owner = spawn({"xclip", "-quiet", "-i", "-selection", "primary", file});
  auto handle = x11::open_clipboard();
  if (!handle) return 1;
  for (int tries = 0;; ++tries) {
    auto read = handle->read(x11::Selection::Primary);
    if (read && *read == text) break;
    if (tries > 500) {
      std::fprintf(stderr, "xclip never offered the text\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<double> ours, peer;
  for (int i = 0; i < reads; ++i) {
    auto start = Clock::now();
    auto read = handle->read(x11::Selection::Primary);
    ours.push_back(ms(Clock::now() - start));
    if (!read || read->size() != text.size()) {
      std::fprintf(stderr, "read failed\n");
      return 1;
    }
    start = Clock::now();
    wait_for(spawn({"xclip", "-o", "-selection", "primary"}));
    peer.push_back(ms(Clock::now() - start));
  }
  kill(owner, SIGTERM);
  wait_for(owner);
  auto o = figures(ours), x = figures(peer);
  std::printf("reading 1 MiB over INCR (%d reads): ours median %.3f ms (max %.3f); xclip -o median %.3f ms (max %.3f); "
              "ratio ours/xclip %.2f\n",
              reads, o.median, o.max, x.median, x.max, o.median / x.median);
  return 0;
}
