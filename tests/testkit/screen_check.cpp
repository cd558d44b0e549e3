// screen_check: the screen grab and the comparison of screen_grab.h for the page scripts.
//   screen_check grab TITLE|0xID OUT.png
//   screen_check grab-screen TITLE|0xID OUT.png
//   screen_check compare SCREEN.png REFERENCE.png [COLOUR]
// Exit 0: grabbed, or the pictures match; 1: they do not match; 2: a failure (its text on
// standard error).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "screen_grab.h"

int main(int argc, char** argv) {
  using namespace quillet::testkit;
  const std::string command = argc > 1 ? argv[1] : "";
  if (argc == 4 && (command == "grab" || command == "grab-screen")) {
    const char* display = std::getenv("DISPLAY");
    const auto grabbed = command == "grab"
                             ? grab_window(display ? display : "", argv[2], argv[3])
                             : grab_screen_area(display ? display : "", argv[2], argv[3]);
    if (!grabbed) {
      std::fprintf(stderr, "screen_check: %s\n", grabbed.error().c_str());
      return 2;
    }
    std::printf("%dx%d %s\n", grabbed->width, grabbed->height, argv[3]);
    return 0;
  }
  if ((argc == 4 || argc == 5) && command == "compare") {
    const auto screen = read_picture(argv[2]);
    const auto reference = read_picture(argv[3], argc == 5 ? argv[4] : "black");
    if (!screen || !reference) {
      std::fprintf(stderr, "screen_check: %s\n",
                   (!screen ? screen.error() : reference.error()).c_str());
      return 2;
    }
    const ScreenMatch m = compare_pictures(*screen, *reference);
    std::printf("%s\n", m.summary.c_str());
    return m.matches ? 0 : 1;
  }
  std::fprintf(stderr,
               "usage: screen_check grab TITLE|0xID OUT.png\n"
               "       screen_check grab-screen TITLE|0xID OUT.png\n"
               "       screen_check compare SCREEN.png REFERENCE.png [COLOUR]\n");
  return 2;
}
