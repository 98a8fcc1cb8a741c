/*
 * Turns a server's byte stream into typed events and sends requests back. `receive` appends bytes
 * to `in_` and descriptors to `fds_`, the latter stamped with stream offsets. `next` cuts one
 * message at `in_at_`, finds its object in `objects_` and has `decode` read the arguments by that
 * interface's event table, which also updates `objects_`. `request` only appends to `out_`;
 * `flush` does the sending. Callers alternate `receive` and `next`, because `next` frees the room
 * `receive` needs, and a failure kept in `broken_` stops `receive`, `next` and `flush` alike.
 */
#include "platform/ei.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <span>

#include "platform/files.h"

namespace vellamor::ei {
namespace {

// Argument letters: u u32, i i32, f float, t u64, n a new id (its version, where the message
// has one, is a separate u), s string, ? nullable string, h descriptor.
struct EventShape {
  const char* name;
  const char* args;
  std::optional<Interface> creates;  // interface of the new id, when the event fixes it
  bool destroys = false;             // the object is gone after this event
};

// The index in a table is the event's opcode, so the order must match the opcode constants in the
// header. An entry put in the middle would shift the meaning of those after it.
constexpr EventShape kHandshakeEvents[] = {
    {"handshake_version", "u"},
    {"interface_version", "su"},
    {"connection", "unu", Interface::connection, true},
};
constexpr EventShape kConnectionEvents[] = {
    {"disconnected", "uu?", std::nullopt, true},
    {"seat", "nu", Interface::seat},
    {"invalid_object", "ut"},
    {"ping", "nu", Interface::pingpong},
};
constexpr EventShape kCallbackEvents[] = {
    {"done", "t", std::nullopt, true},
};
constexpr EventShape kSeatEvents[] = {
    {"destroyed", "u", std::nullopt, true},
    {"name", "s"},
    {"capability", "ts"},
    {"done", ""},
    {"device", "nu", Interface::device},
};
// The `interface` event names the new object's interface in its string argument.
constexpr EventShape kDeviceEvents[] = {
    {"destroyed", "u", std::nullopt, true},
    {"name", "s"},
    {"device_type", "u"},
    {"dimensions", "uu"},
    {"region", "uuuuf"},
    {"interface", "nsu"},
    {"done", ""},
    {"resumed", "u"},
    {"paused", "u"},
    {"start_emulating", "uu"},
    {"stop_emulating", "u"},
    {"frame", "ut"},
    {"region_mapping_id", "s"},
};
constexpr EventShape kKeyboardEvents[] = {
    {"destroyed", "u", std::nullopt, true},
    {"keymap", "uuh"},
    {"key", "uu"},
    {"modifiers", "uuuuu"},
};

std::span<const EventShape> events_of(Interface interface) {
  switch (interface) {
    case Interface::handshake: return kHandshakeEvents;
    case Interface::connection: return kConnectionEvents;
    case Interface::callback: return kCallbackEvents;
    // With an empty table, an event of any opcode on such an object fails as an unknown opcode.
    case Interface::pingpong: return {};
    case Interface::seat: return kSeatEvents;
    case Interface::device: return kDeviceEvents;
    case Interface::keyboard: return kKeyboardEvents;
  }
  return {};
}

// Compares against the same names that error texts use. No match means `decode` leaves the new
// object out of the map, and its messages are then skipped. A new interface has to be added to
// this list as well as to the enum.
std::optional<Interface> interface_named(std::string_view name) {
  for (auto i : {Interface::handshake, Interface::connection, Interface::callback, Interface::pingpong, Interface::seat,
                 Interface::device, Interface::keyboard})
    if (interface_name(i) == name) return i;
  return std::nullopt;
}

template <class T>
T load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
void store(std::vector<std::uint8_t>& out, T v) {
  const auto at = out.size();
  out.resize(at + sizeof v);
  std::memcpy(out.data() + at, &v, sizeof v);
}

std::string hex(std::uint64_t v) {
  // The longest text is "0x", 16 digits and the NUL, 19 bytes.
  char text[24];
  std::snprintf(text, sizeof text, "%#" PRIx64, v);
  return text;
}

// Rounds up to a multiple of 4, as strings are padded on the wire: 4 stays 4, 5 becomes 8.
constexpr std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Room for the descriptors of several messages in one read.
constexpr std::size_t kMaxFdsPerRead = 32;

}  // namespace

std::string_view interface_name(Interface interface) {
  switch (interface) {
    case Interface::handshake: return "ei_handshake";
    case Interface::connection: return "ei_connection";
    case Interface::callback: return "ei_callback";
    case Interface::pingpong: return "ei_pingpong";
    case Interface::seat: return "ei_seat";
    case Interface::device: return "ei_device";
    case Interface::keyboard: return "ei_keyboard";
  }
  return "?";
}

Connection::Connection(UniqueFd socket) : socket_(std::move(socket)) { objects_.emplace(0, Interface::handshake); }

Result<Connection> Connection::open(UniqueFd socket) {
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_TYPE, &type, &len) != 0)
    return fail("ei socket: " + files::errno_text(errno));
  // Cutting messages by their length field relies on a continuous byte stream, where one read may
  // end in the middle of a message.
  if (type != SOCK_STREAM) return fail("ei socket: not a stream socket");
  return Connection(std::move(socket));
}

