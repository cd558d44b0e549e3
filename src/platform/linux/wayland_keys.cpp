// Paste keys on Wayland through the compositor's virtual keyboard (zwp_virtual_keyboard_v1,
// offered by wlroots compositors): the compositor hands the events to whichever window has the
// keyboard focus, a native Wayland one or one of XWayland's.
//
// The virtual keyboard speaks in key codes of a keymap of its own. It gets the seat's keymap
// when the seat tells it one with the paste keys (so the focused program sees the user's layout,
// unchanged), else the keymap of the XKB defaults (XKB_DEFAULT_LAYOUT and the rest, "us" when
// unset).

#include <sys/mman.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <cstring>
#include <ctime>
#include <string>

#include "platform/key_injector.h"
#include "platform/linux/paste_key_paths.h"
#include "platform/linux/wayland_connection.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace quillet::platform {

namespace {

struct FreeContext {
  void operator()(xkb_context* c) const { xkb_context_unref(c); }
};
struct FreeKeymap {
  void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
};
struct FreeState {
  void operator()(xkb_state* s) const { xkb_state_unref(s); }
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The seat's keyboard and its keymap as the compositor announces it.
struct SeatKeyboard {
  std::uint32_t capabilities = 0;
  std::string keymap;  // XKB text, empty when none came
};

void on_capabilities(void* data, wl_seat*, std::uint32_t caps) {
  static_cast<SeatKeyboard*>(data)->capabilities = caps;
}
void on_seat_name(void*, wl_seat*, const char*) {}
const wl_seat_listener SEAT_LISTENER = {on_capabilities, on_seat_name};

void on_keymap(void* data, wl_keyboard*, std::uint32_t format, int fd, std::uint32_t size) {
  Fd owned(fd);
  if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 || size == 0) {
    return;
  }
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) {
    return;
  }
  const char* text = static_cast<const char*>(map);
  static_cast<SeatKeyboard*>(data)->keymap.assign(text, strnlen(text, size));
  munmap(map, size);
}
void on_enter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
void on_leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
void on_key(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void on_modifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                  std::uint32_t) {}
void on_repeat(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
const wl_keyboard_listener KEYBOARD_LISTENER = {on_keymap, on_enter,     on_leave,
                                                on_key,    on_modifiers, on_repeat};

std::uint32_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1'000'000);
}

class VirtualKeyboardSender final : public KeySender {
 public:
  VirtualKeyboardSender(wayland::Connection connection, wl_seat* seat,
                        zwp_virtual_keyboard_manager_v1* manager, zwp_virtual_keyboard_v1* keyboard,
                        std::unique_ptr<xkb_context, FreeContext> context,
                        std::unique_ptr<xkb_keymap, FreeKeymap> keymap,
                        std::unique_ptr<xkb_state, FreeState> state)
      : connection_(std::move(connection)),
        seat_(seat),
        manager_(manager),
        keyboard_(keyboard),
        context_(std::move(context)),
        keymap_(std::move(keymap)),
        state_(std::move(state)) {}

  ~VirtualKeyboardSender() override {
    zwp_virtual_keyboard_v1_destroy(keyboard_);
    zwp_virtual_keyboard_manager_v1_destroy(manager_);
    wl_seat_destroy(seat_);
    // Whatever is still queued goes out before the connection closes.
    wl_display_flush(connection_.display());
  }

  Status send(Key key, bool down) override {
    const bool control = key == Key::control;
    const xkb_keycode_t code = key_with(control ? XKB_KEY_Control_L : XKB_KEY_Shift_L, false);
    if (code == XKB_KEYCODE_INVALID) {
      return make_error(std::string("no key gives ") + (control ? "Control" : "Shift") +
                        " in the keyboard layout");
    }
    return press(code, down);
  }

