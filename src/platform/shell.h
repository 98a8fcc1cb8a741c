#pragma once
// The webview application shell: one GtkApplication (which is also the single-instance guard over
// the session bus), managed state, webview windows found by label, the page bridge, events and
// scripts into one window, run-on-main, menus, the tray icon, the URL opener and exit.
//
// Every GTK and WebKit call runs on the main thread. The handles below (App, Window, Menu, Tray)
// may be used from any thread: their operations post to the main thread and wait there for the
// result, or run inline when the caller already is the main thread. The only exceptions are the
// operations named post_*: they hand their work to the main thread and return at once.
//
// A waiting operation must never be called from a thread of the async runtime: a command body
// that waits on the runtime from the main thread would then deadlock both (debug builds assert).
// Runtime code uses the post_* forms.

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "common.h"
#include "platform/json.h"
#include "platform/shell_pages.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkApplication GtkApplication;

namespace vellamor::shell {

class App;
struct AppImpl;

// The scheme of the embedded pages and the host that gives them a real origin.
inline constexpr std::string_view kPageScheme = "vellamor";
inline constexpr std::string_view kPageHost = "app";
// "vellamor://app/" + path: the URL of an embedded page.
std::string page_url(std::string_view path);

struct LogicalSize { double width = 0, height = 0; };
struct LogicalPosition { double x = 0, y = 0; };
struct PhysicalSize { std::int32_t width = 0, height = 0; };
struct PhysicalPosition { std::int32_t x = 0, y = 0; };
struct Rgb { std::uint8_t red = 0, green = 0, blue = 0; };

struct Monitor {
  std::string name;
  PhysicalPosition position;  // physical pixels
  PhysicalSize size;          // physical pixels
  double scale = 1;
};

struct InitScript {
  std::string source;
  bool main_frame_only = true;
};

struct WindowOptions {
  std::string label;
  std::string url;  // usually page_url(...)
  std::string title;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size;
  std::optional<LogicalPosition> position;
  bool resizable = true;
  bool maximized = false;
  bool visible = true;
  bool transparent = false;
  bool decorations = true;
  bool always_on_top = false;
  bool focused = true;  // false: GTK's accept-focus off, showing never takes the keyboard focus
  bool skip_taskbar = false;
  bool center = false;
  std::vector<InitScript> init_scripts;
};

// A webview window, found by its label on each operation. A window that was closed answers every
// operation with an error "window <label> not found".
class Window {
 public:
  const std::string& label() const { return label_; }

  Result<void> show();
  Result<void> hide();
  Result<bool> is_visible();
  // Raises the window and gives it the keyboard focus; a minimized window stays minimized.
  Result<void> set_focus();
  Result<void> center();
  Result<void> set_size(LogicalSize size);
  Result<void> set_min_size(std::optional<LogicalSize> size);
  Result<void> set_position(LogicalPosition position);
  Result<void> unminimize();
  Result<void> maximize();
  Result<void> unmaximize();
  Result<void> close();
  Result<void> set_ignore_cursor_events(bool ignore);
  // The page of a transparent window is drawn on this colour from now on, every frame fully
  // opaque: where nothing blends the window's pixels, a frame drawn on nothing would keep a
  // trace of the one before it.
  Result<void> set_opaque_background(Rgb colour);
  Result<void> set_title(std::string title);
  Result<PhysicalSize> inner_size();
  Result<PhysicalPosition> outer_position();
  Result<double> scale_factor();
  Result<std::optional<Monitor>> current_monitor();
  // Evaluates the script in the window's page; waits for the main thread, not for the page.
  // App::post_eval is the form that does not wait at all.
  Result<void> eval(std::string script);
  // The window's GtkWindow; only for use on the main thread.
  Result<GtkWindow*> gtk_window();

 private:
  friend class App;
  Window(std::weak_ptr<AppImpl> app, std::string label) : app_(std::move(app)), label_(std::move(label)) {}
  template <class F> auto on_window(F&& f) -> decltype(f(static_cast<GtkWindow*>(nullptr)));
  std::weak_ptr<AppImpl> app_;
  std::string label_;
};

// One page call through the bridge: the command name, its JSON arguments (an object; absent
// arguments arrive as {}), the label of the calling window, and the one-shot answer. resolve and
// reject may be called from any thread; the first answer wins and later ones are dropped. A call
// whose last handle is dropped unanswered is rejected with "command <name> ended without an answer".
class Call {
 public:
  struct State;
  explicit Call(std::shared_ptr<State> state) : state_(std::move(state)) {}
  const std::string& name() const;
  const json::Sorted& args() const;
  const std::string& window() const;
  void resolve(const json::Ordered& value) const;
  void resolve_null() const;
  void reject(std::string text) const;
  bool answered() const;

