#pragma once
// Our client of the EI (emulated input) wire protocol, the sender side of a keyboard: the byte
// stream read from a non-blocking socket and cut into messages, the arguments decoded by each
// interface's event table, descriptors taken from SCM_RIGHTS, the ids of the objects the server
// has created, and a queue of requests written out without ever blocking.
//
// Only the interfaces a keyboard sender meets are known here. Objects of other interfaces (a
// pointer the server announces on a device, say) are never entered into the map, so their
// messages are skipped by their length like those of any object the client does not know.
//
// A server that breaks the wire rules (a length out of range, a string without its NUL, an
// unknown opcode on a known object, a new id outside the server's range, arguments that do not
// fill their message) finishes the connection: the call that met it and every later call fail
// with the same text.
//
// Descriptors share the process's table with everything else, so none is held longer than its
// message needs: the descriptors of one read belong to the messages that begin within it, are
// taken by their `h` arguments, and whatever those messages leave is closed as soon as the
// decoding has passed them. More than a few descriptors waiting for a message that has not come
// is a broken rule too.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common.h"
#include "platform/fd.h"

namespace vellamor::ei {

inline constexpr std::uint64_t kServerIdBase = 0xff00000000000000ULL;
inline constexpr std::size_t kHeaderBytes = 16;
inline constexpr std::uint32_t kMaxMessageBytes = 1U << 20;
// Descriptors that may wait for the rest of their message. A message takes at most one (the
// keymap), so a sender that does not flood never comes near it.
inline constexpr std::size_t kMaxPendingFds = 4;

enum class Interface : std::uint8_t { handshake, connection, callback, pingpong, seat, device, keyboard };

// The interface's protocol name, e.g. "ei_keyboard".
std::string_view interface_name(Interface interface);

// Opcodes, counted per interface and direction.
namespace handshake_request {
inline constexpr std::uint32_t handshake_version = 0, finish = 1, context_type = 2, name = 3, interface_version = 4;
}
namespace handshake_event {
inline constexpr std::uint32_t handshake_version = 0, interface_version = 1, connection = 2;
}
namespace connection_event {
inline constexpr std::uint32_t disconnected = 0, seat = 1, invalid_object = 2, ping = 3;
}
namespace pingpong_request {
inline constexpr std::uint32_t done = 0;
}
namespace seat_request {
inline constexpr std::uint32_t release = 0, bind = 1;
}
namespace seat_event {
inline constexpr std::uint32_t destroyed = 0, name = 1, capability = 2, done = 3, device = 4;
}
namespace device_request {
inline constexpr std::uint32_t release = 0, start_emulating = 1, stop_emulating = 2, frame = 3;
}
namespace device_event {
inline constexpr std::uint32_t destroyed = 0, name = 1, device_type = 2, dimensions = 3, region = 4, interface = 5,
                               done = 6, resumed = 7, paused = 8;
}
namespace keyboard_request {
inline constexpr std::uint32_t release = 0, key = 1;
}
namespace keyboard_event {
inline constexpr std::uint32_t destroyed = 0, keymap = 1, key = 2, modifiers = 3;
}

// One event from the server, its arguments by kind in wire order: every fixed-size argument
// (u32, i32 and float bits, u64, object and new ids, the version after a new id) in `numbers`,
// every string in `strings` (nullopt for a NULL one), every descriptor in `fds`.
struct Message {
  std::uint64_t object = 0;
  Interface interface = Interface::handshake;
  std::uint32_t opcode = 0;
  std::vector<std::uint64_t> numbers;
  std::vector<std::optional<std::string>> strings;
  std::vector<UniqueFd> fds;
};

// One argument of a request.
struct Arg {
  enum class Kind : std::uint8_t { u32, u64, string } kind;
  std::uint64_t number = 0;
  std::string_view text;
};
inline Arg u32(std::uint32_t v) { return {Arg::Kind::u32, v, {}}; }
inline Arg u64(std::uint64_t v) { return {Arg::Kind::u64, v, {}}; }
inline Arg string(std::string_view s) { return {Arg::Kind::string, 0, s}; }

class Connection {
 public:
  // Takes over a connected stream socket. Reads and writes never wait, whether or not the socket
  // itself is non-blocking. Only the handshake object (id 0) is known at first.
  static Result<Connection> open(UniqueFd socket);

  Connection(Connection&&) = default;
  Connection& operator=(Connection&&) = default;

  // Reads what the socket holds now. Nothing there yet is not an error. End of stream fails with
  // "unexpected EOF reading ei socket"; the bytes read before it stay for `next`. Reading stops
  // early, with `more_to_read` set, once a whole message's worth of bytes or more than
  // kMaxPendingFds descriptors wait to be decoded: `next` makes room, then `receive` goes on.
  Result<void> receive();
  bool more_to_read() const { return more_to_read_; }

  // The next complete message for a known object, or nullopt when no complete one is buffered.
  // Messages for unknown objects are skipped. New server objects are entered and destroyed ones
  // removed as their events pass. Descriptors no message can take any more are closed here.
  Result<std::optional<Message>> next();

  // Queues one request on `object`.
  void request(std::uint64_t object, std::uint32_t opcode, std::initializer_list<Arg> args);

  // Writes as much of the queue as the socket takes now; the rest waits for the next flush.
  Result<void> flush();

  // Drops an object that the client stops using (a pingpong after its answer).
  void forget(std::uint64_t object) { objects_.erase(object); }
  std::optional<Interface> interface_of(std::uint64_t object) const;
  std::size_t queued_bytes() const { return out_.size() - out_at_; }

 private:
  explicit Connection(UniqueFd socket);
  Result<Message> decode(std::uint64_t object, Interface interface, std::uint32_t opcode, const std::uint8_t* args,
                         std::size_t size);
  std::unexpected<std::string> finish(std::string text);
  void compact_input();
  void close_passed_fds();

  // A received descriptor with the stream offsets of the read that brought it: only a message
  // that begins in [from, to) can take it.
  struct PendingFd {
    UniqueFd fd;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
  };

  UniqueFd socket_;
  std::vector<std::uint8_t> in_;
  std::size_t in_at_ = 0;
  std::uint64_t in_base_ = 0;  // the stream offset of in_[0]
  std::deque<PendingFd> fds_;
  bool more_to_read_ = false;
  std::vector<std::uint8_t> out_;
  std::size_t out_at_ = 0;
  std::unordered_map<std::uint64_t, Interface> objects_;
  std::optional<std::string> broken_;  // a broken wire rule: every call fails with it
  std::optional<std::string> ended_;   // end of stream or a read error: reads fail with it
};

}  // namespace vellamor::ei
