// The paste of a round's text: on X11 into a real GTK entry, and through the desktop portal to a
// fake EIS; the user's selections (owned by xclip or a GTK program, in any form) saved and brought
// back. Several worlds run this program, each with its own filter.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <regex>

#include "device_hotkey.h"
#include "ei_fixture.h"
#include "fakes/fake_portal.h"
#include "input_route.h"
#include "keyboard_fixture.h"
#include "log.h"
#include "input_session_injector.h"
#include "paste.h"
#include "platform/x11_grabs.h"
#include "platform/x11_xtest.h"
#include "x11_apps.h"

namespace vellamor {
namespace {

using test::Child;
using test::eventually;
using test::xclip_read;
using test::xclip_targets;
using test::XclipOwner;
using Clock = std::chrono::steady_clock;

constexpr PasteTiming kQuick{.settle = std::chrono::milliseconds(120), .restore_after = std::chrono::milliseconds(1500)};

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The lines of the program's log written since the object was made that contain `part`.
class LogTail {
 public:
  LogTail() : path_(log_path().value_or("")), from_(size()) {}
  std::string lines_with(const std::string& part) const {
    std::string text = test::read_bytes(path_);
    // A rotation meanwhile moved the start of it into the ".1" file.
    if (text.size() < from_) text = test::read_bytes(path_.string() + ".1").substr(from_) + text;
    else text = text.substr(from_);
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);)
      if (auto at = line.find(part); at != std::string::npos) out += line.substr(at) + "\n";
    return out;
  }

 private:
  std::uintmax_t size() const {
    std::error_code ec;
    auto n = std::filesystem::file_size(path_, ec);
    return ec ? 0 : n;
  }
  std::filesystem::path path_;
  std::uintmax_t from_;
};

bool has_hint(bool clipboard) {
  auto targets = xclip_targets(clipboard);
  return std::find(targets.begin(), targets.end(), "x-kde-passwordManagerHint") != targets.end();
}

// The user's own selections before a paste, offered by xclip.
struct UserSelections {
  UserSelections(std::string clipboard_text, std::string primary_text)
      : clipboard(std::move(clipboard_text)), primary(std::move(primary_text)),
        clipboard_owner(true, clipboard), primary_owner(false, primary) {}
  bool ready() const { return clipboard_owner.ready() && primary_owner.ready(); }
  bool back() const { return xclip_read(true) == clipboard && xclip_read(false) == primary; }
  std::string clipboard, primary;
  XclipOwner clipboard_owner, primary_owner;
};

// Waits until both selections are back and says how long after `since` that was.
std::optional<Clock::duration> restored_after(const UserSelections& user, Clock::time_point since) {
  if (!eventually([&] { return user.back(); }, std::chrono::seconds(30))) return std::nullopt;
  return Clock::now() - since;
}

// A CLIPBOARD without owner: xclip takes it and leaves with its window.
void empty_clipboard() {
  { XclipOwner gone(true, "about to go"); }
  ASSERT_TRUE(eventually([] { return !xclip_read(true); }));
}

TEST(Paste, LandsInTheFocusedEntryAndTheSelectionsComeBackAfterThreeSeconds) {
  UserSelections user("user clipboard", "user primary");
  ASSERT_TRUE(user.ready());
  Child entry({"python3", test::fake_script("gtk_entry.py")});
  ASSERT_TRUE(entry.wait_for_line("focused"));

  const std::string text = "Dictated text \xE2\x9C\x93";
  ASSERT_EQ(paste_text(text), std::nullopt);
  const auto pasted_at = Clock::now();
  EXPECT_TRUE(entry.wait_for_line("text \"Dictated text \\u2713\""));
  EXPECT_EQ(xclip_read(true), text);
  EXPECT_EQ(xclip_read(false), text);
  EXPECT_TRUE(has_hint(true));
  EXPECT_TRUE(has_hint(false));

  auto after = restored_after(user, pasted_at);
  ASSERT_TRUE(after) << "clipboard " << xclip_read(true).value_or("(none)") << ", primary "
                     << xclip_read(false).value_or("(none)");
  EXPECT_GE(*after, std::chrono::milliseconds(2900));
  // Restored contents are the user's again: no hint, and still served once the thread is gone.
  EXPECT_FALSE(has_hint(true));
  EXPECT_FALSE(has_hint(false));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(user.back());
}

// Texts pasted one right after the other, as texts that waited their turn go out: each lands once.
// The window fetches a pasted text a moment after its keys; a next paste that took the selections
// before that fetch would have the later text pasted twice.
TEST(Paste, PastesOneRightAfterAnotherEachLandOnce) {
  Child entry({"python3", test::fake_script("gtk_entry.py")});
  ASSERT_TRUE(entry.wait_for_line("focused"));
  std::string expected;
  for (const char* text : {"one ", "two ", "three ", "four ", "five ", "six ", "seven ", "eight "}) {
    ASSERT_EQ(paste_text(text, kQuick), std::nullopt);
    expected += text;
  }
  EXPECT_TRUE(entry.wait_for_line("text \"" + expected + "\""));
}

