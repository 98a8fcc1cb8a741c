#include "platform/x11_grabs.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The X headers last: their macros (None, Bool, True...) would reach into everything after them.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace vellamor::x11 {

namespace {

// The libX11 calls the registrar makes, looked up once per process.
struct Xlib {
  decltype(&::XOpenDisplay) open_display;
  decltype(&::XCloseDisplay) close_display;
  decltype(&::XDefaultRootWindow) default_root_window;
  decltype(&::XConnectionNumber) connection_number;
  decltype(&::XKeysymToKeycode) keysym_to_keycode;
  decltype(&::XkbKeycodeToKeysym) keycode_to_keysym;
  decltype(&::XGetModifierMapping) get_modifier_mapping;
  decltype(&::XFreeModifiermap) free_modifiermap;
  decltype(&::XGrabKey) grab_key;
  decltype(&::XUngrabKey) ungrab_key;
  decltype(&::XUngrabKeyboard) ungrab_keyboard;
  decltype(&::XSync) sync;
  decltype(&::XPending) pending;
  decltype(&::XNextEvent) next_event;
  decltype(&::XPeekEvent) peek_event;
  decltype(&::XEventsQueued) events_queued;
  decltype(&::XRefreshKeyboardMapping) refresh_keyboard_mapping;
  decltype(&::XSetErrorHandler) set_error_handler;
  decltype(&::XGetErrorText) get_error_text;
  decltype(&::XkbSetDetectableAutoRepeat) set_detectable_auto_repeat;
};

Result<const Xlib*> load_xlib() {
  static const Result<Xlib> loaded = []() -> Result<Xlib> {
    void* h = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!h) return fail(std::string("load libX11.so.6: ") + dlerror());
    Xlib x{};
    std::string missing;
    auto sym = [&](auto& slot, const char* name) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(h, name));
      if (!slot && missing.empty()) missing = name;
    };
    sym(x.open_display, "XOpenDisplay");
    sym(x.close_display, "XCloseDisplay");
    sym(x.default_root_window, "XDefaultRootWindow");
    sym(x.connection_number, "XConnectionNumber");
    sym(x.keysym_to_keycode, "XKeysymToKeycode");
    sym(x.keycode_to_keysym, "XkbKeycodeToKeysym");
    sym(x.get_modifier_mapping, "XGetModifierMapping");
    sym(x.free_modifiermap, "XFreeModifiermap");
    sym(x.grab_key, "XGrabKey");
    sym(x.ungrab_key, "XUngrabKey");
    sym(x.ungrab_keyboard, "XUngrabKeyboard");
    sym(x.sync, "XSync");
    sym(x.pending, "XPending");
    sym(x.next_event, "XNextEvent");
    sym(x.peek_event, "XPeekEvent");
    sym(x.events_queued, "XEventsQueued");
    sym(x.refresh_keyboard_mapping, "XRefreshKeyboardMapping");
    sym(x.set_error_handler, "XSetErrorHandler");
    sym(x.get_error_text, "XGetErrorText");
    sym(x.set_detectable_auto_repeat, "XkbSetDetectableAutoRepeat");
    if (!missing.empty()) return fail("load libX11.so.6: no symbol " + missing);
    return x;
  }();
  if (!loaded) return fail(loaded.error());
  return &*loaded;
}

// Xlib has one error handler for the whole process, and GDK has installed its own for its display
// by the time the program registers. Ours takes the errors of the connection that the calling
// thread serves (the registrar's thread marks its own) and passes every other error to the
// handler it replaced, so that GDK's error traps keep working.
thread_local Display* tl_own_display = nullptr;
thread_local int tl_error_code = 0;
std::atomic<XErrorHandler> g_previous_handler{nullptr};

int on_x_error(Display* display, XErrorEvent* event) {
  if (display == tl_own_display && display != nullptr) {
    if (tl_error_code == 0) tl_error_code = event->error_code;
    return 0;
  }
  if (XErrorHandler previous = g_previous_handler.load()) return previous(display, event);
  return 0;
}

void install_error_handler(const Xlib& xl) {
  static std::once_flag once;
  std::call_once(once, [&] { g_previous_handler = xl.set_error_handler(on_x_error); });
}

// Where the server's modifier map puts Alt, Super and Num Lock.
struct ModifierMasks {
  unsigned alt = 0, super = 0, num_lock = 0;
};

