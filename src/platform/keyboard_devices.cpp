/*
 * Reads key events straight from the kernel's input nodes and turns them into press and release
 * reports for registered hotkeys. Listener::start() sets a directory watch, opens the keyboards
 * and gives both to a Reader, which serves them on one thread until stop() writes to the eventfd.
 * That thread alone touches the open devices; hotkeys and the report queue are shared with callers
 * under one mutex, and the held modifiers go out through an atomic. The functions before the
 * listener turn hotkey texts into key codes and decide from sysfs which nodes are keyboards.
 */
#include "platform/keyboard_devices.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "platform/shortcut.h"

namespace vellamor::keyboard {

namespace {

// ---- where the devices are ----

struct Roots {
  std::filesystem::path sysfs_class = "/sys/class/input";
  std::filesystem::path dev_dir = "/dev/input";
};

std::mutex roots_mutex;
Roots roots_value;

// Hands out a copy, so file access happens without the lock and a running Reader keeps the roots
// it started with.
Roots roots() {
  std::lock_guard g(roots_mutex);
  return roots_value;
}

std::string system_error_text(int error) { return std::strerror(error); }

// ---- names ----

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_word(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

struct Name {
  std::string_view name;
  std::uint8_t code;
};

// Several words may share a code (Enter and Return, Escape and Esc), since look_up goes only from
// word to code. The codes name key positions, not characters, so "Q" is the same physical key
// whatever layout the desktop uses.
constexpr Name kKeys[] = {
    {"A", KEY_A}, {"B", KEY_B}, {"C", KEY_C}, {"D", KEY_D}, {"E", KEY_E}, {"F", KEY_F}, {"G", KEY_G},
    {"H", KEY_H}, {"I", KEY_I}, {"J", KEY_J}, {"K", KEY_K}, {"L", KEY_L}, {"M", KEY_M}, {"N", KEY_N},
    {"O", KEY_O}, {"P", KEY_P}, {"Q", KEY_Q}, {"R", KEY_R}, {"S", KEY_S}, {"T", KEY_T}, {"U", KEY_U},
    {"V", KEY_V}, {"W", KEY_W}, {"X", KEY_X}, {"Y", KEY_Y}, {"Z", KEY_Z},
    {"0", KEY_0}, {"1", KEY_1}, {"2", KEY_2}, {"3", KEY_3}, {"4", KEY_4}, {"5", KEY_5}, {"6", KEY_6},
    {"7", KEY_7}, {"8", KEY_8}, {"9", KEY_9},
    {"F1", KEY_F1}, {"F2", KEY_F2}, {"F3", KEY_F3}, {"F4", KEY_F4}, {"F5", KEY_F5}, {"F6", KEY_F6},
    {"F7", KEY_F7}, {"F8", KEY_F8}, {"F9", KEY_F9}, {"F10", KEY_F10}, {"F11", KEY_F11}, {"F12", KEY_F12},
    {"F13", KEY_F13}, {"F14", KEY_F14}, {"F15", KEY_F15}, {"F16", KEY_F16}, {"F17", KEY_F17},
    {"F18", KEY_F18}, {"F19", KEY_F19}, {"F20", KEY_F20}, {"F21", KEY_F21}, {"F22", KEY_F22},
    {"F23", KEY_F23}, {"F24", KEY_F24},
    {"Space", KEY_SPACE}, {"Enter", KEY_ENTER}, {"Return", KEY_ENTER}, {"Tab", KEY_TAB},
    {"Backspace", KEY_BACKSPACE}, {"Escape", KEY_ESC}, {"Esc", KEY_ESC}, {"ForwardDelete", KEY_DELETE},
    {"Insert", KEY_INSERT}, {"Home", KEY_HOME}, {"End", KEY_END}, {"PageUp", KEY_PAGEUP},
    {"PageDown", KEY_PAGEDOWN}, {"Up", KEY_UP}, {"Down", KEY_DOWN}, {"Left", KEY_LEFT}, {"Right", KEY_RIGHT},
    {"Grave", KEY_GRAVE}, {"Backslash", KEY_BACKSLASH}, {"LeftBracket", KEY_LEFTBRACE},
    {"RightBracket", KEY_RIGHTBRACE}, {"Comma", KEY_COMMA}, {"Equal", KEY_EQUAL}, {"Minus", KEY_MINUS},
    {"Period", KEY_DOT}, {"Quote", KEY_APOSTROPHE}, {"Semicolon", KEY_SEMICOLON}, {"Slash", KEY_SLASH},
    {"CapsLock", KEY_CAPSLOCK}, {"NumLock", KEY_NUMLOCK}, {"ScrollLock", KEY_SCROLLLOCK},
    {"PrintScreen", KEY_SYSRQ}, {"Pause", KEY_PAUSE},
    {"Numpad0", KEY_KP0}, {"Numpad1", KEY_KP1}, {"Numpad2", KEY_KP2}, {"Numpad3", KEY_KP3},
    {"Numpad4", KEY_KP4}, {"Numpad5", KEY_KP5}, {"Numpad6", KEY_KP6}, {"Numpad7", KEY_KP7},
    {"Numpad8", KEY_KP8}, {"Numpad9", KEY_KP9}, {"NumpadAdd", KEY_KPPLUS}, {"NumpadSubtract", KEY_KPMINUS},
    {"NumpadMultiply", KEY_KPASTERISK}, {"NumpadDivide", KEY_KPSLASH}, {"NumpadDecimal", KEY_KPDOT},
    {"NumpadEnter", KEY_KPENTER}, {"NumpadEqual", KEY_KPEQUAL},
    {"AudioVolumeUp", KEY_VOLUMEUP}, {"AudioVolumeDown", KEY_VOLUMEDOWN}, {"AudioVolumeMute", KEY_MUTE},
    {"MediaPlay", KEY_PLAYCD}, {"MediaPause", KEY_PAUSECD}, {"MediaPlayPause", KEY_PLAYPAUSE},
    {"MediaStop", KEY_STOPCD}, {"MediaTrackNext", KEY_NEXTSONG}, {"MediaTrackPrevious", KEY_PREVIOUSSONG},
};
// parse_device_hotkey_text ORs the bits from modifier_of straight into the hotkey, and key_down
// compares them with the bits from modifier_bit, so the two sets must agree.
static_assert(std::to_underlying(kDeviceCtrl) == std::to_underlying(kModControl) &&
                  std::to_underlying(kDeviceAlt) == std::to_underlying(kModAlt) &&
                  std::to_underlying(kDeviceShift) == std::to_underlying(kModShift) &&
                  std::to_underlying(kDeviceSuper) == std::to_underlying(kModSuper),
              "the talk-key text's modifier bits are the listener's");
static_assert(KEY_F24 < 256 && KEY_PAUSECD < 256, "key codes of the table fit in a byte");

template <std::size_t N>
std::optional<std::uint8_t> look_up(const Name (&table)[N], std::string_view word) {
  for (const auto& n : table)
    if (same_word(n.name, word)) return n.code;
  return std::nullopt;
}

// The modifier keys, each with its DeviceModifier bit.
std::uint32_t modifier_bit(unsigned code) {
  switch (code) {
    case KEY_LEFTCTRL:
    case KEY_RIGHTCTRL:
      return kDeviceCtrl;
    case KEY_LEFTALT:
    case KEY_RIGHTALT:
      return kDeviceAlt;
    case KEY_LEFTSHIFT:
    case KEY_RIGHTSHIFT:
      return kDeviceShift;
    case KEY_LEFTMETA:
    case KEY_RIGHTMETA:
      return kDeviceSuper;
    default:
      return 0;
  }
}

// Reads to the end rather than relying on the file size, which sysfs does not give truthfully. An
// empty file yields an empty string, not nullopt, because the failed `<<` marks `text` and leaves
// `in` alone.
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

// A node counts as a keyboard when it reports the A key, which leaves out ordinary mice. A
// capabilities file that cannot be read means no.
bool is_keyboard_entry(const Roots& r, const std::string& name) {
  auto caps = read_text_file(r.sysfs_class / name / "device" / "capabilities" / "key");
  return caps && has_keyboard_bit(*caps);
}

// read_device reads until EAGAIN, so without O_NONBLOCK the reading thread would hang in read()
// and no longer notice the wake eventfd.
Result<UniqueFd> open_node(const Roots& r, const std::string& name) {
  const auto path = r.dev_dir / name;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail("open " + path.string() + ": " + system_error_text(errno));
  return UniqueFd(fd);
}

Result<std::vector<std::string>> keyboard_names(const Roots& r) {
  DIR* dir = ::opendir(r.sysfs_class.c_str());
  if (!dir) return fail(system_error_text(errno));
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name.starts_with("event") && is_keyboard_entry(r, name)) names.push_back(std::move(name));
  }
  ::closedir(dir);
  return names;
}

}  // namespace

