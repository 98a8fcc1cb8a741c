// A private session bus on which no Secret Service runs: the record reads as absent and cannot
// be stored.
#include <gtest/gtest.h>

#include <filesystem>
#include <cstdlib>
#include <fstream>

#include "auth.h"
#include "history.h"
#include "settings.h"

using namespace vellamor;
namespace fs = std::filesystem;

TEST(NoSecretService, ReadsAsSignedOutAndStoringFails) {
  if (!std::getenv("VELLAMOR_WORLD")) GTEST_SKIP() << "needs tests/harness/world --bus";
  EXPECT_FALSE(auth::load_session().has_value());
  EXPECT_FALSE(auth::current_session().has_value());
  EXPECT_FALSE(auth::is_stored_session("tok"));
  auth::delete_session();  // silently nothing

  auth::Session s{"tok", "linux_x", 4102444800, "a@b.c", "user-1"};
  auto saved = auth::save_session(s);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("store session: ")) << saved.error();

  // adopt_session has already run its history step when the store refuses.
  auto history = *config_dir() / "history.json";
  fs::create_directories(history.parent_path());
  std::ofstream(history) << "[]";
  auto adopted = auth::adopt_session(s);
  ASSERT_FALSE(adopted);
  EXPECT_EQ(error_key(adopted.error()), "error.credential_store");
  EXPECT_TRUE(adopted.error().message.starts_with("store session: "));
  EXPECT_EQ(adopted.error().code, 0);
  EXPECT_EQ(adopted.error().status, 0);
  EXPECT_FALSE(fs::exists(history));
  EXPECT_TRUE(fs::exists(*history_owner_path()));
}