ModifierMasks modifier_masks(const Xlib& xl, Display* d) {
  ModifierMasks m;
  XModifierKeymap* map = xl.get_modifier_mapping(d);
  if (!map) return m;
  for (int mod = Mod1MapIndex; mod <= Mod5MapIndex; ++mod) {
    for (int i = 0; i < map->max_keypermod; ++i) {
      KeyCode code = map->modifiermap[mod * map->max_keypermod + i];
      if (!code) continue;
      KeySym sym = xl.keycode_to_keysym(d, code, 0, 0);
      unsigned bit = 1u << mod;
      if (sym == XK_Alt_L || sym == XK_Alt_R) m.alt |= bit;
      if (sym == XK_Super_L || sym == XK_Super_R) m.super |= bit;
      if (sym == XK_Num_Lock) m.num_lock |= bit;
    }
  }
  xl.free_modifiermap(map);
  return m;
}

struct Entry {
  ParsedHotkey hotkey;
  KeyCode keycode = 0;
  unsigned mods = 0;      // the modifier bits that must be held
  unsigned relevant = 0;  // the bits compared with an event's state (locks left out)
  std::vector<unsigned> variants;  // mods with each state of Caps Lock and Num Lock
  bool down = false;
};

std::string grab_error_text(const Xlib& xl, Display* d, int code) {
  if (code == BadAccess) return std::string(kHotkeyTaken);
  char buf[256] = {};
  xl.get_error_text(d, code, buf, sizeof buf);
  return buf[0] ? std::string(buf) : "X error " + std::to_string(code);
}

}  // namespace

struct GlobalShortcuts::Shared {
  GrabTiming timing;

  // The registrar's lock: the registered shortcuts and the handler.
  std::mutex m;
  std::vector<Entry> entries;
  ShortcutHandler handler;
  // Presses of keys that are no shortcut's, by key code: they come only through an active grab.
  std::vector<std::uint64_t> taken_presses = std::vector<std::uint64_t>(256, 0);
  // Presses of any key: each came through a grab of ours, passive or active.
  std::uint64_t all_presses = 0;

  // Start-up, once: the connection and the two threads.
  std::mutex start_m;
  const Xlib* xl = nullptr;
  bool started = false;
  Display* display = nullptr;  // used only by the registrar's thread once started
  int wake_fd = -1;
  bool detectable_repeat = false;

  // Work for the registrar's thread.
  std::mutex req_m;
  std::deque<std::function<void()>> requests;
  bool stopping = false;
  std::function<void()> before_requests;  // tests only

  // Events for the delivery thread.
  std::mutex ev_m;
  std::condition_variable ev_cv;
  std::deque<std::pair<ParsedHotkey, ShortcutState>> events;

  // Threads still running, for the destructor.
  std::mutex life_m;
  std::condition_variable life_cv;
  int threads = 0;

  void wake() {
    std::uint64_t one = 1;
    (void)!write(wake_fd, &one, sizeof one);
  }

  void thread_ended() {
    std::lock_guard g(life_m);
    --threads;
    life_cv.notify_all();
  }

  void deliver(const ParsedHotkey& hotkey, ShortcutState state) {
    std::lock_guard g(ev_m);
    events.emplace_back(hotkey, state);
    ev_cv.notify_all();
  }

