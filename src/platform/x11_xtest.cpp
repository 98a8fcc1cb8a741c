#include "platform/x11_xtest.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <string>

namespace vellamor::x11 {

void Display::Close::operator()(xcb_connection_t* c) const { xcb_disconnect(c); }

std::string connection_error_text(int xcb_error) {
  switch (xcb_error) {
    case 0: return "no error";
    case XCB_CONN_ERROR: return "the connection to the X server failed or was lost";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "the X server lacks an extension the request needs";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED: return "a request was longer than the X server accepts";
    case XCB_CONN_CLOSED_PARSE_ERR: return "the display name cannot be parsed";
    case XCB_CONN_CLOSED_INVALID_SCREEN: return "the X server has no such screen";
    case XCB_CONN_CLOSED_FDPASSING_FAILED: return "passing a file descriptor to the X server failed";
    default: return "X connection error " + std::to_string(xcb_error);
  }
}

Result<Display> Display::open() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return fail("DISPLAY is not set");
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (int err = xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return fail(std::string("cannot open display ") + name + ": " + connection_error_text(err));
  }
  return Display(c);
}

namespace {

std::string broken(xcb_connection_t* c) { return connection_error_text(xcb_connection_has_error(c)); }

}  // namespace

std::optional<std::uint8_t> x11_keycode_for(Display& display, std::uint32_t keysym) {
  xcb_connection_t* c = display.raw();
  const xcb_setup_t* setup = xcb_get_setup(c);
  const int min = setup->min_keycode, max = setup->max_keycode;
  if (max < min) return std::nullopt;
  auto cookie = xcb_get_keyboard_mapping(c, static_cast<xcb_keycode_t>(min), static_cast<std::uint8_t>(max - min + 1));
  std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&std::free)> reply(
      xcb_get_keyboard_mapping_reply(c, cookie, nullptr), &std::free);
  if (!reply) return std::nullopt;
  const int per_key = reply->keysyms_per_keycode;
  if (per_key == 0) return std::nullopt;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
  const int count = xcb_get_keyboard_mapping_keysyms_length(reply.get());
  for (int i = 0; (i + 1) * per_key <= count; ++i) {
    for (int j = 0; j < per_key; ++j) {
      if (syms[i * per_key + j] != keysym) continue;
      const int code = min + i;
      if (code > 0xFF) return std::nullopt;
      return static_cast<std::uint8_t>(code);
    }
  }
  return std::nullopt;
}

Result<void> x11_fake_key(Display& display, std::uint8_t keycode, bool pressed) {
  xcb_connection_t* c = display.raw();
  // Sending an extension request that the server lacks would make xcb close the connection.
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_test_id);
  if (!ext) return fail("XTEST lookup: " + broken(c));
  if (!ext->present) return fail("the X server has no XTEST extension");
  xcb_test_fake_input(c, pressed ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  if (xcb_connection_has_error(c)) return fail("XTEST key event: " + broken(c));
  return {};
}

Result<void> x11_send_shift_insert() {
  auto display = Display::open();
  if (!display) return fail("no X display to write through: " + display.error());
  xcb_connection_t* c = display->raw();

  Result<void> keys;
  if (auto shift = x11_keycode_for(*display, kKeysymShiftL); !shift) {
    keys = fail("no keycode for Shift");
  } else if (auto insert = x11_keycode_for(*display, kKeysymInsert); !insert) {
    keys = fail("no keycode for Insert");
  } else {
    keys = x11_fake_key(*display, *shift, true);
    if (keys) keys = x11_fake_key(*display, *insert, true);
    if (keys) keys = x11_fake_key(*display, *insert, false);
    // Shift goes up in every case, so that a half-sent combination never leaves it held.
    auto shift_up = x11_fake_key(*display, *shift, false);
    if (keys) keys = shift_up;
  }

  Result<void> flushed;
  if (xcb_flush(c) <= 0) flushed = fail(broken(c));

  Result<void> answered;
  xcb_generic_error_t* error = nullptr;
  std::unique_ptr<xcb_get_input_focus_reply_t, decltype(&std::free)> focus(
      xcb_get_input_focus_reply(c, xcb_get_input_focus(c), &error), &std::free);
  if (!focus) {
    std::string why = error ? "X error " + std::to_string(error->error_code) : broken(c);
    answered = fail("keys were sent but the server never answered: " + why);
  }
  std::free(error);

  if (!keys) return keys;
  if (!flushed) return flushed;
  return answered;
}

}  // namespace vellamor::x11
