#include "platform/linux/x11_hotkeys.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/accelerator.h"
#include "platform/linux/x11_connection.h"
#include "platform/log.h"

namespace quillet::platform {

namespace {

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

constexpr std::uint16_t LOCK = XCB_MOD_MASK_LOCK;
constexpr std::uint8_t BAD_ACCESS = 10;

// Between tries to reach a display that went away: soon at first (a restarting server is back in
// well under a second), then no busier than one try every two seconds.
constexpr std::chrono::milliseconds FIRST_RECONNECT_PAUSE{100};
constexpr std::chrono::milliseconds LONGEST_RECONNECT_PAUSE{2000};

// The two XKB requests that turn on detectable auto-repeat for this connection, sent raw: the
// machine has the XKB protocol on the server, not always its client headers.
xcb_extension_t xkb_extension = {"XKEYBOARD", 0};

struct XkbUseExtension {
  std::uint8_t major;
  std::uint8_t minor;
  std::uint16_t length;
  std::uint16_t wanted_major;
  std::uint16_t wanted_minor;
};

struct XkbPerClientFlags {
  std::uint8_t major;
  std::uint8_t minor;
  std::uint16_t length;
  std::uint16_t device_spec;
  std::uint16_t pad;
  std::uint32_t change;
  std::uint32_t value;
  std::uint32_t ctrls_to_change;
  std::uint32_t auto_ctrls;
  std::uint32_t auto_ctrls_values;
};

template <class Request>
bool xkb_request(xcb_connection_t* c, Request request, std::uint8_t minor) {
  iovec parts[4] = {};
  parts[2].iov_base = &request;
  parts[2].iov_len = sizeof request;
  parts[3].iov_base = nullptr;
  parts[3].iov_len = (-sizeof request) & 3;
  xcb_protocol_request_t info{2, &xkb_extension, minor, 0};
  const unsigned int sequence = xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &info);
  xcb_generic_error_t* error = nullptr;
  void* reply = xcb_wait_for_reply(c, sequence, &error);
  const bool ok = reply != nullptr && error == nullptr;
  std::free(reply);
  std::free(error);
  return ok;
}

bool enable_detectable_auto_repeat(xcb_connection_t* c) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xkb_extension);
  if (ext == nullptr || ext->present == 0) {
    return false;
  }
  if (!xkb_request(c, XkbUseExtension{0, 0, 0, 1, 0}, 0)) {
    return false;
  }
  constexpr std::uint16_t USE_CORE_KEYBOARD = 0x0100;
  constexpr std::uint32_t DETECTABLE_AUTO_REPEAT = 1;
  return xkb_request(c,
                     XkbPerClientFlags{0, 0, 0, USE_CORE_KEYBOARD, 0, DETECTABLE_AUTO_REPEAT,
                                       DETECTABLE_AUTO_REPEAT, 0, 0, 0},
                     21);
}

}  // namespace

class X11HotkeyGrabber::Impl {
 public:
  struct Entry {
    std::string accelerator;
    Accelerator parsed;
    std::vector<xcb_keycode_t> keycodes;
    std::uint16_t mask = 0;
  };

  std::string display;
  // The connection, its root and its keyboard mapping are replaced, under `mutex`, only by the
  // grabber's thread after the old connection broke; that thread reads them without the lock.
  x11::Connection connection;
  xcb_connection_t* c = nullptr;  // connection's, for the many xcb calls
  xcb_window_t root = 0;
  xcb_key_symbols_t* symbols = nullptr;
  Listener listener;
  Reporter reporter;
  int wake_fd = -1;
  std::atomic<bool> stopping{false};
  std::thread thread;

  std::mutex mutex;  // entries, pressed, masks and grab requests
  std::vector<Entry> entries;
  std::set<std::size_t> pressed;  // indices of entries whose key is down
  std::uint16_t alt_mask = XCB_MOD_MASK_1;
  std::uint16_t super_mask = XCB_MOD_MASK_4;
  std::uint16_t num_lock_mask = XCB_MOD_MASK_2;

