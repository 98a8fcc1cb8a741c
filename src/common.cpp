#include "common.h"

#include <pthread.h>
#include <uuid/uuid.h>

#include <chrono>
#include <cstring>
#include <memory>

namespace vellamor {
namespace {

void* thread_entry(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  try {
    (*body)();
  } catch (...) {
    // A worker that fails ends alone; it never takes the process down with it.
  }
  return nullptr;
}

Result<pthread_t> start_thread(std::size_t stack_bytes, bool detached, std::function<void()> body) {
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) return fail(std::string("thread attributes: ") + std::strerror(e));
  pthread_attr_setstacksize(&attr, stack_bytes);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* heap_body = new std::function<void()>(std::move(body));
  pthread_t id;
  int e = pthread_create(&id, &attr, thread_entry, heap_body);
  pthread_attr_destroy(&attr);
  if (e != 0) {
    delete heap_body;
    return fail(std::string("spawn thread: ") + std::strerror(e));
  }
  return id;
}

}  // namespace

Result<void> spawn_detached(std::function<void()> body) {
  TRY(start_thread(2u << 20, true, std::move(body)));
  return {};
}

Result<void> run_on_thread_and_join(std::size_t stack_bytes, std::function<void()> body) {
  pthread_t id = TRY(start_thread(stack_bytes, false, std::move(body)));
  pthread_join(id, nullptr);
  return {};
}

std::uint64_t unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string random_uuid_hex() {
  uuid_t id;
  uuid_generate_random(id);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char byte : id) {
    out += hex[byte >> 4];
    out += hex[byte & 0x0F];
  }
  return out;
}

std::string lossy_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) need = 2, lo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) need = 2;
    else if (c == 0xED) need = 2, hi = 0x9F;
    else if (c == 0xF0) need = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) need = 3, hi = 0x8F;
    std::size_t j = i + 1;
    int got = 0;
    for (; need > 0 && got < need && j < in.size(); ++got, ++j) {
      const auto b = static_cast<unsigned char>(in[j]);
      if (b < lo || b > hi) break;
      lo = 0x80;
      hi = 0xBF;
    }
    if (need > 0 && got == need) out.append(in.substr(i, j - i));
    else out += "\xEF\xBF\xBD";  // U+FFFD
    i = j;
  }
  return out;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace vellamor
