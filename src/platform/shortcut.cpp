/*
 * Turns talk-key text into modifier bits plus a key name, and turns that form back into text or an
 * X keysym. All key lookups go through one table, built on first use and never changed afterwards.
 * Parsing accepts loose spellings in any case but stores the table's own name for the key, so the
 * later steps can rely on one exact spelling. The parsed key is a view into that table, which is
 * why the table has to live as long as the process.
 */
#include "platform/shortcut.h"

#include <array>
#include <vector>

#include "common.h"

namespace vellamor {

namespace {

// One key the talk key may use: its code name (the pages' KeyboardEvent.code), the other
// spellings accepted for it, and its X keysym.
struct KeyEntry {
  std::string name;
  std::vector<std::string> aliases;
  std::uint32_t keysym = 0;
};

// The function-local static is initialised once, even if several threads make the first call
// together. Pointers and views into its entries stay valid because the vector is const once built.
const std::vector<KeyEntry>& key_table() {
  static const std::vector<KeyEntry> table = [] {
    std::vector<KeyEntry> t;
    // Letters take the lowercase keysym: 'A' gives the name "KeyA", the alias "A" and 0x61.
    for (char c = 'A'; c <= 'Z'; ++c)
      t.push_back({std::string("Key") + c, {std::string(1, c)}, static_cast<std::uint32_t>(c - 'A' + 'a')});
    for (char c = '0'; c <= '9'; ++c)
      t.push_back({std::string("Digit") + c, {std::string(1, c)}, static_cast<std::uint32_t>(c)});
    // The function-key keysyms are consecutive, so F1 is 0xFFBE and F24 is 0xFFBE + 23 = 0xFFD5.
    for (int i = 1; i <= 24; ++i) t.push_back({"F" + std::to_string(i), {}, 0xFFBEu + (i - 1)});
    const KeyEntry named[] = {
        {"Space", {}, 0x20},
        {"Enter", {}, 0xFF0D},
        {"Tab", {}, 0xFF09},
        {"Backspace", {}, 0xFF08},
        {"Escape", {"Esc"}, 0xFF1B},
        {"Delete", {}, 0xFFFF},
        {"Insert", {}, 0xFF63},
        {"Home", {}, 0xFF50},
        {"End", {}, 0xFF57},
        {"PageUp", {}, 0xFF55},
        {"PageDown", {}, 0xFF56},
        {"ArrowUp", {"Up"}, 0xFF52},
        {"ArrowDown", {"Down"}, 0xFF54},
        {"ArrowLeft", {"Left"}, 0xFF51},
        {"ArrowRight", {"Right"}, 0xFF53},
        {"Backquote", {"`"}, 0x60},
        {"Backslash", {"\\"}, 0x5C},
        {"BracketLeft", {"["}, 0x5B},
        {"BracketRight", {"]"}, 0x5D},
        {"Comma", {","}, 0x2C},
        {"Equal", {"="}, 0x3D},
        {"Minus", {"-"}, 0x2D},
        {"Period", {"."}, 0x2E},
        {"Quote", {"'"}, 0x27},
        {"Semicolon", {";"}, 0x3B},
        {"Slash", {"/"}, 0x2F},
        {"CapsLock", {}, 0xFFE5},
        {"NumLock", {}, 0xFF7F},
        {"ScrollLock", {}, 0xFF14},
        {"PrintScreen", {}, 0xFF61},
        {"Pause", {"PauseBreak"}, 0xFF13},
        {"NumpadAdd", {"NumAdd", "NumPlus", "NumpadPlus"}, 0xFFAB},
        {"NumpadSubtract", {"NumSubtract"}, 0xFFAD},
        {"NumpadMultiply", {"NumMultiply"}, 0xFFAA},
        {"NumpadDivide", {"NumDivide"}, 0xFFAF},
        {"NumpadDecimal", {"NumDecimal"}, 0xFFAE},
        {"NumpadEnter", {"NumEnter"}, 0xFF8D},
        {"NumpadEqual", {"NumEqual"}, 0xFFBD},
        // The XF86 media keysyms; X has one "play" key for play and play/pause.
        {"AudioVolumeUp", {"VolumeUp"}, 0x1008FF13},
        {"AudioVolumeDown", {"VolumeDown"}, 0x1008FF11},
        {"AudioVolumeMute", {"VolumeMute"}, 0x1008FF12},
        {"MediaPlay", {}, 0x1008FF14},
        {"MediaPause", {}, 0x1008FF31},
        {"MediaPlayPause", {}, 0x1008FF14},
        {"MediaStop", {}, 0x1008FF15},
        {"MediaTrackNext", {}, 0x1008FF17},
        {"MediaTrackPrevious", {"MediaTrackPrev"}, 0x1008FF16},
    };
    t.insert(t.end(), std::begin(named), std::end(named));
    for (char c = '0'; c <= '9'; ++c)
      t.push_back({std::string("Numpad") + c, {std::string("Num") + c}, 0xFFB0u + (c - '0')});
    return t;
  }();
  return table;
}

// Folds ASCII letters only and ignores the locale; other bytes pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_word(std::string_view a, std::string_view b) {
  // Equal lengths are settled first, so the loop can index both views with one counter.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Scans names and aliases in table order and returns the first match, or null for an unknown word.
const KeyEntry* find_key(std::string_view word) {
  for (const auto& k : key_table()) {
    if (same_word(k.name, word)) return &k;
    for (const auto& a : k.aliases)
      if (same_word(a, word)) return &k;
  }
  return nullptr;
}

}  // namespace

std::optional<std::uint8_t> modifier_of(std::string_view word) {
  struct Word {
    std::string_view text;
    std::uint8_t bit;
  };
  static constexpr std::array<Word, 12> words{{
      {"Ctrl", kModControl},
      {"Control", kModControl},
      {"CmdOrCtrl", kModControl},
      {"CmdOrControl", kModControl},
      {"CommandOrCtrl", kModControl},
      {"CommandOrControl", kModControl},
      {"Alt", kModAlt},
      {"Option", kModAlt},
      {"Shift", kModShift},
      {"Super", kModSuper},
      {"Cmd", kModSuper},
      {"Command", kModSuper},
  }};
  for (const auto& w : words)
    if (same_word(w.text, word)) return w.bit;
  return std::nullopt;
}

std::optional<ParsedHotkey> parse_hotkey(std::string_view text) {
  // A lone modifier word such as "Ctrl" fails here, since the key table has no such entry.
  if (text.find('+') == std::string_view::npos) {
    const KeyEntry* k = find_key(text);
    if (!k) return std::nullopt;
    return ParsedHotkey{0, k->name};
  }
  ParsedHotkey out;
  bool have_key = false;
  std::size_t start = 0;
  while (true) {
    std::size_t plus = text.find('+', start);
    std::string_view part = trim_white_space(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    // Checking have_key before the lookup makes the key the last part, so "A+Ctrl" fails. A
    // trailing "+" leaves an empty last part and fails too.
    if (part.empty() || have_key) return std::nullopt;
    if (auto bit = modifier_of(part)) {
      // OR makes repeated modifiers harmless: "Ctrl+Control+A" still yields kModControl alone.
      out.modifiers |= *bit;
    } else if (const KeyEntry* k = find_key(part)) {
      // Taken from the table, not from the input, so the result may outlive the caller's text.
      out.key = k->name;
      have_key = true;
    } else {
      return std::nullopt;
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (!have_key) return std::nullopt;
  return out;
}

// The fixed modifier order gives equal hotkeys equal text: "shift+ctrl+a" parses and comes back as
// "Ctrl+Shift+KeyA".
std::string hotkey_text(const ParsedHotkey& hotkey) {
  std::string out;
  if (hotkey.modifiers & kModControl) out += "Ctrl+";
  if (hotkey.modifiers & kModAlt) out += "Alt+";
  if (hotkey.modifiers & kModShift) out += "Shift+";
  if (hotkey.modifiers & kModSuper) out += "Super+";
  out += hotkey.key;
  return out;
}

std::uint32_t key_keysym(std::string_view key) {
  // Exact comparison with the table name, unlike find_key: "Escape" is found, while "escape" and
  // "Esc" give 0.
  for (const auto& k : key_table())
    if (k.name == key) return k.keysym;
  return 0;
}

}  // namespace vellamor