  ~Impl() {
    stopping = true;
    wake();
    if (thread.joinable()) {
      thread.join();
    }
    ungrab_all();
    if (symbols != nullptr) {
      xcb_key_symbols_free(symbols);
    }
    if (wake_fd >= 0) {
      ::close(wake_fd);
    }
  }

  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_fd, &one, sizeof one);
  }

  struct WakeOnExit {
    const Impl& impl;
    explicit WakeOnExit(const Impl& owner) : impl(owner) {}
    WakeOnExit(const WakeOnExit&) = delete;
    WakeOnExit& operator=(const WakeOnExit&) = delete;
    ~WakeOnExit() { impl.wake(); }
  };

  // Which modifier bits Alt, Super and NumLock sit on in the current keyboard mapping.
  void read_modifier_mapping() {
    if (symbols == nullptr) {
      return;
    }
    Reply<xcb_get_modifier_mapping_reply_t> reply(
        xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr), &std::free);
    if (!reply) {
      return;
    }
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply.get());
    const int per_modifier = reply->keycodes_per_modifier;
    const auto mask_of = [&](xcb_keysym_t sym, std::uint16_t fallback) -> std::uint16_t {
      Reply<xcb_keycode_t> wanted(xcb_key_symbols_get_keycode(symbols, sym), &std::free);
      if (!wanted) {
        return fallback;
      }
      for (int m = 3; m < 8; ++m) {  // Mod1 to Mod5
        for (int k = 0; k < per_modifier; ++k) {
          const xcb_keycode_t code = codes[m * per_modifier + k];
          for (const xcb_keycode_t* w = wanted.get(); code != 0 && *w != 0; ++w) {
            if (*w == code) {
              return static_cast<std::uint16_t>(1U << m);
            }
          }
        }
      }
      return fallback;
    };
    alt_mask = mask_of(0xffe9, XCB_MOD_MASK_1);       // Alt_L
    super_mask = mask_of(0xffeb, XCB_MOD_MASK_4);     // Super_L
    num_lock_mask = mask_of(0xff7f, XCB_MOD_MASK_2);  // Num_Lock
  }

  std::uint16_t x_mask(unsigned modifiers) const {
    std::uint16_t m = 0;
    if ((modifiers & MOD_SHIFT) != 0) {
      m |= XCB_MOD_MASK_SHIFT;
    }
    if ((modifiers & MOD_CONTROL) != 0) {
      m |= XCB_MOD_MASK_CONTROL;
    }
    if ((modifiers & MOD_ALT) != 0) {
      m |= alt_mask;
    }
    if ((modifiers & MOD_SUPER) != 0) {
      m |= super_mask;
    }
    return m;
  }

  std::vector<std::uint16_t> variants(std::uint16_t mask) const {
    return {mask, static_cast<std::uint16_t>(mask | LOCK),
            static_cast<std::uint16_t>(mask | num_lock_mask),
            static_cast<std::uint16_t>(mask | LOCK | num_lock_mask)};
  }

  void ungrab(const Entry& e) {
    for (const auto code : e.keycodes) {
      for (const auto m : variants(e.mask)) {
        xcb_ungrab_key(c, code, root, m);
      }
    }
  }

  bool connection_broken() const { return xcb_connection_has_error(c) != 0; }

  Error connection_lost(const std::string& text) const {
    return make_error(text + ": " + x11::lost_connection(display));
  }

  // Called from other threads: the replies a grab waits for (and the writes, which may read)
  // can pull events into the connection's queue without the socket becoming readable again, so
  // the serving thread is woken to look at the queue on every way out.
  Status grab(const std::string& text) {
    auto parsed = parse_accelerator(text);
    if (!parsed) {
      return make_error(parsed.error());
    }
    x11::SigpipeBlock no_sigpipe;
    const WakeOnExit wake_on_exit{*this};
    std::lock_guard l(mutex);
    for (const auto& e : entries) {
      if (e.parsed == *parsed) {
        return make_error(text + " is already registered");
      }
    }
    Entry entry{text, *parsed, {}, 0};
    if (Status grabbed = grab_entry(entry); !grabbed) {
      return grabbed;
    }
    entries.push_back(std::move(entry));
    return {};
  }

  // Grabs every variant of the entry on the current connection, working out its keys and mask
  // from the current mapping; with `mutex` held. What failed is ungrabbed again.
  Status grab_entry(Entry& entry) {
    const std::string& text = entry.accelerator;
    // A broken connection answers no key for any keysym: that must not read as a layout fault.
    if (connection_broken()) {
      return connection_lost(text);
    }
    if (symbols == nullptr) {
      return make_error(text + ": cannot read the keyboard mapping of the X display");
    }
    entry.mask = x_mask(entry.parsed.modifiers);
    entry.keycodes.clear();
    Reply<xcb_keycode_t> codes(xcb_key_symbols_get_keycode(symbols, entry.parsed.keysym),
                               &std::free);
    for (const xcb_keycode_t* k = codes.get(); k != nullptr && *k != 0; ++k) {
      entry.keycodes.push_back(*k);
    }
    if (entry.keycodes.empty()) {
      if (connection_broken()) {
        return connection_lost(text);
      }
      return make_error(text + ": the keyboard layout has no key for it");
    }
    std::vector<xcb_void_cookie_t> cookies;
    for (const auto code : entry.keycodes) {
      for (const auto m : variants(entry.mask)) {
        cookies.push_back(
            xcb_grab_key_checked(c, 1, root, m, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
      }
    }
    bool taken = false;
    std::string other_error;
    for (const auto cookie : cookies) {
      if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) {
        if (error->error_code == BAD_ACCESS) {
          taken = true;
        } else {
          other_error = "X error " + std::to_string(error->error_code);
        }
        std::free(error);
      }
    }
    if (taken || !other_error.empty()) {
      ungrab(entry);
      xcb_flush(c);
      if (taken) {
        return make_error(text + " is already taken by another application");
      }
      return make_error(text + " could not be grabbed: " + other_error);
    }
    return {};
  }

  void ungrab_all() {
    x11::SigpipeBlock no_sigpipe;
    const WakeOnExit wake_on_exit{*this};
    std::lock_guard l(mutex);
    for (const auto& e : entries) {
      ungrab(e);
    }
    entries.clear();
    pressed.clear();
    xcb_flush(c);
  }

  std::uint16_t significant(std::uint16_t state) const {
    return state & static_cast<std::uint16_t>(0xff) &
           static_cast<std::uint16_t>(~(LOCK | num_lock_mask));
  }

  void handle(xcb_generic_event_t* event) {
    const auto type = event->response_type & 0x7f;
    if (type == XCB_MAPPING_NOTIFY) {
      auto* mapping = reinterpret_cast<xcb_mapping_notify_event_t*>(event);
      std::lock_guard l(mutex);
      if (symbols == nullptr) {
        return;
      }
      xcb_refresh_keyboard_mapping(symbols, mapping);
      read_modifier_mapping();
      return;
    }
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) {
      return;
    }
    auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
    if (type == XCB_KEY_RELEASE) {
      // Without detectable auto-repeat a held key sends release and press pairs with one time
      // stamp; such a pair is no release.
      if (xcb_generic_event_t* next = xcb_poll_for_queued_event(c)) {
        auto* n = reinterpret_cast<xcb_key_press_event_t*>(next);
        const bool repeat = (next->response_type & 0x7f) == XCB_KEY_PRESS &&
                            n->detail == key->detail && n->time == key->time;
        if (!repeat) {
          handle_release(key);
          handle(next);
        }
        std::free(next);
        return;
      }
      handle_release(key);
      return;
    }
    std::string fired;
    {
      std::lock_guard l(mutex);
      const auto state = significant(key->state);
      for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        if (e.mask == state &&
            std::find(e.keycodes.begin(), e.keycodes.end(), key->detail) != e.keycodes.end()) {
          if (pressed.insert(i).second) {
            fired = e.accelerator;
          }
          break;
        }
      }
    }
    if (!fired.empty() && listener) {
      listener(fired, true);
    }
  }

  void handle_release(const xcb_key_release_event_t* key) {
    std::vector<std::string> released;
    {
      std::lock_guard l(mutex);
      // The modifiers may be up already; the key alone says which combination ends.
      for (auto it = pressed.begin(); it != pressed.end();) {
        const auto& e = entries[*it];
        if (std::find(e.keycodes.begin(), e.keycodes.end(), key->detail) != e.keycodes.end()) {
          released.push_back(e.accelerator);
          it = pressed.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const auto& a : released) {
      if (listener) {
        listener(a, false);
      }
    }
  }

  void drain_wake() const {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto n = ::read(wake_fd, &count, sizeof count);
  }

  // Hands events to the listener until the connection breaks or the grabber stops.
  void serve() {
    pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    while (!stopping) {
      while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
        handle(event);
        std::free(event);
      }
      if (connection_broken()) {
        return;
      }
      // No timeout: whatever another thread's grab pulled into the queue comes with a wake-up,
      // so an idle app is not woken five times a second for nothing.
      ::poll(fds, 2, -1);
      if ((fds[1].revents & POLLIN) != 0) {
        drain_wake();
      }
    }
  }

  void report(const std::string& accelerator, HotkeyReport::Kind kind, std::string reason) const {
    if (reporter) {
      reporter(HotkeyReport{accelerator, kind, std::move(reason)});
    }
  }

  void report_lost() {
    std::vector<std::string> held;
    {
      std::lock_guard l(mutex);
      for (const auto& e : entries) {
        held.push_back(e.accelerator);
      }
      // The new server knows nothing of keys that were down on the old one.
      pressed.clear();
    }
    const std::string reason = x11::lost_connection(display);
    log_line("global hotkeys: " + reason + "; connecting again");
    for (const auto& a : held) {
      report(a, HotkeyReport::Kind::lost, reason);
    }
  }

  // Takes over a new connection and grabs every entry on it; the entries that cannot be had are
  // dropped, so that nothing claims to hold them.
  void adopt(x11::Opened opened) {
    std::vector<std::pair<std::string, Status>> outcomes;
    {
      x11::SigpipeBlock no_sigpipe;
      std::lock_guard l(mutex);
      xcb_key_symbols_t* fresh = xcb_key_symbols_alloc(opened.connection.get());
      if (symbols != nullptr) {
        xcb_key_symbols_free(symbols);
      }
      symbols = fresh;
      connection = std::move(opened.connection);
      c = connection.get();
      root = opened.root;
      read_modifier_mapping();
      (void)enable_detectable_auto_repeat(c);
      std::vector<Entry> kept;
      for (auto& e : entries) {
        Status grabbed = grab_entry(e);
        outcomes.emplace_back(e.accelerator, grabbed);
        if (grabbed) {
          kept.push_back(std::move(e));
        }
      }
      entries = std::move(kept);
    }
    log_line("global hotkeys: connected to the X display \"" + display + "\" again");
    for (const auto& [accelerator, grabbed] : outcomes) {
      if (grabbed) {
        report(accelerator, HotkeyReport::Kind::registered_again, "");
      } else {
        report(accelerator, HotkeyReport::Kind::failed, grabbed.error());
      }
    }
  }

  // Tries to reach the display again until it answers or the grabber stops; the wake descriptor
  // cuts every pause short, so that stopping never waits for one.
  bool reconnect() {
    auto pause = FIRST_RECONNECT_PAUSE;
    while (!stopping) {
      pollfd wake_only{wake_fd, POLLIN, 0};
      if (::poll(&wake_only, 1, static_cast<int>(pause.count())) > 0) {
        drain_wake();
      }
      if (stopping) {
        break;
      }
      auto opened = x11::connect(display);
      if (opened) {
        adopt(std::move(*opened));
        return true;
      }
      pause = std::min(pause * 2, LONGEST_RECONNECT_PAUSE);
    }
    return false;
  }

  void run() {
    while (!stopping) {
      serve();
      if (stopping) {
        return;
      }
      report_lost();
      if (!reconnect()) {
        return;
      }
    }
  }
};

