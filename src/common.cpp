#include "common.h"

#include <pthread.h>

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

// Decodes one UTF-8 sequence at `i`; returns its length, or 0 when it is not valid UTF-8.
std::size_t utf8_decode(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t len;
  char32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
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

std::string_view trim_white_space(std::string_view text) {
  // Leading.
  std::size_t start = 0;
  while (start < text.size()) {
    char32_t cp;
    std::size_t n = utf8_decode(text, start, cp);
    if (n == 0 || !is_white_space(cp)) break;
    start += n;
  }
  // Trailing: step back over continuation bytes to the start of each sequence.
  std::size_t end = text.size();
  while (end > start) {
    std::size_t lead = end - 1;
    while (lead > start && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
    char32_t cp;
    std::size_t n = utf8_decode(text, lead, cp);
    if (n == 0 || lead + n != end || !is_white_space(cp)) break;
    end = lead;
  }
  return text.substr(start, end - start);
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    std::size_t n = utf8_decode(text, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace vellamor