// The names of the modifier keys other than Shift that the server shows down now.
std::vector<std::string> modifiers_down() {
  auto display = x11::Display::open();
  if (!display) return {"(no display: " + display.error() + ")"};
  std::vector<std::string> names;
  for (const auto& key : x11::x11_keys_down(*display, x11::x11_modifier_keys(*display))) names.push_back(key.second);
  return names;
}

// The talk key's Ctrl+Alt still down when the paste goes out: the keys wait for them, and at the
// bound the paste lets them up itself, so that the entry sees a plain Shift+Insert either way.
TEST(Paste, HeldModifiersAreWaitedForAndLiftedAtTheBound) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> released_after;  // none: held until after the paste
    std::chrono::milliseconds bound;
    std::string text;
  };
  const Case cases[] = {
      {"let go a second later", std::chrono::milliseconds(1000), std::chrono::milliseconds(8000), "after the wait"},
      {"held past the bound", std::nullopt, std::chrono::milliseconds(600), "after the lift"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child entry({"python3", test::fake_script("gtk_entry.py")});
    ASSERT_TRUE(entry.wait_for_line("focused"));
    ASSERT_TRUE(test::xdotool("keydown ctrl alt"));
    ASSERT_EQ(modifiers_down(), (std::vector<std::string>{"Control_L", "Alt_L"}));
    LogTail log;
    PasteTiming timing = kQuick;
    timing.held_modifiers.bound = c.bound;

    std::optional<Clock::time_point> letting_go;
    std::thread user;
    const auto start = Clock::now();
    if (c.released_after)
      user = std::thread([&] {
        std::this_thread::sleep_until(start + *c.released_after);
        letting_go = Clock::now();
        test::xdotool("keyup ctrl alt");
      });
    auto failure = paste_text(c.text, timing);
    const auto returned = Clock::now();
    if (user.joinable()) user.join();
    ASSERT_EQ(failure, std::nullopt) << failure->detail;
    EXPECT_EQ(entry.line(), "text \"" + c.text + "\"");

    const std::string waited = log.lines_with("paste: waited "), lifted = log.lines_with("paste: lifted ");
    if (c.released_after) {
      EXPECT_TRUE(std::regex_match(waited, std::regex("paste: waited \\d+ ms for held modifiers\n"))) << waited;
      EXPECT_EQ(lifted, "");
      ASSERT_TRUE(letting_go);
      EXPECT_GT(returned, *letting_go) << "the keys went out before the user let go";
    } else {
      EXPECT_EQ(waited, "");
      EXPECT_EQ(lifted, "paste: lifted held modifiers: Control_L, Alt_L\n");
    }
    EXPECT_EQ(modifiers_down(), std::vector<std::string>{}) << "a modifier was left down";

    // The user lets go late (the server already has them up), then types: a plain key, nothing
    // stuck, and nothing else reached the entry since the paste.
    ASSERT_TRUE(test::xdotool("keyup ctrl alt"));
    EXPECT_EQ(modifiers_down(), std::vector<std::string>{});
    ASSERT_TRUE(test::xdotool("type x"));
    EXPECT_EQ(entry.line(), "text \"" + c.text + "x\"");
  }
}

TEST(Paste, ACopyMadeBeforeTheRestoreIsLeftAlone) {
  UserSelections user("clipboard before", "primary before");
  ASSERT_TRUE(user.ready());
  constexpr PasteTiming timing{.restore_after = std::chrono::milliseconds(2500)};
  ASSERT_EQ(paste_text("pasted", timing), std::nullopt);
  const auto pasted_at = Clock::now();
  XclipOwner copy(true, "copied meanwhile");
  ASSERT_TRUE(copy.ready());
  ASSERT_LT(Clock::now() - pasted_at, timing.restore_after) << "the copy came too late to test anything";

  ASSERT_TRUE(eventually([&] { return xclip_read(false) == user.primary; }));
  EXPECT_EQ(xclip_read(true), "copied meanwhile");
  EXPECT_EQ(SAVED_CLIPBOARD.lock()->state, SavedSelection::State::Nothing) << "the saved copy is forgotten";
}

