/*
 * Keeps a signed-in session going by trading its token for a new one. A timed loop decides when an
 * attempt is due, the attempt checks the round's phase and the sign-in, and a job on the blocking
 * pool does the request. That job holds its own copy of the session, so it stores or ends a
 * session only while the old token is still the current one.
 */
#include "renewal.h"

#include <condition_variable>
#include <mutex>

#include "api.h"
#include "lib.h"
#include "log.h"
#include "platform/runtime.h"
#include "windows.h"

namespace vellamor::auth {

bool renewal_due(std::chrono::system_clock::time_point last, std::chrono::system_clock::time_point now,
                 std::chrono::seconds period) {
  // Without this, a negative difference would hold renewal off until the clock had passed `last`
  // again by a whole period.
  if (now < last) return true;
  // The cast drops fractions: 21599.9 s counts as 21599 and is not yet due.
  return std::chrono::duration_cast<std::chrono::seconds>(now - last) >= period;
}

void run_session_renewal(shell::App app, RenewalTiming timing, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any wake;
  auto last = std::chrono::system_clock::now();
  maybe_renew_session(app);
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(m);
      // The predicate is constantly false, so the wait ends only by timeout or stop, and
      // stop_requested() tells the two apart.
      if (wake.wait_for(lock, stop, timing.check, [] { return false; }) || stop.stop_requested()) return;
    }
    auto now = std::chrono::system_clock::now();
    if (!renewal_due(last, now, timing.period)) continue;
    // The attempt counts whether or not it sends anything: a deferred renewal waits a whole period.
    last = now;
    maybe_renew_session(app);
  }
}

void maybe_renew_session(shell::App& app) {
  if (auto state = session_state(app)) {
    auto hold = state->lock();
    if (!hold.broken()) {
      Phase phase = hold->phase;
      if (phase == Phase::Listening || phase == Phase::Finishing || phase == Phase::Working) {
        log_line("session renewal deferred: a round is in flight");
        return;
      }
    }
  }
  auto old = current_session();
  if (!old) return;
  // The request and the Secret Service write block: the blocking pool, and nobody waits.
  rt::spawn_blocking([app, old = std::move(*old)]() mutable { renew_session(app, old); });
}

void renew_session(shell::App& app, const Session& old) {
  auto outcome = [&]() -> ApiResult<void> {
    Session renewed = TRY(refresh_session(old));
    // An answer without these fields must not blank the identity already known.
    if (renewed.email.empty()) renewed.email = old.email;
    if (renewed.user_id.empty()) renewed.user_id = old.user_id;
    if (renewed.session_token == old.session_token) return {};
    auto stored = replace_session_if_stored(old.session_token, renewed);
    if (!stored) return std::unexpected(api_error_with_key("error.credential_store", stored.error()));
    // Signed out or signed in again meanwhile: the newer state stands.
    if (*stored) log_line("session renewed; now valid until " + std::to_string(renewed.expires_at));
    return {};
  }();
  if (outcome) return;
  const ApiError& e = outcome.error();
  if (e.kind == ErrorKind::Reauthenticate) {
    // False when the session changed meanwhile; then no sign-in window interrupts the newer
    // session.
    if (end_session_if_current(app, old.session_token)) {
      log_line("session renewal: session ended (code " + std::to_string(e.code) + ")");
      open_signin_window(app);
    }
    return;
  }
  log_line("session renewal failed, will retry: code " + std::to_string(e.code) + " status " +
           std::to_string(e.status));
}

}  // namespace vellamor::auth