std::optional<Interface> Connection::interface_of(std::uint64_t object) const {
  auto it = objects_.find(object);
  if (it == objects_.end()) return std::nullopt;
  return it->second;
}

// Records the failure before returning it. The result converts to any `Result`, so callers with
// different value types can return it directly.
std::unexpected<std::string> Connection::finish(std::string text) {
  broken_ = "ei protocol: " + std::move(text);
  fds_.clear();  // nothing will take them any more
  return fail(*broken_);
}

// Loops until the socket is drained, a limit is reached or reading fails. Stopping at a limit
// cannot stall: with kMaxMessageBytes unread, `next` holds either a whole message or a bad length,
// and with too many descriptors it consumes a message or fails.
Result<void> Connection::receive() {
  if (broken_) return fail(*broken_);
  if (ended_) return fail(*ended_);
  more_to_read_ = false;
  std::array<std::uint8_t, 65536> chunk;
  for (;;) {
    // What waits in the socket stays there (and holds the server back) until `next` has made
    // room: the buffer and the descriptor table stay bounded whatever the server sends.
    if (in_.size() - in_at_ >= kMaxMessageBytes || fds_.size() > kMaxPendingFds) {
      more_to_read_ = true;
      return {};
    }
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * kMaxFdsPerRead)> control;
    iovec iov{chunk.data(), chunk.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    // MSG_DONTWAIT ends the loop with EAGAIN when nothing is left; MSG_CMSG_CLOEXEC keeps received
    // descriptors from passing to programs started by exec.
    const ssize_t n = ::recvmsg(socket_.get(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      ended_ = "read from ei socket: " + files::errno_text(errno);
      return fail(*ended_);
    }
    // Stream offsets of this read, taken before its bytes are appended. With `in_base_` 100, 20
    // bytes buffered and 60 read, it covers 120 up to, not including, 180.
    const std::uint64_t from = in_base_ + in_.size();
    const std::uint64_t to = from + static_cast<std::uint64_t>(n);
    // Descriptors get an owner before the truncation and end-of-stream checks, so an early return
    // does not leave them open without one.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      // `cmsg_len` counts the control header too, so that is subtracted before dividing by the
      // size of one descriptor.
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i)
        fds_.push_back({UniqueFd(load<int>(CMSG_DATA(c) + i * sizeof(int))), from, to});
    }
    // The kernel closed what did not fit: the queue no longer matches the messages.
    if (msg.msg_flags & MSG_CTRUNC) return finish("more descriptors in one read than " + std::to_string(kMaxFdsPerRead));
    // Only `ended_` is set, not `broken_`, so `next` can still deliver the messages already
    // buffered.
    if (n == 0) {
      ended_ = "unexpected EOF reading ei socket";
      return fail(*ended_);
    }
    in_.insert(in_.end(), chunk.data(), chunk.data() + n);
  }
}

