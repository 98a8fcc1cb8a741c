// Our selection client against real X11 peers: xclip reads what we offer and offers what we read;
// a GTK program offers several forms at once; a bare xcb client plays an owner that never answers
// and a requestor that looks at the type and format it is given.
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
using test::binary_bytes;
using test::FormsOwner;
using test::XclipOwner;
using Clock = std::chrono::steady_clock;

bool lists(const std::vector<std::string>& targets, const std::string& target) {
  return std::find(targets.begin(), targets.end(), target) != targets.end();
}

// Builds text whose letters show a lost, repeated or swapped chunk. The step of 7 shares no factor
// with 26, so the letters run through the whole alphabet before repeating: seed 1 starts 'b', 'i',
// 'p', and seed 2 starts 'c', 'j', 'q'. Three bytes replace three, so the length stays as asked
// for sizes of five or more.
std::string big_text(std::size_t bytes, char seed) {
  std::string text(bytes, ' ');
  for (std::size_t i = 0; i < bytes; ++i) text[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  text.replace(bytes / 2, 3, "\xE2\x9C\x93");  // one multi-byte character in the middle
  return text;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Orders by target alone, so two forms with the same target may end up in either order. The vector
// is taken by value and the caller's own order stays as it was.
std::vector<SelectionForm> sorted(std::vector<SelectionForm> v) {
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.target < b.target; });
  return v;
}

// An xcb client that owns PRIMARY and never answers a request, for as long as it lives.
class SilentOwner {
 public:
  SilentOwner() : conn_(xcb_connect(nullptr, nullptr)) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    const xcb_window_t window = xcb_generate_id(conn_);
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_set_selection_owner(conn_, window, XCB_ATOM_PRIMARY, XCB_CURRENT_TIME);
    // The reply is thrown away; the round trip is what matters. It sends the buffered requests and
    // waits until the server has handled them, so PRIMARY has changed hands before the constructor
    // returns.
    free(xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, XCB_ATOM_PRIMARY), nullptr));
  }
  // Closing the connection destroys the window, and the server then leaves PRIMARY without an
  // owner. Until then requests pile up unread, because nothing here takes events from the
  // connection.
  ~SilentOwner() { xcb_disconnect(conn_); }
  bool ok() const { return xcb_connection_has_error(conn_) == 0; }

 private:
  xcb_connection_t* conn_;
};

// A requestor on a connection of its own: converts CLIPBOARD to a target and reports the
// property's type name, format and bytes as they arrived (no INCR).
std::optional<SelectionForm> convert_raw(const std::string& target) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  // Each call is a round trip to the server. The 0 asks for the atom to be created if it does not
  // exist yet, so a target nobody has named before still gets a valid atom and can be refused by
  // the owner.
  auto atom = [&](const std::string& name) {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, name.size(), name.data()), nullptr);
    const xcb_atom_t a = r ? r->atom : XCB_NONE;
    free(r);
    return a;
  };
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t window = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  const xcb_atom_t property = atom("RAW_REQUESTOR");
  xcb_convert_selection(c, window, atom("CLIPBOARD"), atom(target), property, XCB_CURRENT_TIME);
  // Waiting for an event does not send buffered requests. Without this flush the conversion could
  // stay on our side and the loop below would wait for an answer to a question never asked.
  xcb_flush(c);
  std::optional<SelectionForm> form;
  // The wait has no time limit, so this must be used only against an owner that answers or
  // refuses. A broken connection yields null, which ends the loop with an empty result, the same
  // as a refusal.
  while (auto* event = xcb_wait_for_event(c)) {
    // The top bit marks an event sent by another client, which is how an owner delivers its
    // answer: SelectionNotify is 31 but arrives as 159, and 159 & 0x7F is 31 again.
    const bool notify = (event->response_type & 0x7F) == XCB_SELECTION_NOTIFY;
    // A property of none is how the owner says no. It has to be read here because the event is
    // freed on the next line.
    const bool refused = notify && reinterpret_cast<xcb_selection_notify_event_t*>(event)->property == XCB_NONE;
    free(event);
    if (!notify) continue;
    if (refused) break;
    // The length counts four-byte units, so 1 << 20 allows up to 4 MiB in one reply. The 1 before
    // the window asks the server to delete the property once it has been read to its end.
    auto* r = xcb_get_property_reply(c, xcb_get_property(c, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20), nullptr);
    auto* name = xcb_get_atom_name_reply(c, xcb_get_atom_name(c, r->type), nullptr);
    // Atom names carry no terminating zero, hence the explicit length. The value's length is in
    // bytes whatever the format: three 16-bit items give 6.
    form = SelectionForm{target, std::string(xcb_get_atom_name_name(name), xcb_get_atom_name_name_length(name)),
                         r->format,
                         std::string(static_cast<const char*>(xcb_get_property_value(r)), xcb_get_property_value_length(r))};
    free(name);
    free(r);
    break;
  }
  xcb_disconnect(c);
  return form;
}

