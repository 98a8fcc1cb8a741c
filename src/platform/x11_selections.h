#pragma once
// Our own client of the X11 CLIPBOARD and PRIMARY selections: one xcb connection and one thread,
// started on first use and kept for the life of the process, owning both selections through one
// window. What the program offers is served from memory until another client takes the
// selection or the program clears it; handles are only views on that one connection, so
// releasing a handle never drops a selection.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common.h"

namespace vellamor::x11 {

enum class Selection : std::uint8_t { Clipboard = 0, Primary = 1 };

struct SelectionTiming {
  // How long a read waits for the owner's first answer, and then for each further INCR chunk.
  std::chrono::milliseconds answer_wait = std::chrono::milliseconds(1000);
  // The longest a whole read may take, however steadily the owner answers.
  std::chrono::milliseconds read_limit = std::chrono::milliseconds(10000);
  // An INCR transfer that we serve is dropped when the requestor takes no chunk for this long.
  std::chrono::milliseconds serve_stall = std::chrono::milliseconds(5000);
  // How long a caller waits for the selection thread when no other client is involved.
  std::chrono::milliseconds thread_wait = std::chrono::milliseconds(5000);
};
inline constexpr SelectionTiming kSelectionTiming{};

class SelectionClient;

// One form of a selection's contents, as its owner answered a conversion to `target`: the
// property type and format (8, 16 or 32) it used and the data, 32-bit items as four bytes each.
struct SelectionForm {
  std::string target;
  std::string type;
  std::uint8_t format = 8;
  std::string bytes;
  bool operator==(const SelectionForm&) const = default;
};

// A selection's contents in every form it was offered in, to be offered again as they were.
struct SelectionContents {
  std::vector<SelectionForm> forms;  // in the owner's order
  // The owner asked clipboard managers not to record it; offered again, the request goes along.
  bool exclude_from_history = false;

  // The forms in which the program offers a text.
  static SelectionContents of_text(const std::string& text, bool exclude_from_history = false);
  // The text a read of the selection would give: its UTF8_STRING form, else its STRING form,
  // where the owner answered with a text type.
  std::optional<std::string> text() const;
  std::size_t bytes() const;
};

// What saving a selection kept.
struct SavedContents {
  // Every form, or only the text forms when not all could be had; none when the selection has
  // no owner or nothing of it could be read.
  std::optional<SelectionContents> contents;
  // Set when the forms besides the text were dropped: why (target names and sizes only).
  std::string text_only_because;
};

// A view on the process's selection connection.
class ClipboardHandle {
 public:
  // The selection's text. Fails with a text when nobody owns it, the owner offers no text form,
  // the owner does not answer in time or the connection is gone. A selection the program owns
  // is answered from memory.
  Result<std::string> read(Selection selection);

  // Makes the text the selection's contents, owned with a real server time stamp; returns once
  // the server confirmed the ownership. `exclude_from_history` adds the target that asks
  // clipboard managers not to record the text.
  Result<void> offer(Selection selection, std::string text, bool exclude_from_history);

  // Every form the selection's owner offers except the selection protocol's own targets, within
  // one read limit for the whole set and at most `max_bytes` in all. When a form cannot be had
  // (refused, no answer, too large) or the owner lists none, falls back to the text alone, as
  // `read` gives it; an owner that stopped answering is not asked again.
  SavedContents save(Selection selection, std::size_t max_bytes);

  // Makes the contents the selection's, as `offer` does for a text: each form is served with
  // its own type and format, and TARGETS lists exactly these forms.
  Result<void> offer(Selection selection, SelectionContents contents);

  // Gives up the program's ownership of the selection; a selection owned by another client is
  // left alone.
  Result<void> clear(Selection selection);
  // How many times a form of the program's contents of the selection was handed to another
  // client so far (the window that pastes fetching the text, among others).
  std::uint64_t served(Selection selection) const;

 private:
  friend Result<ClipboardHandle> open_clipboard();
  explicit ClipboardHandle(std::shared_ptr<SelectionClient> client) : client_(std::move(client)) {}
  std::shared_ptr<SelectionClient> client_;
};

// A handle on the process's selection connection, which is made (or made again after it was
// lost) on the display named by DISPLAY.
Result<ClipboardHandle> open_clipboard();

}  // namespace vellamor::x11