Result<std::optional<Message>> Connection::next() {
  if (broken_) return fail(*broken_);
  for (;;) {
    close_passed_fds();
    const std::size_t available = in_.size() - in_at_;
    const std::uint8_t* head = in_.data() + in_at_;
    // The header is an 8-byte object id, a 4-byte length at offset 8 and a 4-byte opcode at offset
    // 12. The length counts the header itself, so 16 means no arguments.
    const std::uint32_t length = available < kHeaderBytes ? 0 : load<std::uint32_t>(head + 8);
    if (available >= kHeaderBytes && (length < kHeaderBytes || length > kMaxMessageBytes)) {
      return finish("message length " + std::to_string(length) + " out of range");
    }
    if (available < kHeaderBytes || available < length) {
      // Only the unfinished message can still take these, and it takes one at most.
      if (fds_.size() > kMaxPendingFds)
        return finish("more than " + std::to_string(kMaxPendingFds) + " descriptors without a message to take them");
      return std::nullopt;
    }
    const auto object = load<std::uint64_t>(head);
    const auto opcode = load<std::uint32_t>(head + 12);
    const std::size_t at = in_at_;
    // Moves past the message before it is decoded, so a skipped message is consumed just like a
    // decoded one.
    in_at_ += length;
    auto known = objects_.find(object);
    if (known == objects_.end()) {
      compact_input();
      continue;  // the object may have been destroyed meanwhile
    }
    // The arguments point into `in_`, so compaction has to wait until `decode` is done. The
    // interface goes by value, since `decode` may change the map that `known` points into.
    auto message = decode(object, known->second, opcode, in_.data() + at + kHeaderBytes, length - kHeaderBytes);
    compact_input();
    if (!message) return std::unexpected(message.error());
    close_passed_fds();
    return std::optional<Message>(std::move(*message));
  }
}

// A descriptor whose read ended at or before the next message's start came with messages that
// are all decoded: none of them took it, and no later message may.
void Connection::close_passed_fds() {
  const std::uint64_t next_start = in_base_ + in_at_;
  while (!fds_.empty() && fds_.front().to <= next_start) fds_.pop_front();
}

// Both branches keep `in_base_ + in_at_` unchanged, which the descriptor offsets depend on.
// Consumed bytes are otherwise left in front until there are 64 KiB of them, so that the rest is
// not moved for each small message.
void Connection::compact_input() {
  if (in_at_ == in_.size()) {
    in_base_ += in_.size();
    in_.clear();
    in_at_ = 0;
  } else if (in_at_ >= (std::size_t{1} << 16)) {
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(in_at_));
    in_base_ += in_at_;
    in_at_ = 0;
  }
}