TEST(Paste, FailedPasteRestoresBothSelectionsAtOnce) {
  struct Case {
    const char* name;
    bool clipboard_has_text;
  };
  for (const Case c : {Case{"texts", true}, Case{"clipboard without owner", false}}) {
    SCOPED_TRACE(c.name);
    // Texts of each case's own: the restore of the case before left ours on both selections, and
    // the same text there would pass the owners' ready check before xclip took over.
    UserSelections user(std::string("clipboard before failure, ") + c.name,
                        std::string("primary before failure, ") + c.name);
    ASSERT_TRUE(user.ready());
    if (!c.clipboard_has_text) empty_clipboard();

    test::KeymapChange keymap;
    ASSERT_TRUE(keymap.remove_keysym("Insert"));
    auto failure = paste_text("never typed", kQuick);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->key, "error.write_failed");
    EXPECT_EQ(failure->detail, "no keycode for Insert");
    // Back before paste_text returned, with no thread to wait for.
    EXPECT_EQ(xclip_read(true), c.clipboard_has_text ? std::optional<std::string>(user.clipboard) : std::nullopt);
    EXPECT_EQ(xclip_read(false), user.primary);
    EXPECT_EQ(SAVED_CLIPBOARD.lock()->state, SavedSelection::State::Nothing);
    EXPECT_EQ(SAVED_PRIMARY.lock()->state, SavedSelection::State::Nothing);
  }
}

// The entry's next line other than its "focused": the grab of another client moves the focus
// away from it and back.
std::optional<std::string> next_text(Child& entry, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = Clock::now() + limit;
  while (auto l = entry.line(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now())))
    if (*l != "focused") return l;
  return std::nullopt;
}

// Another client's active keyboard grab (an open menu, a screen locker) takes every key from the
// focused window. The paste waits for it as for a held modifier; a grab still held at the bound
// fails the paste with no key sent, and the user's selections are back at once. Once the grab is
// let go, the next paste lands.
TEST(Paste, AnotherClientsKeyboardGrabIsWaitedForAndFailsThePasteAtTheBound) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> let_go_after;  // none: held past the bound
    std::chrono::milliseconds bound;
  };
  const Case cases[] = {
      {"let go within the bound", std::chrono::milliseconds(700), std::chrono::milliseconds(8000)},
      {"held past the bound", std::nullopt, std::chrono::milliseconds(600)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserSelections user(std::string("clipboard before the grab, ") + c.name,
                        std::string("primary before the grab, ") + c.name);
    ASSERT_TRUE(user.ready());
    Child entry({"python3", test::fake_script("gtk_entry.py")});
    ASSERT_TRUE(entry.wait_for_line("focused"));
    test::GrabHolder grab({"--keyboard"});
    ASSERT_EQ(grab.answer(), "grabbed");
    LogTail log;
    PasteTiming timing = kQuick;
    timing.held_modifiers.bound = c.bound;

    std::optional<Clock::time_point> let_go_at;
    std::thread other;
    const auto start = Clock::now();
    if (c.let_go_after)
      other = std::thread([&] {
        std::this_thread::sleep_until(start + *c.let_go_after);
        let_go_at = Clock::now();
        grab.let_go();
      });
    auto failure = paste_text(std::string("typed ") + c.name, timing);
    const auto returned = Clock::now();
    if (other.joinable()) other.join();
    const std::string waited = log.lines_with("paste: waited ");

    if (c.let_go_after) {
      ASSERT_EQ(failure, std::nullopt) << failure->detail;
      EXPECT_EQ(next_text(entry), "text \"typed " + std::string(c.name) + "\"");
      ASSERT_TRUE(let_go_at);
      EXPECT_GT(returned, *let_go_at) << "the keys went out while the grab was held";
      EXPECT_TRUE(std::regex_match(waited, std::regex("paste: waited \\d+ ms for another client's keyboard grab to end\n")))
          << waited;
      continue;
    }
    ASSERT_TRUE(failure) << "reported written while another client held the keyboard";
    EXPECT_EQ(failure->key, "error.write_failed");
    EXPECT_NE(failure->detail.find("another client holds the keyboard"), std::string::npos) << failure->detail;
    EXPECT_GE(returned - start, c.bound);
    EXPECT_EQ(waited, "");
    // Back before paste_text returned, with no thread to wait for.
    EXPECT_TRUE(user.back()) << "clipboard " << xclip_read(true).value_or("(none)") << ", primary "
                             << xclip_read(false).value_or("(none)");
    EXPECT_EQ(grab.line(std::chrono::milliseconds(300)), std::nullopt) << "a key went to the grab";

    grab.let_go();
    ASSERT_EQ(paste_text("after the grab", timing), std::nullopt);
    EXPECT_EQ(next_text(entry), "text \"after the grab\"");
  }
}