  // The registrar's thread: requests first, then every event the server has sent, then sleep
  // until the connection or a request wakes it.
  void serve() {
    tl_own_display = display;
    while (true) {
      std::deque<std::function<void()>> work;
      bool stop;
      std::function<void()> hook;
      {
        std::lock_guard g(req_m);
        work.swap(requests);
        stop = stopping;
        hook = before_requests;
      }
      if (stop) break;
      if (hook && !work.empty()) hook();
      for (auto& w : work) w();
      read_events();
      pollfd fds[2] = {{xl->connection_number(display), POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        std::uint64_t n;
        (void)!read(wake_fd, &n, sizeof n);
      }
      if (fds[0].revents & (POLLERR | POLLHUP)) break;  // the server went away
    }
    // Closing the connection releases every grab of ours. A registrar whose server went away
    // stays stopped: later registrations fail at once.
    {
      std::lock_guard g(req_m);
      stopping = true;
    }
    xl->close_display(display);
    tl_own_display = nullptr;
    {
      std::lock_guard g(ev_m);
      ev_cv.notify_all();
    }
    thread_ended();
  }

  void read_events() {
    while (xl->pending(display) > 0) {
      XEvent ev;
      xl->next_event(display, &ev);
      handle(ev);
    }
  }

  void handle(XEvent& ev) {
    if (ev.type == MappingNotify) {
      xl->refresh_keyboard_mapping(&ev.xmapping);
      return;
    }
    if (ev.type != KeyPress && ev.type != KeyRelease) return;
    if (ev.type == KeyRelease && !detectable_repeat && xl->events_queued(display, QueuedAfterReading) > 0) {
      // Without detectable auto-repeat the server sends each repeat as a release and a press with
      // the same time stamp; both are dropped.
      XEvent next;
      xl->peek_event(display, &next);
      if (next.type == KeyPress && next.xkey.keycode == ev.xkey.keycode && next.xkey.time == ev.xkey.time) {
        xl->next_event(display, &next);
        return;
      }
    }
    std::vector<std::pair<ParsedHotkey, ShortcutState>> out;
    {
      std::lock_guard g(m);
      if (ev.type == KeyPress) ++all_presses;
      if (ev.type == KeyPress && ev.xkey.keycode < taken_presses.size() &&
          std::none_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.keycode == ev.xkey.keycode; }))
        ++taken_presses[ev.xkey.keycode];
      for (auto& e : entries) {
        if (e.keycode != ev.xkey.keycode) continue;
        if (ev.type == KeyPress) {
          // A press of a shortcut that is down already is the key repeating.
          if ((ev.xkey.state & e.relevant) != e.mods || e.down) continue;
          e.down = true;
          out.emplace_back(e.hotkey, ShortcutState::Pressed);
        } else if (e.down) {
          // Matched by key code alone: the modifiers may have been let go first.
          e.down = false;
          out.emplace_back(e.hotkey, ShortcutState::Released);
        }
      }
    }
    for (auto& [hotkey, state] : out) deliver(hotkey, state);
  }

  // The delivery thread: calls the handler for each event, in order, outside every lock.
  void run_delivery() {
    while (true) {
      std::pair<ParsedHotkey, ShortcutState> next;
      {
        std::unique_lock l(ev_m);
        ev_cv.wait(l, [&] { return !events.empty() || finished(); });
        if (events.empty()) break;
        next = events.front();
        events.pop_front();
      }
      ShortcutHandler h;
      {
        std::lock_guard g(m);
        h = handler;
      }
      if (h) h(next.first, next.second);
    }
    thread_ended();
  }

  bool finished() {
    std::lock_guard g(req_m);
    return stopping;
  }

  // Runs `fn` on the registrar's thread and waits up to `wait` for its answer.
  template <class T>
  Result<T> on_thread(std::function<Result<T>()> fn, std::chrono::milliseconds wait) {
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto answer = promise->get_future();
    {
      std::lock_guard g(req_m);
      if (stopping) return fail("the registrar has stopped");
      requests.push_back([promise, fn = std::move(fn)] { promise->set_value(fn()); });
    }
    wake();
    if (answer.wait_for(wait) != std::future_status::ready) return fail("the registrar's thread does not answer");
    return answer.get();
  }
  Result<void> on_thread(std::function<Result<void>()> fn) { return on_thread<void>(std::move(fn), timing.request_wait); }

  Result<void> start() {
    std::lock_guard g(start_m);
    if (started) return {};
    xl = TRY(load_xlib());
    const char* name = std::getenv("DISPLAY");
    Display* d = xl->open_display(nullptr);
    if (!d) return fail(std::string("open display: cannot open display \"") + (name ? name : "") + "\"");
    install_error_handler(*xl);
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
      xl->close_display(d);
      return fail("open display: eventfd failed");
    }
    Bool supported = False;
    // Detectable auto-repeat: a held key repeats as presses only, so one release ends the hold.
    xl->set_detectable_auto_repeat(d, True, &supported);
    detectable_repeat = supported;
    display = d;
    wake_fd = fd;
    {
      std::lock_guard l(life_m);
      threads = 2;
    }
    // `self` keeps the shared state alive for the threads; the destructor waits for them.
    auto self = shared_from_self();
    if (auto r = spawn_detached([self] { self->run_delivery(); }); !r) {
      xl->close_display(d);
      threads = 0;
      return fail("start the delivery thread: " + r.error());
    }
    started = true;
    if (auto r = spawn_detached([self] { self->serve(); }); !r) {
      xl->close_display(d);
      {
        std::lock_guard l(req_m);
        stopping = true;
      }
      thread_ended();
      {
        std::lock_guard l(ev_m);
        ev_cv.notify_all();
      }
      return fail("start the registrar thread: " + r.error());
    }
    return {};
  }

  std::weak_ptr<Shared> weak_self;
  std::shared_ptr<Shared> shared_from_self() { return weak_self.lock(); }

  Result<void> grab(const ParsedHotkey& hotkey) {
    const std::string name = hotkey_text(hotkey);
    // Xlib looks key codes up in its own copy of the keyboard map, renewed only when we handle
    // the server's MappingNotify. A layout switched just before this request may have sent one
    // that this thread has not read yet: read up to now first, or the grab lands on the key the
    // keysym used to be on (or finds a key the map no longer has).
    catch_up();
    KeySym sym = key_keysym(hotkey.key);
    KeyCode code = sym ? xl->keysym_to_keycode(display, sym) : 0;
    if (!code) return fail("register " + name + ": no key code for " + std::string(hotkey.key));
    ModifierMasks masks = modifier_masks(*xl, display);
    Entry e;
    e.hotkey = hotkey;
    e.keycode = code;
    if (hotkey.modifiers & kModControl) e.mods |= ControlMask;
    if (hotkey.modifiers & kModShift) e.mods |= ShiftMask;
    if (hotkey.modifiers & kModAlt) {
      if (!masks.alt) return fail("register " + name + ": no modifier holds Alt");
      e.mods |= masks.alt;
    }
    if (hotkey.modifiers & kModSuper) {
      if (!masks.super) return fail("register " + name + ": no modifier holds Super");
      e.mods |= masks.super;
    }
    e.relevant = ControlMask | ShiftMask | masks.alt | masks.super;
    for (unsigned lock : {0u, static_cast<unsigned>(LockMask)}) {
      e.variants.push_back(e.mods | lock);
      if (masks.num_lock && !(e.mods & masks.num_lock)) e.variants.push_back(e.mods | lock | masks.num_lock);
    }
    Window root = xl->default_root_window(display);
    tl_error_code = 0;
    for (unsigned v : e.variants) xl->grab_key(display, code, v, root, False, GrabModeAsync, GrabModeAsync);
    xl->sync(display, False);
    if (int err = tl_error_code) {
      // Some variants may have been granted before the refusal: give every one back.
      for (unsigned v : e.variants) xl->ungrab_key(display, code, v, root);
      xl->sync(display, False);
      tl_error_code = 0;
      return fail("register " + name + ": " + grab_error_text(*xl, display, err));
    }
    std::lock_guard g(m);
    entries.push_back(std::move(e));
    return {};
  }

  // On the registrar's thread. The round trip first: every event the server sent before it, a
  // release of the held key included, is read before the down state is judged.
  Result<bool> end_held_grab() {
    xl->sync(display, False);
    read_events();
    {
      std::lock_guard g(m);
      bool held = false;
      for (auto& e : entries) {
        held = held || e.down;
        e.down = false;
      }
      if (!held) return false;
    }
    tl_error_code = 0;
    xl->ungrab_keyboard(display, CurrentTime);
    xl->sync(display, False);
    if (int err = tl_error_code) {
      tl_error_code = 0;
      return fail("end the active grab: " + grab_error_text(*xl, display, err));
    }
    return true;
  }

  // On the registrar's thread: every event sent so far read, as the two queries below need.
  void catch_up() {
    xl->sync(display, False);
    read_events();
  }

  Result<void> ungrab(const ParsedHotkey& hotkey) {
    std::optional<Entry> e;
    {
      std::lock_guard g(m);
      for (auto it = entries.begin(); it != entries.end(); ++it)
        if (it->hotkey == hotkey) {
          e = std::move(*it);
          entries.erase(it);
          break;
        }
    }
    if (!e) return fail("unregister " + hotkey_text(hotkey) + ": not registered");
    Window root = xl->default_root_window(display);
    tl_error_code = 0;
    for (unsigned v : e->variants) xl->ungrab_key(display, e->keycode, v, root);
    xl->sync(display, False);
    if (int err = tl_error_code) {
      tl_error_code = 0;
      return fail("unregister " + hotkey_text(hotkey) + ": " + grab_error_text(*xl, display, err));
    }
    return {};
  }
};