 private:
  std::shared_ptr<State> state_;
};

// The command handler answers true when it took the call (and then answers it exactly once),
// false when the name is not its own: the shell then rejects the call with
// "Command " + name + " not found".
using CommandHandler = std::function<bool(App&, const Call&)>;
using MenuHandler = std::function<void(App&, const std::string& id)>;
using SecondInstanceHandler =
    std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>;
using SetupHook = std::function<Result<void>(App&)>;

struct AppOptions {
  std::string app_id;          // GApplication id: the single-instance bus name
  const PageSet* pages = nullptr;  // the embedded pages served on the page scheme
  SetupHook setup;             // runs on the main thread once the application starts
  SecondInstanceHandler on_second_instance;  // main thread, arguments of each later launch
  CommandHandler on_command;
  MenuHandler on_menu;
  // Signals that end the event loop as exit() does (run() then returns 0). They are handled on the
  // main loop from the application's start as the first instance on; a later launch, which only
  // hands its arguments over, keeps their default actions. `on_exit_signal` is told the signal's
  // number first (main thread). The same signal again takes its default action at once. However
  // the main thread fares, the process ends `exit_signal_bound` after the first of them at the
  // latest, as that signal's default action ends it (killed by it).
  std::vector<int> exit_signals;
  std::function<void(int)> on_exit_signal;
  std::chrono::seconds exit_signal_bound{15};
};

class App {
 public:
  App() = default;
  // Builds the application on the calling thread, which becomes the main thread.
  static Result<App> create(AppOptions options);

  // Runs the event loop; a later launch hands its arguments over and returns 0 here. Returns the
  // exit status: 0 after exit(), 1 when the setup hook failed.
  int run(int argc, char** argv);
  // Ends the event loop; run() returns 0. Callable from any thread.
  void exit();

  bool on_main_thread() const;
  // Posts the closure to the main thread and returns; never runs it inline, so that closures
  // posted from any thread run in the order they were posted.
  void post_to_main(std::function<void()> fn) const;
  // Runs the closure on the main thread and waits for its result; inline when already there.
  // Fails when the event loop has ended before the closure ran. Never from a runtime thread.
  template <class F>
  auto run_on_main_and_wait(F&& fn) const -> Result<std::invoke_result_t<F>>;

  // Managed state: one value per type, kept for the life of the application.
  template <class T>
  void manage(std::shared_ptr<T> value);
  template <class T>
  std::shared_ptr<T> state() const;

  // Windows.
  Result<Window> build_window(WindowOptions options);
  std::optional<Window> window(std::string_view label) const;
  std::vector<std::string> window_labels() const;

  // Sends the named event with the JSON payload to the window with that label only; waits for
  // the main thread. Fails when no such window exists.
  Result<void> emit_to(std::string_view label, std::string_view event, const json::Ordered& payload);
  // The same without waiting: posted to the main thread (in order with other posts); an absent
  // window is ignored then.
  void post_emit_to(std::string_view label, std::string_view event, const json::Ordered& payload) const;
  // Posts the evaluation of the script in the page of the window with that label; an absent
  // window is ignored. Does not wait for the main thread nor for the page.
  void post_eval(std::string_view label, std::string script) const;

  // Monitors and pointer, physical pixels.
  Result<std::optional<PhysicalPosition>> cursor_position();
  Result<std::optional<Monitor>> monitor_from_point(PhysicalPosition point);
  Result<std::optional<Monitor>> primary_monitor();

  // Opens the URL with the desktop's opener on the parent window's display (main thread; the
  // parent may be null) and answers only once the opener was started or refused. The error is
  // GIO's message as it stands (the caller names the step).
  Result<void> open_url(std::string_view url, GtkWindow* parent = nullptr);

  GtkApplication* gtk_app() const;
  explicit operator bool() const { return static_cast<bool>(impl_); }

 private:
  friend class Window;
  friend class Menu;
  friend class Tray;
  friend struct AppImpl;
  friend struct MenuAccess;
  explicit App(std::shared_ptr<AppImpl> impl) : impl_(std::move(impl)) {}
  Result<void> post_and_wait(std::function<void()> fn) const;
  void manage_any(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> state_any(std::type_index type) const;
  std::shared_ptr<AppImpl> impl_;
};

// ---- templates

template <class F>
auto App::run_on_main_and_wait(F&& fn) const -> Result<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    if (on_main_thread()) {
      fn();
      return {};
    }
    return post_and_wait([&fn] { fn(); });
  } else {
    if (on_main_thread()) return fn();
    std::optional<R> out;
    auto r = post_and_wait([&fn, &out] { out.emplace(fn()); });
    if (!r) return fail(r.error());
    return std::move(*out);
  }
}

template <class T>
void App::manage(std::shared_ptr<T> value) {
  manage_any(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
}

template <class T>
std::shared_ptr<T> App::state() const {
  return std::static_pointer_cast<T>(state_any(std::type_index(typeid(T))));
}

}  // namespace vellamor::shell
