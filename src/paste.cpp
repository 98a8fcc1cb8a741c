#include "paste.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "input_route.h"
#include "input_session_injector.h"
#include "log.h"
#include "platform/x11_xtest.h"

namespace vellamor {

namespace {

constexpr std::string_view kWriteFailed = "error.write_failed";

// The injection thread's failure kinds, in its numbering, and the keys the user sees for them.
constexpr std::string_view kInjectionKeys[] = {"error.needs_input_permission", "error.input_reconnecting",
                                               kWriteFailed};

std::optional<PasteFailure> send_shift_insert(const InjectionTiming& injection) {
  if (current_input_route() == InputRoute::X11) {
    if (auto sent = x11::x11_send_shift_insert(); !sent) return PasteFailure{std::string(kWriteFailed), sent.error()};
    return std::nullopt;
  }
  auto answer = send_injection_request(InjectionKind::Paste, injection);
  if (answer.done()) return std::nullopt;
  const auto kind = static_cast<std::size_t>(answer.kind);
  const auto key = kind < std::size(kInjectionKeys) ? kInjectionKeys[kind] : kWriteFailed;
  return PasteFailure{std::string(key), std::move(answer.text)};
}

}  // namespace

std::optional<PasteFailure> paste_text(const std::string& text, PasteTiming timing, const InjectionTiming& injection) {
  if (text.empty()) return std::nullopt;
  auto handle = x11::open_clipboard();
  if (!handle) return PasteFailure{std::string(kWriteFailed), handle.error()};

  const std::uint64_t claim = save_selections(*handle, text);
  // Nothing was replaced yet: the saved copies stay in their slots and nothing is restored.
  if (auto set = set_clipboard_text(*handle, text); !set) return PasteFailure{std::string(kWriteFailed), set.error()};
  if (auto primary = handle->offer(Selection::Primary, text, true); !primary)
    log_line("primary selection not set: " + primary.error());

  std::this_thread::sleep_for(timing.settle);
  auto failure = send_shift_insert(injection);
  if (failure) {
    restore_selection(Selection::Clipboard, *handle);
    restore_selection(Selection::Primary, *handle);
    return failure;
  }
  auto started = spawn_detached([text, paste_handle = *handle, claim, timing] {
    restore_selections(text, paste_handle, claim, timing);
  });
  if (!started) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  return std::nullopt;
}

}  // namespace vellamor