// A grab that another client takes once the keyboard was found free takes the keys all the same:
// one taken in the moment before the keys, or one that the paste's own Insert sets off (another
// program's shortcut on Shift+Insert). The paste fails as not written, the text never reaches the
// entry, and the user's selections are back at once. A grab seen before the keys sends none.
TEST(Paste, AKeyboardGrabTakenAfterTheKeyboardWasFoundFreeFailsThePaste) {
  struct Case {
    const char* name;
    std::vector<std::string> holder;  // the grab holder's arguments
    bool before_keys;                 // taken right before the keys; else held from the start
    const char* detail;
  };
  const Case cases[] = {
      {"taken right before the keys", {"--keyboard"}, true,
       "another client took the keyboard after it was found free (as an open menu or a screen locker does): no key "
       "was sent"},
      {"set off by the paste's Insert", {"Insert", "shift"}, false,
       "another client took the keyboard while the keys went out (as an open menu or a screen locker does): they may "
       "have gone to it instead of the window"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserSelections user(std::string("clipboard before, ") + c.name, std::string("primary before, ") + c.name);
    ASSERT_TRUE(user.ready());
    Child entry({"python3", test::fake_script("gtk_entry.py")});
    ASSERT_TRUE(entry.wait_for_line("focused"));
    std::optional<test::GrabHolder> grab;
    if (!c.before_keys) {
      grab.emplace(c.holder);
      ASSERT_EQ(grab->answer(), "grabbed");
    } else {
      set_before_keys_hook_for_tests([&] {
        if (grab) return;
        grab.emplace(c.holder);
        EXPECT_EQ(grab->answer(), "grabbed");
      });
    }
    struct NoHook {
      ~NoHook() { set_before_keys_hook_for_tests({}); }
    } no_hook;

    auto failure = paste_text(std::string("typed ") + c.name, kQuick);
    set_before_keys_hook_for_tests({});
    ASSERT_TRUE(grab) << "the hook never ran";
    EXPECT_TRUE(failure) << "reported written while another client's grab took the keys";
    if (!failure) continue;
    EXPECT_EQ(failure->key, "error.write_failed");
    EXPECT_EQ(failure->detail, c.detail);
    EXPECT_FALSE(failure->newer_round);
    // Back before paste_text returned, with no thread to wait for.
    EXPECT_TRUE(user.back()) << "clipboard " << xclip_read(true).value_or("(none)") << ", primary "
                             << xclip_read(false).value_or("(none)");
    if (c.before_keys) {
      EXPECT_EQ(grab->line(std::chrono::milliseconds(300)), std::nullopt) << "a key went to the grab";
    }
    grab.reset();
    EXPECT_EQ(next_text(entry, std::chrono::milliseconds(1000)), std::nullopt) << "the text reached the entry";
  }
}

// The talk key tapped between the look at the keyboard and the keys: the program's own grab was
// active for that moment, as another client's would be, but its keys were never the paste's. The
// paste goes on and lands.
TEST(Paste, AShortcutOfOursTappedBeforeTheKeysIsNoOtherClientsGrab) {
  const ParsedHotkey talk_key{kModControl | kModAlt, "Space"};
  ASSERT_TRUE(x11::global_shortcuts().register_shortcut(talk_key));
  struct Unregister {
    ParsedHotkey key;
    ~Unregister() {
      (void)x11::global_shortcuts().unregister_shortcut(key);
      set_before_keys_hook_for_tests({});
    }
  } unregister{talk_key};
  Child entry({"python3", test::fake_script("gtk_entry.py")});
  ASSERT_TRUE(entry.wait_for_line("focused"));
  bool tapped = false;
  set_before_keys_hook_for_tests([&] {
    if (tapped) return;
    tapped = true;
    EXPECT_TRUE(test::xdotool("key ctrl+alt+space"));
  });
  auto failure = paste_text("typed after the tap", kQuick);
  set_before_keys_hook_for_tests({});
  EXPECT_TRUE(tapped);
  ASSERT_EQ(failure, std::nullopt) << failure->detail;
  EXPECT_EQ(next_text(entry), "text \"typed after the tap\"");
}

// Another program grabs the keyboard for 20 ms at a time with 1 ms free between (a gap that short
// has the grab back while the keys go out often enough to show). The keyboard is found free in
// such a gap, and the grab may come back while the keys go out: every paste reported
// written has its text in the entry, and one whose keys the grab took is reported failed, with the
// user's selections back at once (an earlier paste's copies of them, when its restore is still due).
TEST(Paste, AKeyboardGrabThatComesAndGoesTakesNoTextReportedWritten) {
  UserSelections user("clipboard before the flapping grab", "primary before the flapping grab");
  ASSERT_TRUE(user.ready());
  Child entry({"python3", test::fake_script("gtk_entry.py")});
  ASSERT_TRUE(entry.wait_for_line("focused"));
  test::GrabHolder grab({"--keyboard-flapping", "20", "1"});
  ASSERT_EQ(grab.answer(), "grabbed");
  PasteTiming timing = kQuick;
  timing.held_modifiers.bound = std::chrono::milliseconds(5000);
  std::string landed;  // as the entry shows it
  int taken = 0;
  constexpr int kPastes = 24;
  for (int i = 0; i < kPastes; ++i) {
    SCOPED_TRACE("paste " + std::to_string(i));
    const std::string text = "p" + std::to_string(i) + ".";
    auto failure = paste_text(text, timing);
    if (!failure) {
      const std::string want = "text \"" + landed + text + "\"";
      auto line = next_text(entry, std::chrono::seconds(5));
      EXPECT_EQ(line, want) << "reported written, but the text is not in the entry";
      // What the entry holds, so that a lost text is counted once.
      if (line && line->starts_with("text \"") && line->ends_with("\"")) landed = line->substr(6, line->size() - 7);
      continue;
    }
    ++taken;
    EXPECT_EQ(failure->key, "error.write_failed");
    EXPECT_TRUE(failure->detail.starts_with("another client took the keyboard")) << failure->detail;
    EXPECT_TRUE(user.back()) << "clipboard " << xclip_read(true).value_or("(none)") << ", primary "
                             << xclip_read(false).value_or("(none)");
    EXPECT_EQ(next_text(entry, std::chrono::milliseconds(1000)), std::nullopt)
        << "reported failed, but the text reached the entry";
  }
  std::printf("%d of %d pastes had their keys taken\n", taken, kPastes);
  grab.let_go();
  EXPECT_TRUE(restored_after(user, Clock::now()));
}

TEST(Paste, EveryFormOfBothSelectionsComesBack) {
  const std::string png = test::binary_bytes(40000);
  const std::string html = "<p>caf\xC3\xA9</p>", text = "caf\xC3\xA9";
  XclipOwner image(true, png, "image/png");
  ASSERT_TRUE(image.ready());
  test::FormsOwner formatted(false, {{"text/html", html}, {"UTF8_STRING", text}});
  ASSERT_TRUE(formatted.ready());

  ASSERT_EQ(paste_text("over both", kQuick), std::nullopt);
  EXPECT_EQ(xclip_read(true), "over both");
  EXPECT_EQ(xclip_read(false), "over both");
  ASSERT_TRUE(eventually([&] { return xclip_read(true, "image/png") == png; }, std::chrono::seconds(30)));
  EXPECT_EQ(sorted(xclip_targets(true)), sorted({"TARGETS", "TIMESTAMP", "image/png"}));
  ASSERT_TRUE(eventually([&] { return xclip_read(false) == text; }, std::chrono::seconds(30)));
  EXPECT_EQ(xclip_read(false, "text/html"), html);
  EXPECT_EQ(sorted(xclip_targets(false)), sorted({"TARGETS", "TIMESTAMP", "text/html", "UTF8_STRING"}));
}

TEST(Paste, LargeImagesUpToTheLimitComeBackAndLargerOnesAreLetGo) {
  struct Case {
    std::size_t bytes;
    bool back;
  };
  for (const Case c : {Case{20 << 20, true}, Case{70 << 20, false}}) {
    SCOPED_TRACE(std::to_string(c.bytes >> 20) + " MiB");
    const std::string png = test::binary_bytes(c.bytes, 1);
    XclipOwner image(true, png, "image/png");
    ASSERT_TRUE(image.ready());
    LogTail log;
    ASSERT_EQ(paste_text("over a large image", kQuick), std::nullopt);
    EXPECT_EQ(xclip_read(true), "over a large image");
    if (c.back) {
      ASSERT_TRUE(eventually([&] { return xclip_read(true, "image/png") == png; }, std::chrono::seconds(30)));
      EXPECT_EQ(log.lines_with("clipboard kept as text only: "), "");
    } else {
      // No text either: the clipboard is left empty, as before the change of contents.
      EXPECT_TRUE(eventually([] { return !xclip_read(true, "TARGETS"); }, std::chrono::seconds(30)));
      EXPECT_EQ(log.lines_with("clipboard kept as text only: "),
                "clipboard kept as text only: CLIPBOARD image/png: over 67108864 bytes in all, with 0 bytes of other "
                "forms\n");
    }
  }
}

TEST(Paste, AnOwnerThatStopsAnsweringKeepsItsTextWithoutHoldingUpThePaste) {
  test::FormsOwner owner(true, {{"image/png", "!silent"}, {"UTF8_STRING", "still here"}});
  ASSERT_TRUE(owner.ready());
  LogTail log;
  const auto start = Clock::now();
  ASSERT_EQ(paste_text("pasted", kQuick), std::nullopt);
  EXPECT_LT(Clock::now() - start, x11::kSelectionTiming.read_limit);
  ASSERT_TRUE(eventually([] { return xclip_read(true) == "still here"; }, std::chrono::seconds(30)));
  EXPECT_EQ(std::ranges::count(xclip_targets(true), "image/png"), 0);
  EXPECT_EQ(log.lines_with("clipboard kept as text only: "),
            "clipboard kept as text only: CLIPBOARD image/png: no answer in time\n");
}

TEST(Paste, AMegabyteSurvivesSaveIncrementalPasteAndRestore) {
  std::string original(1 << 20, 'o'), pasted(1 << 20, 'p');
  original.replace(10, 2, "\xC3\xA9");
  UserSelections user(original, "small primary");
  ASSERT_TRUE(user.ready());
  ASSERT_EQ(paste_text(pasted, kQuick), std::nullopt);
  EXPECT_TRUE(xclip_read(true) == pasted);
  ASSERT_TRUE(restored_after(user, Clock::now()));
}

TEST(Paste, QuickPastesBringBackWhatTheUserHadBeforeThem) {
  // No window here fetches what is pasted: the second paste does not wait for it.
  constexpr PasteTiming timing{.restore_after = std::chrono::milliseconds(2000), .previous_fetch = std::chrono::milliseconds(0)};
  UserSelections user("clipboard before both", "primary before both");
  ASSERT_TRUE(user.ready());
  ASSERT_EQ(paste_text("first", timing), std::nullopt);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_EQ(paste_text("second", timing), std::nullopt);
  const auto second_at = Clock::now();
  auto after = restored_after(user, second_at);
  ASSERT_TRUE(after) << "clipboard " << xclip_read(true).value_or("(none)");
  EXPECT_GE(*after, timing.restore_after - std::chrono::milliseconds(100)) << "the first restore acted on the second paste";
}

// The X server drops the client that owns CLIPBOARD (our selection connection, after a paste), as
// it does for a client that is killed or whose connection breaks.
void kill_clipboard_owner() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 9, "CLIPBOARD"), nullptr);
  auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom ? atom->atom : XCB_NONE), nullptr);
  if (owner && owner->owner != XCB_NONE) xcb_kill_client(c, owner->owner);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  free(owner);
  free(atom);
  xcb_disconnect(c);
}

