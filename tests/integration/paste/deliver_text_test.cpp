// Text delivery on a real X server: the clipboard owned by our thread, XTest keys and where they
// would go, a Qt text field that receives the paste, and xclip as the other programs that read
// and hold the clipboard.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "paste/deliver_text.h"
#include "paste_target.h"
#include "platform/clipboard.h"
#include "platform/key_injector.h"
#include "platform/linux/paste_key_paths.h"
#include "runtime/runtime.h"
#include "testkit.h"
#include "x11_rig.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::Clipboard;
using platform::Key;
using platform::KeySender;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testkit::wait_until;
using testkit::X11Rig;

constexpr auto PATIENCE = 30s;  // for anything another process must do, on a loaded machine

// ------------------------------------------------------------------------------------------------
// A key sender that writes down what it is asked to send ("Control down", "v down", "v up") and
// passes it on to a real sender when it has one. The events named in `refuse` fail the first
// time they come ("v" is the whole click); failed events are written with " (refused)".

struct KeyLog {
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<Clock::time_point> times;
  std::optional<Clock::time_point> opened;

  void add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
    times.push_back(Clock::now());
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return events;
  }
};

struct SenderScript {
  std::shared_ptr<KeyLog> log = std::make_shared<KeyLog>();
  std::set<std::string> refuse;
  bool real = false;                   // pass the events on to XTest
  std::function<void()> before_first;  // runs once, before the first event goes out
  std::function<void()> before_click;
};

class RecordingSender final : public KeySender {
 public:
  RecordingSender(SenderScript script, std::unique_ptr<KeySender> inner)
      : script_(std::move(script)), inner_(std::move(inner)) {}

  Status send(Key key, bool down) override {
    const std::string event =
        std::string(key == Key::control ? "Control" : "Shift") + (down ? " down" : " up");
    return pass(event, [&] { return inner_->send(key, down); });
  }

  Status click_char(char32_t ch) override {
    const std::string name(1, static_cast<char>(ch));
    if (script_.before_click) {
      script_.before_click();
    }
    return pass(name, [&] { return inner_->click_char(ch); });
  }

 private:
  Status pass(const std::string& event, const std::function<Status()>& forward) {
    if (script_.before_first) {
      std::exchange(script_.before_first, nullptr)();
    }
    const bool click = event.size() == 1;
    if (script_.refuse.erase(event) > 0) {
      script_.log->add(event + " (refused)");
      return make_error("refused: " + event);
    }
    Status sent = inner_ ? forward() : Status();
    if (!sent) {
      script_.log->add(event + " (" + sent.error() + ")");
    } else if (click) {
      script_.log->add(event + " down");
      script_.log->add(event + " up");
    } else {
      script_.log->add(event);
    }
    return sent;
  }

  SenderScript script_;
  std::unique_ptr<KeySender> inner_;
};

KeySenderFactory recording(SenderScript script) {
  return [script]() -> Result<std::unique_ptr<KeySender>> {
    {
      std::lock_guard lock(script.log->mutex);
      script.log->opened = Clock::now();
    }
    std::unique_ptr<KeySender> inner;
    if (script.real) {
      auto opened = platform::open_key_sender();
      if (!opened) {
        return make_error(opened.error());
      }
      inner = std::move(opened).value();
    }
    std::unique_ptr<KeySender> sender = std::make_unique<RecordingSender>(script, std::move(inner));
    return sender;
  };
}

// ------------------------------------------------------------------------------------------------
// The paste keys themselves, at the sender seam: no display needed.

