// The screen check's verdicts, on pictures made here: a window like its page matches despite a
// little noise, and a blank, black, half-painted, cut-off or stale one is named as such.

#include "screen_grab.h"

#include <gtest/gtest.h>

#include <functional>

namespace quillet::testkit {
namespace {

// A dark page with light "text" bands, as the settings page looks.
Picture page_like(int width, int height) {
  Picture p{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const bool text = (y / 20) % 3 == 0 && x % 40 < 30;
      const std::uint8_t v = text ? 220 : 20;
      const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
      p.rgb[i] = p.rgb[i + 1] = p.rgb[i + 2] = v;
    }
  }
  return p;
}

Picture changed(Picture p, const std::function<std::uint8_t(int x, int y, std::uint8_t)>& f) {
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      const std::size_t i = (static_cast<std::size_t>(y) * p.width + x) * 3;
      for (int c = 0; c < 3; ++c) {
        p.rgb[i + c] = f(x, y, p.rgb[i + c]);
      }
    }
  }
  return p;
}

TEST(ScreenGrab, VerdictsOnWhatAScreenCanShow) {
  const Picture page = page_like(560, 600);
  struct Case {
    const char* name;
    Picture screen;
    const char* verdict;
  };
  const Case cases[] = {
      {"the same", page, "matches"},
      {"a caret and smoothing",
       changed(page,
               [](int x, int y, std::uint8_t v) {
                 return static_cast<std::uint8_t>(x < 3 && y < 30 ? 255
                                                                  : (v > 100 ? v - 10 : v + 5));
               }),
       "matches"},
      {"an empty light-grey window", changed(page, [](int, int, std::uint8_t) { return 239; }),
       "blank"},
      {"black", changed(page, [](int, int, std::uint8_t) { return 0; }), "black"},
      {"the lower half not painted",
       changed(page, [](int, int y, std::uint8_t v) { return y >= 300 ? 239 : v; }),
       "half-painted"},
      {"grabbed only as far as the screen goes", page_like(560, 480), "cut off"},
      // What the page showed before it scrolled: the text bands sit elsewhere.
      {"a stale picture",
       changed(page,
               [](int x, int y, std::uint8_t) {
                 return static_cast<std::uint8_t>(((y + 30) / 20) % 3 == 0 && x % 40 < 30 ? 220
                                                                                          : 20);
               }),
       "differs"},
  };
  for (const Case& c : cases) {
    const ScreenMatch m = compare_pictures(c.screen, page);
    EXPECT_EQ(m.verdict, c.verdict) << c.name << ": " << m.summary;
    EXPECT_EQ(m.matches, std::string(c.verdict) == "matches") << c.name;
  }
}

}  // namespace
}  // namespace quillet::testkit