  Status click_char(char32_t ch) override {
    const xkb_keysym_t sym = xkb_utf32_to_keysym(ch);
    // The key whose unshifted symbol is the character, as a person would press it.
    const xkb_keycode_t code = key_with(sym, true);
    if (sym == XKB_KEY_NoSymbol || code == XKB_KEYCODE_INVALID) {
      char utf8[8] = {};
      xkb_keysym_to_utf8(sym, utf8, sizeof utf8);
      return make_error("no key types \"" + std::string(utf8) + "\" in the keyboard layout");
    }
    Status pressed = press(code, true);
    Status released = press(code, false);
    return pressed ? released : pressed;
  }

 private:
  Status press(xkb_keycode_t code, bool down) {
    // Wayland key codes are evdev codes: XKB's less 8.
    zwp_virtual_keyboard_v1_key(
        keyboard_, now_ms(), code - 8,
        down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    xkb_state_update_key(state_.get(), code, down ? XKB_KEY_DOWN : XKB_KEY_UP);
    zwp_virtual_keyboard_v1_modifiers(
        keyboard_, xkb_state_serialize_mods(state_.get(), XKB_STATE_MODS_DEPRESSED),
        xkb_state_serialize_mods(state_.get(), XKB_STATE_MODS_LATCHED),
        xkb_state_serialize_mods(state_.get(), XKB_STATE_MODS_LOCKED),
        xkb_state_serialize_layout(state_.get(), XKB_STATE_LAYOUT_EFFECTIVE));
    // A round trip per event: the compositor has taken it (or refused it) before the next one.
    return connection_.roundtrip();
  }

  // The first key of the keymap whose symbol at the first level of the first layout is `sym`;
  // with `any_level`, a key that gives it at another level when no key gives it unshifted.
  xkb_keycode_t key_with(xkb_keysym_t sym, bool any_level) const {
    const xkb_keycode_t min = xkb_keymap_min_keycode(keymap_.get());
    const xkb_keycode_t max = xkb_keymap_max_keycode(keymap_.get());
    for (int pass = 0; pass < (any_level ? 2 : 1); ++pass) {
      for (xkb_keycode_t code = min; code <= max; ++code) {
        const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap_.get(), code, 0);
        for (xkb_level_index_t level = 0; level < (pass == 0 ? 1u : levels); ++level) {
          const xkb_keysym_t* syms = nullptr;
          const int n = xkb_keymap_key_get_syms_by_level(keymap_.get(), code, 0, level, &syms);
          for (int i = 0; i < n; ++i) {
            if (syms[i] == sym) {
              return code;
            }
          }
        }
      }
    }
    return XKB_KEYCODE_INVALID;
  }

  wayland::Connection connection_;
  wl_seat* seat_;
  zwp_virtual_keyboard_manager_v1* manager_;
  zwp_virtual_keyboard_v1* keyboard_;
  std::unique_ptr<xkb_context, FreeContext> context_;
  std::unique_ptr<xkb_keymap, FreeKeymap> keymap_;
  std::unique_ptr<xkb_state, FreeState> state_;
};

// Whether the keymap has keys for Control, Shift and an unshifted "v".
bool has_paste_keys(xkb_keymap* keymap) {
  bool control = false, shift = false, v = false;
  const xkb_keycode_t max = xkb_keymap_max_keycode(keymap);
  for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= max; ++code) {
    const xkb_keysym_t* syms = nullptr;
    const int n = xkb_keymap_key_get_syms_by_level(keymap, code, 0, 0, &syms);
    for (int i = 0; i < n; ++i) {
      control = control || syms[i] == XKB_KEY_Control_L;
      shift = shift || syms[i] == XKB_KEY_Shift_L;
      v = v || syms[i] == XKB_KEY_v;
    }
  }
  return control && shift && v;
}

}  // namespace

bool virtual_keyboard_offered() {
  auto connection = wayland::Connection::open();
  return connection && connection->offered(zwp_virtual_keyboard_manager_v1_interface.name) > 0;
}