GlobalShortcuts::GlobalShortcuts(ShortcutHandler handler, GrabTiming timing) : shared_(std::make_shared<Shared>()) {
  shared_->timing = timing;
  shared_->handler = std::move(handler);
  shared_->weak_self = shared_;
}

GlobalShortcuts::~GlobalShortcuts() {
  {
    std::lock_guard g(shared_->req_m);
    shared_->stopping = true;
  }
  if (shared_->wake_fd >= 0) shared_->wake();
  {
    std::lock_guard g(shared_->ev_m);
    shared_->ev_cv.notify_all();
  }
  std::unique_lock l(shared_->life_m);
  shared_->life_cv.wait(l, [&] { return shared_->threads == 0; });
  if (shared_->wake_fd >= 0) close(shared_->wake_fd);
}

void GlobalShortcuts::set_before_requests_hook_for_tests(std::function<void()> hook) {
  std::lock_guard g(shared_->req_m);
  shared_->before_requests = std::move(hook);
}

void GlobalShortcuts::set_handler(ShortcutHandler handler) {
  std::lock_guard g(shared_->m);
  shared_->handler = std::move(handler);
}

Result<void> GlobalShortcuts::register_shortcut(const ParsedHotkey& hotkey) {
  if (is_registered(hotkey)) return {};
  TRY(shared_->start());
  auto shared = shared_;
  return shared_->on_thread([shared, hotkey] { return shared->grab(hotkey); });
}

