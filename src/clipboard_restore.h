#pragma once
// The user's CLIPBOARD and PRIMARY contents around a paste, in every form (text, images, file
// lists, formatted text): saved before the pasted text replaces
// them, put back afterwards (at once when the paste failed, 3 s after it went out), and only
// where the selection still holds the pasted text.
//
// Quick pastes: each slot remembers which paste claimed it last and that paste's text. A paste
// keeps an older saved copy only while the selection still shows the text of the paste that
// claimed the slot; and a restore thread acts only while its own paste holds the claim. So after
// several quick pastes the last restore brings back what the user had before them (or what the
// user copied in between), instead of the first restore forgetting the copy and the last one
// finding nothing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common.h"
#include "platform/x11_selections.h"
#include "platform/x11_xtest.h"

namespace vellamor {

using x11::ClipboardHandle;
using x11::Selection;

struct PasteTiming {
  std::chrono::milliseconds settle = std::chrono::milliseconds(120);          // selections set -> keys
  std::chrono::milliseconds restore_after = std::chrono::milliseconds(3000);  // keys -> restore
  // How long the keys wait for the talk key's modifiers to come up, and how often they look.
  x11::HeldModifierTiming held_modifiers = x11::kHeldModifierTiming;
  // How long a paste right after another waits for the window to fetch the earlier text; never
  // past half the restore's delay, as the window would fetch the user's restored contents then.
  std::chrono::milliseconds previous_fetch = std::chrono::milliseconds(1000);
};
inline constexpr PasteTiming kPasteTiming{};

// At most this much of a selection is kept in all its forms; a larger one keeps its text alone.
inline constexpr std::size_t kSavedSelectionLimit = std::size_t{64} << 20;

struct SavedSelection {
  enum class State : std::uint8_t { Nothing, Empty, Saved };
  State state = State::Nothing;
  x11::SelectionContents contents;
  std::uint64_t claim = 0;     // the paste that claimed the slot last (0: none yet)
  std::string claimed_text;    // what that paste put on the selection
  std::uint64_t saved_by = 0;  // the paste whose save the contents come from
};

inline Guarded<SavedSelection> SAVED_CLIPBOARD;
inline Guarded<SavedSelection> SAVED_PRIMARY;

Guarded<SavedSelection>& saved_slot(Selection selection);

// The selection's text; none when it is empty or cannot be read.
std::optional<std::string> read_selection(Selection selection, ClipboardHandle& handle);

// The text on CLIPBOARD, marked for clipboard managers not to record it.
Result<void> set_clipboard_text(ClipboardHandle& handle, const std::string& text);

// Takes the saved value out of the slot and puts it back on the selection: saved contents are
// offered again in every form they were saved in (not marked, unless their owner had marked
// them), an empty save clears the selection, nothing saved does nothing.
void restore_selection(Selection selection, ClipboardHandle& handle);

// Saves both selections for the paste of `text` in every form their owners offer (keeping an
// older copy where the selection still shows the text of the paste that claimed the slot) and
// claims both slots. A selection that cannot be kept whole keeps its text alone, and the log
// says why. Returns this paste's
// claim, which its restore thread carries.
std::uint64_t save_selections(ClipboardHandle& handle, const std::string& text);

// Body of the restore thread of a paste that went out: after the wait, each selection still
// holding the pasted text gets its saved contents back; one that holds anything else keeps it and
// the saved copy is forgotten. A slot claimed by a later paste is left to that paste.
void restore_selections(std::string pasted, ClipboardHandle paste_handle, std::uint64_t claim,
                        PasteTiming timing = kPasteTiming);

// For a paste that failed before its text was offered: a slot it took over from an earlier paste
// (whose restore now skips it) gets its saved contents back at once; a slot it saved itself is
// forgotten, as its selection still holds those contents.
void release_claim(std::uint64_t claim, ClipboardHandle& handle);

// For the history copy: the CLIPBOARD copy saved before a paste is forgotten, so that a restore
// still due does not overwrite the copied text.
void forget_saved_clipboard();

}  // namespace vellamor
