// The stored sign-in record against the world's real gnome-keyring, and the history owner.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "auth.h"
#include "scoped_env.h"
#include "history.h"
#include "settings.h"

using namespace vellamor;
namespace fs = std::filesystem;

namespace {

// A non-empty input selects write mode: it is fed to the command's standard input and the returned
// text is empty. Without input the command's standard output is read to its end and returned. The
// exit status is dropped in both modes, so a failed command shows only through its output.
std::string run(const std::string& cmd, const std::string& input = "") {
  std::string out;
  if (!input.empty()) {
    FILE* p = popen(cmd.c_str(), "w");
    fputs(input.c_str(), p);
    pclose(p);
    return out;
  }
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Goes through a separate program, so a test sees the text held in the keyring and not what
// load_session makes of it. No output, as after a deletion, gives an empty string.
std::string secret_tool_lookup() { return run("secret-tool lookup service app.vellamor.Vellamor account session"); }

// Plants an item under the same two attributes that the lookup uses. The secret must not be empty,
// because run() would then read from the command instead of feeding it.
void secret_tool_store(const std::string& secret) {
  run("secret-tool store --label=test service app.vellamor.Vellamor account session", secret);
}

// The expiry lies far ahead of the clock, so a sample counts as current until a test changes its
// expiry or empties its token.
auth::Session sample(std::string token = "tok-1", std::string user = "user-1") {
  return auth::Session{std::move(token), "linux_0123456789abcdef0123456789abcdef", 4102444800, "me@example.org",
                       std::move(user)};
}

// Each test starts signed out and without a configuration directory, so no owner file or history
// of an earlier test can decide its result.
class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    // These tests remove the configuration directory: only ever inside a private world.
    if (!std::getenv("VELLAMOR_WORLD")) GTEST_SKIP() << "needs tests/harness/world --keyring";
    auth::delete_session();
    std::error_code ec;
    fs::remove_all(*config_dir(), ec);
  }
  // googletest calls TearDown even when SetUp has skipped, so the check is repeated: without it, a
  // run outside a private world would delete the user's own record.
  void TearDown() override {
    if (std::getenv("VELLAMOR_WORLD")) auth::delete_session();
  }
};

}  // namespace

TEST_F(Store, SavedRecordIsFoundBySecretToolWithSortedKeys) {
  ASSERT_TRUE(auth::save_session(sample()));
  // Compared as text, so the order of the keys and the absence of spaces are part of the check,
  // not only the values.
  EXPECT_EQ(secret_tool_lookup(),
            R"({"client_id":"linux_0123456789abcdef0123456789abcdef","email":"me@example.org",)"
            R"("expires_at":4102444800,"session_token":"tok-1","user_id":"user-1"})");
  EXPECT_EQ(auth::load_session(), sample());
  EXPECT_EQ(auth::current_session(), sample());

  // Replacing keeps one item with the new record.
  ASSERT_TRUE(auth::save_session(sample("tok-2", "user-2")));
  EXPECT_EQ(auth::load_session(), sample("tok-2", "user-2"));
  EXPECT_TRUE(auth::is_stored_session("tok-2"));
  EXPECT_FALSE(auth::is_stored_session("tok-1"));
  // Tokens are compared with case: "TOK-2" is not the stored "tok-2".
  EXPECT_FALSE(auth::is_stored_session("TOK-2"));

  auth::delete_session();
  EXPECT_FALSE(auth::load_session().has_value());
  EXPECT_EQ(secret_tool_lookup(), "");
  EXPECT_FALSE(auth::is_stored_session("tok-2"));
  auth::delete_session();  // absent: silently nothing
}

TEST_F(Store, ExpiredOrTokenlessRecordIsStoredButNotCurrent) {
  auto expired = sample();
  // Second 1000 after the epoch is long past. load_session returns the record all the same; the
  // expiry is applied only by current_session.
  expired.expires_at = 1000;
  ASSERT_TRUE(auth::save_session(expired));
  EXPECT_EQ(auth::load_session(), expired);
  EXPECT_FALSE(auth::current_session().has_value());

  // The expiry is still the distant one, so the empty token alone keeps this record from being
  // current.
  auto tokenless = sample("");
  ASSERT_TRUE(auth::save_session(tokenless));
  EXPECT_FALSE(auth::current_session().has_value());
}

TEST_F(Store, UnreadableSecretsReadAsNoRecord) {
  // The smallest record that is accepted: email and user_id may be absent and read as empty
  // strings, and the unknown key "extra" is ignored.
  secret_tool_store(R"({"session_token":"t","client_id":"c","expires_at":4102444800,"extra":[1]})");
  auto minimal = auth::load_session();
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ(minimal->email, "");
  EXPECT_EQ(minimal->user_id, "");

  // Each text breaks one rule: not JSON at all, expires_at missing, given as text, as a fraction
  // or twice, a token that is a number, and an optional field that is null. Absent is allowed for
  // email and user_id, null is not.
  for (const char* bad : {"not json", R"({"session_token":"t","client_id":"c"})",
                          R"({"session_token":"t","client_id":"c","expires_at":"4102444800"})",
                          R"({"session_token":"t","client_id":"c","expires_at":1.5})",
                          R"({"session_token":"t","client_id":"c","expires_at":1,"expires_at":2})",
                          R"({"session_token":5,"client_id":"c","expires_at":1})",
                          R"({"session_token":"t","client_id":"c","expires_at":4102444800,"email":null})",
                          R"({"session_token":"t","client_id":"c","expires_at":4102444800,"user_id":null})"}) {
    secret_tool_store(bad);
    EXPECT_FALSE(auth::load_session().has_value()) << bad;
    EXPECT_FALSE(auth::current_session().has_value()) << bad;
  }
}

