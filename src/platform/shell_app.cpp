// The application: GtkApplication (single-instance guard), main-thread posting, managed state,
// exit and the URL opener.
#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/runtime.h"
#include "platform/shell_internal.h"

namespace vellamor::shell {

namespace {

gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void drop_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void post(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), drop_posted);
}

// The exit signals' state, shared with their handler: only what a signal handler may touch.
// The handler writes each signal's number into the pipe, whose reading end the main loop watches,
// so that the quit runs on the loop like any other event; it also arms the watchdog, so that a
// main thread that never gets back to its loop (a hung call, a lock held by one) does not keep the
// process alive after it was asked to end.
std::atomic<int> first_exit_signal{0};
int exit_pipe[2] = {-1, -1};
unsigned exit_watchdog_seconds = 0;

// The watchdog: the process ends as the first exit signal's default action ends it, only later.
void end_by_first_exit_signal(int) {
  const int number = first_exit_signal.load();
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  ::sigaction(number, &defaults, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, number);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(number);
  _exit(128 + number);  // only when the signal could not end it
}

void catch_exit_signal(int number) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(number);
  // A full pipe already holds signals that the loop has not read: this one adds nothing.
  if (::write(exit_pipe[1], &byte, 1) < 0) {
  }
  int none = 0;
  if (first_exit_signal.compare_exchange_strong(none, number)) {
    struct sigaction watchdog {};
    watchdog.sa_handler = end_by_first_exit_signal;
    sigemptyset(&watchdog.sa_mask);
    ::sigaction(SIGALRM, &watchdog, nullptr);
    ::alarm(exit_watchdog_seconds);
  }
  errno = saved;
}

// The exit signals as the loop reads them from the pipe.
gboolean on_exit_signals(gint fd, GIOCondition, gpointer data) {
  auto app = static_cast<std::weak_ptr<AppImpl>*>(data)->lock();
  unsigned char numbers[64];
  const ssize_t n = ::read(fd, numbers, sizeof numbers);
  if (!app) return G_SOURCE_CONTINUE;
  for (ssize_t i = 0; i < n; ++i) {
    if (app->options.on_exit_signal) app->options.on_exit_signal(numbers[i]);
    g_application_quit(G_APPLICATION(app->gtk));
  }
  return G_SOURCE_CONTINUE;
}

void drop_exit_signals(gpointer data) { delete static_cast<std::weak_ptr<AppImpl>*>(data); }

// Installs the handler of the application's exit signals, once per process. Each signal asks once:
// its handler returns to the default action as it runs, so that the same signal again (a second
// Ctrl+C, a repeated kill) ends the process at once. Another exit signal after the first does not:
// a logout's scope follows its SIGTERM with a SIGHUP straight away, and that must not cut the
// history's last writes short. Without the pipe the signals keep their default actions.
void install_exit_signals(AppImpl& app) {
  static bool installed = false;
  if (installed || app.options.exit_signals.empty()) return;
  if (::pipe2(exit_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::fprintf(stderr, "exit signals keep their default actions: pipe: %s\n", std::strerror(errno));
    return;
  }
  installed = true;
  exit_watchdog_seconds = static_cast<unsigned>(std::max<std::chrono::seconds::rep>(1, app.options.exit_signal_bound.count()));
  // The pipe stays open for the life of the process: a signal after the loop's end writes into it.
  g_unix_fd_add_full(G_PRIORITY_HIGH, exit_pipe[0], G_IO_IN, on_exit_signals, new std::weak_ptr<AppImpl>(app.weak_from_this()),
                     drop_exit_signals);
  struct sigaction caught {};
  caught.sa_handler = catch_exit_signal;
  sigemptyset(&caught.sa_mask);
  caught.sa_flags = SA_RESTART | SA_RESETHAND;
  for (const int number : app.options.exit_signals) ::sigaction(number, &caught, nullptr);
}

void on_startup(GApplication* gapp, gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  // Only the first instance: a later launch, which hands its arguments over, keeps the defaults.
  install_exit_signals(*app);
  // A resident program: the loop goes on without any window until exit().
  g_application_hold(gapp);
  // A session bus that goes away must not end the program (GDBus would exit the process).
  if (GDBusConnection* bus = g_application_get_dbus_connection(gapp)) g_dbus_connection_set_exit_on_close(bus, FALSE);
  setup_webkit(*app);
}

int on_command_line(GApplication* gapp, GApplicationCommandLine* cmdline, gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  if (!app->launched && !g_application_command_line_get_is_remote(cmdline)) {
    app->launched = true;
    if (app->options.setup) {
      App handle = app->handle();
      auto r = app->options.setup(handle);
      if (!r) {
        std::fprintf(stderr, "setup failed: %s\n", r.error().c_str());
        app->exit_status = 1;
        g_application_quit(gapp);
      }
    }
    return 0;
  }
  // A later launch: its whole argument list (program path first) and its working directory.
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(cmdline);
  if (app->options.on_second_instance) {
    App handle = app->handle();
    app->options.on_second_instance(handle, args, cwd ? cwd : "");
  }
  g_application_command_line_set_exit_status(cmdline, 0);
  return 0;
}

}  // namespace