TEST(PasteKeys, ControlWrapsTheClickAndShiftSitsInside) {
  struct Case {
    bool shift;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases{
      {false, {"Control down", "v down", "v up", "Control up"}},
      {true, {"Control down", "Shift down", "v down", "v up", "Shift up", "Control up"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shift ? "with shift" : "without shift");
    SenderScript script;
    EXPECT_TRUE(inject_paste_keys(c.shift, recording(script)));
    EXPECT_THAT(script.log->snapshot(), ElementsAreArray(c.events));
  }
}

TEST(PasteKeys, AFailureStillLetsGoOfEveryKeyAndReportsTheFirstError) {
  struct Case {
    std::set<std::string> refuse;
    std::string error;
    std::vector<std::string> events;  // the last ones are the injector's releases at its end
  };
  const std::vector<Case> cases{
      {{"Control down"}, "refused: Control down", {"Control down (refused)"}},
      {{"Shift down"},
       "refused: Shift down",
       {"Control down", "Shift down (refused)", "Control up"}},
      {{"v"},
       "refused: v",
       {"Control down", "Shift down", "v (refused)", "Shift up", "Control up"}},
      {{"Shift up"},
       "refused: Shift up",
       {"Control down", "Shift down", "v down", "v up", "Shift up (refused)", "Control up",
        "Shift up"}},
      {{"v", "Control up"},
       "refused: v",
       {"Control down", "Shift down", "v (refused)", "Shift up", "Control up (refused)",
        "Control up"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error + " / " + std::to_string(c.refuse.size()) + " refused");
    SenderScript script;
    script.refuse = c.refuse;
    Status injected = inject_paste_keys(true, recording(script));
    ASSERT_FALSE(injected);
    EXPECT_EQ(injected.error(), c.error);
    EXPECT_THAT(script.log->snapshot(), ElementsAreArray(c.events));
  }
}

TEST(PasteKeys, NoSenderNoKeys) {
  Status injected = inject_paste_keys(
      false, []() -> Result<std::unique_ptr<KeySender>> { return make_error("no keyboard"); });
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error(), "no keyboard");
}

// ------------------------------------------------------------------------------------------------
// Whether XTest keys would reach a client, as a Wayland session asks it of XWayland: the input
// focus and the window manager's _NET_ACTIVE_WINDOW must agree on a mapped window. The fixture
// plays the window manager on a bare X server: it makes the windows, sets the focus and the
// property itself.

class XFocus {
 public:
  explicit XFocus(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(c_) != 0) {
      throw std::runtime_error("cannot connect to " + display);
    }
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    auto* atom =
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, 18, "_NET_ACTIVE_WINDOW"), nullptr);
    active_atom_ = atom->atom;
    std::free(atom);
  }
  ~XFocus() { xcb_disconnect(c_); }

  // A mapped window; `helper` makes it an override-redirect 1x1 at -1,-1, as KWin's own.
  xcb_window_t window(xcb_window_t parent = XCB_NONE, bool helper = false) {
    const xcb_window_t w = xcb_generate_id(c_);
    const std::uint32_t values[] = {helper ? 1u : 0u};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, parent == XCB_NONE ? root_ : parent,
                      static_cast<std::int16_t>(helper ? -1 : 10),
                      static_cast<std::int16_t>(helper ? -1 : 10), helper ? 1 : 200,
                      helper ? 1 : 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c_, w);
    sync();
    return w;
  }
  xcb_window_t root() const { return root_; }

  void focus_and_name_active(xcb_window_t focus, xcb_window_t active) {
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_NONE, focus, XCB_CURRENT_TIME);
    if (active == XCB_NONE) {
      xcb_delete_property(c_, root_, active_atom_);
    } else {
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, active_atom_, XCB_ATOM_WINDOW, 32, 1,
                          &active);
    }
    sync();
  }

 private:
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  xcb_connection_t* c_;
  xcb_window_t root_ = XCB_NONE;
  xcb_atom_t active_atom_ = XCB_NONE;
};

