// Key injection on X11 through XTest: the events look to every program like the real keyboard's.

#include <X11/keysym.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "platform/key_injector.h"
#include "platform/linux/paste_key_paths.h"
#include "platform/linux/x11_connection.h"

namespace quillet::platform {

namespace {

struct FreeKeySymbols {
  void operator()(xcb_key_symbols_t* symbols) const { xcb_key_symbols_free(symbols); }
};

// The sequence length follows from the size of the code point: U+00E9 takes the two-byte branch
// and gives 0xC3 0xA9. Only click_char's error text uses this; the key lookup works on keysyms.
std::string utf8(char32_t ch) {
  std::string out;
  if (ch < 0x80) {
    out += static_cast<char>(ch);
  } else if (ch < 0x800) {
    out += static_cast<char>(0xC0 | (ch >> 6));
    out += static_cast<char>(0x80 | (ch & 0x3F));
  } else if (ch < 0x10000) {
    out += static_cast<char>(0xE0 | (ch >> 12));
    out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (ch & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (ch >> 18));
    out += static_cast<char>(0x80 | ((ch >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (ch & 0x3F));
  }
  return out;
}

// The keysym of a character: Latin-1 is its own, the rest of Unicode is offset.
xcb_keysym_t keysym_of(char32_t ch) {
  // For example, "v" (0x76) stays 0x76, while U+0432 becomes 0x01000432. Control characters fall
  // outside both ranges and are offset too.
  return (ch >= 0x20 && ch <= 0x7e) || (ch >= 0xa0 && ch <= 0xff) ? ch : 0x01000000 | ch;
}

// Each call turns its key into a keycode, sends fake events and waits for the server's verdict.
// Success means the server accepted the events, not that a program acted on them. send does one
// half of a keystroke, so its caller must pair every press with a release.
class XTestSender final : public KeySender {
 public:
  XTestSender(std::string display, x11::Opened opened, xcb_key_symbols_t* symbols)
      : display_(std::move(display)),
        connection_(std::move(opened.connection)),
        symbols_(symbols) {}

  Status send(Key key, bool down) override {
    x11::SigpipeBlock no_sigpipe;
    const bool control = key == Key::control;
    const xcb_keycode_t code = keycode_of(control ? XK_Control_L : XK_Shift_L);
    if (code == 0) {
      // Keycode 0 is free to mean "not found", since X keycodes start at 8. A dead connection can
      // also leave the lookup empty-handed, so it is ruled out before the layout is blamed.
      if (xcb_connection_has_error(connection_.get()) != 0) {
        return make_error(x11::lost_connection(display_));
      }
      return make_error(std::string("no key gives ") + (control ? "Control" : "Shift") +
                        " in the active keyboard layout");
    }
    return check(fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code));
  }

  Status click_char(char32_t ch) override {
    x11::SigpipeBlock no_sigpipe;
    // The key whose unshifted symbol is the character: the one a person would press, so that
    // with Control held the focused program sees its paste shortcut whatever the layout.
    const xcb_keycode_t code = key_typing(keysym_of(ch));
    if (code == 0) {
      if (xcb_connection_has_error(connection_.get()) != 0) {
        return make_error(x11::lost_connection(display_));
      }
      return make_error("no key types \"" + utf8(ch) + "\" in the active keyboard layout");
    }
    // Both events go out before either is checked, so a refused press does not hold back the
    // release.
    const xcb_void_cookie_t down = fake(XCB_KEY_PRESS, code);
    const xcb_void_cookie_t up = fake(XCB_KEY_RELEASE, code);
    Status pressed = check(down);
    Status released = check(up);
    // The press's error wins; otherwise the release's result stands for the whole click.
    return pressed ? released : pressed;
  }

 private:
  xcb_void_cookie_t fake(std::uint8_t type, xcb_keycode_t code) {
    // For a fake key event the time is a delay, so XCB_CURRENT_TIME (zero) means at once. The
    // checked form ties an error to its cookie, where check can collect it.
    return xcb_test_fake_input_checked(connection_.get(), type, code, XCB_CURRENT_TIME, XCB_NONE, 0,
                                       0, 0);
  }

  Status check(xcb_void_cookie_t cookie) {
    if (xcb_generic_error_t* error = xcb_request_check(connection_.get(), cookie)) {
      const int code = error->error_code;
      std::free(error);
      return make_error("the X server refused a key event (error " + std::to_string(code) + ")");
    }
    // xcb_request_check also returns null when the connection is broken, so no error is not yet
    // success.
    if (xcb_connection_has_error(connection_.get()) != 0) {
      return make_error(x11::lost_connection(display_));
    }
    return {};
  }

  xcb_keycode_t keycode_of(xcb_keysym_t keysym) {
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols_.get(), keysym);
    if (codes == nullptr) {
      return 0;
    }
    // The list ends with XCB_NO_SYMBOL, so finding that in first place means no key has the
    // keysym.
    const xcb_keycode_t first = codes[0] == XCB_NO_SYMBOL ? 0 : codes[0];
    std::free(codes);
    return first;
  }

  xcb_keycode_t key_typing(xcb_keysym_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(connection_.get());
    // The counter is an int because max_keycode may be 255, where an eight-bit counter would wrap
    // to 0 and never finish.
    for (int code = setup->min_keycode; code <= setup->max_keycode; ++code) {
      const auto keycode = static_cast<xcb_keycode_t>(code);
      // Column 0 is the unshifted symbol. Where digits need Shift, "1" matches nothing here and
      // the fallback below finds its key.
      if (xcb_key_symbols_get_keysym(symbols_.get(), keycode, 0) == keysym) {
        return keycode;
      }
    }
    // Only behind a modifier or in the other group: still the key that types it.
    return keycode_of(keysym);
  }

  std::string display_;
  x11::Connection connection_;
  // Declared after connection_, so it is destroyed first, while the connection it was allocated on
  // still exists.
  std::unique_ptr<xcb_key_symbols_t, FreeKeySymbols> symbols_;
};

}  // namespace

Result<std::unique_ptr<KeySender>> open_xtest_key_sender() {
  auto current = x11::connect_to_current();
  if (!current) {
    return make_error(current.error());
  }
  const std::string& display = current->display;
  x11::Opened& opened = current->opened;
  xcb_connection_t* c = opened.connection.get();
  x11::SigpipeBlock no_sigpipe;
  const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(c, &xcb_test_id);
  // Tested before the reply, so that a lost connection is not reported as a missing extension.
  if (xcb_connection_has_error(c) != 0) {
    return make_error(x11::lost_connection(display));
  }
  if (xtest == nullptr || xtest->present == 0) {
    return make_error("the X display \"" + display + "\" has no XTest extension");
  }
  xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(c);
  if (symbols == nullptr) {
    return make_error(x11::lost_connection(display));
  }
  // The keymap is fetched on first use; fetch it now, while the server is known to answer.
  (void)xcb_key_symbols_get_keysym(symbols, xcb_get_setup(c)->min_keycode, 0);
  // Until the sender takes it, symbols has no owner: a return added between its allocation and
  // here would have to free it.
  std::unique_ptr<KeySender> sender =
      std::make_unique<XTestSender>(display, std::move(opened), symbols);
  return sender;
}

}  // namespace quillet::platform
