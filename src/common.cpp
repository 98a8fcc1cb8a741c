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

}  // namespace vellamor