X11HotkeyGrabber::X11HotkeyGrabber(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11HotkeyGrabber::~X11HotkeyGrabber() = default;

Result<std::unique_ptr<X11HotkeyGrabber>> X11HotkeyGrabber::open(Listener listener,
                                                                 Reporter reporter) {
  const auto display = x11::display_name();
  if (!display) {
    return make_error("global hotkeys need an X display, and DISPLAY is not set");
  }
  auto opened = x11::connect(*display);
  if (!opened) {
    return make_error(opened.error());
  }
  auto impl = std::make_unique<Impl>();
  impl->display = *display;
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl->connection = std::move(opened->connection);
  impl->c = impl->connection.get();
  impl->root = opened->root;
  impl->symbols = xcb_key_symbols_alloc(impl->c);
  if (impl->symbols == nullptr) {
    return make_error("cannot read the keyboard mapping of the X display");
  }
  impl->read_modifier_mapping();
  if (!enable_detectable_auto_repeat(impl->c)) {
    // The release/press pairs of auto-repeat are then recognised by their shared time stamp.
    log_line("the X server does not offer detectable auto-repeat");
  }
  impl->listener = std::move(listener);
  impl->reporter = std::move(reporter);
  auto* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<X11HotkeyGrabber>(new X11HotkeyGrabber(std::move(impl)));
}

Status X11HotkeyGrabber::grab(const std::string& accelerator) {
  return impl_->grab(accelerator);
}

void X11HotkeyGrabber::ungrab_all() {
  impl_->ungrab_all();
}

}  // namespace quillet::platform
