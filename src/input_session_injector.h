#pragma once
// The injection thread of the portal typing route: one thread per process owns the input session
// (the RemoteDesktop session with its EI connection), opens it on demand, keeps it while a round
// runs and closes it a few seconds after. Other threads never touch the session: they post
// requests on the thread's channel and, for Open and Paste, wait up to the answer wait for the
// reply.
//
// A paste that timed out is never typed later: its requester and the thread settle it once,
// either claimed by the thread right before the keys or abandoned by the requester when it stops
// waiting; an abandoned paste sends no key.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common.h"
#include "input_session.h"
#include "input_session_portal.h"
#include "platform/runtime.h"

namespace vellamor {

// The waits of the injection thread and of its requesters. The defaults are the product's; tests
// pass shorter ones.
struct InjectionTiming {
  InputClock::duration answer_wait = std::chrono::seconds(20);    // a requester's wait for its answer
  InputClock::duration prepare_keep = std::chrono::seconds(120);  // an open session kept after Prepare
  InputClock::duration done_keep = std::chrono::seconds(3);       // after Relax and after an answer
  InputClock::duration service_every = std::chrono::seconds(2);   // the EI connection read while idle
  InputClock::duration keyboard_wait = std::chrono::seconds(10);  // for a keyboard with its keymap
  InputClock::duration keyboard_step = std::chrono::milliseconds(20);
  RemoteDesktopTiming portal{};
  InputSessionTiming keys{};
};
inline constexpr InjectionTiming kInjectionTiming{};

enum class InjectionKind : std::uint8_t { Open = 0, Prepare = 1, Relax = 2, Paste = 3 };

struct InjectionAnswer {
  // In the paste step's numbering: the first three are the failures it shows.
  enum class Kind : std::uint8_t { NeedsPermission = 0, Reconnecting = 1, WriteFailed = 2, Done = 3 };
  Kind kind = Kind::Done;
  std::string text;  // what went wrong; empty for Done

  bool done() const { return kind == Kind::Done; }
};

// The once-only settlement of an answered request between its requester and the thread.
class RequestSettlement {
 public:
  // The thread, right before the keys: true unless the requester already stopped waiting.
  bool claim() { return settle(kClaimed); }
  // The requester, when its wait ends: true unless the thread already claimed the request.
  bool abandon() { return settle(kAbandoned); }

 private:
  static constexpr std::uint8_t kOpen = 0, kClaimed = 1, kAbandoned = 2;
  bool settle(std::uint8_t to) {
    std::uint8_t expected = kOpen;
    return state_.compare_exchange_strong(expected, to) || expected == to;
  }
  std::atomic<std::uint8_t> state_{kOpen};
};

struct InjectionRequest {
  InjectionKind kind = InjectionKind::Prepare;
  // Open and Paste only: where the answer goes (dropped when the requester stopped waiting), and
  // the settlement shared with the requester.
  std::optional<rt::OneshotSender<InjectionAnswer>> reply;
  std::shared_ptr<RequestSettlement> settlement;
};

// The injection thread's request channel, starting the thread when there is none (with `timing`,
// which a running thread keeps). Nothing when no thread could be started.
std::optional<rt::Sender<InjectionRequest>> injection_sender(const InjectionTiming& timing = kInjectionTiming);

// Sends an Open or a Paste and waits for its answer, in at most two attempts (a thread that has
// gone is replaced once). After the answer wait: Reconnecting once a session was ever opened in
// this run, else NeedsPermission, "no answer from the desktop within <n>s"; a Paste that the
// thread has claimed by then is waited for until its keys are out.
InjectionAnswer send_injection_request(InjectionKind kind, const InjectionTiming& timing = kInjectionTiming);

// Posts Prepare or Relax, which take no answer, starting the thread when needed. A missing thread
// or a failed post is ignored. Never blocks.
void post_injection_request(InjectionKind kind);

// Empties the thread's slot. The thread ends (closing its session) once the last requester has
// let go of the channel; the next request starts a new one.
void forget_injector();

// Whether the slot holds a thread's channel.
bool injector_present();

#ifdef VELLAMOR_TESTING
// Injection threads that have started and not yet ended (one that was forgotten ends after
// closing its session).
int injection_threads_for_tests();
#endif

// The single-threaded runtime on which the portal calls run, built on first use; a failed build
// is kept ("input runtime could not be built").
Result<rt::LocalRuntime*> input_runtime();

// Makes sure `slot` holds an open input session: Done at once when it does; otherwise opens the
// portal session, sets up EI on its socket and waits for a keyboard with a keymap, and logs
// "input connection open in <ms> ms (device live|suspended)". Every failure is NeedsPermission;
// a portal session that exists by then is closed first.
InjectionAnswer open_input_session(std::optional<InputSession>& slot, const InjectionTiming& timing = kInjectionTiming);

// Closes the session's portal session (bounded, logged), then lets go of the EI connection.
void drop_input_session(std::optional<InputSession>& slot, const InjectionTiming& timing = kInjectionTiming);

// The body of the input-configuration thread: on X11 logs "input route: x11, no permission
// needed"; otherwise opens the input session once through the thread (so that the desktop asks
// early and the restore token is kept) and logs "input connection ready" or "input connection
// not ready: " + why.
void warm_input_session();

// Starts `warm_input_session` on a detached thread; its starter never waits for it.
Result<void> spawn_input_config();

}  // namespace vellamor