ClipboardHandle handle() {
  auto h = open_clipboard();
  // An ASSERT_ macro returns from its function without a value, so it cannot stand in a function
  // that returns a handle.
  EXPECT_TRUE(h) << h.error();
  return *h;
}

TEST(Selections, OfferedTextIsServedInEveryTextForm) {
  // The literal is split before the "e" because a hex escape takes in every hex digit after it:
  // "\x9Fe" would be read as one escape.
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
    // The handle is a temporary that is gone at the end of this statement, so the reads below are
    // served after its destruction.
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
  // One handle makes both offers, the excluded one first, so the plain offer also shows that the
  // hint of the earlier one does not linger.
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
    // Each owner takes CLIPBOARD afresh and lives for one round. The wait for ready() comes before
    // the read, which could otherwise meet the previous state of the selection.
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
  // The server notices the end of xclip in its own time, so the test polls until PRIMARY can no
  // longer be read before it expects the "nobody owns it" error.
  ASSERT_TRUE(eventually([&] { return !xclip_read(false); }));
  EXPECT_EQ(h.read(Selection::Primary), Result<std::string>(fail("read selection: nobody owns it")));

  SilentOwner silent;
  ASSERT_TRUE(silent.ok());
  EXPECT_EQ(h.read(Selection::Primary), Result<std::string>(fail("read selection: the owner did not answer in time")));
}

TEST(Selections, LargeTextsTravelIncrementallyBothWays) {
  auto h = handle();
  // Ours, read by xclip: larger than the server's core request limit, so served over INCR.
  const std::string ours = big_text(1 << 20, 1);
  ASSERT_TRUE(h.offer(Selection::Clipboard, ours, true));
  auto served = xclip_read(true);
  ASSERT_TRUE(served);
  // Compared inside EXPECT_TRUE so that a failure prints a size and not two texts of a megabyte
  // each. The seeds 1 and 2 make the two directions differ, so one text cannot pass for the other.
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
  // The handle went out of scope above, yet another process still gets the text: serving does not
  // depend on a live handle.
  EXPECT_EQ(xclip_read(false), "kept after the handle");
}

TEST(Selections, ClearGivesUpOnlyOurOwnSelection) {
  auto h = handle();
  ASSERT_TRUE(h.offer(Selection::Primary, "ours", false));
  ASSERT_TRUE(h.clear(Selection::Primary));
  EXPECT_EQ(xclip_read(false), std::nullopt);

  XclipOwner owner(true, "theirs");
  ASSERT_TRUE(owner.ready());
  // Clearing a selection that someone else holds counts as success and leaves it alone. The read
  // below would come back empty if the clear had taken ownership away from xclip.
  ASSERT_TRUE(h.clear(Selection::Clipboard));
  EXPECT_EQ(xclip_read(true), "theirs");
}

