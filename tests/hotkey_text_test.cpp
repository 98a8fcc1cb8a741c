// The talk-key text: what parses to what, what fails, which combinations are protected, and the
// configured key when the stored text does not parse.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/shortcut.h"
#include "scoped_env.h"
#include "settings.h"
#include "talk_key.h"

using namespace vellamor;

namespace {

ParsedHotkey key(std::uint8_t mods, std::string_view name) { return {mods, name}; }

struct ParseCase {
  std::string text;
  std::optional<ParsedHotkey> want;
};

}  // namespace

TEST(HotkeyText, ParsesAsTheSettingsPageWritesItAndTheAcceptedSpellings) {
  const auto CA = kModControl | kModAlt;
  const std::vector<ParseCase> cases = {
      // Blanks around the plus signs and case do not matter.
      {"Ctrl+Alt+Space", key(CA, "Space")},
      {"ctrl+alt+space", key(CA, "Space")},
      {"Ctrl + Alt + Space", key(CA, "Space")},
      {" Ctrl+Alt+Space ", key(CA, "Space")},
      // A key alone is taken whole, blanks and all.
      {"Space", key(0, "Space")},
      {"F8", key(0, "F8")},
      {"Space ", std::nullopt},
      {"", std::nullopt},
      // Empty parts, no key, a part after the key.
      {"Ctrl+", std::nullopt},
      {"+Space", std::nullopt},
      {"Ctrl++Space", std::nullopt},
      {"Ctrl+ +Space", std::nullopt},
      {"Ctrl+Shift", std::nullopt},
      {"Ctrl+A+B", std::nullopt},
      {"KeyA+Ctrl", std::nullopt},
      // Modifier words and their aliases; a modifier named twice counts once.
      {"Control+Option+KeyV", key(CA, "KeyV")},
      {"CmdOrCtrl+KeyB", key(kModControl, "KeyB")},
      {"CommandOrControl+KeyB", key(kModControl, "KeyB")},
      {"Cmd+KeyB", key(kModSuper, "KeyB")},
      {"Command+Shift+KeyD", key(kModSuper | kModShift, "KeyD")},
      {"Ctrl+Control+KeyD", key(kModControl, "KeyD")},
      {"Super+F9", key(kModSuper, "F9")},
      {"Shift+Alt+Ctrl+Super+Digit1", key(kModControl | kModAlt | kModShift | kModSuper, "Digit1")},
      // Meta and Win are not modifier words.
      {"Meta+KeyA", std::nullopt},
      {"Win+KeyA", std::nullopt},
      // Key aliases: bare letters and digits, US punctuation, short names.
      {"Ctrl+a", key(kModControl, "KeyA")},
      {"Alt+7", key(kModAlt, "Digit7")},
      {"Ctrl+/", key(kModControl, "Slash")},
      {"Ctrl+`", key(kModControl, "Backquote")},
      {"Ctrl+=", key(kModControl, "Equal")},
      {"Ctrl+'", key(kModControl, "Quote")},
      {"Esc", key(0, "Escape")},
      {"Alt+Up", key(kModAlt, "ArrowUp")},
      {"PauseBreak", key(0, "Pause")},
      {"Ctrl+Num5", key(kModControl, "Numpad5")},
      {"NumPlus", key(0, "NumpadAdd")},
      {"VolumeUp", key(0, "AudioVolumeUp")},
      {"MediaTrackPrev", key(0, "MediaTrackPrevious")},
      {"F24", key(0, "F24")},
      {"F25", std::nullopt},
      // Code values the page can send that are not talk keys.
      {"Ctrl+IntlBackslash", std::nullopt},
      {"ContextMenu", std::nullopt},
      {"Ctrl+NumpadComma", std::nullopt},
      {"Lang1", std::nullopt},
      {"Alt+BrowserBack", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text \"" + c.text + "\"");
    EXPECT_EQ(parse_hotkey(c.text), c.want);
  }
}