// Splits at each plus sign: any number of modifiers, then exactly one key, which must come last. A
// repeated modifier does no harm, as bits are ORed. "A+B" fails at "B" because a key is already
// there; "F9+" fails because after the plus `start` equals the length and substr gives an empty
// part; an empty text fails the same way.
Result<DeviceHotkey> parse_device_hotkey_text(std::string_view text) {
  DeviceHotkey out;
  bool have_key = false;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = text.find('+', start);
    const std::string_view part = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    if (part.empty()) return fail("empty part in the hotkey \"" + std::string(text) + "\"");
    if (have_key) return fail("\"" + std::string(part) + "\" after the key in \"" + std::string(text) + "\"");
    if (auto mod = modifier_of(part)) {
      out.modifiers |= *mod;
    } else if (auto key = look_up(kKeys, part)) {
      out.key = *key;
      have_key = true;
    } else {
      return fail("unknown key \"" + std::string(part) + "\" in \"" + std::string(text) + "\"");
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (!have_key) return fail("no key in the hotkey \"" + std::string(text) + "\"");
  return out;
}

// KEY_A is bit 30, so it sits in the last word whether the kernel's words are 32 or 64 bits wide.
// "1 40000000" gives true, since 0x40000000 is 1 << 30; "1 10000000" gives false, being only bit
// 28. Blank text and a last word with a non-hexadecimal character give false too.
bool has_keyboard_bit(std::string_view capabilities) {
  // The kernel prints the bitmap as hexadecimal words, most significant first: the last word
  // holds the lowest bits, KEY_A among them.
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t end = capabilities.size();
  while (end > 0 && is_space(capabilities[end - 1])) --end;
  std::size_t begin = end;
  while (begin > 0 && !is_space(capabilities[begin - 1])) --begin;
  std::string_view word = capabilities.substr(begin, end - begin);
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return false;
  std::uint64_t value = 0;
  for (char c : word) {
    const int digit = hex_digit_value(c);
    if (digit < 0) return false;
    // Tested before the shift, while the top four bits must still be free: sixteen digits of f
    // pass, a seventeenth is refused. Leading zeros cost nothing.
    if (value > (UINT64_MAX >> 4)) return false;  // more than 64 bits
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  return (value >> KEY_A) & 1;
}

Result<std::vector<std::string>> keyboard_event_names() { return keyboard_names(roots()); }

Result<UniqueFd> open_event_node(const std::string& name) { return open_node(roots(), name); }

#ifdef VELLAMOR_TESTING
void set_input_roots_for_tests(std::filesystem::path sysfs_class, std::filesystem::path dev_dir) {
  std::lock_guard g(roots_mutex);
  roots_value = {std::move(sysfs_class), std::move(dev_dir)};
}
#endif

// ---- the listener ----

struct Registered {
  DeviceHotkey hotkey;
  // Keeps presses and releases paired: key_down skips a hotkey that is down, key_up one that is
  // not.
  bool down = false;  // reported pressed, release not yet reported
};

struct Listener::Shared {
  std::mutex mutex;
  std::map<std::uint32_t, Registered> hotkeys;
  std::uint32_t next_id = 1;
  std::deque<Report> reports;
  bool stopped = false;
  std::atomic<std::uint32_t> held{0};  // modifier bits, as the reading thread last saw them

  UniqueFd wake;  // an eventfd: written once to end the thread
  std::thread thread;
  // Lets stop() be called repeatedly and from several threads: a second caller waits until the
  // first has joined the thread.
  std::once_flag stop_once;
};

namespace {

struct Device {
  UniqueFd fd;
  std::string partial;          // the start of a record that a short read cut off
  std::bitset<KEY_CNT> down;    // keys down on this keyboard (repeats aside)
};

// Owns the descriptors and the device map. A round of run() may change the map midway, through
// read_hotplug or drop, so each round builds its poll list anew and finds devices by name.
class Reader {
 public:
  Reader(std::shared_ptr<Listener::Shared> shared, Roots roots, UniqueFd inotify, std::map<std::string, Device> devices)
      : shared_(std::move(shared)), roots_(std::move(roots)), inotify_(std::move(inotify)), devices_(std::move(devices)) {}

  void run() {
    std::vector<pollfd> fds;
    std::vector<std::string> names;
    while (true) {
      fds.clear();
      names.clear();
      fds.push_back({shared_->wake.get(), POLLIN, 0});
      fds.push_back({inotify_.get(), POLLIN, 0});
      for (const auto& [name, device] : devices_) {
        fds.push_back({device.fd.get(), POLLIN, 0});
        names.push_back(name);
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at first, so a stop request wins over key events waiting in the same round. The
      // eventfd is never read and stays readable.
      if (fds[0].revents) return;
      if (fds[1].revents & POLLIN) read_hotplug();
      for (std::size_t i = 2; i < fds.size(); ++i) {
        // Any flag counts, not just POLLIN: an unplugged node signals an error or hang-up, and the
        // read that follows finds it gone.
        if (!fds[i].revents) continue;
        auto it = devices_.find(names[i - 2]);
        if (it == devices_.end()) continue;  // went with a hot-plug event above
        if (!read_device(it->second)) drop(it);
      }
    }
  }

 private:
  // Worked out afresh from all keyboards rather than switched bit by bit, so letting go of the
  // left Ctrl keeps kDeviceCtrl while the right one, or one on another keyboard, is still down.
  std::uint32_t modifiers() const {
    std::uint32_t bits = 0;
    for (const auto& [name, device] : devices_)
      for (unsigned code : {KEY_LEFTCTRL, KEY_RIGHTCTRL, KEY_LEFTALT, KEY_RIGHTALT, KEY_LEFTSHIFT, KEY_RIGHTSHIFT,
                            KEY_LEFTMETA, KEY_RIGHTMETA})
        if (device.down.test(code)) bits |= modifier_bit(code);
    return bits;
  }

  // Modifiers must match exactly: with Ctrl and Shift held, a hotkey of Ctrl and F9 is not
  // reported. They count only at the moment the key goes down, so pressing Ctrl after F9 starts
  // nothing. A modifier key itself never triggers a hotkey.
  void key_down(unsigned code) {
    if (modifier_bit(code)) return;
    const std::uint32_t held = modifiers();
    std::lock_guard g(shared_->mutex);
    for (auto& [id, r] : shared_->hotkeys) {
      if (r.down || r.hotkey.key != code || r.hotkey.modifiers != held) continue;
      r.down = true;
      shared_->reports.push_back({id, true});
    }
  }

  // Modifiers are not compared, so the release is reported even when they were let go before the
  // key. The keyboard does not matter either: the first release of that code on any of them ends
  // the hotkey.
  void key_up(unsigned code) {
    std::lock_guard g(shared_->mutex);
    for (auto& [id, r] : shared_->hotkeys) {
      if (!r.down || r.hotkey.key != code) continue;
      r.down = false;
      shared_->reports.push_back({id, false});
    }
  }

  void handle(Device& device, const input_event& ev) {
    if (ev.type != EV_KEY || ev.code >= KEY_CNT) return;  // other types, and codes beyond the table
    if (ev.value == 1) {
      device.down.set(ev.code);
      if (modifier_bit(ev.code)) shared_->held = modifiers();
      key_down(ev.code);
    } else if (ev.value == 0) {
      device.down.reset(ev.code);
      if (modifier_bit(ev.code)) shared_->held = modifiers();
      key_up(ev.code);
    }
    // 2 is the keyboard's auto-repeat: the key is still down, nothing changes.
  }

  // Reads what is waiting; false when the node has gone (end of file, or an error other than
  // "nothing more now").
  bool read_device(Device& device) {
    std::array<char, 64 * sizeof(input_event)> buffer;
    while (true) {
      const ssize_t n = ::read(device.fd.get(), buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN;
      }
      if (n == 0) return false;
      device.partial.append(buffer.data(), static_cast<std::size_t>(n));
      std::size_t used = 0;
      // With records of 24 bytes, 30 bytes at hand give one event and leave 6 in `partial` for the
      // next read to complete.
      while (device.partial.size() - used >= sizeof(input_event)) {
        input_event ev;
        std::memcpy(&ev, device.partial.data() + used, sizeof ev);
        used += sizeof ev;
        handle(device, ev);
      }
      device.partial.erase(0, used);
    }
  }

  // A keyboard that goes away lets go of everything it held.
  void drop(std::map<std::string, Device>::iterator it) {
    // Copied because erase destroys the Device. Erasing comes before modifiers() so that the lost
    // keyboard's modifiers no longer count, and key_up then ends hotkeys whose release this
    // keyboard can no longer send.
    std::bitset<KEY_CNT> held = it->second.down;
    devices_.erase(it);
    shared_->held = modifiers();
    for (unsigned code = 0; code < KEY_CNT; ++code)
      if (held.test(code)) key_up(code);
  }

  void read_hotplug() {
    alignas(inotify_event) char buffer[4096];
    while (true) {
      const ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
      if (n <= 0) return;  // EAGAIN: all read
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
        // Records vary in length: `len` bytes of name, padding included, follow the fixed part.
        // Moving on here, before the checks, lets each `continue` go to the next record.
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (ev->len == 0) continue;
        const std::string name = ev->name;
        if (!name.starts_with("event")) continue;
        auto it = devices_.find(name);
        if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) {
          if (it != devices_.end()) drop(it);
        } else if (it == devices_.end() && is_keyboard_entry(roots_, name)) {
          // A node that cannot be opened yet may become readable with its next change of
          // permissions (IN_ATTRIB), which brings it here again.
          if (auto fd = open_node(roots_, name)) devices_.emplace(name, Device{std::move(*fd), {}, {}});
        }
      }
    }
  }

  std::shared_ptr<Listener::Shared> shared_;
  Roots roots_;
  UniqueFd inotify_;
  std::map<std::string, Device> devices_;
};

}  // namespace

Result<std::unique_ptr<Listener>> Listener::start() {
  const Roots r = roots();
  // Watch first, so that a keyboard plugged in while the others are opened is not missed.
  UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify) return fail("inotify: " + system_error_text(errno));
  if (::inotify_add_watch(inotify.get(), r.dev_dir.c_str(), IN_CREATE | IN_ATTRIB | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM) < 0)
    return fail("watch " + r.dev_dir.string() + ": " + system_error_text(errno));
  auto names = keyboard_names(r);
  if (!names) return fail("list " + r.sysfs_class.string() + ": " + names.error());
  if (names->empty()) return fail("no keyboard device found");
  std::map<std::string, Device> devices;
  // One keyboard that cannot be opened fails the whole start, whereas one plugged in later is just
  // passed over until its next change.
  for (const auto& name : *names) devices.emplace(name, Device{TRY(open_node(r, name)), {}, {}});

  auto shared = std::make_shared<Shared>();
  shared->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!shared->wake) return fail("eventfd: " + system_error_text(errno));
  auto reader = std::make_shared<Reader>(shared, r, std::move(inotify), std::move(devices));
  try {
    shared->thread = std::thread([reader] { reader->run(); });
  } catch (const std::system_error& e) {
    return fail(std::string("start the keyboard thread: ") + e.what());
  }
  std::unique_ptr<Listener> listener(new Listener());
  listener->shared_ = std::move(shared);
  return listener;
}

