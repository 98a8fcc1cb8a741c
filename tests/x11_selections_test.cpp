// Our selection client against real X11 peers: xclip reads what we offer and offers what we read;
// a bare xcb client plays an owner that never answers.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>

#include "platform/x11_selections.h"
#include "x11_apps.h"

namespace vellamor::x11 {
namespace {

using test::eventually;
using test::xclip_read;
using test::xclip_targets;
using test::XclipOwner;

bool lists(const std::vector<std::string>& targets, const std::string& target) {
  return std::find(targets.begin(), targets.end(), target) != targets.end();
}

std::string big_text(std::size_t bytes, char seed) {
  std::string text(bytes, ' ');
  for (std::size_t i = 0; i < bytes; ++i) text[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  text.replace(bytes / 2, 3, "\xE2\x9C\x93");  // one multi-byte character in the middle
  return text;
}

ClipboardHandle handle() {
  auto h = open_clipboard();
  EXPECT_TRUE(h) << h.error();
  return *h;
}

TEST(Selections, OfferedTextIsServedInEveryTextForm) {
  const std::string text = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC 1";  // "Grüße € 1"
  struct Case {
    const char* target;
    std::optional<std::string> served;
  };
  const Case cases[] = {
      {"UTF8_STRING", text},
      {"TEXT", text},
      {"text/plain;charset=utf-8", text},
      {"STRING", std::string("Gr\xFC\xDF" "e ? 1")},  // Latin-1; the euro sign has no place there
      {"image/png", std::nullopt},                    // not ours to give: refused
  };
  for (bool clipboard : {true, false}) {
    const Selection selection = clipboard ? Selection::Clipboard : Selection::Primary;
    ASSERT_TRUE(handle().offer(selection, text, false));
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.target) + (clipboard ? " on CLIPBOARD" : " on PRIMARY"));
      EXPECT_EQ(xclip_read(clipboard, c.target), c.served);
    }
    auto stamp = xclip_read(clipboard, "TIMESTAMP");
    ASSERT_TRUE(stamp);
    EXPECT_NE(*stamp, "0") << "ownership is taken with a real server time";
  }
}

TEST(Selections, OnlyTextExcludedFromHistoriesCarriesTheHint) {
  auto h = handle();
  for (bool exclude : {true, false}) {
    SCOPED_TRACE(exclude ? "excluded" : "plain");
    ASSERT_TRUE(h.offer(Selection::Clipboard, "dictated", exclude));
    auto targets = xclip_targets(true);
    for (const char* t : {"TARGETS", "TIMESTAMP", "UTF8_STRING", "STRING", "TEXT", "text/plain;charset=utf-8"})
      EXPECT_TRUE(lists(targets, t)) << t;
    EXPECT_EQ(lists(targets, "x-kde-passwordManagerHint"), exclude);
    EXPECT_EQ(xclip_read(true, "x-kde-passwordManagerHint"), exclude ? std::optional<std::string>("secret") : std::nullopt);
  }
}

TEST(Selections, ReadsWhatAnotherClientOffers) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* target;
    Result<std::string> read;
  };
  const Case cases[] = {
      {"utf-8", "caf\xC3\xA9 \xE2\x9C\x93", "UTF8_STRING", "caf\xC3\xA9 \xE2\x9C\x93"},
      {"latin-1 only", "caf\xE9", "STRING", "caf\xC3\xA9"},
      {"an image", "\x89PNG\r\n\x1A\n....", "image/png", fail("read selection: no text form")},
  };
  auto h = handle();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XclipOwner owner(true, c.bytes, c.target);
    ASSERT_TRUE(owner.ready());
    EXPECT_EQ(h.read(Selection::Clipboard), c.read);
  }
}

TEST(Selections, ReadFailsWithoutOwnerAndWhenTheOwnerIsSilent) {
  auto h = handle();
  {
    XclipOwner owner(false, "soon gone");
    ASSERT_TRUE(owner.ready());
  }  // its window goes with it, and with it the ownership
  ASSERT_TRUE(eventually([&] { return !xclip_read(false); }));
  EXPECT_EQ(h.read(Selection::Primary), Result<std::string>(fail("read selection: nobody owns it")));

  // An owner that takes PRIMARY and never answers a request.
  xcb_connection_t* silent = xcb_connect(nullptr, nullptr);
  ASSERT_EQ(xcb_connection_has_error(silent), 0);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(silent)).data;
  xcb_window_t window = xcb_generate_id(silent);
  xcb_create_window(silent, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_set_selection_owner(silent, window, XCB_ATOM_PRIMARY, XCB_CURRENT_TIME);
  free(xcb_get_selection_owner_reply(silent, xcb_get_selection_owner(silent, XCB_ATOM_PRIMARY), nullptr));
  EXPECT_EQ(h.read(Selection::Primary), Result<std::string>(fail("read selection: the owner did not answer in time")));
  xcb_disconnect(silent);
}

TEST(Selections, LargeTextsTravelIncrementallyBothWays) {
  auto h = handle();
  // Ours, read by xclip: larger than the server's core request limit, so served over INCR.
  const std::string ours = big_text(1 << 20, 1);
  ASSERT_TRUE(h.offer(Selection::Clipboard, ours, true));
  auto served = xclip_read(true);
  ASSERT_TRUE(served);
  EXPECT_TRUE(*served == ours) << "xclip read " << served->size() << " bytes";

  // xclip's, read by us: xclip sends it over INCR as well.
  const std::string theirs = big_text(1 << 20, 2);
  XclipOwner owner(false, theirs);
  ASSERT_TRUE(owner.ready());
  auto read = h.read(Selection::Primary);
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(*read == theirs) << "read " << read->size() << " bytes";
}

TEST(Selections, OwnSelectionIsAnsweredFromMemoryAndOutlivesItsHandle) {
  {
    auto h = handle();
    ASSERT_TRUE(h.offer(Selection::Primary, "kept after the handle", false));
    ASSERT_TRUE(h.offer(Selection::Clipboard, std::string(300000, 'x'), false));
    // Asking the server would send the request back to the one thread that must answer it.
    EXPECT_EQ(h.read(Selection::Primary), Result<std::string>("kept after the handle"));
    EXPECT_EQ(h.read(Selection::Clipboard), Result<std::string>(std::string(300000, 'x')));
  }
  EXPECT_EQ(xclip_read(false), "kept after the handle");
}

TEST(Selections, ClearGivesUpOnlyOurOwnSelection) {
  auto h = handle();
  ASSERT_TRUE(h.offer(Selection::Primary, "ours", false));
  ASSERT_TRUE(h.clear(Selection::Primary));
  EXPECT_EQ(xclip_read(false), std::nullopt);

  XclipOwner owner(true, "theirs");
  ASSERT_TRUE(owner.ready());
  ASSERT_TRUE(h.clear(Selection::Clipboard));
  EXPECT_EQ(xclip_read(true), "theirs");
}

TEST(Selections, AnotherOwnerReplacesOurText) {
  auto h = handle();
  ASSERT_TRUE(h.offer(Selection::Clipboard, "ours", false));
  XclipOwner owner(true, "copied by the user");
  ASSERT_TRUE(owner.ready());
  EXPECT_EQ(h.read(Selection::Clipboard), Result<std::string>("copied by the user"));
}

}  // namespace
}  // namespace vellamor::x11
