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
  // No key reached the window because a newer round holds the talk key (pressed again, perhaps
  // right as the keys went out): the selections are back, and the paste may be made again once
  // that round's key is up.
  bool newer_round = false;
};

// Says whether a round newer than the one whose text is pasted records now with its talk key held.
using NewerRoundHolds = std::function<bool()>;

// Pastes `text` and returns none once the keys went out. An empty text touches nothing. Blocks
// the calling thread: the settle wait, the selection and X11 calls, or the injection thread's
// answer on the portal route (`injection` gives its wait). On X11 a talk key still held from the
// round that made the text is waited for and its grab ended. A talk key held for a newer round
// (`newer_round_holds`, asked at the start and again right before the keys; on X11 also any key
// pressed once the wait is over) is that round's: no key goes out, and the failure says so.
std::optional<PasteFailure> paste_text(const std::string& text, PasteTiming timing = kPasteTiming,
                                       const InjectionTiming& injection = kInjectionTiming,
                                       const NewerRoundHolds& newer_round_holds = {});

// Whether the native route's talk key is down, every event the server sent its registrar read;
// false on the other routes and when that cannot be known.
bool native_talk_key_down();

#ifdef VELLAMOR_TESTING
// Runs `hook` in every paste between the save of the selections and the offer of the text, so
// that a test can break the paste at that point; an empty function removes it.
void set_after_save_hook_for_tests(std::function<void()> hook);
// Runs `hook` in every paste once the wait for held keys is over (on EI, the wait for the device
// route's modifiers), right before the last look at the keys and the rounds (a test presses the
// talk key again there).
void set_before_keys_hook_for_tests(std::function<void()> hook);
#endif

}  // namespace vellamor