TEST(HotkeyText, EveryTableKeyHasAKeysymAndRoundTripsThroughItsText) {
  std::vector<std::string> names = {"Space",    "Enter",      "Tab",         "Backspace",      "Escape",
                                    "Delete",   "Insert",     "Home",        "End",            "PageUp",
                                    "PageDown", "ArrowLeft",  "BracketLeft", "Semicolon",      "CapsLock",
                                    "NumLock",  "ScrollLock", "PrintScreen", "NumpadEnter",    "NumpadEqual",
                                    "MediaStop", "MediaPlayPause", "AudioVolumeMute", "KeyZ", "Digit0", "Numpad9"};
  for (int i = 1; i <= 24; ++i) names.push_back("F" + std::to_string(i));
  for (const auto& n : names) {
    SCOPED_TRACE(n);
    auto parsed = parse_hotkey("Ctrl+Shift+" + n);
    ASSERT_TRUE(parsed);
    EXPECT_NE(key_keysym(parsed->key), 0u);
    EXPECT_EQ(hotkey_text(*parsed), "Ctrl+Shift+" + n);
    EXPECT_EQ(parse_hotkey(hotkey_text(*parsed)), parsed);
  }
  EXPECT_EQ(key_keysym("Space"), 0x20u);
  EXPECT_EQ(key_keysym("KeyA"), 0x61u);  // the lower-case letter, as X maps a plain key
  EXPECT_EQ(key_keysym("F1"), 0xFFBEu);
  EXPECT_EQ(key_keysym("Nothing"), 0u);
}

TEST(HotkeyText, ProtectedAreCtrlAndCtrlShiftWithCommonShortcutLetters) {
  for (std::string text : {"Ctrl+KeyC", "Ctrl+KeyV", "Ctrl+Shift+KeyS", "Ctrl+KeyZ", "Ctrl+Shift+KeyV", "Ctrl+KeyA",
                           "Ctrl+KeyF", "Ctrl+KeyN", "Ctrl+KeyO", "Ctrl+KeyP", "Ctrl+KeyQ", "Ctrl+KeyR", "Ctrl+KeyT",
                           "Ctrl+KeyW", "Ctrl+KeyX", "Ctrl+KeyY", "ctrl+c"}) {
    SCOPED_TRACE(text);
    auto parsed = parse_hotkey(text);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(is_protected(*parsed));
  }
  for (std::string text : {"Ctrl+KeyB", "Ctrl+KeyD", "Ctrl+KeyE", "Ctrl+KeyG", "Ctrl+KeyM", "Ctrl+KeyU",
                           "Ctrl+Alt+KeyC", "Alt+KeyC", "Shift+KeyC", "Super+KeyV", "KeyC", "Ctrl+Digit1",
                           "Ctrl+Super+KeyV", "Ctrl+Shift+Alt+KeyS", "Ctrl+Alt+Space"}) {
    SCOPED_TRACE(text);
    auto parsed = parse_hotkey(text);
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(is_protected(*parsed));
  }
}

TEST(HotkeyText, TheConfiguredKeyFallsBackToCtrlAltSpaceAndLeavesTheStoredText) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", dir.path().string());
  const ParsedHotkey fallback{kModControl | kModAlt, "Space"};

  EXPECT_EQ(load_configured_hotkey(), fallback);  // no settings file at all

  struct Case {
    std::string stored;
    ParsedHotkey want;
  };
  for (const Case& c : std::vector<Case>{{"Ctrl+Shift+KeyD", {kModControl | kModShift, "KeyD"}},
                                         {"Ctrl+IntlBackslash", fallback},
                                         {"Ctrl+", fallback},
                                         {"Meta+KeyA", fallback},
                                         // Protected keys are still the configured key: the start
                                         // and the status show them as not bound.
                                         {"Ctrl+KeyS", {kModControl, "KeyS"}}}) {
    SCOPED_TRACE(c.stored);
    Settings s;
    s.hotkey = c.stored;
    ASSERT_TRUE(write_settings(s));
    const std::string before = test::read_bytes(*settings_path());
    EXPECT_EQ(load_configured_hotkey(), c.want);
    EXPECT_EQ(test::read_bytes(*settings_path()), before);
    EXPECT_EQ(load_settings().hotkey, c.stored);
  }
}