TEST(PasteKeys, XTestCountsOnlyAFocusThatTheActiveWindowAgreesWith) {
  X11Rig rig(X11Rig::Options{false});
  XFocus x(rig.display());
  const xcb_window_t client = x.window();
  const xcb_window_t child = x.window(client);
  const xcb_window_t other = x.window();
  const xcb_window_t helper = x.window(XCB_NONE, /*helper=*/true);
  struct Case {
    const char* what;
    xcb_window_t focus, active;
    bool reaches;
  };
  const Case cases[] = {
      {"the client named active has the focus", client, client, true},
      {"a child of the active client has the focus", child, client, true},
      // KWin while a native Wayland window has the compositor's focus.
      {"the compositor's 1x1 helper has it, nothing is active", helper, XCB_NONE, false},
      {"the focus is on another window than the active one", other, client, false},
      {"the focus is the root", x.root(), client, false},
  };
  for (const Case& c : cases) {
    x.focus_and_name_active(c.focus, c.active);
    const auto reaches = platform::x11_focus_on_window(/*strict=*/true);
    ASSERT_TRUE(reaches) << c.what << ": " << reaches.error();
    EXPECT_EQ(*reaches, c.reaches) << c.what;
  }
}

// ------------------------------------------------------------------------------------------------

Result<std::string> deliver(runtime::Runtime& rt, const DeliveryRequest& request) {
  auto task = [=]() -> asio::awaitable<Result<std::string>> {
    auto delivery = deliver_text(request);
    co_return co_await std::move(delivery);
  };
  return rt.block_on(std::move(task));
}

std::string big_text(std::size_t bytes) {
  std::string text;
  const std::string line = "Dictated line — with non-ASCII: Grüße, 日本語, ✓\n";
  while (text.size() < bytes) {
    text += std::to_string(text.size()) + " " + line;
  }
  return text;
}

// Compares texts that may be megabytes long: on a mismatch it says where, not the whole diff.
::testing::AssertionResult same_text(const std::optional<std::string>& got,
                                     const std::optional<std::string>& want) {
  if (got == want) {
    return ::testing::AssertionSuccess();
  }
  if (!got || !want) {
    return ::testing::AssertionFailure()
           << (got ? "got a text, wanted none" : "got no text, wanted one");
  }
  const auto differ = std::mismatch(got->begin(), got->end(), want->begin(), want->end());
  const auto at = static_cast<std::size_t>(differ.first - got->begin());
  return ::testing::AssertionFailure()
         << "got " << got->size() << " bytes, wanted " << want->size() << "; they differ at byte "
         << at << ": got \"" << got->substr(at, 40) << "\", wanted \"" << want->substr(at, 40)
         << "\"";
}

const std::string NON_ASCII = "Grüße — naïve café, 日本語 ✓ 🎙";
constexpr char PNG_HEAD[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR not really an image";
const std::string PNG_BYTES(PNG_HEAD, sizeof PNG_HEAD - 1);

// ------------------------------------------------------------------------------------------------
// The clipboard layer against other X clients.

// The tests of a suite share one X server. The first test starts it, rather than
// SetUpTestSuite, where a failure would only mark the tests skipped.
class ClipboardX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rig_) {
      rig_ = std::make_unique<X11Rig>(X11Rig::Options{false});
    }
  }
  static void TearDownTestSuite() { rig_.reset(); }
  static X11Rig& rig() { return *rig_; }

 private:
  static inline std::unique_ptr<X11Rig> rig_;
};

TEST_F(ClipboardX11, PlacedTextIsServedUntilAnotherClientTakesIt) {
  auto& clipboard = Clipboard::instance();
  ASSERT_TRUE(clipboard.set_text(NON_ASCII));
  EXPECT_EQ(rig().clipboard(), NON_ASCII);
  EXPECT_THAT(rig().clipboard_targets(), ::testing::Contains("UTF8_STRING"));
  EXPECT_THAT(rig().clipboard_targets(), ::testing::Not(::testing::Contains("image/png")));
  // Our own thread owns it: reading it must not wait on ourselves.
  // The placement is over for good once the clipboard's thread has served another client and
  // answered a later command of ours; the text must still be there for whoever pastes after.
  auto own = clipboard.text();
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(*own, NON_ASCII);
  EXPECT_EQ(rig().clipboard("text/plain;charset=utf-8"), NON_ASCII);

  auto holder = rig().hold_clipboard("theirs");
  auto theirs = clipboard.text();
  ASSERT_TRUE(theirs) << theirs.error();
  EXPECT_EQ(*theirs, "theirs");

  ASSERT_TRUE(clipboard.set_text("mine again"));
  EXPECT_EQ(rig().clipboard(), "mine again");
  // xclip ends when it loses the selection.
  EXPECT_TRUE(wait_until([&] { return !holder->running(); }, PATIENCE));
}

