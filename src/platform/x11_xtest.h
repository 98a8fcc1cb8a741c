#pragma once
// Synthetic keys on X11 through the XTEST extension, on a connection of libxcb. xcb rather than
// Xlib: an unchecked xcb request drops the error the server may send for it, while Xlib routes
// every error to one process-wide handler that the key grabs need for themselves.

#include <cstdint>
#include <memory>
#include <optional>

#include "common.h"

struct xcb_connection_t;

namespace vellamor::x11 {

inline constexpr std::uint32_t kKeysymShiftL = 0xFFE1;
inline constexpr std::uint32_t kKeysymInsert = 0xFF63;

// One connection to the display named by DISPLAY, closed with the object.
class Display {
 public:
  // The server's refusal or an unusable DISPLAY gives the client's text for it.
  static Result<Display> open();
  xcb_connection_t* raw() const { return conn_.get(); }
  // Hands the connection over to a caller that closes it itself.
  xcb_connection_t* release() { return conn_.release(); }

 private:
  struct Close {
    void operator()(xcb_connection_t* c) const;
  };
  explicit Display(xcb_connection_t* c) : conn_(c) {}
  std::unique_ptr<xcb_connection_t, Close> conn_;
};

// The text for a connection that xcb marked broken (0 when it is fine).
std::string connection_error_text(int xcb_error);

// The lowest key code whose keyboard mapping carries the keysym at any group or level.
std::optional<std::uint8_t> x11_keycode_for(Display& display, std::uint32_t keysym);

// One XTEST FakeInput key event (time 0). The request is not waited for, and an error the server
// sends back for it is dropped.
Result<void> x11_fake_key(Display& display, std::uint8_t keycode, bool pressed);

// Shift+Insert on a connection of its own: the keys go out, then a flush and a round trip prove
// the server took them. A Shift that went down is always let up again.
Result<void> x11_send_shift_insert();

}  // namespace vellamor::x11
