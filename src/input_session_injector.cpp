// The input session's open and close on the input runtime, and the injection thread that owns it.
#include "input_session_injector.h"

#include <fcntl.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>

#include "input_route.h"
#include "log.h"
#include "platform/files.h"

namespace vellamor {
namespace {

constexpr std::uint32_t kKeysymInsert = 0xFF63;

// Set on every successful open, never cleared: it tells a requester's timeout after a working
// session from one before the desktop ever let us in.
std::atomic<bool> g_ever_opened{false};

std::mutex g_injector_lock;
std::optional<rt::Sender<InjectionRequest>> g_injector;
std::atomic<int> g_threads_alive{0};

// Only the injection thread drives the input runtime; the lock keeps a thread that is ending
// (closing its session) and its successor from driving it at once.
std::mutex g_input_runtime_lock;

InjectionAnswer done() { return {}; }
InjectionAnswer failure(InjectionAnswer::Kind kind, std::string text) { return {kind, std::move(text)}; }
InjectionAnswer needs_permission(std::string text) {
  return failure(InjectionAnswer::Kind::NeedsPermission, std::move(text));
}

template <class T>
Result<T> run_on_input_runtime(asio::awaitable<T> op) {
  std::lock_guard hold(g_input_runtime_lock);
  auto runtime = TRY(input_runtime());
  auto r = runtime->block_on(std::move(op));
  if (!r) return fail(r.error().text);
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

void close_portal_session(PortalSession session, const InjectionTiming& timing) {
  // Without a runtime no session could have been opened; a failure here has nothing to undo.
  (void)run_on_input_runtime(close_remote_desktop(std::move(session), timing.portal));
}

void run_injection_thread(rt::Receiver<InjectionRequest> requests, InjectionTiming timing);

}  // namespace

Result<rt::LocalRuntime*> input_runtime() {
  static const Result<rt::LocalRuntime*> built = []() -> Result<rt::LocalRuntime*> {
    try {
      return new rt::LocalRuntime();  // lives for the whole process
    } catch (...) {
      return fail("input runtime could not be built");
    }
  }();
  return built;
}

void drop_input_session(std::optional<InputSession>& slot, const InjectionTiming& timing) {
  if (!slot) return;
  if (slot->portal) close_portal_session(*std::exchange(slot->portal, std::nullopt), timing);
  slot.reset();
}

InjectionAnswer open_input_session(std::optional<InputSession>& slot, const InjectionTiming& timing) {
  if (slot) return done();
  const auto t0 = InputClock::now();
  auto opened = run_on_input_runtime(open_remote_desktop(timing.portal));
  if (!opened) return needs_permission(opened.error());
  if (!*opened) return needs_permission(opened->error());
  RemoteDesktop& desktop = **opened;

  // From here on the portal session exists: a failure closes it before it is answered.
  auto give_up = [&](std::string text) {
    close_portal_session(std::move(desktop.session), timing);
    return needs_permission(std::move(text));
  };
  const int flags = ::fcntl(desktop.eis.get(), F_GETFL);
  if (flags < 0 || ::fcntl(desktop.eis.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    const int e = errno;
    desktop.eis.reset();
    return give_up("input stream: " + files::errno_text(e));
  }
  auto connection = ei::Connection::open(std::move(desktop.eis));
  if (!connection) return give_up("handshake: " + connection.error());
  if (auto flushed = connection->flush(); !flushed) return give_up("handshake: " + flushed.error());

  std::optional<InputSession> fresh(std::in_place, std::move(*connection));
  fresh->portal = std::move(desktop.session);
  const auto deadline = InputClock::now() + timing.keyboard_wait;
  for (;;) {
    std::optional<std::string> broke;
    if (InputClock::now() >= deadline) broke = "the desktop opened an input connection but never offered a keyboard";
    else if (auto d = dispatch_ei_events(*fresh); !d) broke = d.error();
    if (broke) {
      drop_input_session(fresh, timing);
      return needs_permission(std::move(*broke));
    }
    if (fresh->keyboard && fresh->keymap) break;
    std::this_thread::sleep_for(timing.keyboard_step);
  }

  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(InputClock::now() - t0).count();
  log_line("input connection open in " + std::to_string(ms) + " ms (device " +
           (fresh->resumed ? "live" : "suspended") + ")");
  slot = std::move(fresh);
  g_ever_opened = true;
  return done();
}

namespace {

struct ThreadState {
  const InjectionTiming timing;
  std::optional<InputSession> session;
  std::optional<InputClock::time_point> idle_deadline;

  void keep_for(InputClock::duration d) {
    if (session) idle_deadline = InputClock::now() + d;
    else idle_deadline.reset();
  }
  void drop() {
    drop_input_session(session, timing);
    idle_deadline.reset();
  }

  // A quiet spell: close an idle session, else read what the EIS server said meanwhile.
  void on_quiet() {
    if (idle_deadline && InputClock::now() >= *idle_deadline) {
      log_line("input connection idle; closing");
      drop();
    } else if (auto d = dispatch_ei_events(*session); !d) {
      log_line("input connection dropped: " + d.error());
      drop();
    }
  }

  // The answer of a Paste, or nothing when its requester stopped waiting before the keys.
  std::optional<InjectionAnswer> paste(RequestSettlement* settlement) {
    auto opened = open_input_session(session, timing);
    if (!opened.done()) return opened;
    if (settlement && !settlement->claim()) {
      log_line("paste dropped: its requester stopped waiting");
      return std::nullopt;
    }
    auto sent = send_key(*session, kKeysymInsert, true, timing.keys);
    if (!sent) return failure(InjectionAnswer::Kind::WriteFailed, sent.error());
    return done();
  }

  void handle(InjectionRequest& request) {
    std::optional<InjectionAnswer> answer;
    switch (request.kind) {
      case InjectionKind::Prepare: {
        auto opened = open_input_session(session, timing);
        if (!opened.done()) log_line("input connection not ready: " + opened.text);
        keep_for(timing.prepare_keep);
        return;
      }
      case InjectionKind::Relax:
        keep_for(timing.done_keep);  // never opens a session
        return;
      case InjectionKind::Open:
        answer = open_input_session(session, timing);
        break;
      case InjectionKind::Paste:
        answer = paste(request.settlement.get());
        break;
    }
    if (answer && request.reply) (void)request.reply->send(*answer);
    // A failure leaves no session behind, so that the next request starts from a fresh one.
    if (!answer || answer->done()) keep_for(timing.done_keep);
    else drop();
  }
};

void run_injection_thread(rt::Receiver<InjectionRequest> requests, InjectionTiming timing) {
  struct Alive {
    ~Alive() { --g_threads_alive; }  // counted up by the starter
  } alive;
  ThreadState state{timing, std::nullopt, std::nullopt};
  for (;;) {
    std::optional<rt::Duration> limit;  // none: no session to look after
    if (state.session) {
      const auto now = InputClock::now();
      auto until = now + timing.service_every;
      if (state.idle_deadline && *state.idle_deadline < until) until = *state.idle_deadline;
      limit = std::max(until - now, rt::Duration::zero());
    }
    auto next = requests.recv_blocking(limit);
    if (!next && next.error() == rt::RecvError::closed) break;
    if (!next) {
      state.on_quiet();
      continue;
    }
    state.handle(*next);
  }
  state.drop();
}

}  // namespace

std::optional<rt::Sender<InjectionRequest>> injection_sender(const InjectionTiming& timing) {
  std::lock_guard hold(g_injector_lock);
  if (g_injector) return *g_injector;
  auto [sender, receiver] = rt::unbounded<InjectionRequest>();
  // The thread body must be copyable; the receiver travels in a shared holder.
  auto holder = std::make_shared<rt::Receiver<InjectionRequest>>(std::move(receiver));
  ++g_threads_alive;
  auto started = spawn_detached([holder, timing] { run_injection_thread(std::move(*holder), timing); });
  if (!started) {
    --g_threads_alive;
    return std::nullopt;
  }
  g_injector = sender;
  return sender;
}

void forget_injector() {
  std::optional<rt::Sender<InjectionRequest>> dropped;
  std::lock_guard hold(g_injector_lock);
  dropped.swap(g_injector);
}

bool injector_present() {
  std::lock_guard hold(g_injector_lock);
  return g_injector.has_value();
}

#ifdef VELLAMOR_TESTING
int injection_threads_for_tests() { return g_threads_alive; }
#endif

void post_injection_request(InjectionKind kind) {
  if (auto sender = injection_sender()) (void)sender->send(InjectionRequest{kind, std::nullopt, nullptr});
}

InjectionAnswer send_injection_request(InjectionKind kind, const InjectionTiming& timing) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto sender = injection_sender(timing);
    if (!sender) return failure(InjectionAnswer::Kind::WriteFailed, "no injection thread");
    auto [reply, answer] = rt::oneshot<InjectionAnswer>();
    auto settlement = std::make_shared<RequestSettlement>();
    const bool sent = sender->send(InjectionRequest{kind, std::move(reply), settlement});
    sender.reset();  // only the slot keeps the channel open
    if (!sent) {
      forget_injector();
      continue;
    }
    auto got = answer.recv_blocking(timing.answer_wait);
    if (!got && got.error() == rt::RecvError::timed_out) {
      if (settlement->abandon()) {
        const auto kind_out = g_ever_opened ? InjectionAnswer::Kind::Reconnecting : InjectionAnswer::Kind::NeedsPermission;
        return failure(kind_out, "no answer from the desktop within " + seconds_text(timing.answer_wait));
      }
      // The thread claimed the paste just now: its keys are going out, bounded by the resume
      // wait and the writes. Its answer decides whether the selections come back at once.
      got = answer.recv_blocking();
    }
    if (got) return std::move(*got);
    forget_injector();  // the thread ended while it held the request
  }
  return failure(InjectionAnswer::Kind::WriteFailed, "the injection thread could not be reached");
}

void warm_input_session() {
  if (current_input_route() == InputRoute::X11) {
    log_line("input route: x11, no permission needed");
    return;
  }
  auto answer = send_injection_request(InjectionKind::Open);
  log_line(answer.done() ? std::string("input connection ready") : "input connection not ready: " + answer.text);
}

Result<void> spawn_input_config() { return spawn_detached(warm_input_session); }

}  // namespace vellamor