TEST_F(ClipboardX11, ReadsTheTextOfOtherOwners) {
  struct Case {
    std::string name;
    std::string content;
    std::string target;
    std::optional<std::string> text;
  };
  const std::string large = big_text(3 << 20);  // xclip sends this in pieces
  const std::vector<Case> cases{
      {"plain", "abc", "UTF8_STRING", "abc"},
      {"characters after a zero", std::string("abc\0def", 7), "UTF8_STRING", "abc"},
      {"an image and no text", PNG_BYTES, "image/png", std::nullopt},
      {"large", large, "UTF8_STRING", large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto holder = rig().hold_clipboard(c.content, c.target);
    auto text = Clipboard::instance().text();
    ASSERT_TRUE(text) << text.error();
    EXPECT_TRUE(same_text(*text, c.text));
  }
  // The last holder is gone, and with it the clipboard's owner.
  auto nothing = Clipboard::instance().text();
  ASSERT_TRUE(nothing) << nothing.error();
  EXPECT_EQ(*nothing, std::nullopt);
}

TEST_F(ClipboardX11, ServesALargeTextInPieces) {
  const std::string large = big_text(3 << 20);
  ASSERT_TRUE(Clipboard::instance().set_text(large));
  EXPECT_TRUE(same_text(rig().clipboard(), large));
}

TEST_F(ClipboardX11, AServerHeldByAnotherClientMeansTheClipboardIsHeld) {
  auto& clipboard = Clipboard::instance();
  ASSERT_TRUE(clipboard.set_text("before"));
  {
    auto grab = rig().grab_server();
    Status placed = clipboard.set_text("during", 500ms);
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error(), platform::CLIPBOARD_HELD);
    auto read = clipboard.text(500ms);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), platform::CLIPBOARD_HELD);
  }
  // The placement given up on must not happen late, once the server listens again: the
  // clipboard's thread takes commands in order, so when it has answered a later one it has
  // dropped the earlier two.
  auto later = clipboard.text();
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(*later, "before");
  EXPECT_EQ(rig().clipboard(), "before");
  ASSERT_TRUE(clipboard.set_text("after"));
  EXPECT_EQ(rig().clipboard(), "after");
}

// ------------------------------------------------------------------------------------------------

TEST(NoDisplay, EveryLayerSaysWhy) {
  struct Case {
    std::optional<std::string> display;
    std::string reason;
  };
  const std::vector<Case> cases{
      {std::nullopt, "no X display: DISPLAY is not set"},
      {"", "no X display: DISPLAY is not set"},
      {":59999", "cannot connect to the X display \":59999\""},
      {"no display here", "the X display name \"no display here\" is not valid"},
  };
  runtime::Runtime rt(1, 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display.value_or("(unset)"));
    testkit::ScopedEnv env("DISPLAY", c.display);
    const std::string unknown = std::string(platform::CLIPBOARD_UNKNOWN_PREFIX) + c.reason;

    auto read = Clipboard::instance().text();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.reason);
    Status placed = Clipboard::instance().set_text("x");
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error(), unknown);
    Status keys = inject_paste_keys(false);
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error(), c.reason);

    auto delivered = deliver(rt, {.text = "x", .paste = true, .restore = true});
    ASSERT_FALSE(delivered);
    EXPECT_EQ(delivered.error(), "clipboard: " + unknown);
  }
}