void AppImpl::abandon_waiters() {
  std::list<std::weak_ptr<Waiter>> pending;
  {
    std::lock_guard g(waiters_mutex);
    pending.swap(waiters);
  }
  for (auto& weak : pending) {
    if (auto w = weak.lock()) {
      std::lock_guard g(w->mutex);
      w->done = true;
      w->cv.notify_all();
    }
  }
}

std::string page_url(std::string_view path) {
  std::string url = std::string(kPageScheme) + "://" + std::string(kPageHost);
  if (path.empty() || path.front() != '/') url += '/';
  url += path;
  return url;
}

Result<App> App::create(AppOptions options) {
  if (!g_application_id_is_valid(options.app_id.c_str())) return fail("create application: invalid id " + options.app_id);
  auto impl = std::make_shared<AppImpl>();
  impl->options = std::move(options);
  impl->main_thread = std::this_thread::get_id();
  impl->gtk = gtk_application_new(impl->options.app_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  if (!impl->gtk) return fail("create application: gtk_application_new failed");
  g_signal_connect(impl->gtk, "startup", G_CALLBACK(on_startup), impl.get());
  g_signal_connect(impl->gtk, "command-line", G_CALLBACK(on_command_line), impl.get());
  return App(std::move(impl));
}

int App::run(int argc, char** argv) {
  if (!impl_) return 1;
  int status = g_application_run(G_APPLICATION(impl_->gtk), argc, argv);
  impl_->loop_ended = true;
  impl_->abandon_waiters();
  // Close what is left while GTK is still alive.
  std::vector<GtkWindow*> left;
  for (auto& [label, rec] : impl_->windows) left.push_back(rec.window);
  for (auto* w : left) gtk_widget_destroy(GTK_WIDGET(w));
  if (status != 0) return status;
  return impl_->exit_status;
}

void App::exit() {
  if (!impl_) return;
  auto impl = impl_;
  auto quit = [impl] { g_application_quit(G_APPLICATION(impl->gtk)); };
  if (on_main_thread()) quit();
  else post(quit);
}

bool App::on_main_thread() const { return impl_ && std::this_thread::get_id() == impl_->main_thread; }

void App::post_to_main(std::function<void()> fn) const { post(std::move(fn)); }

Result<void> App::post_and_wait(std::function<void()> fn) const {
  rt::assert_may_block();
  if (!impl_) return fail("run on main thread: no application");
  if (impl_->loop_ended) return fail("run on main thread: the event loop has ended");
  auto waiter = std::make_shared<Waiter>();
  waiter->fn = std::move(fn);
  {
    // Checked again under the lock: run() marks the end before it takes this lock to abandon
    // the waiters, so a waiter added after that would never be woken.
    std::lock_guard g(impl_->waiters_mutex);
    if (impl_->loop_ended) return fail("run on main thread: the event loop has ended");
    impl_->waiters.remove_if([](const std::weak_ptr<Waiter>& w) { return w.expired(); });
    impl_->waiters.push_back(waiter);
  }
  post([waiter] {
    {
      // Abandoned at the end of the loop (also on the main thread): its captures are gone.
      std::lock_guard g(waiter->mutex);
      if (waiter->done) return;
    }
    waiter->fn();
    std::lock_guard g(waiter->mutex);
    waiter->ran = true;
    waiter->done = true;
    waiter->cv.notify_all();
  });
  std::unique_lock lock(waiter->mutex);
  waiter->cv.wait(lock, [&] { return waiter->done; });
  if (!waiter->ran) return fail("run on main thread: the event loop has ended");
  return {};
}

void App::manage_any(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard g(impl_->state_mutex);
  impl_->states[type] = std::move(value);
}

std::shared_ptr<void> App::state_any(std::type_index type) const {
  if (!impl_) return nullptr;
  std::lock_guard g(impl_->state_mutex);
  auto it = impl_->states.find(type);
  return it == impl_->states.end() ? nullptr : it->second;
}

GtkApplication* App::gtk_app() const { return impl_ ? impl_->gtk : nullptr; }

Result<void> App::open_url(std::string_view url, GtkWindow* parent) {
  std::string u(url);
  auto r = run_on_main_and_wait([&]() -> Result<void> {
    // What gtk_show_uri_on_window does without a parent. Given a parent, GTK 3.24 launches in
    // the background and drops a failure (a desktop without any browser would look like success),
    // so the parent only chooses the display here.
    GdkDisplay* display = parent ? gtk_widget_get_display(GTK_WIDGET(parent)) : gdk_display_get_default();
    GdkAppLaunchContext* context = gdk_display_get_app_launch_context(display);
    gdk_app_launch_context_set_timestamp(context, gtk_get_current_event_time());
    GError* err = nullptr;
    const bool ok = g_app_info_launch_default_for_uri(u.c_str(), G_APP_LAUNCH_CONTEXT(context), &err);
    g_object_unref(context);
    if (!ok) {
      std::string text = err ? err->message : "unknown error";
      if (err) g_error_free(err);
      return fail(text);
    }
    return {};
  });
  if (!r) return fail(r.error());
  return *r;
}

}  // namespace vellamor::shell