Listener::~Listener() { stop(); }

// The order matters: wake, join, then lock. The thread takes the mutex in key_down and key_up, so
// joining with it held could deadlock. After the join no report can be added, so the cleared queue
// stays empty and poll() gives nothing more.
void Listener::stop() {
  if (!shared_) return;
  std::call_once(shared_->stop_once, [&] {
    const std::uint64_t one = 1;
    (void)!::write(shared_->wake.get(), &one, sizeof one);
    if (shared_->thread.joinable()) shared_->thread.join();
    std::lock_guard g(shared_->mutex);
    shared_->stopped = true;
    shared_->reports.clear();
  });
}

// Ids count up from 1, and unregistering does not free one for reuse. Matching happens on key-down
// events, so a hotkey whose key is already held is first reported at its next press.
Result<std::uint32_t> Listener::register_hotkey(const DeviceHotkey& hotkey) {
  std::lock_guard g(shared_->mutex);
  if (shared_->stopped) return fail("the keyboard listener has stopped");
  const std::uint32_t id = shared_->next_id++;
  shared_->hotkeys.emplace(id, Registered{hotkey, false});
  return id;
}

// Reports already queued for the id still come out of poll().
Result<void> Listener::unregister_hotkey(std::uint32_t id) {
  std::lock_guard g(shared_->mutex);
  if (shared_->hotkeys.erase(id) == 0) return fail("no hotkey with id " + std::to_string(id));
  return {};
}

std::uint32_t Listener::held_modifiers() const { return shared_ ? shared_->held.load() : 0; }

std::optional<Report> Listener::poll() {
  std::lock_guard g(shared_->mutex);
  if (shared_->reports.empty()) return std::nullopt;
  Report r = shared_->reports.front();
  shared_->reports.pop_front();
  return r;
}

}  // namespace vellamor::keyboard