TEST(LostDisplay, AServerThatGoesAwayBreaksNothing) {
  auto rig = std::make_unique<X11Rig>(X11Rig::Options{false});
  const std::string display = rig->display();
  ASSERT_TRUE(Clipboard::instance().set_text("served until the server goes"));
  // Keys are only sent while an application has the focus.
  auto field = std::make_unique<testkit::PasteTarget>(*rig, QUILLET_PASTE_TARGET,
                                                      testkit::EnvList{}, PATIENCE);
  auto sender = platform::open_key_sender();
  ASSERT_TRUE(sender) << sender.error();
  field.reset();
  rig.reset();
  testkit::ScopedEnv env("DISPLAY", display);

  // Whether our side has noticed yet or not, the answer is an error, never the end of us.
  const std::string lost = "lost the connection to the X display \"" + display + "\"";
  const std::string unreachable = "cannot connect to the X display \"" + display + "\"";
  Status keys = (*sender)->send(Key::control, true);
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error(), lost);
  auto read = Clipboard::instance().text();
  ASSERT_FALSE(read);
  EXPECT_THAT(read.error(), ::testing::AnyOf(lost, unreachable));
  Status placed = Clipboard::instance().set_text("x");
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error(), std::string(platform::CLIPBOARD_UNKNOWN_PREFIX) + unreachable);
}

// ------------------------------------------------------------------------------------------------
// Whole deliveries into a text field that has the keyboard focus.

class DeliverText : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rig_) {
      rig_ = std::make_unique<X11Rig>();
    }
  }
  static void TearDownTestSuite() { rig_.reset(); }
  static X11Rig& rig() { return *rig_; }

  void TearDown() override { target_.reset(); }

  // Starts the text field and waits until it has the focus; `ignores_keys`: a field that does
  // nothing with the paste keys.
  void start_target(bool ignores_keys = false) {
    testkit::EnvList env;
    if (ignores_keys) {
      env.emplace_back("PASTE_TARGET_IGNORES_KEYS", "1");
    }
    target_ = std::make_unique<testkit::PasteTarget>(rig(), QUILLET_PASTE_TARGET, env, PATIENCE);
  }
  std::string target_text() const { return target_->text(); }
  bool target_shows(const std::string& text) const { return target_->shows(text, PATIENCE); }
  std::vector<std::string> target_keys() const { return target_->keys(); }

  runtime::Runtime rt_{2, 4};

 private:
  static inline std::unique_ptr<X11Rig> rig_;
  std::unique_ptr<testkit::PasteTarget> target_;
};

TEST_F(DeliverText, PastesIntoTheFocusedFieldAndLeavesTheTextWithoutRestore) {
  start_target();
  auto holder = rig().hold_clipboard("abc");
  SenderScript script;
  script.real = true;
  DeliveryOptions options;
  options.open_sender = recording(script);

  auto result = deliver(rt_, {.text = NON_ASCII, .paste = true, .options = options});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, PASTED);
  EXPECT_TRUE(target_shows(NON_ASCII)) << target_text();
  EXPECT_THAT(script.log->snapshot(), ElementsAre("Control down", "v down", "v up", "Control up"));
  EXPECT_EQ(rig().clipboard(), NON_ASCII);
  EXPECT_THAT(rig().keys_down(), IsEmpty());
}

TEST_F(DeliverText, PutsThePreviousTextBackASecondAfterThePaste) {
  start_target();
  auto holder = rig().hold_clipboard("abc");
  std::optional<std::string> at_click;
  SenderScript script;
  script.real = true;
  script.before_click = [&] { at_click = rig().clipboard(); };
  DeliveryOptions options;
  options.open_sender = recording(script);

  const auto start = Clock::now();
  auto result =
      deliver(rt_, {.text = NON_ASCII, .paste = true, .restore = true, .options = options});
  const auto end = Clock::now();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, PASTED);
  EXPECT_EQ(at_click, NON_ASCII);
  EXPECT_TRUE(target_shows(NON_ASCII)) << target_text();
  EXPECT_EQ(rig().clipboard(), "abc");
  // Now served by us: xclip gave the selection up when we took it.
  EXPECT_TRUE(wait_until([&] { return !holder->running(); }, PATIENCE));

  std::lock_guard lock(script.log->mutex);
  ASSERT_TRUE(script.log->opened.has_value());
  ASSERT_FALSE(script.log->times.empty());
  EXPECT_GE(*script.log->opened - start, PAUSE_BEFORE_INJECTION);
  EXPECT_GE(end - script.log->times.back(), PAUSE_BEFORE_RESTORE);
}