// The arguments are token, expiry and present time. The expiry must be strictly later: 1000 at
// time 1000 is over, 1001 at time 1000 still holds.
TEST(SessionValidity, ComparesTheWallClock) {
  EXPECT_FALSE(auth::session_is_current("t", 1000, 1000));
  EXPECT_TRUE(auth::session_is_current("t", 1001, 1000));
  // The token is required however late the expiry is.
  EXPECT_FALSE(auth::session_is_current("", INT64_MAX, 1000));
  EXPECT_TRUE(auth::session_is_current("t", 1, 0));  // a clock before 1970 reads as 0
  EXPECT_FALSE(auth::session_is_current("t", 0, 0));
  EXPECT_FALSE(auth::session_is_current("t", -5, 0));
}

// ---- history owner and adopt_session ----

TEST_F(Store, HistoryOwnerHelpers) {
  auto owner = history_owner_path();
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, *config_dir() / "history-owner");
  auto d = history_owner_digest("user-1");
  EXPECT_EQ(d.size(), 64u);
  EXPECT_EQ(d.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(d, history_owner_digest("user-1"));
  EXPECT_NE(d, history_owner_digest("user-2"));
  EXPECT_NE(d, history_owner_digest(""));

  // An empty id leaves no owner file, although the digest function accepts an empty id.
  record_history_owner("");
  EXPECT_FALSE(fs::exists(*owner));
  record_history_owner("user-1");
  EXPECT_EQ(test::read_bytes(*owner), d);
  record_history_owner("user-2");  // never replaces
  EXPECT_EQ(test::read_bytes(*owner), d);

  EXPECT_TRUE(forget_history_owner());
  EXPECT_FALSE(fs::exists(*owner));
  // Both removals count a file that is already absent as success, so callers need not look first.
  EXPECT_TRUE(forget_history_owner());
  EXPECT_TRUE(clear_history_file());

  // A directory with an entry in it stands where the file should be, so removing it as a single
  // file fails without any change of permissions.
  fs::create_directories(*config_dir() / "history.json" / "x");
  auto cleared = clear_history_file();
  ASSERT_FALSE(cleared);
  EXPECT_TRUE(cleared.error().starts_with("clear history: ")) << cleared.error();
  fs::remove_all(*config_dir() / "history.json");
}

// The steps build on each other: every adoption meets the owner file that the one before it left,
// so their order matters.
TEST_F(Store, AdoptKeepsTheHistoryOfTheSameAccountOnly) {
  auto history = *config_dir() / "history.json";
  auto owner = *history_owner_path();

  // First sign-in: no owner yet, so the history goes and the owner is recorded.
  test::write_bytes(history, "[1]");
  ASSERT_TRUE(auth::adopt_session(sample("tok-1", "user-1")));
  EXPECT_FALSE(fs::exists(history));
  EXPECT_EQ(test::read_bytes(owner), history_owner_digest("user-1"));
  EXPECT_EQ(auth::load_session(), sample("tok-1", "user-1"));

  // The same account again (owner file with white space around it): history and owner untouched.
  test::write_bytes(history, "[2]");
  // The padding must be trimmed before the digests are compared. It also acts as a marker: if
  // adoption rewrote the file for the same account, the spaces and the newline would be gone.
  test::write_bytes(owner, "  " + history_owner_digest("user-1") + "\n");
  ASSERT_TRUE(auth::adopt_session(sample("tok-2", "user-1")));
  EXPECT_EQ(test::read_bytes(history), "[2]");
  EXPECT_EQ(test::read_bytes(owner), "  " + history_owner_digest("user-1") + "\n");
  EXPECT_EQ(auth::load_session()->session_token, "tok-2");

  // Another account: history cleared, owner replaced.
  ASSERT_TRUE(auth::adopt_session(sample("tok-3", "user-3")));
  EXPECT_FALSE(fs::exists(history));
  EXPECT_EQ(test::read_bytes(owner), history_owner_digest("user-3"));

  // No user id: the history goes every time and the owner file is removed.
  test::write_bytes(history, "[3]");
  // An empty id never counts as the same account, so the second adoption without an id clears the
  // history just as the first did.
  ASSERT_TRUE(auth::adopt_session(sample("tok-4", "")));
  EXPECT_FALSE(fs::exists(history));
  EXPECT_FALSE(fs::exists(owner));
  test::write_bytes(history, "[4]");
  ASSERT_TRUE(auth::adopt_session(sample("tok-5", "")));
  EXPECT_FALSE(fs::exists(history));
}

TEST_F(Store, AdoptStopsBeforeStoringWhenTheHistoryCannotBeCleared) {
  // The older record makes the outcome visible: after the failed adoption the stored token tells
  // whether the new one was written.
  ASSERT_TRUE(auth::save_session(sample("old", "user-0")));
  fs::create_directories(*config_dir() / "history.json" / "blocker");
  auto r = auth::adopt_session(sample("new", "user-9"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().key, "error.local_storage");
  EXPECT_EQ(error_key(r.error()), "error.local_storage");
  EXPECT_TRUE(r.error().message.starts_with("clear history: ")) << r.error().message;
  EXPECT_EQ(r.error().status, 0);
  // Clearing comes before storing, and its failure ends the adoption. In the other order, the new
  // account would be signed in beside a history that is not its own.
  EXPECT_EQ(auth::load_session()->session_token, "old");
  fs::remove_all(*config_dir() / "history.json");
}