TEST(Selections, AnotherOwnerReplacesOurText) {
  auto h = handle();
  ASSERT_TRUE(h.offer(Selection::Clipboard, "ours", false));
  XclipOwner owner(true, "copied by the user");
  ASSERT_TRUE(owner.ready());
  // The program must have noticed that it lost CLIPBOARD. If it still answered from memory, this
  // read would return "ours".
  EXPECT_EQ(h.read(Selection::Clipboard), Result<std::string>("copied by the user"));
}

TEST(Selections, SaveKeepsEveryFormAndAnOfferServesThemAsTheyWere) {
  const std::string text = "Gr\xC3\xBC\xC3\x9F" "e";
  const std::vector<SelectionForm> forms = {
      {"UTF8_STRING", "UTF8_STRING", 8, text},
      {"text/html", "text/html", 8, "<b>" + text + "</b>"},
      {"image/png", "image/png", 8, binary_bytes(5000)},
  };
  auto h = handle();
  SelectionContents saved;
  {
    std::vector<std::pair<std::string, std::string>> offered;
    for (const auto& f : forms) offered.emplace_back(f.target, f.bytes);
    // The hint is offered like any other target but is missing from the expected forms: a save
    // turns it into the exclude_from_history flag.
    offered.emplace_back("x-kde-passwordManagerHint", "secret");
    FormsOwner owner(true, offered);
    ASSERT_TRUE(owner.ready());
    auto kept = h.save(Selection::Clipboard, 1 << 20);
    EXPECT_EQ(kept.text_only_because, "");
    ASSERT_TRUE(kept.contents);
    // Copied out because the GTK owner ends with this block. What is offered below can then come
    // only from the saved bytes.
    saved = *kept.contents;
  }
  // GTK's own protocol targets (TARGETS, TIMESTAMP, MULTIPLE) and the hint are not forms.
  EXPECT_EQ(sorted(saved.forms), sorted(forms));
  EXPECT_TRUE(saved.exclude_from_history) << "the owner asked clipboard managers to pass it over";
  EXPECT_EQ(saved.text(), text);

  ASSERT_TRUE(h.offer(Selection::Primary, saved));
  for (const auto& f : forms) EXPECT_EQ(xclip_read(false, f.target), f.bytes) << f.target;
  // The whole list is compared, so an extra target fails as well as a missing one. The hint is
  // back in it because the saved flag was set.
  EXPECT_EQ(sorted(xclip_targets(false)),
            sorted(std::vector<std::string>{"TARGETS", "TIMESTAMP", "UTF8_STRING", "text/html", "image/png",
                                           "x-kde-passwordManagerHint"}));
  EXPECT_EQ(xclip_read(false, "STRING"), std::nullopt) << "only the saved forms are offered";
  EXPECT_EQ(h.read(Selection::Primary), Result<std::string>(text));
  // Saving a selection the program holds itself gives back what it holds.
  auto again = h.save(Selection::Primary, 1 << 20);
  ASSERT_TRUE(again.contents);
  // Compared without sorting: a selection the program holds comes back with its forms in the order
  // they were offered.
  EXPECT_EQ(again.contents->forms, saved.forms);
  EXPECT_TRUE(again.contents->exclude_from_history);
}

TEST(Selections, OfferedFormsKeepTheirTypeFormatAndSize) {
  // The binary values give their length explicitly, since a string built from the bare literal
  // would stop at the first zero byte. Read as little-endian, the first holds the 32-bit numbers 1
  // and -1, the second the 16-bit numbers 1, 2 and 3.
  const std::vector<SelectionForm> forms = {
      {"application/x-numbers", "INTEGER", 32, std::string("\x01\0\0\0\xFF\xFF\xFF\xFF", 8)},
      {"application/x-pairs", "CARDINAL", 16, std::string("\x01\0\x02\0\x03\0", 6)},
      {"text/uri-list", "text/uri-list", 8, "file:///tmp/a\r\nfile:///tmp/b\r\n"},
      {"image/png", "image/png", 8, binary_bytes(3 << 20, 7)},  // over INCR
  };
  auto h = handle();
  ASSERT_TRUE(h.offer(Selection::Clipboard, SelectionContents{forms}));
  // The first three forms go through the raw requestor, which can check type and format. It does
  // not follow INCR, so the 3 MiB image is left to xclip, which shows its bytes alone.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(convert_raw(forms[i].target), forms[i]) << forms[i].target;
  auto big = xclip_read(true, "image/png");
  ASSERT_TRUE(big);
  EXPECT_TRUE(*big == forms[3].bytes) << "xclip read " << big->size() << " bytes";
  EXPECT_EQ(convert_raw("UTF8_STRING"), std::nullopt);
  EXPECT_FALSE(std::ranges::count(xclip_targets(true), "x-kde-passwordManagerHint"));
}

