// The X11 paste and the selection reads, on a real X server. Run it headless:
//   tests/harness/world --x11 -- build-tests/bench/paste_bench [pastes] [reads] [image pastes]
// 1. paste_text without the settle wait, from the call to the Shift release arriving in a focused
//    window of our own (median and maximum).
// 2. Reading a 1 MiB selection that xclip owns (INCR), against `xclip -o` reading the same one
//    (the peer's figure includes starting its process).
// 3. What saving a 20 MiB image on CLIPBOARD (every form kept, INCR) adds to a paste: the same
//    measure as 1 over an image and over a short text, both owned by xclip, and `xclip -o`
//    reading the image as the peer.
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

std::string temp_file(const std::string& name, const std::string& bytes) {
  const std::string file = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/" + name;
  std::ofstream(file, std::ios::binary) << bytes;
  return file;
}

// xclip owning CLIPBOARD with a file's bytes in one target, once another xclip can read it.
pid_t own_clipboard(const std::string& file, const std::string& target) {
  pid_t owner = spawn({"xclip", "-quiet", "-i", "-selection", "clipboard", "-t", target, file});
  for (int tries = 0; tries < 500; ++tries) {
    int status = wait_for(spawn({"xclip", "-o", "-selection", "clipboard", "-t", target}));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return owner;
}

}  // namespace

int main(int argc, char** argv) {
  const int pastes = argc > 1 ? std::atoi(argv[1]) : 300;
  const int reads = argc > 2 ? std::atoi(argv[2]) : 30;
  const int image_pastes = argc > 3 ? std::atoi(argv[3]) : 7;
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
  // One paste, from the call to the Shift release in the window; negative when it failed.
  auto paste_once = [&](const std::string& text) -> double {
    window.arm();
    const auto start = Clock::now();
    if (auto failure = paste_text(text, timing)) {
      std::fprintf(stderr, "paste failed: %s\n", failure->detail.c_str());
      return -1;
    }
    auto released = window.wait_release();
    if (!released) {
      std::fprintf(stderr, "no Shift release seen\n");
      return -1;
    }
    return ms(*released - start);
  };
  std::vector<double> paste_ms;
  for (int i = 0; i < pastes; ++i) {
    const double took = paste_once("benchmark text " + std::to_string(i));
    if (took < 0) return 1;
    paste_ms.push_back(took);
  }
  auto p = figures(paste_ms);
  std::printf("paste_text on X11, call to the last key event in the focused window (%d pastes): median %.3f ms, max %.3f ms\n",
              pastes, p.median, p.max);

  // A 1 MiB text on PRIMARY, owned by xclip.
  std::string text(1 << 20, 'x');
  const std::string file = temp_file("paste_bench.txt", text);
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

  // Each paste finds a new owner on CLIPBOARD, so each one saves it afresh.
  std::string image(20 << 20, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 131 + i / 251);
  const std::string image_file = temp_file("paste_bench.png", image);
  const std::string text_file = temp_file("paste_bench_short.txt", "a short text on the clipboard");
  std::vector<double> over_image, over_text, xclip_image;
  for (int i = 0; i < image_pastes; ++i) {
    for (bool with_image : {true, false}) {
      pid_t owner = own_clipboard(with_image ? image_file : text_file, with_image ? "image/png" : "UTF8_STRING");
      if (with_image) {
        const auto start = Clock::now();
        wait_for(spawn({"xclip", "-o", "-selection", "clipboard", "-t", "image/png"}));
        xclip_image.push_back(ms(Clock::now() - start));
      }
      const double took = paste_once("over the clipboard " + std::to_string(i));
      kill(owner, SIGTERM);
      wait_for(owner);
      if (took < 0) return 1;
      (with_image ? over_image : over_text).push_back(took);
    }
  }
  auto pi = figures(over_image), pt = figures(over_text), px = figures(xclip_image);
  std::printf("paste over a 20 MiB image vs a short text on CLIPBOARD (%d pastes each): median %.3f ms vs %.3f ms, "
              "so saving the image adds %.3f ms; xclip -o reading the image: median %.3f ms; ratio of the added "
              "time to xclip's read %.2f\n",
              image_pastes, pi.median, pt.median, pi.median - pt.median, px.median,
              (pi.median - pt.median) / px.median);
  return 0;
}
