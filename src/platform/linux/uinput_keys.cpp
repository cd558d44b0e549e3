/*
 * Types letters and presses control or shift through a virtual keyboard made with the kernel's
 * uinput driver. The first successful call of open_uinput_key_sender creates the device and keeps
 * its descriptor in a static; later calls wrap that same descriptor in a new sender. A sender
 * turns a key or letter into press and release events and writes them to the descriptor.
 */
#include "platform/uinput_keys.h"

#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/atomic_file.h"
#include "platform/log.h"

namespace quillet::platform {

namespace {

// The letters' keys, a to z, on a US keyboard.
constexpr std::array<unsigned short, 26> LETTER_KEYS = {
    KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I, KEY_J, KEY_K, KEY_L, KEY_M,
    KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R, KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};

// A new input device is opened by the compositor a moment after it appears; keys sent before
// that are lost.
constexpr std::chrono::milliseconds DEVICE_SETTLE{200};

// Reads errno as it stands, so it has to run before another call can change the value.
std::string errno_text() {
  return error_text(std::error_code(errno, std::generic_category()));
}

class UinputSender final : public KeySender {
 public:
  explicit UinputSender(int fd) : fd_(fd) {}

  Status send(Key key, bool down) override {
    return key_event(key == Key::control ? KEY_LEFTCTRL : KEY_LEFTSHIFT, down);
  }

  Status click_char(char32_t ch) override {
    // Capitals are folded to lower case and typed with shift held: 'Q' becomes 'q', index 16,
    // KEY_Q, and since lower differs from ch, shift goes down first.
    const char32_t lower = ch >= U'A' && ch <= U'Z' ? ch - U'A' + U'a' : ch;
    if (lower < U'a' || lower > U'z') {
      return make_error("the /dev/uinput keyboard types letters only");
    }
    const unsigned short code = LETTER_KEYS[lower - U'a'];
    const bool shifted = lower != ch;
    if (shifted) {
      if (Status s = key_event(KEY_LEFTSHIFT, true); !s) {
        return s;
      }
    }
    Status typed = key_event(code, true);
    if (typed) {
      typed = key_event(code, false);
    }
    // Shift is let go even when the letter failed, or it would stay pressed for whatever is typed
    // next; the letter's error wins over the release's.
    if (shifted) {
      Status released = key_event(KEY_LEFTSHIFT, false);
      if (typed) {
        typed = released;
      }
    }
    return typed;
  }

 private:
  // The key, then the report that ends the batch: without it the event waits unseen.
  Status key_event(unsigned short code, bool down) const {
    input_event events[2] = {};
    events[0].type = EV_KEY;
    events[0].code = code;
    events[0].value = down ? 1 : 0;
    events[1].type = EV_SYN;
    events[1].code = SYN_REPORT;
    const char* bytes = reinterpret_cast<const char*>(events);
    std::size_t left = sizeof events;
    while (left > 0) {
      const ssize_t n = ::write(fd_, bytes, left);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      // A zero count is treated as a failure too, as the loop would otherwise make no progress.
      if (n <= 0) {
        return make_error("/dev/uinput keyboard: " + errno_text());
      }
      bytes += n;
      left -= static_cast<std::size_t>(n);
    }
    return {};
  }

  // Not closed here: the senders of open_uinput_key_sender share one device.
  int fd_;
};

Result<int> make_device() {
  const int fd = ::open("/dev/uinput", O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return make_error("/dev/uinput: " + errno_text());
  }
  // The kernel drops events of a type or code that was not declared here, and the declarations
  // have to come before UI_DEV_CREATE.
  bool ok = ::ioctl(fd, UI_SET_EVBIT, EV_KEY) == 0 && ::ioctl(fd, UI_SET_EVBIT, EV_SYN) == 0 &&
            ::ioctl(fd, UI_SET_KEYBIT, KEY_LEFTCTRL) == 0 &&
            ::ioctl(fd, UI_SET_KEYBIT, KEY_LEFTSHIFT) == 0;
  for (const auto code : LETTER_KEYS) {
    ok = ok && ::ioctl(fd, UI_SET_KEYBIT, code) == 0;
  }
  uinput_setup setup{};
  setup.id.bustype = BUS_VIRTUAL;
  std::strncpy(setup.name, "Quillet paste keys", UINPUT_MAX_NAME_SIZE - 1);
  ok = ok && ::ioctl(fd, UI_DEV_SETUP, &setup) == 0 && ::ioctl(fd, UI_DEV_CREATE) == 0;
  if (!ok) {
    // Taken before close can change errno. After the first failed ioctl the rest are skipped, so
    // the text names that failure.
    const std::string why = errno_text();
    ::close(fd);
    return make_error("cannot make a keyboard on /dev/uinput: " + why);
  }
  std::this_thread::sleep_for(DEVICE_SETTLE);
  log_line("paste keys: a virtual keyboard on /dev/uinput");
  return fd;
}

}  // namespace

std::unique_ptr<KeySender> uinput_key_sender_on(int fd) {
  return std::make_unique<UinputSender>(fd);
}

Result<std::unique_ptr<KeySender>> open_uinput_key_sender() {
  // One device for the life of the process: each new one would be a keyboard plugged in.
  static std::mutex mutex;
  // Stays -1 when making the device fails, so the next call tries again.
  static int device = -1;
  std::lock_guard lock(mutex);
  if (device < 0) {
    auto made = make_device();
    if (!made) {
      return make_error(made.error());
    }
    device = *made;
  }
  return uinput_key_sender_on(device);
}

}  // namespace quillet::platform
