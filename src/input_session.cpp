#include "input_session.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <deque>
#include <thread>
#include <vector>

#include "log.h"
#include "platform/files.h"

namespace vellamor {
namespace {

constexpr std::uint32_t kHandshakeVersion = 1;
constexpr std::uint32_t kContextSender = 2;
constexpr std::string_view kClientName = "vellamor";
constexpr std::array<std::string_view, 6> kAnnouncedInterfaces = {"ei_callback", "ei_connection", "ei_seat",
                                                                   "ei_device",   "ei_pingpong",   "ei_keyboard"};
constexpr std::uint32_t kKeyPressed = 1;
constexpr std::uint32_t kKeyReleased = 0;
constexpr std::uint64_t kFrameTimestamp = 1;
// Each round reads at most a message's worth of bytes or a few descriptors.
constexpr int kMaxReadRounds = 64;

std::string reason_name(std::uint64_t reason) {
  static constexpr std::array<std::string_view, 6> names = {"Disconnected", "Error", "Mode",
                                                            "Protocol",     "Value", "Transport"};
  if (reason < names.size()) return std::string(names[reason]);
  return "reason " + std::to_string(reason);
}

std::string keysym_name(std::uint32_t keysym) {
  std::array<char, 64> name{};
  const int n = xkb_keysym_get_name(keysym, name.data(), name.size());
  std::string_view text(name.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
  // xkbcommon spells a keysym it has no name for as its hexadecimal value.
  if (text.empty() || text.starts_with("0x")) {
    std::snprintf(name.data(), name.size(), "%#" PRIx32, keysym);
    return name.data();
  }
  return "XK_" + std::string(text);
}

void answer_handshake(InputSession& s) {
  using namespace ei::handshake_request;
  auto& c = s.connection;
  c.request(0, handshake_version, {ei::u32(kHandshakeVersion)});
  c.request(0, name, {ei::string(kClientName)});
  c.request(0, context_type, {ei::u32(kContextSender)});
  for (auto interface : kAnnouncedInterfaces) c.request(0, interface_version, {ei::string(interface), ei::u32(1)});
  c.request(0, finish, {});
}

// A real keymap is some 64 KiB. Anything announced above this is refused before a byte is read,
// so that a sparse file of gigabytes costs nothing.
constexpr std::uint64_t kMaxKeymapBytes = std::uint64_t{1} << 20;

// What can be judged of a keymap without reading it: its size and the kind of its descriptor.
// Only a file held in memory (a memfd, or a file on tmpfs or /dev/shm, which is what servers
// send) answers a read at once: a file on a FUSE mount may never answer, and a pipe, a socket or
// a device has no size to read up to. The seals query asks the kernel alone; a file system's
// statistics (fstatfs) or attributes (fstat) would reach the daemon of a FUSE mount, the very
// stall this check is here to avoid, so neither is asked.
Result<void> check_keymap(int fd, std::uint64_t size) {
  if (size == 0) return fail("read keymap: an empty keymap announced");
  if (size > kMaxKeymapBytes)
    return fail("read keymap: " + std::to_string(size) + " bytes announced, more than the " +
                std::to_string(kMaxKeymapBytes) + " accepted");
  // Seals exist only on the regular files of shared memory: memfds and tmpfs files.
  if (::fcntl(fd, F_GET_SEALS) < 0) return fail("read keymap: not a file in memory (a memfd or on tmpfs)");
  return {};
}

// The keymap's bytes, copied into our own memory. A mapping of the server's file would fault
// (SIGBUS) as soon as the server shrank the file, and libxkbcommon reads the text long after any
// size check; a copy cannot change under us.
Result<std::string> read_keymap(int fd, std::uint64_t size) {
  std::string text(static_cast<std::size_t>(size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read keymap: " + files::errno_text(errno));
    if (n == 0)
      return fail("read keymap: the file ends after " + std::to_string(got) + " of the " + std::to_string(size) +
                  " bytes announced");
    got += static_cast<std::size_t>(n);
  }
  return text;
}

// The keymaps of one dispatch. A server may send them faster than any of them compiles, so they
// are only checked as they come and read once the dispatch has handled everything: the newest
// first, then older ones only while the newer ones fail, so that a good keymap followed by a
// broken one in the same write still replaces the layout. Of a storm, which is no real server's
// doing, its first few and its last few are kept and the ones between closed unread; the older
// ones are compiled only within a budget of bytes. An older keymap is only the layout when every
// keymap the server sent after it was tried and failed: past one left untried (closed unread, or
// beyond the budget) the server's layout may be one we never read, and keys typed on an older one
// land on other keys (Insert on Delete makes the paste cut the selection). The layout is then
// unknown and no key goes out until a later keymap compiles. Refusals, failed compiles and the
// keymaps an unknown layout leaves untried are counted and make one log line per dispatch.
struct KeymapIntake {
  // A real server sends one keymap per change; these bound the reads and descriptors of a storm.
  static constexpr std::size_t kOldestKept = 2;
  static constexpr std::size_t kNewestKept = 2;
  static constexpr std::uint64_t kFallbackBytes = 256 * 1024;

  struct Waiting {
    UniqueFd fd;
    std::uint64_t size = 0;
  };
  std::vector<Waiting> oldest;  // the dispatch's first keymaps that passed the checks
  std::deque<Waiting> newest;   // its latest ones after those
  std::optional<std::string> first_refusal;
  std::size_t refusals = 0;
  std::size_t dropped = 0;  // closed unread between the first and the last few

  void refuse(std::string text) {
    if (!first_refusal) first_refusal = std::move(text);
    ++refusals;
  }

  void offer(ei::Message& m) {
    UniqueFd offered = std::move(m.fds.at(0));
    const auto announced = m.numbers.at(1);
    if (auto checked = check_keymap(offered.get(), announced); !checked) return refuse(checked.error());
    if (oldest.size() < kOldestKept) {
      oldest.push_back({std::move(offered), announced});
      return;
    }
    newest.push_back({std::move(offered), announced});
    if (newest.size() > kNewestKept) {
      newest.pop_front();
      ++dropped;
    }
  }

  // The compiled keymap, or nothing after counting why it could not be used.
  std::optional<XkbKeymap> take(Waiting& w) {
    auto text = read_keymap(w.fd.get(), w.size);
    w.fd.reset();
    if (!text) {
      refuse(text.error());
      return std::nullopt;
    }
    auto compiled = compile_keymap(*text);
    if (!compiled) {
      refuse(compiled.error());
      return std::nullopt;
    }
    return std::move(*compiled);
  }

  // When none of them can be read and compiled, the keymap in use stays, unless one of them was
  // never tried: then no layout is known.
  void finish(InputSession& s) {
    std::vector<Waiting*> order;  // the newest first
    for (auto w = newest.rbegin(); w != newest.rend(); ++w) order.push_back(&*w);
    for (auto w = oldest.rbegin(); w != oldest.rend(); ++w) order.push_back(&*w);
    std::optional<XkbKeymap> chosen;
    bool unknown = false;
    std::size_t untried = 0;
    std::uint64_t fallback_bytes = 0;
    for (std::size_t i = 0; i < order.size() && !chosen; ++i) {
      // The ones closed unread came between the newest few and the oldest few.
      if (i == newest.size() && dropped > 0) {
        unknown = true;
        untried += dropped;
      }
      // A text built to compile slowly costs over half a second per MiB: a dispatch compiles its
      // newest keymap, and older ones only within a small budget (real ones are some 64 KiB).
      if (!unknown && i > 0) {
        if (fallback_bytes + order[i]->size > kFallbackBytes) unknown = true;
        else fallback_bytes += order[i]->size;
      }
      if (unknown) {
        ++untried;
        continue;
      }
      chosen = take(*order[i]);
    }
    if (chosen) {
      s.keymap = std::move(*chosen);
      s.layout_unknown = false;
    } else if (unknown) {
      s.keymap.reset();
      s.layout_unknown = true;
    }
    oldest.clear();
    newest.clear();
    if (untried > 0 && !first_refusal) first_refusal = "read keymap: left unread";
    if (first_refusal) {
      const std::size_t counted = refusals + untried;
      std::string line = "input keymap refused: " + *first_refusal;
      if (counted > 1) line += " (and " + std::to_string(counted - 1) + " more keymaps refused in the same batch)";
      if (unknown) line += "; the keyboard layout is unknown until a keymap that compiles comes";
      log_line(line);
    }
    first_refusal.reset();
    refusals = 0;
    dropped = 0;
  }
};

void handle(InputSession& s, KeymapIntake& keymaps, ei::Message& m) {
  switch (m.interface) {
    case ei::Interface::handshake:
      if (m.opcode == ei::handshake_event::handshake_version) answer_handshake(s);
      else if (m.opcode == ei::handshake_event::connection) s.last_serial = static_cast<std::uint32_t>(m.numbers[0]);
      break;
    case ei::Interface::connection:
      if (m.opcode == ei::connection_event::disconnected) {
        if (!s.closed) s.closed = "input connection closed: " + reason_name(m.numbers[1]);
      } else if (m.opcode == ei::connection_event::ping) {
        const auto pingpong = m.numbers[0];
        s.connection.request(pingpong, ei::pingpong_request::done, {ei::u64(0)});
        s.connection.forget(pingpong);
      }
      break;
    case ei::Interface::seat:
      if (m.opcode == ei::seat_event::capability && m.strings[0] == "ei_keyboard")
        s.connection.request(m.object, ei::seat_request::bind, {ei::u64(m.numbers[0])});
      break;
    case ei::Interface::device:
      if (m.opcode == ei::device_event::interface && m.strings[0] == "ei_keyboard") {
        s.keyboard = m.numbers[0];
        s.device = m.object;
      } else if (m.opcode == ei::device_event::resumed || m.opcode == ei::device_event::paused) {
        s.last_serial = static_cast<std::uint32_t>(m.numbers[0]);
        s.resumed = m.opcode == ei::device_event::resumed;
      }
      break;
    case ei::Interface::keyboard:
      if (m.opcode == ei::keyboard_event::keymap) keymaps.offer(m);
      break;
    case ei::Interface::callback:
    case ei::Interface::pingpong:
      break;
  }
}

Result<void> wait_for_resume(InputSession& s, const InputSessionTiming& timing) {
  log_line("input device suspended; waiting for the desktop to resume it");
  const auto deadline = InputClock::now() + timing.resume_wait;
  for (;;) {
    if (InputClock::now() >= deadline) return fail("the desktop kept the input device suspended");
    TRY(dispatch_ei_events(s));
    if (s.resumed) {
      log_line("input device resumed");
      return {};
    }
    std::this_thread::sleep_for(timing.resume_step);
  }
}

// libxkbcommon 1.5 (Debian 12) writes through a null pointer when a key's body begins with a
// comma ("key <A> { , [ a ] };"): its grammar reads the empty list before the comma as a list to
// append to. The keymap comes from the EI server, so such a text would end this process. No
// valid keymap has a comma as the first token after an opening brace, so every such brace is
// refused, also one inside a string or comment (a harmless refusal of a text nobody sends). The
// library's blanks and its comments ("#" or "//" to the line's end) may stand between the two.
bool brace_opens_with_comma(std::string_view text) {
  // The next search starts where the skipped blanks and comments end, never inside them again:
  // a line of "{#{#..." from the server must not cost quadratic time.
  for (std::size_t at = text.find('{'), i = 0; at != std::string_view::npos; at = text.find('{', i)) {
    i = at + 1;
    while (i < text.size()) {
      const char c = text[i];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++i;
      } else if (c == '#' || text.substr(i).starts_with("//")) {
        const auto end = text.find('\n', i);
        i = end == std::string_view::npos ? text.size() : end + 1;
      } else {
        break;
      }
    }
    if (i < text.size() && text[i] == ',') return true;
  }
  return false;
}

}  // namespace

void XkbKeymapUnref::operator()(xkb_keymap* keymap) const { xkb_keymap_unref(keymap); }

Result<XkbKeymap> compile_keymap(std::string_view text) {
  // The parser takes a NUL inside the buffer for a stray token. One search, not a step per NUL.
  const auto last = text.find_last_not_of('\0');
  text = text.substr(0, last == std::string_view::npos ? 0 : last + 1);
  if (brace_opens_with_comma(text)) return fail("keymap: does not compile");
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (!context) return fail("keymap: no XKB context");
  XkbKeymap keymap(xkb_keymap_new_from_buffer(context, text.data(), text.size(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                              XKB_KEYMAP_COMPILE_NO_FLAGS));
  xkb_context_unref(context);
  if (!keymap) return fail("keymap: does not compile");
  return keymap;
}

Result<void> dispatch_ei_events(InputSession& s) {
  if (s.closed) return fail(*s.closed);
  KeymapIntake keymaps;
  // The connection reads in bounded rounds; a server that never stops sending still gets its
  // turn cut here, and the rest waits for the next dispatch.
  for (int round = 0; round < kMaxReadRounds; ++round) {
    // The bytes read before an end of stream still count: a server that says why it leaves and
    // then closes is heard out before the end is reported.
    auto received = s.connection.receive();
    for (;;) {
      auto message = s.connection.next();
      if (!message) {
        s.closed = "input connection lost: " + message.error();
        return fail(*s.closed);
      }
      if (!*message) break;
      handle(s, keymaps, **message);
    }
    if (!received && !s.closed) {
      s.closed = "input connection lost: " + received.error();
      return fail(*s.closed);
    }
    if (s.closed || !s.connection.more_to_read()) break;
  }
  keymaps.finish(s);
  (void)s.connection.flush();
  return {};
}

std::optional<std::uint32_t> evdev_code_for(const InputSession& s, std::uint32_t keysym) {
  if (!s.keymap) return std::nullopt;
  xkb_keymap* keymap = s.keymap.get();
  // A wider counter: the last keycode may be the largest value its type holds.
  for (std::uint64_t k = xkb_keymap_min_keycode(keymap); k <= xkb_keymap_max_keycode(keymap); ++k) {
    for (xkb_level_index_t level : {0u, 1u}) {
      const xkb_keysym_t* syms = nullptr;
      const int n = xkb_keymap_key_get_syms_by_level(keymap, static_cast<xkb_keycode_t>(k), 0, level, &syms);
      for (int i = 0; i < n; ++i)
        if (syms[i] == keysym) return k < 8 ? 0 : static_cast<std::uint32_t>(k - 8);
    }
  }
  return std::nullopt;
}

Result<void> send_key(InputSession& s, std::uint32_t keysym, bool shift, const InputSessionTiming& timing) {
  TRY(dispatch_ei_events(s));
  // The dispatch that meets the server's goodbye succeeds; keys written after it would go
  // nowhere while the paste counted as done.
  if (s.closed) return fail(*s.closed);
  if (!s.resumed) TRY(wait_for_resume(s, timing));
  if (s.layout_unknown) return fail("the keyboard layout is unknown: the server's latest keymap could not be used");
  const auto code = evdev_code_for(s, keysym);
  if (!code) return fail("this keyboard layout has no key for " + keysym_name(keysym));
  std::optional<std::uint32_t> shift_code;
  if (shift) {
    shift_code = evdev_code_for(s, kKeysymShiftL);
    if (!shift_code) return fail("this keyboard layout has no key for " + keysym_name(kKeysymShiftL));
  }
  if (!s.keyboard || !s.device) return fail("no keyboard on this session");

  auto& c = s.connection;
  const auto device = *s.device;
  const auto keyboard = *s.keyboard;
  c.request(device, ei::device_request::start_emulating, {ei::u32(s.last_serial), ei::u32(s.sequence)});
  s.sequence += 1;
  auto key = [&](std::uint32_t k, std::uint32_t state) {
    c.request(keyboard, ei::keyboard_request::key, {ei::u32(k), ei::u32(state)});
    c.request(device, ei::device_request::frame, {ei::u32(s.last_serial), ei::u64(kFrameTimestamp)});
  };
  if (shift_code) key(*shift_code, kKeyPressed);
  key(*code, kKeyPressed);
  key(*code, kKeyReleased);
  if (shift_code) key(*shift_code, kKeyReleased);
  c.request(device, ei::device_request::stop_emulating, {ei::u32(s.last_serial)});
  auto flushed = c.flush();
  if (!flushed) return fail("send keys: " + flushed.error());
  return {};
}

}  // namespace vellamor