Result<Message> Connection::decode(std::uint64_t object, Interface interface, std::uint32_t opcode,
                                   const std::uint8_t* args, std::size_t size) {
  const auto shapes = events_of(interface);
  if (opcode >= shapes.size()) {
    return finish("unknown opcode " + std::to_string(opcode) + " on " + std::string(interface_name(interface)));
  }
  // The opcode has been checked against the table, so this index is in range.
  const EventShape& shape = shapes[opcode];
  const auto where = std::string(interface_name(interface)) + "." + shape.name;
  auto broken = [&](std::string cause) { return finish(cause + " in " + where); };

  Message m;
  m.object = object;
  m.interface = interface;
  m.opcode = opcode;
  std::optional<std::uint64_t> new_id;
  std::size_t at = 0;
  for (const char* kind = shape.args; *kind; ++kind) {
    const std::size_t left = size - at;
    switch (*kind) {
      case 'u':
      case 'i':
      case 'f':
        if (left < 4) return broken("arguments beyond the message");
        // Signed and float arguments are kept as their raw 32 bits, without sign extension or
        // conversion.
        m.numbers.push_back(load<std::uint32_t>(args + at));
        at += 4;
        break;
      case 't':
      case 'n':
        if (left < 8) return broken("arguments beyond the message");
        m.numbers.push_back(load<std::uint64_t>(args + at));
        if (*kind == 'n') new_id = m.numbers.back();
        at += 8;
        break;
      case 's':
      case '?': {
        if (left < 4) return broken("arguments beyond the message");
        // The length counts the NUL but not the padding: "abcd" has length 5 and takes 4 + 8
        // bytes. Length 0 stands for a NULL string, which only `?` accepts.
        const auto n = load<std::uint32_t>(args + at);
        at += 4;
        if (n == 0) {
          if (*kind == 's') return broken("NULL string");
          m.strings.emplace_back(std::nullopt);
          break;
        }
        if (padded(n) > size - at) return broken("arguments beyond the message");
        if (args[at + n - 1] != 0) return broken("string without NUL");
        m.strings.emplace_back(std::string(reinterpret_cast<const char*>(args + at), n - 1));
        at += padded(n);
        break;
      }
      case 'h':
        if (fds_.empty()) return broken("no descriptor");
        // Descriptors are handed out in order of arrival, so each `h` takes the oldest one
        // waiting.
        m.fds.push_back(std::move(fds_.front().fd));
        fds_.pop_front();
        break;
    }
  }
  if (at != size) return broken("bytes after the arguments");

  if (new_id) {
    if (*new_id < kServerIdBase) return broken("server id " + hex(*new_id) + " below the server range");
    auto creates = shape.creates;
    // Only the device's `interface` event has a new id without a fixed interface; its first string
    // names it.
    if (!creates && !m.strings.empty() && m.strings.front()) creates = interface_named(*m.strings.front());
    if (creates) objects_[*new_id] = *creates;
  }
  // Runs after the new id is entered: the handshake's `connection` event adds the connection and
  // then removes object 0.
  if (shape.destroys) objects_.erase(object);
  return m;
}

// Encodes straight into `out_`, copying string arguments, so their text need only last for this
// call. Nothing is sent until `flush`.
void Connection::request(std::uint64_t object, std::uint32_t opcode, std::initializer_list<Arg> args) {
  const std::size_t start = out_.size();
  store<std::uint64_t>(out_, object);
  store<std::uint32_t>(out_, 0);  // the length, filled in below
  store<std::uint32_t>(out_, opcode);
  for (const Arg& a : args) {
    switch (a.kind) {
      case Arg::Kind::u32: store<std::uint32_t>(out_, static_cast<std::uint32_t>(a.number)); break;
      case Arg::Kind::u64: store<std::uint64_t>(out_, a.number); break;
      case Arg::Kind::string: {
        const auto n = static_cast<std::uint32_t>(a.text.size() + 1);
        store<std::uint32_t>(out_, n);
        out_.insert(out_.end(), a.text.begin(), a.text.end());
        // Adds the NUL and padding as zeros: "abcd" gets 4 of them, making 8 bytes.
        out_.resize(out_.size() + padded(n) - a.text.size(), 0);
        break;
      }
    }
  }
  // The length is known only now; it includes the 16 header bytes, so one u32 argument gives 20.
  const auto length = static_cast<std::uint32_t>(out_.size() - start);
  std::memcpy(out_.data() + start + 8, &length, sizeof length);
}

Result<void> Connection::flush() {
  if (broken_) return fail(*broken_);
  while (out_at_ < out_.size()) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error here instead of a SIGPIPE that could end the
    // process.
    const ssize_t n = ::send(socket_.get(), out_.data() + out_at_, out_.size() - out_at_, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A full socket counts as success; `out_at_` remembers where to go on, and `queued_bytes`
      // tells what is left.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      return fail("write to ei socket: " + files::errno_text(errno));
    }
    out_at_ += static_cast<std::size_t>(n);
  }
  out_.clear();
  out_at_ = 0;
  return {};
}

}  // namespace vellamor::ei
