#pragma once
// Our own client of the X11 CLIPBOARD and PRIMARY selections: one xcb connection and one thread,
// started on first use and kept for the life of the process, owning both selections through one
// window. Texts the program offers are served from memory until another client takes the
// selection or the program clears it; handles are only views on that one connection, so
// releasing a handle never drops a selection.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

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

  // Gives up the program's ownership of the selection; a selection owned by another client is
  // left alone.
  Result<void> clear(Selection selection);

 private:
  friend Result<ClipboardHandle> open_clipboard();
  explicit ClipboardHandle(std::shared_ptr<SelectionClient> client) : client_(std::move(client)) {}
  std::shared_ptr<SelectionClient> client_;
};

// A handle on the process's selection connection, which is made (or made again after it was
// lost) on the display named by DISPLAY.
Result<ClipboardHandle> open_clipboard();

}  // namespace vellamor::x11
