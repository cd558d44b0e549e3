#pragma once
// What a person sees of a window: the X server's own image of it, set against a reference picture
// (usually the page's own screenshot, taken over the web engine's debugging port at the same
// moment). A page screenshot looks right even while the window on the screen stays blank, so a
// test that cares about the screen grabs the window too and compares the two.
//
// The grab is `xwd -id` (the server's pixels of the window, which include whatever covers it:
// raise the window or unmap the others first), turned into PNG by ImageMagick's `convert`. A
// see-through window's own pixels are not what shows on the screen (black where nobody
// composites, unless the window is cut to its shape), so such a window is grabbed as the screen
// shows it: the root window's pixels over the window's rectangle, and its transparent reference
// is laid over the desktop's solid colour. Pictures are read through `convert` as 8-bit RGB, a
// transparent one laid over black unless a colour is given.
//
// The comparison is deliberately coarse, so that font smoothing, a caret or a pixel of rounding
// do not matter while a blank, black, stale, half-painted or cut-off window does:
// - both pictures must have the same size within `size_tolerance` pixels (a window that reaches
//   past the screen's edge is grabbed only as far as the screen goes);
// - the mean brightness (luma, 0-255) of both pictures must lie within `mean_tolerance`;
// - both are cut into a grid of `columns` x `rows` cells, by fractions of their size (so a
//   grab one pixel larger than the reference still lines up); each cell's mean brightness must
//   lie within `cell_tolerance` of the reference's cell; at most `cells_allowed_off` may not.
// The verdict names what a mismatch looks like: "cut off" (the sizes differ), "black" (the
// screen is nearly black where the reference is not), "blank" (the screen is one flat colour
// where the reference has content), "half-painted" (whole rows of cells off at the top or the
// bottom), else "differs" (a stale or other picture).
//
// `screen_check` (built beside this library) offers the same to the page scripts:
//   screen_check grab TITLE|0xID OUT.png           grabs the one viewable window of that exact
//                                                  title (or that id) on $DISPLAY
//   screen_check grab-screen TITLE|0xID OUT.png    what the screen shows where that window is
//   screen_check compare SCREEN.png REFERENCE.png [COLOUR]
//                                                  prints the comparison's one-line summary (the
//                                                  reference laid over COLOUR, "#rrggbb");
//                                                  exit 0 when they match, 1 when not, 2 on error

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/result.h"

namespace quillet::testkit {

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // rows top to bottom, 3 bytes a pixel
};

// Any file ImageMagick reads (PNG, XWD), as 8-bit RGB, alpha laid over `background` (an
// ImageMagick colour).
Result<Picture> read_picture(const std::filesystem::path& file,
                             const std::string& background = "black");

// The X id ("0x…") of the one viewable window titled exactly `title` on `display`; an error when
// there is none or more than one.
Result<std::string> find_window(const std::string& display, const std::string& title);

// Grabs the window `window` (an X id, or a title looked up with find_window) from the server of
// `display` into the PNG `out` and answers its pixels.
Result<Picture> grab_window(const std::string& display, const std::string& window,
                            const std::filesystem::path& out);

// Grabs what the screen of `display` shows over the rectangle of the window `window` (as for
// grab_window) into the PNG `out`: the part of it on the screen, composited as a person sees it.
Result<Picture> grab_screen_area(const std::string& display, const std::string& window,
                                 const std::filesystem::path& out);

struct MatchTolerance {
  int columns = 12;
  int rows = 12;
  double mean_tolerance = 12;
  double cell_tolerance = 24;
  int cells_allowed_off = 4;
  int size_tolerance = 2;
};

struct ScreenMatch {
  bool matches = false;
  std::string verdict;  // "matches", "cut off", "black", "blank", "half-painted", "differs"
  double screen_mean = 0;
  double reference_mean = 0;
  int cells_off = 0;
  int cells = 0;
  std::string summary;  // one line with the figures, for a failure message
};

ScreenMatch compare_pictures(const Picture& screen, const Picture& reference,
                             const MatchTolerance& tolerance = {});

}  // namespace quillet::testkit
