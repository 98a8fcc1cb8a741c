#pragma once
// What the shell's source files share; not for callers outside src/platform/shell_*.cpp.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <list>
#include <map>
#include <thread>

#include "platform/shell.h"

namespace vellamor::shell {

struct WindowRec {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  bool ignore_cursor = false;
  bool transparent = false;
  // A hide waiting for the window manager's frame to turn invisible first (0: none).
  guint hide_source = 0;
  // A see-through window on a compositing screen: mapped invisible at each show and made
  // visible once its page has drawn what it shows now (shell_window.cpp).
  bool reveal_after_paint = false;
  // The show in progress: its number (a later show or a hide makes the older one moot), whether
  // it still waits for the page, and whether a hide came meanwhile (then the window is withdrawn
  // once the page has drawn, unseen).
  unsigned reveal_serial = 0;
  bool revealing = false;
  bool hide_when_drawn = false;
};

// One closure waiting for the main thread, and the thread that waits for it.
struct Waiter {
  std::mutex mutex;
  std::condition_variable cv;
  std::function<void()> fn;
  bool done = false;
  bool ran = false;
};

struct AppImpl : std::enable_shared_from_this<AppImpl> {
  AppOptions options;
  GtkApplication* gtk = nullptr;
  std::thread::id main_thread;
  std::atomic<bool> loop_ended{false};
  bool launched = false;       // the primary's own command line was seen (main thread)
  int exit_status = 0;         // main thread
  bool webkit_ready = false;   // main thread

  std::mutex state_mutex;
  std::map<std::type_index, std::shared_ptr<void>> states;

  std::mutex waiters_mutex;
  std::list<std::weak_ptr<Waiter>> waiters;

  std::map<std::string, WindowRec, std::less<>> windows;  // main thread only

  App handle() { return App(shared_from_this()); }
  WindowRec* find_window(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : &it->second;
  }
  void abandon_waiters();
};

// Menus and the tray need the application's implementation behind a handle.
struct MenuAccess {
  static std::shared_ptr<AppImpl> impl(const App& app) { return app.impl_; }
};

// Main-thread parts of the other shell files.
void setup_webkit(AppImpl& app);  // shell_scheme.cpp: scheme, security manager
void attach_bridge(AppImpl& app, WebKitUserContentManager* ucm, WebKitWebView* view, const std::string& label);
const char* bridge_script();      // shell_bridge.cpp
bool is_own_page_uri(const char* uri);
void apply_input_shape(GtkWindow* window, bool ignore);  // shell_window.cpp

}  // namespace vellamor::shell
