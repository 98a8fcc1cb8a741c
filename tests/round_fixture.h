#pragma once
// What the suites of the talk keys share around a real round: a signed-in user whose rounds run
// against the fake service, and no round left behind by a case.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "api.h"
#include "auth.h"
#include "fakes/fake_service.h"
#include "lib.h"
#include "phase.h"
#include "quota.h"
#include "settings.h"
#include "shell_fixture.h"

namespace vellamor::test {

// The user of `token` signed in against `service`: 100 credits, 10-second recordings, WAV uploads
// without streaming. Call it under ASSERT_NO_FATAL_FAILURE.
inline void sign_in_for_rounds(fakes::FakeService& service, const std::string& token) {
  set_api_base_for_tests(service.origin());
  service.with_state([](fakes::FakeService::State& s) {
    s.quota = {{"credits_remaining", 100}, {"credits_total", 100}, {"max_input_seconds", 10},
               {"upload_audio_format", "wav"}, {"upload_streaming", false}};
  });
  store_recording_limit(10);
  reset_credit_state_for_tests();
  ASSERT_TRUE(auth::save_session({token, "client-1", static_cast<std::int64_t>(unix_now()) + 86400, "a@example.com",
                                  "user-7"}));
  service.accept_token(token, "client-1");
}

// Drops a recording and waits for a finish under way, so that no round outlives its case.
inline void leave_no_round() {
  auto& app = shelltest::app();
  abort_round(app);
  EXPECT_TRUE(shelltest::eventually(
      [&] {
        auto phase = session_state(app)->lock()->phase;
        return phase != Phase::Finishing && phase != Phase::Working;
      },
      std::chrono::seconds(60)));
}

}  // namespace vellamor::test