TEST(Paste, AQuickPasteThatFailsAfterItsClaimBringsTheUserContentsBack) {
  // No window here fetches what is pasted: the second paste does not wait for it.
  constexpr PasteTiming timing{.restore_after = std::chrono::milliseconds(2000), .previous_fetch = std::chrono::milliseconds(0)};
  const std::string png = test::binary_bytes(30000, 5), primary = "primary before both \xE2\x9C\x93";
  XclipOwner image(true, png, "image/png");
  XclipOwner text(false, primary);
  ASSERT_TRUE(image.ready());
  ASSERT_TRUE(text.ready());
  auto back = [&] { return xclip_read(true, "image/png") == png && xclip_read(false) == primary; };

  ASSERT_EQ(paste_text("first", timing), std::nullopt);
  const auto first_at = Clock::now();
  // The second paste has claimed both slots when its connection to the X server goes.
  set_after_save_hook_for_tests(kill_clipboard_owner);
  auto failure = paste_text("second", timing);
  set_after_save_hook_for_tests({});
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->key, "error.write_failed");
  EXPECT_TRUE(eventually(back, std::chrono::seconds(30)))
      << "clipboard " << xclip_targets(true).size() << " targets, primary " << xclip_read(false).value_or("(none)");
  // The first paste's restore, due meanwhile, has nothing of its own left to do and undoes nothing.
  std::this_thread::sleep_until(first_at + timing.restore_after + std::chrono::milliseconds(1000));
  EXPECT_TRUE(back());
  EXPECT_EQ(SAVED_CLIPBOARD.lock()->state, SavedSelection::State::Nothing);
  EXPECT_EQ(SAVED_PRIMARY.lock()->state, SavedSelection::State::Nothing);
}

