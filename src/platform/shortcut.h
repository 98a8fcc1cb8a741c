#pragma once
// The talk-key text ("Ctrl+Alt+Space": modifier words, then one key name, joined by "+") and its
// parsed form, the value the global-shortcut registrar grabs, reports and releases.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellamor {

// Modifier bits of a shortcut.
enum ShortcutModifier : std::uint8_t {
  kModControl = 1,
  kModAlt = 2,
  kModShift = 4,
  kModSuper = 8,
};

struct ParsedHotkey {
  std::uint8_t modifiers = 0;  // ShortcutModifier bits
  std::string_view key;        // the key's code name ("Space", "KeyA", "F9"), from the key table
  bool operator==(const ParsedHotkey&) const = default;
};

// The text in the parsed form, or nothing. Parts are split at "+" and trimmed; case is ignored.
// A text without "+" is one key name taken whole (untrimmed). Empty parts, a part after the key,
// a missing key and unknown words fail. Modifier words: Ctrl/Control, Alt/Option, Shift,
// Super/Cmd/Command, and CmdOrCtrl/CmdOrControl/CommandOrCtrl/CommandOrControl for Control.
std::optional<ParsedHotkey> parse_hotkey(std::string_view text);

// The ShortcutModifier bit of a modifier word (any case), or nothing: the one list of modifier
// words, shared with the keyboard-device listener's parser.
std::optional<std::uint8_t> modifier_of(std::string_view word);

// The canonical text: "Ctrl", "Alt", "Shift", "Super" as held, then the key's code name.
std::string hotkey_text(const ParsedHotkey& hotkey);

// The X keysym of a key name of the table (0 for a name that is not one).
std::uint32_t key_keysym(std::string_view key);

}  // namespace vellamor