Result<std::unique_ptr<KeySender>> open_virtual_keyboard_sender() {
  auto connection = wayland::Connection::open();
  if (!connection) {
    return make_error(connection.error());
  }
  auto* manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
      connection->bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
  if (manager == nullptr) {
    return make_error(std::string(
        "the Wayland compositor offers no virtual keyboard (zwp_virtual_keyboard_manager_v1)"));
  }
  auto* seat = static_cast<wl_seat*>(connection->bind(&wl_seat_interface, 5));
  if (seat == nullptr) {
    zwp_virtual_keyboard_manager_v1_destroy(manager);
    return make_error(std::string("the Wayland compositor offers no seat"));
  }
  SeatKeyboard seat_keyboard;
  wl_seat_add_listener(seat, &SEAT_LISTENER, &seat_keyboard);
  Status seen = connection->roundtrip();
  wl_keyboard* keyboard = nullptr;
  if (seen && (seat_keyboard.capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0) {
    keyboard = wl_seat_get_keyboard(seat);
    wl_keyboard_add_listener(keyboard, &KEYBOARD_LISTENER, &seat_keyboard);
    seen = connection->roundtrip();
  }
  if (keyboard != nullptr) {
    if (wl_keyboard_get_version(keyboard) >= WL_KEYBOARD_RELEASE_SINCE_VERSION) {
      wl_keyboard_release(keyboard);
    } else {
      wl_keyboard_destroy(keyboard);
    }
  }
  auto fail = [&](std::string reason) -> Result<std::unique_ptr<KeySender>> {
    wl_seat_destroy(seat);
    zwp_virtual_keyboard_manager_v1_destroy(manager);
    return make_error(std::move(reason));
  };
  if (!seen) {
    return fail(seen.error());
  }

  std::unique_ptr<xkb_context, FreeContext> context(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
  if (!context) {
    return fail("the keyboard layouts (libxkbcommon) cannot be read");
  }
  std::unique_ptr<xkb_keymap, FreeKeymap> keymap;
  if (!seat_keyboard.keymap.empty()) {
    keymap.reset(xkb_keymap_new_from_string(context.get(), seat_keyboard.keymap.c_str(),
                                            XKB_KEYMAP_FORMAT_TEXT_V1,
                                            XKB_KEYMAP_COMPILE_NO_FLAGS));
    // The seat's keymap may be another virtual keyboard's, made for a few symbols only.
    if (keymap && !has_paste_keys(keymap.get())) {
      keymap.reset();
    }
  }
  if (!keymap) {
    keymap.reset(xkb_keymap_new_from_names(context.get(), nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS));
  }
  if (!keymap) {
    return fail("no keyboard layout could be compiled (is xkb-data installed?)");
  }
  // Follows the modifiers our own presses hold, for the compositor.
  std::unique_ptr<xkb_state, FreeState> state(xkb_state_new(keymap.get()));
  if (!state) {
    return fail("the keyboard layout's key state could not be made (out of memory?)");
  }
  std::unique_ptr<char, decltype(&std::free)> text(
      xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1), &std::free);
  if (!text) {
    return fail("the keyboard layout could not be written out");
  }
  const std::size_t size = std::strlen(text.get()) + 1;
  Fd file(memfd_create("quillet-keymap", MFD_CLOEXEC));
  if (file.get() < 0 || ::write(file.get(), text.get(), size) != static_cast<ssize_t>(size)) {
    return fail("the keyboard layout could not be handed over: " +
                std::string(std::strerror(errno)));
  }

  auto* virtual_keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager, seat);
  zwp_virtual_keyboard_v1_keymap(virtual_keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, file.get(),
                                 static_cast<std::uint32_t>(size));
  if (Status taken = connection->roundtrip(); !taken) {
    zwp_virtual_keyboard_v1_destroy(virtual_keyboard);
    return fail(taken.error());
  }
  std::unique_ptr<KeySender> sender = std::make_unique<VirtualKeyboardSender>(
      std::move(*connection), seat, manager, virtual_keyboard, std::move(context),
      std::move(keymap), std::move(state));
  return sender;
}

}  // namespace quillet::platform