TEST_F(DeliverText, ControlShiftVArrivesInOrder) {
  start_target();
  auto result = deliver(rt_, {.text = "shifted paste", .paste = true, .shift = true});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, PASTED);
  EXPECT_TRUE(target_shows("shifted paste")) << target_text();
  // The field reads the clipboard on "down V"; the releases queue up behind that.
  EXPECT_TRUE(wait_until([&] { return target_keys().size() >= 6; }, PATIENCE));
  EXPECT_THAT(target_keys(), ElementsAre("down Control", "down Shift", "down V", "up V", "up Shift",
                                         "up Control"));
  EXPECT_THAT(rig().keys_down(), IsEmpty());
}

TEST_F(DeliverText, WithoutPasteTheTextIsOnlyCopied) {
  for (const std::string& text : {std::string("copy only"), std::string()}) {
    SCOPED_TRACE("'" + text + "'");
    auto holder = rig().hold_clipboard("abc");
    SenderScript script;
    DeliveryOptions options;
    options.open_sender = recording(script);

    auto result = deliver(rt_, {.text = text, .restore = true, .options = options});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, COPIED);
    EXPECT_FALSE(script.log->opened.has_value());
    // An empty text is still a text: the clipboard holds it, not nothing.
    EXPECT_EQ(rig().clipboard(), text);
    auto read = Clipboard::instance().text();
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, text);
  }
}

TEST_F(DeliverText, EveryFormatOfThePreviousClipboardComesBackByteForByte) {
  struct Case {
    std::string target;
    std::string content;
  };
  std::string large_image = PNG_BYTES;  // more than one piece each way
  while (large_image.size() < (1 << 20)) {
    large_image += std::string("\0\x01\xff binary ", 12) + std::to_string(large_image.size());
  }
  const std::vector<Case> cases{
      {"image/png", PNG_BYTES},
      {"image/png", large_image},
      {"text/html", "<meta charset=\"utf-8\"><b>Grüße</b> copied from a page"},
  };
  start_target();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + ", " + std::to_string(c.content.size()) + " bytes");
    auto holder = rig().hold_clipboard(c.content, c.target);
    const std::string text = "after " + std::to_string(c.content.size()) + " bytes of " + c.target;
    auto result = deliver(rt_, {.text = text, .paste = true, .restore = true});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, PASTED);
    EXPECT_TRUE(target_shows(text)) << target_text();
    EXPECT_THAT(rig().clipboard_targets(), ::testing::Contains(c.target));
    EXPECT_TRUE(same_text(rig().clipboard(c.target), c.content));
    // The field is emptied for the next case by selecting all and typing over it.
    ASSERT_TRUE(rig().run_tool("xdotool", {"key", "--clearmodifiers", "ctrl+a", "BackSpace"}));
    ASSERT_TRUE(target_shows(""));
  }
}

