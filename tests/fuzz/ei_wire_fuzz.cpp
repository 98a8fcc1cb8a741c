// What an EI server sends on the socket the portal handed out: the byte stream with its
// descriptors, cut into messages and handled as a keyboard sender's session handles them (the
// handshake answered, pings answered, the keyboard and its keymap taken).
//
// Input layout: byte 0 picks the descriptors sent along (bits 0-1: how many, each a copy of one
// memory file) and how the stream is cut into writes (bits 2-7: 0 for one write, else that many
// times 7 bytes per write); byte 1 and bits 0-5 of byte 2 (little-endian) give the length of the
// memory file's content, which follows; bit 6 of byte 2 cuts the memory file to half its content
// once the first write is out, as a server that shrinks the keymap it announced; bit 7 of byte 2
// sends the descriptors with every write, not only the first. The rest is the stream. Each write
// is followed by a dispatch, so messages arrive split at every place; at the end the server
// closes. However the descriptors come, none outlives the session.

#include <dirent.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "fuzz_target.h"
#include "input_session.h"
#include "platform/ei.h"

using namespace vellamor;

namespace {

// Sends one piece, the descriptors with its first byte; false when the socket is full.
bool send_piece(int fd, std::string_view piece, const std::vector<int>& fds) {
  iovec iov{const_cast<char*>(piece.data()), piece.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * 3)> control{};
  if (!fds.empty()) {
    msg.msg_control = control.data();
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  const ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  return n == static_cast<ssize_t>(piece.size());
}

// The client's answers are read away so that its writes never fill the socket.
void drain(int fd) {
  std::array<char, 4096> sink;
  while (::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
  }
}

std::size_t open_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 0;
  std::size_t n = 0;
  while (::readdir(dir)) ++n;
  ::closedir(dir);
  return n;
}

struct Options {
  unsigned fd_count;
  std::size_t step;
  bool shrink;
  bool fds_every_write;
  std::string_view keymap;
  std::string_view stream;
};

void run(const Options& o) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
  UniqueFd server(pair[1]);
  auto connection = ei::Connection::open(UniqueFd(pair[0]));
  FUZZ_CHECK(connection.has_value());
  InputSession session(std::move(*connection));

  UniqueFd memory;
  std::vector<int> fds;
  if (o.fd_count) {
    memory.reset(::memfd_create("ei-fuzz-keymap", MFD_CLOEXEC));
    if (!memory || ::write(memory.get(), o.keymap.data(), o.keymap.size()) != static_cast<ssize_t>(o.keymap.size()))
      return;
    fds.assign(o.fd_count, memory.get());
  }

  std::string_view stream = o.stream;
  bool first = true;
  while (!stream.empty()) {
    const std::size_t n = o.step ? std::min(o.step, stream.size()) : stream.size();
    if (!send_piece(server.get(), stream.substr(0, n), first || o.fds_every_write ? fds : std::vector<int>{})) break;
    if (first && o.shrink && memory && ::ftruncate(memory.get(), static_cast<off_t>(o.keymap.size() / 2)) != 0) return;
    first = false;
    stream.remove_prefix(n);
    drain(server.get());
    if (!dispatch_ei_events(session)) return;
  }
  ::shutdown(server.get(), SHUT_WR);
  drain(server.get());
  (void)dispatch_ei_events(session);
  // A session whose keymap compiled answers the key lookups the paste makes.
  if (session.keymap) {
    (void)evdev_code_for(session, 'a');
    (void)evdev_code_for(session, kKeysymShiftL);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t keymap_size = std::min<std::size_t>(data[1] | ((data[2] & 0x3f) << 8), size - 3);
  const Options o{
      .fd_count = data[0] & 3u,
      .step = static_cast<std::size_t>(data[0] >> 2) * 7,
      .shrink = (data[2] & 0x40) != 0,
      .fds_every_write = (data[2] & 0x80) != 0,
      .keymap = fuzz::bytes_of(data + 3, keymap_size),
      .stream = fuzz::bytes_of(data + 3 + keymap_size, size - 3 - keymap_size),
  };
  const std::size_t before = open_descriptors();
  run(o);
  FUZZ_CHECK(open_descriptors() == before);
  return 0;
}