TEST(Selections, SaveFallsBackToTheTextAlone) {
  const std::string text = "the text form";
  const std::string html = "<i>the text form</i>";
  const std::string png = binary_bytes(600000, 3);  // beyond one request: INCR
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> forms;  // owned by GTK; none: by xclip
    std::size_t max_bytes;
    std::optional<SelectionContents> kept;
    std::string because;
  };
  // One form that cannot be kept costs the others too: in the first case text/html could be read,
  // yet the text alone is kept. For the size limit, the 600000-byte image exceeds 500000 by
  // itself, and the message counts the 13 bytes of "the text form" beside it, although the image
  // is listed first.
  const Case cases[] = {
      {"a form that is refused", {{"UTF8_STRING", text}, {"image/png", "!refuse"}, {"text/html", html}}, 1 << 20,
       SelectionContents::of_text(text), "CLIPBOARD image/png: refused by the owner"},
      {"a form that never comes", {{"image/png", "!silent"}, {"UTF8_STRING", text}}, 1 << 20,
       SelectionContents::of_text(text), "CLIPBOARD image/png: no answer in time"},
      {"too large in all", {{"image/png", png}, {"UTF8_STRING", text}}, 500000, SelectionContents::of_text(text),
       "CLIPBOARD image/png: over 500000 bytes in all, with 13 bytes of other forms"},
      {"too large and no text", {}, 500000, std::nullopt,
       "CLIPBOARD image/png: over 500000 bytes in all, with 0 bytes of other forms"},
      {"nothing but protocol targets", {{"TIMESTAMP", "!refuse"}}, 1 << 20, std::nullopt,
       "CLIPBOARD TARGETS: no target to keep"},
  };
  auto h = handle();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FormsOwner> gtk;
    std::optional<XclipOwner> xclip;
    if (c.forms.empty()) xclip.emplace(true, png, "image/png");
    else gtk.emplace(true, c.forms);
    ASSERT_TRUE(gtk ? gtk->ready() : xclip->ready());
    const auto start = Clock::now();
    auto saved = h.save(Selection::Clipboard, c.max_bytes);
    // Holds for the silent form too: the time spent waiting for it and then falling back to the
    // text must fit within the limit.
    EXPECT_LT(Clock::now() - start, kSelectionTiming.read_limit);
    EXPECT_EQ(saved.text_only_because, c.because);
    // Must stop the test on a mismatch, because the contents are dereferenced below whenever the
    // case expects some.
    ASSERT_EQ(saved.contents.has_value(), c.kept.has_value());
    if (c.kept) {
      EXPECT_EQ(saved.contents->forms, c.kept->forms);
    }
  }
}

