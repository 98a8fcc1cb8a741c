#pragma once
// The last step of a round: the polished text goes onto CLIPBOARD and PRIMARY and Shift+Insert
// pastes it into the focused window, by the typing route of this run. The user's selections are
// saved first and come back afterwards (clipboard_restore.h).

#include <functional>
#include <optional>
#include <string>

#include "clipboard_restore.h"
#include "input_session_injector.h"

namespace vellamor {

// Why a paste did not go out: the message key shown to the user and the detail for the log.
struct PasteFailure {
  std::string key;
  std::string detail;
};

// Pastes `text` and returns none once the keys went out. An empty text touches nothing. Blocks
// the calling thread: the settle wait, the selection and X11 calls, or the injection thread's
// answer on the portal route (`injection` gives its wait). On X11 a talk key still held from the
// round that made the text is waited for and its grab ended; `newer_round_recording` says that a
// newer round records now, so a held talk key is that round's: the paste fails rather than take
// its key or its grab away.
std::optional<PasteFailure> paste_text(const std::string& text, PasteTiming timing = kPasteTiming,
                                       const InjectionTiming& injection = kInjectionTiming,
                                       bool newer_round_recording = false);

#ifdef VELLAMOR_TESTING
// Runs `hook` in every paste between the save of the selections and the offer of the text, so
// that a test can break the paste at that point; an empty function removes it.
void set_after_save_hook_for_tests(std::function<void()> hook);
#endif

}  // namespace vellamor
