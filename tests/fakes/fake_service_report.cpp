// Turns the violations that a strict fake recorded into failures of the GoogleTest test that was
// running, whether the fake dies with the test or outlives it (a fake shared by a whole suite).

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <vector>

#include "fakes/fake_service.h"

namespace vellamor::fakes {
namespace {

std::mutex g_mutex;
std::set<FakeService*> g_live;

void fail_with(FakeService& fake) {
  auto found = fake.take_violations();
  if (found.empty()) return;
  std::string all;
  for (const auto& v : found) all += "\n  " + v;
  // Inside a test, or a suite's set-up or tear-down (which gtest also counts as failed).
  auto* unit = testing::UnitTest::GetInstance();
  if (unit->current_test_info() || unit->current_test_suite())
    ADD_FAILURE() << "the fake service received requests that differ from the service's documented forms:" << all;
  else
    std::fprintf(stderr, "fake service: requests that differ from the service's documented forms:%s\n", all.c_str());
}

// Listeners hear of a test's end in reverse order, so this one, added after the printer, reports its
// failures while the test is still open and before its result is printed.
class ViolationCheck : public testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo&) override {
    std::vector<FakeService*> live;
    {
      std::lock_guard g(g_mutex);
      live.assign(g_live.begin(), g_live.end());
    }
    for (auto* f : live) fail_with(*f);
  }
};

}  // namespace

void watch_fake(FakeService* fake) {
  static std::once_flag once;
  std::call_once(once, [] { testing::UnitTest::GetInstance()->listeners().Append(new ViolationCheck); });
  std::lock_guard g(g_mutex);
  g_live.insert(fake);
}

void unwatch_fake(FakeService* fake) {
  {
    std::lock_guard g(g_mutex);
    g_live.erase(fake);
  }
  fail_with(*fake);
}

}  // namespace vellamor::fakes
