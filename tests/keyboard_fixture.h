#pragma once
// Test helper: keyboards made of files. A temporary sysfs input class (class/input/eventN/device/
// capabilities/key) and a device directory whose eventN nodes are FIFOs into which the test writes
// `struct input_event` records; the listener and the keyboard lookup are pointed at both. A new
// FIFO is a hot-plug, a removed one an unplug, and a dangling link a node that cannot be opened
// (the tests run as root, who opens everything else).

#include <fcntl.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "platform/fd.h"
#include "platform/keyboard_devices.h"
#include "scoped_env.h"

namespace vellamor::test {

// Capability texts as the kernel prints them (most significant word first).
inline constexpr const char* kKeyboardCaps = "120013 0 0 0 e080ffdf01cfffff fffffffffffffffe";
inline constexpr const char* kMouseCaps = "1f0000 0 0 0 0";
inline constexpr const char* kPowerButtonCaps = "100000 0 0 0";

class Keyboards {
 public:
  Keyboards() {
    std::filesystem::create_directories(sysfs());
    std::filesystem::create_directories(dev());
    keyboard::set_input_roots_for_tests(sysfs(), dev());
  }
  ~Keyboards() { keyboard::set_input_roots_for_tests("/sys/class/input", "/dev/input"); }

  std::filesystem::path sysfs() const { return dir_.path() / "class" / "input"; }
  std::filesystem::path dev() const { return dir_.path() / "dev"; }

  // The sysfs entry of `name` with this capability text (no node).
  void announce(const std::string& name, const std::string& caps) {
    auto d = sysfs() / name / "device" / "capabilities";
    std::filesystem::create_directories(d);
    write_bytes(d / "key", caps + "\n");
  }

  // A keyboard: its sysfs entry first, then its node, as the kernel and udev make them. The test
  // keeps the FIFO's write end open (O_RDWR never blocks), so the reader sees no end of file
  // until the node is removed.
  void plug(const std::string& name, const std::string& caps = kKeyboardCaps) {
    announce(name, caps);
    const auto node = dev() / name;
    ::mkfifo(node.c_str(), 0600);
    writers_[name] = UniqueFd(::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  }

  // A keyboard whose node cannot be opened.
  void plug_unopenable(const std::string& name) {
    announce(name, kKeyboardCaps);
    std::filesystem::create_symlink(dir_.path() / "gone" / name, dev() / name);
  }

  void unplug(const std::string& name) {
    std::filesystem::remove(dev() / name);
    std::filesystem::remove_all(sysfs() / name);
    writers_.erase(name);
  }

  // Raw bytes into a keyboard's node (for short writes).
  void write_raw(const std::string& name, const void* bytes, std::size_t n) {
    (void)!::write(writers_.at(name).get(), bytes, n);
  }

  static input_event event(unsigned type, unsigned code, int value) {
    input_event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.type = static_cast<__u16>(type);
    ev.code = static_cast<__u16>(code);
    ev.value = value;
    return ev;
  }

  // One key event followed by the report's SYN, as a keyboard sends them.
  void key(const std::string& name, unsigned code, int value) {
    input_event evs[2] = {event(EV_KEY, code, value), event(EV_SYN, SYN_REPORT, 0)};
    write_raw(name, evs, sizeof evs);
  }
  void down(const std::string& name, unsigned code) { key(name, code, 1); }
  void up(const std::string& name, unsigned code) { key(name, code, 0); }

 private:
  TempDir dir_;
  std::map<std::string, UniqueFd> writers_;
};

}  // namespace vellamor::test
