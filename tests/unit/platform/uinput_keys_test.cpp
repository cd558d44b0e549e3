// The virtual keyboard's events as the kernel reads them from /dev/uinput, written here to a
// pipe: each key is one key event followed by the report that lets it through.
#include <gtest/gtest.h>
#include <linux/input.h>
#include <unistd.h>

#include <tuple>
#include <vector>

#include "platform/key_injector.h"
#include "platform/uinput_keys.h"

namespace quillet::platform {
namespace {

using Events = std::vector<std::tuple<int, int, int>>;  // type, code, value

class UinputKeys : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe(fds_), 0); }
  void TearDown() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

  Events written() {
    ::close(fds_[1]);
    fds_[1] = ::dup(fds_[0]);  // something to close later
    Events out;
    input_event e{};
    while (::read(fds_[0], &e, sizeof e) == static_cast<ssize_t>(sizeof e)) {
      out.emplace_back(e.type, e.code, e.value);
      if (out.size() > 64) {
        break;
      }
    }
    return out;
  }

  // key down or up, then the report
  static void key(Events& events, int code, int value) {
    events.emplace_back(EV_KEY, code, value);
    events.emplace_back(EV_SYN, SYN_REPORT, 0);
  }

  int fds_[2] = {-1, -1};
};

TEST_F(UinputKeys, ThePasteCombinationsGoOutAsKeysAndReports) {
  {
    KeyInjector keys(uinput_key_sender_on(fds_[1]));
    ASSERT_TRUE(keys.press(Key::control));
    ASSERT_TRUE(keys.click(U'v'));
    ASSERT_TRUE(keys.press(Key::shift));
    ASSERT_TRUE(keys.click(U'V'));
    // Shift and Control are left down: the injector lets go of them as it ends.
  }
  Events expected;
  key(expected, KEY_LEFTCTRL, 1);
  key(expected, KEY_V, 1);
  key(expected, KEY_V, 0);
  key(expected, KEY_LEFTSHIFT, 1);
  // A capital is its letter's key with Shift around it.
  key(expected, KEY_LEFTSHIFT, 1);
  key(expected, KEY_V, 1);
  key(expected, KEY_V, 0);
  key(expected, KEY_LEFTSHIFT, 0);
  key(expected, KEY_LEFTSHIFT, 0);
  key(expected, KEY_LEFTCTRL, 0);
  EXPECT_EQ(written(), expected);
}

TEST_F(UinputKeys, WhatHasNoKeyIsRefusedUnwritten) {
  auto sender = uinput_key_sender_on(fds_[1]);
  for (const char32_t ch : {U'1', U'é', U' ', U'@'}) {
    EXPECT_FALSE(sender->click_char(ch)) << static_cast<unsigned>(ch);
  }
  EXPECT_TRUE(written().empty());
}

}  // namespace
}  // namespace quillet::platform