// An owner that serves STRING alone and refuses UTF8_STRING: the text is read in Latin-1, and kept
// and offered again, whether the save finds STRING in its list or the owner refuses even TARGETS
// (then the save falls back to reading the text).
TEST(Selections, AStringOnlyOwnersTextIsReadSavedAndOfferedAgain) {
  // The same text in both encodings: the single bytes E9 and FC become the pairs C3 A9 and C3 BC.
  const std::string latin1 = "caf\xE9 \xFC", utf8 = "caf\xC3\xA9 \xC3\xBC";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> forms;
    std::string because;
  };
  const Case cases[] = {
      {"lists its targets", {{"UTF8_STRING", "!refuse"}, {"STRING", latin1}}, "CLIPBOARD UTF8_STRING: refused by the owner"},
      {"refuses TARGETS", {{"TARGETS", "!refuse"}, {"UTF8_STRING", "!refuse"}, {"STRING", latin1}},
       "CLIPBOARD TARGETS: refused by the owner"},
  };
  auto h = handle();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      FormsOwner strict(true, c.forms);
      ASSERT_TRUE(strict.ready());
      // Checks the set-up before the result: if this owner did serve UTF8_STRING, the read below
      // would pass without touching the Latin-1 path.
      ASSERT_EQ(convert_raw("UTF8_STRING"), std::nullopt) << "the owner answers UTF8_STRING after all";
      EXPECT_EQ(h.read(Selection::Clipboard), Result<std::string>(utf8));
      auto saved = h.save(Selection::Clipboard, 1 << 20);
      EXPECT_EQ(saved.text_only_because, c.because);
      ASSERT_TRUE(saved.contents);
      EXPECT_EQ(saved.contents->text(), utf8);
      // Offered while the strict owner is still running, so ownership passes from a live client to
      // us. The reads after the block are answered by our offer, which turns the saved UTF-8 back
      // into Latin-1 for STRING.
      ASSERT_TRUE(h.offer(Selection::Clipboard, std::move(*saved.contents)));
    }
    EXPECT_EQ(xclip_read(true), utf8);
    EXPECT_EQ(xclip_read(true, "STRING"), latin1);
  }
}

// A UTF8_STRING too large to keep with the other forms is only too large, not refused: the text
// kept is that UTF-8 text, not the owner's Latin-1 STRING.
TEST(Selections, AUtf8TextOverTheSaveLimitIsKeptAsUtf8) {
  std::string utf8;
  // Each round adds 10 bytes (3 for the check mark, 5 for the word, 2 spaces), 400 in all and well
  // over the limit of 64. The STRING value has 16 bytes and would fit, so a save that wrongly fell
  // back to it would show in the final comparison.
  for (int i = 0; i < 40; ++i) utf8 += "\xE2\x9C\x93 caf\xC3\xA9 ";
  FormsOwner owner(true, {{"UTF8_STRING", utf8}, {"STRING", "latin-1 stand-in"}});
  ASSERT_TRUE(owner.ready());
  auto h = handle();
  auto saved = h.save(Selection::Clipboard, 64);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(saved.text_only_because.rfind("CLIPBOARD UTF8_STRING: over 64 bytes", 0), 0u) << saved.text_only_because;
  ASSERT_TRUE(saved.contents);
  EXPECT_EQ(saved.contents->text(), utf8);
}

TEST(Selections, SaveOfAnOwnerThatNeverAnswersTakesOneAnswerWait) {
  SilentOwner silent;
  ASSERT_TRUE(silent.ok());
  auto h = handle();
  const auto start = Clock::now();
  auto saved = h.save(Selection::Primary, 1 << 20);
  const auto took = Clock::now() - start;
  EXPECT_EQ(saved.contents, std::nullopt);
  EXPECT_EQ(saved.text_only_because, "PRIMARY TARGETS: no answer in time");
  // Once the owner has let one request go unanswered it is not asked again.
  EXPECT_LT(took, 2 * kSelectionTiming.answer_wait);
}

TEST(Selections, SaveWithoutOwnerKeepsNothingAndSaysNothing) {
  auto h = handle();
  { XclipOwner gone(false, "gone"); }
  ASSERT_TRUE(eventually([] { return !xclip_read(false, "TARGETS"); }));
  auto saved = h.save(Selection::Primary, 1 << 20);
  EXPECT_EQ(saved.contents, std::nullopt);
  // An empty reason sets this apart from a failed save: with no owner there was nothing to lose,
  // so there is nothing to report.
  EXPECT_EQ(saved.text_only_because, "");
}

}  // namespace
}  // namespace vellamor::x11
