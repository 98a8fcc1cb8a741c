#pragma once
// Session renewal: a dedicated thread trades the session token for a fresh one at every start and
// then about every six hours of wall-clock time, so a signed-in user stays signed in across days.
// A new token is stored only while the stored record still holds the renewed one, so a renewal
// that finishes after a sign-out or a new sign-in changes nothing.

#include <chrono>
#include <stop_token>

#include "auth.h"
#include "platform/shell.h"

namespace vellamor::auth {

struct RenewalTiming {
  std::chrono::milliseconds check = std::chrono::seconds(600);  // sleep between two checks
  std::chrono::seconds period = std::chrono::seconds(21600);   // due after that much wall-clock time
};
inline constexpr RenewalTiming kRenewalTiming{};

// Due when the clock was set back (now before `last`), or when the whole seconds elapsed since the
// last attempt reach the period. Both readings are of the wall clock, so time spent suspended
// counts toward the period.
bool renewal_due(std::chrono::system_clock::time_point last, std::chrono::system_clock::time_point now,
                 std::chrono::seconds period = kRenewalTiming.period);

// Body of the renewal thread: one attempt at once, then one at each due check. Runs until `stop`
// is requested (the program never requests it).
void run_session_renewal(shell::App app, RenewalTiming timing = kRenewalTiming, std::stop_token stop = {});

// One attempt: deferred while a round is in flight, nothing while signed out, otherwise starts
// `renew_session` on the blocking pool and returns without waiting for it.
void maybe_renew_session(shell::App& app);

// One renewal request for `old` and its outcome: a new token stored (and logged), nothing
// (same token, or the stored record changed meanwhile), the session ended by the service (record
// deleted, sign-in window opened), or a failure logged for the next due attempt.
void renew_session(shell::App& app, const Session& old);

}  // namespace vellamor::auth