TEST(Paste, ACopyBetweenQuickPastesIsWhatComesBack) {
  // No window here fetches what is pasted: the second paste does not wait for it.
  constexpr PasteTiming timing{.restore_after = std::chrono::milliseconds(2000), .previous_fetch = std::chrono::milliseconds(0)};
  UserSelections user("clipboard before", "primary before");
  ASSERT_TRUE(user.ready());
  ASSERT_EQ(paste_text("first", timing), std::nullopt);
  {
    XclipOwner between(true, "copied between");
    ASSERT_TRUE(between.ready());
    ASSERT_EQ(paste_text("second", timing), std::nullopt);
  }
  EXPECT_TRUE(eventually([] { return xclip_read(true) == "copied between"; }, std::chrono::seconds(30)));
  EXPECT_TRUE(eventually([&] { return xclip_read(false) == user.primary; }, std::chrono::seconds(30)));
}

TEST(Paste, HistoryCopyBeforeTheRestoreKeepsTheCopiedText) {
  UserSelections user("clipboard before", "primary before");
  ASSERT_TRUE(user.ready());
  ASSERT_EQ(paste_text("pasted", kQuick), std::nullopt);
  {
    auto handle = x11::open_clipboard();
    ASSERT_TRUE(handle);
    ASSERT_TRUE(set_clipboard_text(*handle, "from the history"));
    forget_saved_clipboard();
  }
  ASSERT_TRUE(eventually([&] { return xclip_read(false) == user.primary; }, std::chrono::seconds(30)));
  EXPECT_EQ(xclip_read(true), "from the history");
}

TEST(Paste, EmptyTextTouchesNothing) {
  UserSelections user("untouched clipboard", "untouched primary");
  ASSERT_TRUE(user.ready());
  EXPECT_EQ(paste_text(""), std::nullopt);
  EXPECT_TRUE(user.back());
  EXPECT_EQ(SAVED_CLIPBOARD.lock()->state, SavedSelection::State::Nothing);
}

