#pragma once
// Our keyboard-device listener: the talk key read straight from the kernel's event devices, for
// sessions where no display server hands out global shortcuts.
//
// Keyboards are found through the input class in sysfs (an event device whose key-capability
// bitmap has KEY_A); their nodes are opened read-only and non-blocking and read as plain
// `struct input_event` records, without any ioctl, so nothing is ever grabbed and other
// applications see every key as before. Hot-plug is followed with inotify on the device
// directory. One thread per listener reads every keyboard; the state of the modifiers (left and
// right Ctrl, Alt, Shift, Super) is kept across all keyboards, so a modifier held on one keyboard
// counts for a key pressed on another.
//
// A registered hotkey is reported pressed when its key goes down with exactly its modifiers
// held, and released when that key goes up (also when the keyboard that held it goes away). Key
// repeats are ignored.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common.h"
#include "platform/fd.h"

namespace vellamor::keyboard {

// Modifier bits of a DeviceHotkey: either key of a pair counts. The same bits as the talk-key
// text's modifiers (ShortcutModifier), whose words the parser shares.
enum DeviceModifier : std::uint32_t {
  kDeviceCtrl = 1,
  kDeviceAlt = 2,
  kDeviceShift = 4,
  kDeviceSuper = 8,
};

// The talk key in the listener's form: modifier bits and one Linux key code.
struct DeviceHotkey {
  std::uint32_t modifiers = 0;
  std::uint8_t key = 0;
  bool operator==(const DeviceHotkey&) const = default;
};

// "Ctrl+Alt+Space", "Shift+F9", "Ctrl+ForwardDelete": modifier words (Ctrl, Control, Alt, Option,
// Shift, Super, Cmd, Command, CmdOrCtrl...), then one key name, joined by "+", case ignored.
// Key names: A to Z, 0 to 9, F1 to F24, Space, Enter, Tab, Backspace, Escape, ForwardDelete,
// Insert, Home, End, PageUp, PageDown, Up, Down, Left, Right, Grave, Backslash, LeftBracket,
// RightBracket, Comma, Equal, Minus, Period, Quote, Semicolon, Slash, CapsLock, NumLock,
// ScrollLock, PrintScreen, Pause, Numpad0 to Numpad9, NumpadAdd, NumpadSubtract, NumpadMultiply,
// NumpadDivide, NumpadDecimal, NumpadEnter, NumpadEqual, the volume and media keys. The failure
// text names the part that was not understood.
Result<DeviceHotkey> parse_device_hotkey_text(std::string_view text);

// True when the key-capability text of sysfs ("120013 ... fffffffffffffffe", hexadecimal words,
// most significant first) has the bit of KEY_A in its last word.
bool has_keyboard_bit(std::string_view capabilities);

// The event devices of the input class that announce a keyboard, in directory order ("event3");
// the error is the text of the read error when the class directory cannot be listed. Entries that
// cannot be read are skipped.
Result<std::vector<std::string>> keyboard_event_names();

// Opens the node of an event device ("event3") under the device directory, read-only and
// non-blocking; the error is "open <path>: <system error>".
Result<UniqueFd> open_event_node(const std::string& name);

struct Report {
  std::uint32_t hotkey_id = 0;
  bool pressed = false;
};

class Listener {
 public:
  // Opens every keyboard and starts the reading thread. Fails when no keyboard is found, when a
  // keyboard's node cannot be opened, or when the device directory cannot be watched.
  static Result<std::unique_ptr<Listener>> start();
  ~Listener();  // stops
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Observation only: the key stays with every other application too.
  Result<std::uint32_t> register_hotkey(const DeviceHotkey& hotkey);
  Result<void> unregister_hotkey(std::uint32_t id);

  // The next waiting report; never blocks.
  std::optional<Report> poll();

  // The DeviceModifier bits of the modifier keys down on any keyboard now.
  std::uint32_t held_modifiers() const;

  // Ends the reading thread and waits for it; no report is queued afterwards. Idempotent.
  void stop();

  struct Shared;

 private:
  Listener() = default;
  std::shared_ptr<Shared> shared_;
};

#ifdef VELLAMOR_TESTING
// Points the listener and the keyboard lookup at a fixture: `sysfs_class` in place of
// /sys/class/input and `dev_dir` in place of /dev/input.
void set_input_roots_for_tests(std::filesystem::path sysfs_class, std::filesystem::path dev_dir);
#endif

}  // namespace vellamor::keyboard