TEST_F(DeliverText, KeysNobodyPastesWithLeaveTheTextCopied) {
  struct Case {
    std::string name;
    bool target;        // a field has the focus, one that does nothing with the keys
    bool other_reader;  // meanwhile another client reads the clipboard, as a clipboard manager
    std::string line;
  };
  const std::string not_asked =
      "[quillet] the focused app did not ask for the text after the paste keys: it stays on the "
      "clipboard\n";
  const std::vector<Case> cases{
      {"a field that ignores the keys", true, false, not_asked},
      {"a clipboard manager's copy is no paste", true, true, not_asked},
      {"the focus on no application's window", false, false,
       std::string("[quillet] paste injection unavailable: ") + platform::NO_FOCUSED_APP + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.target) {
      start_target(/*ignores_keys=*/true);
    }
    auto holder = rig().hold_clipboard("abc");
    SenderScript script;
    script.real = true;
    std::optional<std::string> read_by_other;
    if (c.other_reader) {
      script.before_first = [&] { read_by_other = rig().clipboard(); };
    }
    DeliveryOptions options;
    options.open_sender = recording(script);
    const std::string text = "left for the user: " + c.name;

    testing::internal::CaptureStderr();
    auto result = deliver(rt_, {.text = text, .paste = true, .restore = true, .options = options});
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, COPIED);
    EXPECT_EQ(err, c.line);
    EXPECT_EQ(rig().clipboard(), text);
    if (c.other_reader) {
      EXPECT_EQ(read_by_other, text);
    }
    if (c.target) {
      EXPECT_THAT(script.log->snapshot(),
                  ElementsAre("Control down", "v down", "v up", "Control up"));
      EXPECT_EQ(target_text(), "");
      TearDown();
    } else {
      EXPECT_THAT(script.log->snapshot(), IsEmpty());
    }
  }
}

TEST_F(DeliverText, AFailedInjectionLeavesTheTextCopiedAndSaysWhy) {
  struct Case {
    std::string name;
    KeySenderFactory open;
    std::string line;
  };
  const std::vector<Case> cases{
      {"the key layer fails",
       []() -> Result<std::unique_ptr<KeySender>> { return make_error("no keyboard here"); },
       "[quillet] paste injection unavailable: no keyboard here\n"},
      {"the job itself fails",
       []() -> Result<std::unique_ptr<KeySender>> { throw std::runtime_error("injector crashed"); },
       "[quillet] paste injection unavailable: injector crashed\n"},
  };
  start_target();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto holder = rig().hold_clipboard("abc");
    DeliveryOptions options;
    options.open_sender = c.open;
    testing::internal::CaptureStderr();
    auto result = deliver(
        rt_, {.text = "kept on the clipboard", .paste = true, .restore = true, .options = options});
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, COPIED);
    EXPECT_EQ(err, c.line);
    EXPECT_EQ(rig().clipboard(), "kept on the clipboard");
  }
}

TEST_F(DeliverText, AnInjectionPastTheLimitGivesCopiedAndStillLetsGoOfTheKeys) {
  start_target();
  auto holder = rig().hold_clipboard("abc");
  // Another client grabs the server just as the keys start: XTest then waits on it.
  std::mutex grab_mutex;
  std::unique_ptr<X11Rig::ServerGrab> grab;
  SenderScript script;
  script.real = true;
  script.before_first = [&] {
    std::lock_guard lock(grab_mutex);
    grab = rig().grab_server();
  };
  DeliveryOptions options;
  options.open_sender = recording(script);
  options.injection_limit = 1s;

  testing::internal::CaptureStderr();
  const auto start = Clock::now();
  auto result =
      deliver(rt_, {.text = "late paste", .paste = true, .restore = true, .options = options});
  const auto elapsed = Clock::now() - start;
  const std::string err = testing::internal::GetCapturedStderr();
  {
    std::lock_guard lock(grab_mutex);
    ASSERT_NE(grab, nullptr);
    grab.reset();
  }
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, COPIED);
  EXPECT_EQ(err, "[quillet] paste injection unavailable: paste injection timed out after 1s\n");
  EXPECT_GE(elapsed, options.injection_limit);

  // The job goes on unobserved once the server listens again, and lets go of every key.
  EXPECT_TRUE(wait_until(
      [&] {
        return script.log->snapshot().size() == 4 && script.log->snapshot().back() == "Control up";
      },
      PATIENCE))
      << ::testing::PrintToString(script.log->snapshot());
  EXPECT_THAT(rig().keys_down(), IsEmpty());
  // Nothing was put back: the late paste still finds the delivered text.
  EXPECT_EQ(rig().clipboard(), "late paste");
  EXPECT_TRUE(target_shows("late paste")) << target_text();
}

}  // namespace
}  // namespace quillet