// An Xvfb started without XTEST.
TEST(PasteNoXtest, ShiftCannotGoDownAndBothSelectionsComeBackAtOnce) {
  ASSERT_EQ(test::run("xdpyinfo -queryExtensions | grep -c XTEST").out, "0\n") << "the server still offers XTEST";
  UserSelections user("clipboard kept", "primary kept");
  ASSERT_TRUE(user.ready());
  auto failure = paste_text("no keys for this", kQuick);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->key, "error.write_failed");
  EXPECT_EQ(failure->detail, "the X server has no XTEST extension");
  EXPECT_TRUE(user.back());
}

// A Wayland desktop: the fake RemoteDesktop portal hands out a socket that a fake EIS serves.
struct PortalDesktop {
  test::FakePortal portal;
  std::unique_ptr<fakes::FakeEis> eis = portal.serve_eis({.keymap = test::keymap_file("us", test::us_keymap())});

  // The key events the fake EIS server read, once it has read `n`.
  std::vector<std::pair<int, int>> keys(int n) {
    std::vector<std::pair<int, int>> out;
    if (n > 0 && !eis->wait_for("key", n)) return out;
    auto r = eis->command({{"cmd", "records"}, {"since", 0}});
    if (r)
      for (auto& rec : (*r)["records"])
        if (rec["request"] == "key") out.emplace_back(rec["args"][0].get<int>(), rec["args"][1].get<int>());
    return out;
  }
  ~PortalDesktop() {
    forget_injector();  // the thread ends, closing its session, before the fakes go
    eventually([] { return injection_threads_for_tests() == 0; }, std::chrono::seconds(30));
  }
};

TEST(PastePortal, TypesShiftInsertThroughTheDesktopAndTheSelectionsComeBack) {
  PortalDesktop desktop;
  UserSelections user("clipboard on wayland", "primary on wayland");
  ASSERT_TRUE(user.ready());

  ASSERT_EQ(paste_text("through the portal", kQuick), std::nullopt);
  const auto pasted_at = Clock::now();
  ASSERT_EQ(current_input_route(), InputRoute::Portal);
  EXPECT_EQ(xclip_read(true), "through the portal");
  EXPECT_EQ(xclip_read(false), "through the portal");
  const std::vector<std::pair<int, int>> shift_insert = {{42, 1}, {110, 1}, {110, 0}, {42, 0}};
  EXPECT_EQ(desktop.keys(4), shift_insert);

  auto after = restored_after(user, pasted_at);
  ASSERT_TRUE(after);
  EXPECT_GE(*after, kQuick.restore_after - std::chrono::milliseconds(100));
}

