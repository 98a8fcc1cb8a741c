#include "clipboard_restore.h"

#include <atomic>
#include <thread>

#include "log.h"

namespace vellamor {

namespace {

constexpr Selection kBoth[] = {Selection::Clipboard, Selection::Primary};

std::atomic<std::uint64_t> last_claim{0};

void forget(SavedSelection& slot) {
  slot.state = SavedSelection::State::Nothing;
  slot.contents = {};
}

// The slot's lock is held by the caller.
void put_back(SavedSelection& slot, Selection selection, ClipboardHandle& handle) {
  const auto state = slot.state;
  auto contents = std::move(slot.contents);
  forget(slot);
  // Failures of the restore are neither reported nor logged: there is nobody left to tell.
  if (state == SavedSelection::State::Saved) (void)handle.offer(selection, std::move(contents));
  else if (state == SavedSelection::State::Empty) (void)handle.clear(selection);
}

}  // namespace

Guarded<SavedSelection>& saved_slot(Selection selection) {
  return selection == Selection::Clipboard ? SAVED_CLIPBOARD : SAVED_PRIMARY;
}

std::optional<std::string> read_selection(Selection selection, ClipboardHandle& handle) {
  auto text = handle.read(selection);
  if (!text || text->empty()) return std::nullopt;
  return std::move(*text);
}

Result<void> set_clipboard_text(ClipboardHandle& handle, const std::string& text) {
  return handle.offer(Selection::Clipboard, text, true);
}

void restore_selection(Selection selection, ClipboardHandle& handle) {
  auto slot = saved_slot(selection).lock();
  if (slot.broken()) return;
  put_back(*slot, selection, handle);
}

std::uint64_t save_selections(ClipboardHandle& handle, const std::string& text) {
  const std::uint64_t claim = ++last_claim;
  for (Selection selection : kBoth) {
    auto slot = saved_slot(selection).lock();
    if (slot.broken()) continue;
    auto saved = handle.save(selection, kSavedSelectionLimit);
    std::optional<std::string> current;
    if (saved.contents) current = saved.contents->text();
    if (current && current->empty()) current.reset();
    // A copy saved by an earlier paste is kept only while that paste's text is still showing;
    // anything else there is what the user has now.
    if (slot->state == SavedSelection::State::Nothing || current != slot->claimed_text) {
      if (!saved.text_only_because.empty()) log_line("clipboard kept as text only: " + saved.text_only_because);
      slot->state = saved.contents ? SavedSelection::State::Saved : SavedSelection::State::Empty;
      slot->contents = std::move(saved.contents).value_or(x11::SelectionContents{});
      slot->saved_by = claim;
    }
    slot->claim = claim;
    slot->claimed_text = text;
  }
  return claim;
}

void restore_selections(std::string pasted, ClipboardHandle paste_handle, std::uint64_t claim, PasteTiming timing) {
  std::this_thread::sleep_for(timing.restore_after);
  auto handle = x11::open_clipboard();
  if (!handle) return;  // the saved copies stay for a later paste
  for (Selection selection : kBoth) {
    auto slot = saved_slot(selection).lock();
    if (slot.broken() || slot->claim != claim) continue;
    if (read_selection(selection, *handle) == pasted) put_back(*slot, selection, *handle);
    else forget(*slot);
  }
  // The paste's handle was kept until here so that the pasted text stayed offered.
  (void)paste_handle;
}

void release_claim(std::uint64_t claim, ClipboardHandle& handle) {
  for (Selection selection : kBoth) {
    auto slot = saved_slot(selection).lock();
    if (slot.broken() || slot->claim != claim) continue;
    if (slot->saved_by == claim) forget(*slot);
    else put_back(*slot, selection, handle);
  }
}

void forget_saved_clipboard() {
  auto slot = SAVED_CLIPBOARD.lock();
  forget(*slot);
}

}  // namespace vellamor