bool GlobalShortcuts::is_registered(const ParsedHotkey& hotkey) {
  std::lock_guard g(shared_->m);
  for (const auto& e : shared_->entries)
    if (e.hotkey == hotkey) return true;
  return false;
}

Result<void> GlobalShortcuts::unregister_shortcut(const ParsedHotkey& hotkey) {
  if (!is_registered(hotkey)) return fail("unregister " + hotkey_text(hotkey) + ": not registered");
  auto shared = shared_;
  return shared_->on_thread([shared, hotkey] { return shared->ungrab(hotkey); });
}

std::optional<GlobalShortcuts::HeldKey> GlobalShortcuts::held_key() {
  std::lock_guard g(shared_->m);
  for (const auto& e : shared_->entries)
    if (e.down) return HeldKey{e.keycode, std::string(e.hotkey.key)};
  return std::nullopt;
}

Result<bool> GlobalShortcuts::end_active_grab(std::chrono::milliseconds wait) {
  {
    std::lock_guard g(shared_->start_m);
    if (!shared_->started) return false;
  }
  {
    // A registrar whose connection has closed holds no grab any more.
    std::lock_guard g(shared_->req_m);
    if (shared_->stopping) return false;
  }
  auto shared = shared_;
  return shared_->on_thread<bool>([shared] { return shared->end_held_grab(); }, wait);
}

namespace {

// A registrar that never started, or whose connection has closed, holds no grab and reads no key.
bool serving(GlobalShortcuts::Shared& shared) {
  {
    std::lock_guard g(shared.start_m);
    if (!shared.started) return false;
  }
  std::lock_guard g(shared.req_m);
  return !shared.stopping;
}

}  // namespace

Result<std::optional<GlobalShortcuts::HeldKey>> GlobalShortcuts::held_key_now(std::chrono::milliseconds wait) {
  if (!serving(*shared_)) return std::optional<HeldKey>();
  auto shared = shared_;
  TRY(shared_->on_thread<bool>(
      [shared] {
        shared->catch_up();
        return Result<bool>(true);
      },
      wait));
  return held_key();
}

namespace {

// A count kept under the registrar's lock, read once every event the server has sent so far is.
Result<std::uint64_t> caught_up_count(const std::shared_ptr<GlobalShortcuts::Shared>& shared,
                                      std::function<std::uint64_t(GlobalShortcuts::Shared&)> count,
                                      std::chrono::milliseconds wait) {
  if (!serving(*shared)) return std::uint64_t{0};
  return shared->on_thread<std::uint64_t>(
      [shared, count = std::move(count)] {
        shared->catch_up();
        std::lock_guard g(shared->m);
        return Result<std::uint64_t>(count(*shared));
      },
      wait);
}

}  // namespace

Result<std::uint64_t> GlobalShortcuts::presses_taken(std::uint8_t keycode, std::chrono::milliseconds wait) {
  return caught_up_count(shared_, [keycode](Shared& s) { return s.taken_presses[keycode]; }, wait);
}

Result<std::uint64_t> GlobalShortcuts::presses_read(std::chrono::milliseconds wait) {
  return caught_up_count(shared_, [](Shared& s) { return s.all_presses; }, wait);
}

GlobalShortcuts& global_shortcuts() {
  static auto* registrar = new GlobalShortcuts();
  return *registrar;
}

}  // namespace vellamor::x11