// EI cannot let the user's keys up: on the device route, whose listener sees the modifiers, the
// paste waits for them, and one that would still go out combined with them fails instead. Shift
// is the one modifier the keys hold themselves, so a held Shift (a talk key such as Ctrl+Shift+D)
// neither holds up nor fails the paste; with Ctrl beside it, Ctrl still does.
TEST(PastePortal, TheKeysWaitForModifiersTheDeviceRouteSeesHeld) {
  PortalDesktop desktop;
  test::Keyboards keyboards;
  keyboards.plug("event0");
  auto listener = keyboard::Listener::start();
  ASSERT_TRUE(listener) << listener.error();
  device_hotkey_state().lock()->listener = DeviceListener{std::move(*listener), 0};
  struct StopListener {
    ~StopListener() {
      auto state = device_hotkey_state().lock();
      if (state->listener) stop_device_listener(*state->listener);
      state->listener.reset();
    }
  } stop_listener;
  // What the listener itself sees held, Shift included.
  auto seen_held = [] {
    auto state = device_hotkey_state().lock();
    return state->listener && state->listener->handle ? state->listener->handle->held_modifiers() : 0u;
  };

  struct Case {
    const char* name;
    std::vector<unsigned> keys;                               // held from before the paste
    std::uint32_t seen;                                       // the listener's bits for them
    std::optional<std::chrono::milliseconds> released_after;  // none: held until after the paste
    std::chrono::milliseconds bound;
    std::optional<std::string> failure;  // the detail of the failure; none: the keys go out
  };
  const Case cases[] = {
      {"let go a second later", {KEY_LEFTCTRL, KEY_RIGHTALT}, keyboard::kDeviceCtrl | keyboard::kDeviceAlt,
       std::chrono::milliseconds(1000), std::chrono::milliseconds(8000), std::nullopt},
      {"held past the bound", {KEY_LEFTCTRL, KEY_RIGHTALT}, keyboard::kDeviceCtrl | keyboard::kDeviceAlt, std::nullopt,
       std::chrono::milliseconds(600), "modifier keys held down: Ctrl, Alt"},
      {"Shift held throughout", {KEY_LEFTSHIFT}, keyboard::kDeviceShift, std::nullopt, std::chrono::milliseconds(4000),
       std::nullopt},
      {"Ctrl and Shift held past the bound", {KEY_LEFTCTRL, KEY_RIGHTSHIFT},
       keyboard::kDeviceCtrl | keyboard::kDeviceShift, std::nullopt, std::chrono::milliseconds(600),
       "modifier keys held down: Ctrl"},
  };
  // The fake queues one EIS server, so one input session serves every case: it must not close as
  // idle between them, however long a busy machine takes from one paste to the next.
  InjectionTiming one_session;
  one_session.done_keep = std::chrono::minutes(10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserSelections user(std::string("clipboard, ") + c.name, std::string("primary, ") + c.name);
    ASSERT_TRUE(user.ready());
    for (unsigned key : c.keys) keyboards.down("event0", key);
    ASSERT_TRUE(eventually([&] { return seen_held() == c.seen; }));
    const std::size_t keys_before = desktop.keys(0).size();
    LogTail log;
    PasteTiming timing = kQuick;
    timing.held_modifiers.bound = c.bound;

    std::optional<Clock::time_point> letting_go;
    std::thread user_keys;
    const auto start = Clock::now();
    if (c.released_after)
      user_keys = std::thread([&] {
        std::this_thread::sleep_until(start + *c.released_after);
        letting_go = Clock::now();
        for (auto key = c.keys.rbegin(); key != c.keys.rend(); ++key) keyboards.up("event0", *key);
      });
    auto failure = paste_text(std::string("typed, ") + c.name, timing, one_session);
    const auto returned = Clock::now();
    if (user_keys.joinable()) user_keys.join();

    if (!c.failure) {
      ASSERT_EQ(failure, std::nullopt) << failure->detail;
      const std::vector<std::pair<int, int>> shift_insert = {{42, 1}, {110, 1}, {110, 0}, {42, 0}};
      auto keys = desktop.keys(static_cast<int>(keys_before) + 4);
      ASSERT_EQ(keys.size(), keys_before + 4);
      const std::vector<std::pair<int, int>> sent(keys.begin() + static_cast<std::ptrdiff_t>(keys_before), keys.end());
      EXPECT_EQ(sent, shift_insert);
    }
    if (c.released_after) {
      ASSERT_TRUE(letting_go);
      EXPECT_GT(returned, *letting_go) << "the keys went out before the user let go";
      EXPECT_TRUE(std::regex_match(log.lines_with("paste: waited "),
                                   std::regex("paste: waited \\d+ ms for held modifiers\n")))
          << log.lines_with("paste: ");
    } else if (!c.failure) {
      EXPECT_EQ(log.lines_with("paste: waited "), "") << "the keys waited for a Shift they hold themselves";
      EXPECT_LT(returned - start, c.bound);
    } else {
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->key, "error.write_failed");
      EXPECT_EQ(failure->detail, *c.failure);
      EXPECT_EQ(desktop.keys(0).size(), keys_before) << "keys went out combined with the held modifiers";
      EXPECT_TRUE(user.back());
    }
    if (!c.released_after)
      for (auto key = c.keys.rbegin(); key != c.keys.rend(); ++key) keyboards.up("event0", *key);
    ASSERT_TRUE(eventually([&] { return seen_held() == 0; }));
  }
}

TEST(PastePortal, APasteThatTimedOutIsRestoredAtOnceAndNeverTyped) {
  PortalDesktop desktop;
  desktop.portal.configure({{"delays_ms", {{"Start", -1}}}});  // the desktop's dialog stays open
  UserSelections user("clipboard kept", "primary kept");
  ASSERT_TRUE(user.ready());

  InjectionTiming injection;
  injection.answer_wait = std::chrono::seconds(1);
  auto failure = paste_text("typed too late", kQuick, injection);
  ASSERT_TRUE(failure);
  // Which of the two by whether a session opened earlier in this run.
  EXPECT_TRUE(failure->key == "error.needs_input_permission" || failure->key == "error.input_reconnecting")
      << failure->key;
  EXPECT_EQ(failure->detail, "no answer from the desktop within 1s");
  EXPECT_TRUE(user.back());

  // The user allows it after all: the session opens, and the old paste is not typed into
  // whatever has the focus now. The Open after it is served only once the paste was handled.
  ASSERT_EQ(desktop.portal.release("Start"), 1u);
  EXPECT_TRUE(send_injection_request(InjectionKind::Open, injection).done());
  EXPECT_EQ(desktop.keys(0), (std::vector<std::pair<int, int>>{}));
  EXPECT_TRUE(user.back());
}

// No X server at all: the selections cannot be reached, so nothing is changed.
TEST(PasteNoDisplay, FailsBeforeTouchingAnything) {
  auto failure = paste_text("nowhere to go");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->key, "error.write_failed");
  EXPECT_EQ(failure->detail, "clipboard: no X display: DISPLAY is not set");
  EXPECT_EQ(SAVED_CLIPBOARD.lock()->claim, 0u);
}

}  // namespace
}  // namespace vellamor
