#include "device_hotkey.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "log.h"
#include "platform/dbus.h"
#include "settings.h"

namespace vellamor {

namespace {

constexpr const char* kLogin1 = "org.freedesktop.login1";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";

// The user's display session on the system bus: the connection and the session's object path.
struct LoginSession {
  dbus::Connection connection;
  std::string path;
};

// Once per thread; any failure leaves the route without a session for the life of the process.
std::optional<LoginSession> find_login_session(const DeviceHotkeyTiming& timing) {
  auto connection = dbus::Connection::system();
  if (!connection) return std::nullopt;
  struct stat self {};
  if (::stat("/proc/self", &self) != 0) return std::nullopt;
  auto reply = connection->call({kLogin1, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "GetUser",
                                 {dbus::u32(self.st_uid)}},
                                timing.lookup_timeout);
  if (!reply || reply->empty()) return std::nullopt;
  auto user = (*reply)[0].as_object_path();
  if (!user) return std::nullopt;
  auto display = connection->get_property(kLogin1, *user, "org.freedesktop.login1.User", "Display", timing.lookup_timeout);
  if (!display) return std::nullopt;
  auto members = display->members();
  if (!members || members->size() != 2) return std::nullopt;
  auto session = (*members)[1].as_object_path();
  if (!session) return std::nullopt;
  return LoginSession{std::move(*connection), std::move(*session)};
}

bool no_reply(const Result<dbus::Value>& read) {
  return !read && read.error().starts_with("org.freedesktop.DBus.Error.NoReply");
}

// What the two session reads tell: Usable when both answered active and not locked; Unusable
// when one answered inactive, locked or with an error; else Unanswered (a read got no reply in
// time, and the other did not say unusable). Both properties are always read, each waiting
// `each` at most and neither past `until`.
SessionNow read_session(const dbus::Connection& connection, const std::string& path, dbus::Duration each,
                        dbus::Clock::time_point until) {
  auto read = [&](const char* name) {
    const auto left = std::max<dbus::Duration>(until - dbus::Clock::now(), dbus::Duration::zero());
    return connection.get_property(kLogin1, path, kSessionInterface, name, std::min(each, left));
  };
  auto active = read("Active");
  auto locked = read("LockedHint");
  const auto is_active = active ? active->as_bool() : Result<bool>(false);
  const auto is_locked = locked ? locked->as_bool() : Result<bool>(false);
  if ((active && (!is_active || !*is_active)) || (locked && (!is_locked || *is_locked))) return SessionNow::Unusable;
  if ((!active && !no_reply(active)) || (!locked && !no_reply(locked))) return SessionNow::Unusable;
  if (!active || !locked) return SessionNow::Unanswered;
  return SessionNow::Usable;
}

// A check's reads, each with the route's short timeout.
SessionNow read_session(const std::optional<LoginSession>& session, const DeviceHotkeyTiming& timing) {
  if (!session) return SessionNow::Unusable;
  return read_session(session->connection, session->path, timing.property_timeout, dbus::Clock::time_point::max());
}

// What a paste asks logind with (check_device_session_now). It has a connection of its own: the
// route's belongs to the route's thread, and a paste waiting for a late logind must neither wait
// behind the route's checks nor hold up its polls. The route's thread fills in the session once
// it has looked for it; the connection is opened then and again by a paste that finds none (its
// first open failed, or it was lost), always under `reading`.
struct FreshReader {
  std::atomic<bool> ready{false};  // timing and path are set
  DeviceHotkeyTiming timing;
  std::string path;                            // empty: the route found no session
  std::timed_mutex reading;                    // held across one paste's opening and reads
  std::optional<dbus::Connection> connection;  // none: not open yet, or dropped once lost
  bool bus_trouble = false;                    // a failed open or a loss was logged and nothing has worked since
#ifdef VELLAMOR_TESTING
  std::function<std::optional<std::string>()> open_hook;
#endif
};

FreshReader& fresh_reader() {
  static FreshReader reader;
  return reader;
}

// Between two tries at the paste's connection while the bus cannot be reached.
constexpr auto kReopenPause = std::chrono::milliseconds(100);

// Under `reading`. The bus's trouble is logged when it starts and when it ends, not at every
// paste that meets it.
void note_bus_trouble(FreshReader& fresh, const std::string& line) {
  if (!fresh.bus_trouble) log_line(line);
  fresh.bus_trouble = true;
}

// Under `reading`: a connection for the paste's reads, or why there is none.
Result<void> open_fresh_connection(FreshReader& fresh) {
  auto connection = [&]() -> Result<dbus::Connection> {
#ifdef VELLAMOR_TESTING
    if (fresh.open_hook)
      if (auto refused = fresh.open_hook()) return fail(*refused);
#endif
    return dbus::Connection::system();
  }();
  if (!connection) {
    note_bus_trouble(fresh, "paste: cannot connect to the system bus to ask logind before the keys: " +
                                connection.error());
    return fail(connection.error());
  }
  fresh.connection.emplace(std::move(*connection));
  return {};
}

void publish_fresh_reader(const std::optional<LoginSession>& session, const DeviceHotkeyTiming& timing) {
  auto& fresh = fresh_reader();
  std::lock_guard g(fresh.reading);
  if (fresh.ready.load()) return;
  fresh.timing = timing;
  if (session) {
    fresh.path = session->path;
    (void)open_fresh_connection(fresh);  // a failure is logged; the first paste tries again
  }
  fresh.ready.store(true, std::memory_order_release);
}

// Under `reading`: the session's reads on the paste's connection, which is opened first when there
// is none; one found lost (before or during the reads) is dropped and opened again. A bus that
// cannot be reached is tried again until `until`, and then answers Unreachable with its error.
SessionNow read_fresh(FreshReader& fresh, dbus::Clock::time_point until, std::string& error) {
  if (fresh.path.empty()) return SessionNow::Unusable;
  auto drop_if_lost = [&] {
    if (!fresh.connection || fresh.connection->connected()) return;
    note_bus_trouble(fresh, "paste: the system bus connection for asking logind was lost; it is opened again");
    fresh.connection.reset();
    error = std::string(dbus::kLostConnection);
  };
  while (true) {
    drop_if_lost();
    if (!fresh.connection) {
      if (auto opened = open_fresh_connection(fresh); !opened) error = opened.error();
    }
    if (fresh.connection) {
      const SessionNow answer = read_session(*fresh.connection, fresh.path, fresh.timing.unanswered_limit, until);
      // Reads that failed because the connection went meanwhile say nothing about the session.
      drop_if_lost();
      if (fresh.connection) {
        if (fresh.bus_trouble) log_line("paste: connected to the system bus again to ask logind");
        fresh.bus_trouble = false;
        return answer;
      }
    }
    if (dbus::Clock::now() + kReopenPause >= until) return SessionNow::Unreachable;
    std::this_thread::sleep_for(kReopenPause);
  }
}

// Under the state lock: the listener goes, with the reason; a key that was down is reported back
// so that its round is abandoned once the lock is released.
void stop_with(DeviceHotkeyState& state, std::string problem, bool& was_held) {
  if (state.listener) stop_device_listener(*state.listener);
  state.listener.reset();
  state.problem = std::move(problem);
  was_held = state.held;
  state.held = false;
}

// Under the state lock: a new listener with the talk key as stored now, or the reason it could
// not start.
void start_listener(DeviceHotkeyState& state) {
  auto hotkey = parse_device_hotkey(load_settings().hotkey);
  if (!hotkey) {
    state.problem = hotkey.error();
    return;
  }
  if (auto access = check_keyboard_access()) {
    state.problem = std::move(*access);
    return;
  }
  auto listener = keyboard::Listener::start();
  if (!listener) {
    state.problem = listener.error();
    return;
  }
  auto id = (*listener)->register_hotkey(*hotkey);
  if (!id) {
    (*listener)->stop();
    state.problem = id.error();
    return;
  }
  state.listener = DeviceListener{std::move(*listener), *id};
  state.problem.clear();
}

// When the session last answered the reads of a check, and the round calls that wait for its
// next answer. Only the device hotkey thread touches it.
struct SessionWatch {
  std::chrono::steady_clock::time_point last_answer;
  bool unanswered = false;   // the last check's reads got no reply in time
  bool round_held = false;   // a press went out to the round and its release has not
  bool press_waits = false;  // a press came while unanswered; it goes out on an answer that the session is usable
};

void check(shell::App& app, const std::optional<LoginSession>& session, const DeviceRouteCalls& calls,
           const DeviceHotkeyTiming& timing, SessionWatch& watch) {
  // The bus calls run without the lock.
  const SessionNow answer = read_session(session, timing);
  const auto now = std::chrono::steady_clock::now();
  // A logind that is slow to answer on a busy machine says nothing about the lock: the route
  // stays as it is (running, or stopped) until the silence outlasts the limit, which then counts
  // as a locked session. Without this a held talk key lost its round to one late reply, and a
  // press made while the listener restarted was never seen. Nor does the silence vouch for the
  // session: a round already held goes on, but a new press waits for the next answer
  // (poll_reports), so that a lock logind is slow to report cannot start a round.
  bool usable = answer == SessionNow::Usable;
  bool may_start = usable;
  watch.unanswered = answer == SessionNow::Unanswered;
  if (answer != SessionNow::Unanswered) {
    watch.last_answer = now;
  } else if (now - watch.last_answer < timing.unanswered_limit) {
    usable = true;
  }
  bool was_held = false;
  bool changed = false;
  bool press_now = false;
  {
    auto state = device_hotkey_state().lock();
    const bool ran = state->listener.has_value();
    const std::string before = state->problem;
    if (!usable) {
      stop_with(*state, std::string(kSessionUnusable), was_held);
    } else if (!state->listener) {
      if (may_start) start_listener(*state);
    } else if (auto access = check_keyboard_access()) {
      stop_with(*state, std::move(*access), was_held);
    }
    if (!state->listener) {
      // Only a press that went out has a round to abandon; one that waited is dropped.
      was_held = was_held && watch.round_held;
      watch.round_held = false;
      watch.press_waits = false;
    } else if (watch.press_waits && may_start) {
      // The key is still down (its release would have dropped the press): the round starts now.
      press_now = state->held;
      watch.round_held = press_now;
      watch.press_waits = false;
    }
    changed = ran != state->listener.has_value() || state->problem != before;
  }
  if (was_held && calls.abort) calls.abort(app);
  if (press_now && calls.press) calls.press(app);
  if (changed) {
    if (auto problem = device_hotkey_problem()) log_line("keyboard shortcuts: " + *problem);
    if (calls.changed) calls.changed(app);
  }
}

// Takes every waiting report under the lock; the round calls follow after it, in report order.
// While the session's reads go unanswered a press that would start a new round waits (check);
// its release drops it.
void poll_reports(shell::App& app, const DeviceRouteCalls& calls, SessionWatch& watch) {
  std::vector<bool> presses;
  {
    auto state = device_hotkey_state().lock();
    if (!state->listener) return;
    while (auto report = state->listener->handle->poll())
      if (report->hotkey_id == state->listener->hotkey_id) presses.push_back(report->pressed);
    if (!presses.empty()) state->held = presses.back();
  }
  for (bool pressed : presses) {
    if (pressed && watch.unanswered && !watch.round_held) {
      watch.press_waits = true;
      continue;
    }
    if (!pressed && watch.press_waits) {
      watch.press_waits = false;
      continue;
    }
    watch.round_held = pressed;
    const auto& call = pressed ? calls.press : calls.release;
    if (call) call(app);
  }
}

}  // namespace

Guarded<DeviceHotkeyState>& device_hotkey_state() {
  static Guarded<DeviceHotkeyState> state;
  return state;
}

std::optional<std::string> check_keyboard_access() {
  auto names = keyboard::keyboard_event_names();
  if (!names) return names.error();
  for (const auto& name : *names)
    if (!keyboard::open_event_node(name)) return std::string(kKeyboardAccessNotEnabled);  // the node closes again at once
  if (names->empty()) return std::string(kNoKeyboard);
  return std::nullopt;
}

std::optional<std::string> device_hotkey_problem() {
  auto state = device_hotkey_state().lock();
  if (state->listener) return std::nullopt;
  return state->problem;
}

bool keyboard_access_missing() {
  auto problem = device_hotkey_problem();
  return problem && *problem == kKeyboardAccessNotEnabled;
}

bool device_session_unusable() {
  auto problem = device_hotkey_problem();
  return problem && *problem == kSessionUnusable;
}

SessionCheck check_device_session_now() {
  using Clock = std::chrono::steady_clock;
  auto& fresh = fresh_reader();
  if (!fresh.ready.load(std::memory_order_acquire)) return {};
  if (device_session_unusable()) return {SessionNow::Unusable};
  const auto start = Clock::now();
  const auto until = start + fresh.timing.unanswered_limit;
  SessionCheck out{SessionNow::Unanswered};
  {
    std::unique_lock lock(fresh.reading, std::defer_lock);
    if (lock.try_lock_until(until)) out.answer = read_fresh(fresh, until, out.bus_error);
  }
  out.waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  out.late = out.waited > fresh.timing.property_timeout;
  return out;
}

#ifdef VELLAMOR_TESTING
void set_session_bus_open_hook_for_tests(std::function<std::optional<std::string>()> hook) {
  auto& fresh = fresh_reader();
  std::lock_guard g(fresh.reading);
  fresh.open_hook = std::move(hook);
}
#endif

std::optional<std::uint32_t> device_held_modifiers() {
  auto state = device_hotkey_state().lock();
  if (state.broken() || !state->listener || !state->listener->handle) return std::nullopt;
  return state->listener->handle->held_modifiers() & ~std::uint32_t{keyboard::kDeviceShift};
}

std::string device_key_name(std::string_view part) {
  static constexpr std::pair<std::string_view, std::string_view> kRenamed[] = {
      {"Delete", "ForwardDelete"}, {"ArrowUp", "Up"},     {"ArrowDown", "Down"},
      {"ArrowLeft", "Left"},       {"ArrowRight", "Right"}, {"Backquote", "Grave"},
      {"BracketLeft", "LeftBracket"}, {"BracketRight", "RightBracket"},
  };
  for (const auto& [from, to] : kRenamed)
    if (part == from) return std::string(to);
  if (part.starts_with("Key")) return std::string(part.substr(3));
  if (part.starts_with("Digit")) return std::string(part.substr(5));
  return std::string(part);
}

Result<DeviceHotkey> parse_device_hotkey(std::string_view text) {
  std::string mapped;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = text.find('+', start);
    const std::string_view part = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    if (start > 0) mapped += '+';
    mapped += device_key_name(trim_white_space(part));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return keyboard::parse_device_hotkey_text(mapped);
}

void stop_device_listener(DeviceListener& listener) {
  if (!listener.handle) return;
  listener.handle->stop();
  listener.handle.reset();
}

void listen_device_hotkey(shell::App app, const DeviceRouteCalls& calls, const DeviceHotkeyTiming& timing) {
  using Clock = std::chrono::steady_clock;
  const std::optional<LoginSession> session = find_login_session(timing);
  publish_fresh_reader(session, timing);
  SessionWatch watch{Clock::now()};
  // One second in the past, so the first turn checks at once.
  Clock::time_point last_check = Clock::now() - std::chrono::seconds(1);
  while (true) {
    if (Clock::now() - last_check >= timing.check_every) {
      last_check = Clock::now();
      check(app, session, calls, timing, watch);
    }
    poll_reports(app, calls, watch);
    std::this_thread::sleep_for(timing.poll_every);
  }
}

}  // namespace vellamor
