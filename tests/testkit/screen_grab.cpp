/*
 * Takes pictures of X11 windows and judges whether a window shows what a reference picture shows.
 * A window is given by its id or looked up by its title, then grabbed either by itself with xwd or
 * as the area of the screen it lies on, read through xcb. Both ways write a PNG and read it back
 * with read_picture, so grabs and references reach the comparison as the same 8-bit RGB pixels.
 * compare_pictures reduces both to a grid of mean brightness and puts a name to the kind of
 * difference. Failures to grab or read come back as error results with a text.
 */
#include "screen_grab.h"

#include <xcb/xcb.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <regex>
#include <sstream>

#include "platform/process.h"
#include "testkit.h"

namespace quillet::testkit {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs a tool to its end and answers its standard output, which for convert can be a whole
// picture. DISPLAY is added only when one is given, as convert works without it.
Result<std::string> run(const std::string& tool, const std::vector<std::string>& args,
                        const std::string& display = "") {
  const auto path = platform::find_tool(tool);
  if (!path) {
    return make_error(tool + " is not installed (scripts/packages.txt lists its package)");
  }
  platform::ProcessSpec job;
  job.program = *path;
  job.args = args;
  if (!display.empty()) {
    job.extra_env = {{"DISPLAY", display}};
  }
  job.time_limit = 30s;
  auto done = platform::run_process(job);
  if (!done) {
    return make_error(done.error());
  }
  // A run that hit the time limit counts as failed whatever exit code it left.
  if (done->timed_out || done->exit_code != 0) {
    return make_error(fmt::format("{} {} failed (exit {}): {}", tool,
                                  args.empty() ? "" : args.front(), done->exit_code, done->err));
  }
  // Moved because the text is a member of `done`, which a plain return would copy.
  return std::move(done->out);
}

// A binary PPM ("P6 W H 255" and the pixels).
Result<Picture> parse_ppm(const std::string& bytes) {
  std::size_t at = 0;
  std::vector<long> fields;
  // Collects the four header fields with any white space between them and skips comment lines.
  // "P6\n# note\n640 480\n255\n" gives 6, 640, 480 and 255. A header that ends early leaves fewer
  // than four, which is refused below.
  while (fields.size() < 4 && at < bytes.size()) {
    while (at < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[at]))) {
      ++at;
    }
    if (at < bytes.size() && bytes[at] == '#') {
      at = bytes.find('\n', at);
      continue;
    }
    const std::size_t start = at;
    while (at < bytes.size() && !std::isspace(static_cast<unsigned char>(bytes[at]))) {
      ++at;
    }
    const std::string word = bytes.substr(start, at - start);
    if (fields.empty()) {
      if (word != "P6") {
        return make_error("not a binary PPM picture");
      }
      // Only holds the first place, so that width, height and maximum sit at 1, 2 and 3.
      fields.push_back(6);
    } else {
      // A word that is no number becomes 0, which the check after the loop refuses in each of the
      // three places.
      fields.push_back(std::strtol(word.c_str(), nullptr, 10));
    }
  }
  // Exactly one byte is skipped, since the first pixel bytes may themselves have the value of a
  // white space character.
  ++at;  // the one white space after the maximum
  if (fields.size() < 4 || fields[3] != 255 || fields[1] <= 0 || fields[2] <= 0) {
    return make_error("a PPM picture without an 8-bit header");
  }
  Picture p;
  p.width = static_cast<int>(fields[1]);
  p.height = static_cast<int>(fields[2]);
  const std::size_t size = static_cast<std::size_t>(p.width) * p.height * 3;
  // Checked before the copy, which would otherwise read past the end of the text. Bytes after the
  // last pixel are ignored.
  if (bytes.size() < at + size) {
    return make_error("a PPM picture cut short");
  }
  p.rgb.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
               bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
  return p;
}

// The weights add up to 1, so the result stays between 0 for black and 255 for white. The caller
// keeps x and y inside the picture.
double luma(const Picture& p, int x, int y) {
  const std::size_t i = (static_cast<std::size_t>(y) * p.width + x) * 3;
  return 0.299 * p.rgb[i] + 0.587 * p.rgb[i + 1] + 0.114 * p.rgb[i + 2];
}

// The mean brightness of each cell of a columns x rows grid, row by row.
std::vector<double> cell_means(const Picture& p, int columns, int rows) {
  std::vector<double> means;
  for (int r = 0; r < rows; ++r) {
    const int y0 = r * p.height / rows;
    // Each cell ends where the next begins, so no pixel row is left out: a height of 10 in 3 rows
    // gives 0-3, 3-6 and 6-10. When the picture has fewer pixels than the grid has cells, the
    // maximum still gives each cell one pixel, which avoids a division by zero below; cells then
    // share pixels.
    const int y1 = std::max(y0 + 1, (r + 1) * p.height / rows);
    for (int c = 0; c < columns; ++c) {
      const int x0 = c * p.width / columns;
      const int x1 = std::max(x0 + 1, (c + 1) * p.width / columns);
      double sum = 0;
      for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
          sum += luma(p, x, y);
        }
      }
      means.push_back(sum / ((y1 - y0) * (x1 - x0)));
    }
  }
  return means;
}

double mean_of(const std::vector<double>& values) {
  double sum = 0;
  for (const double v : values) {
    sum += v;
  }
  return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

// On an empty list both iterators are the end, so emptiness is tested before they are read.
double spread(const std::vector<double>& values) {
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  return values.empty() ? 0 : *hi - *lo;
}

// Lets a title be searched for literally: "Notes (1)" becomes "Notes \(1\)". In the replacement,
// $& stands for the matched character.
std::string escape_regex(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

}  // namespace

// Transparent parts are laid over `background`, so the outcome depends on the colour the caller
// chooses. The depth of 8 gives the maximum of 255 that parse_ppm insists on.
Result<Picture> read_picture(const fs::path& file, const std::string& background) {
  // XWD files of a window carry no usable alpha.
  auto out = run("convert", {file.string(), "-background", background, "-alpha", "remove", "-alpha",
                             "off", "-depth", "8", "ppm:-"});
  if (!out) {
    return make_error("cannot read the picture " + file.string() + ": " + out.error());
  }
  return parse_ppm(*out);
}

// The pattern is anchored at both ends, so a title that only contains the wanted one does not
// count. xdotool exits with an error when nothing matches, which is why a failed run is reported
// as no window.
Result<std::string> find_window(const std::string& display, const std::string& title) {
  auto found = run("xdotool",
                   {"search", "--onlyvisible", "--name", "^" + escape_regex(title) + "$"}, display);
  if (!found) {
    return make_error("no viewable window titled '" + title + "' on " + display);
  }
  std::istringstream lines(*found);
  std::vector<std::string> ids;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) {
      // xdotool prints decimal ids; 41943043 becomes 0x2800003, the form that window_id and xwd's
      // -id take.
      ids.push_back(fmt::format("0x{:x}", std::stoul(line)));
    }
  }
  // With several windows of the same title there is no telling which one is meant, so this is an
  // error and not a pick of the first.
  if (ids.size() != 1) {
    return make_error(
        fmt::format("{} viewable windows titled '{}' on {}", ids.size(), title, display));
  }
  return ids.front();
}

namespace {

Result<std::string> window_id(const std::string& display, const std::string& window) {
  // Only the start of the text is tested. An id is passed on as it stands, so a window that does
  // not exist shows up later, when it is grabbed.
  if (window.rfind("0x", 0) == 0) {
    return window;
  }
  return find_window(display, window);
}

// xwd of `target` ("-id ID" or "-root"), as a PNG `out`, cropped to `crop` when given.
Result<Picture> grab_to_png(const std::string& display, std::vector<std::string> target,
                            const std::string& crop, const fs::path& out) {
  // The raw dump lies beside `out` under the same name, so `out` needs another extension than
  // .xwd, or the dump would be the result itself and be removed below.
  fs::path xwd = out;
  xwd.replace_extension(".xwd");
  std::vector<std::string> args{"-silent"};
  args.insert(args.end(), target.begin(), target.end());
  args.insert(args.end(), {"-out", xwd.string()});
  if (auto grabbed = run("xwd", args, display); !grabbed) {
    return make_error("cannot grab " + target.back() + ": " + grabbed.error());
  }
  std::vector<std::string> convert{xwd.string(), "-alpha", "off"};
  if (!crop.empty()) {
    // Cropping keeps the old canvas and offset with the picture; +repage drops them, so the size
    // is that of the cut.
    convert.insert(convert.end(), {"-crop", crop, "+repage"});
  }
  convert.push_back(out.string());
  auto converted = run("convert", convert);
  std::error_code ec;
  // Removed before the result is looked at, so a failed conversion leaves no dump behind either.
  // The error code keeps a failed removal from throwing.
  fs::remove(xwd, ec);
  if (!converted) {
    return make_error(converted.error());
  }
  return read_picture(out);
}

}  // namespace

Result<Picture> grab_window(const std::string& display, const std::string& window,
                            const fs::path& out) {
  const auto id = window_id(display, window);
  if (!id) {
    return make_error(id.error());
  }
  return grab_to_png(display, {"-id", *id}, "", out);
}

// Answers what the screen shows in the window's rectangle, so whatever lies over the window is in
// the picture too.
Result<Picture> grab_screen_area(const std::string& display, const std::string& window,
                                 const fs::path& out) {
  const auto id = window_id(display, window);
  if (!id) {
    return make_error(id.error());
  }
  // Read with GetImage on the root window, not with xwd: xwd pastes every window of another
  // visual in by its whole rectangle, which a shaped window does not cover.
  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> c(
      xcb_connect(display.c_str(), nullptr), &xcb_disconnect);
  // xcb_connect hands out a connection object even when it fails, and that has to be released as
  // well, so the owner is set up before this check.
  if (xcb_connection_has_error(c.get()) != 0) {
    return make_error("cannot connect to " + display);
  }
  // Points into the connection's own data and is valid only as long as `c` lives.
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c.get())).data;
  // Base 0 lets stoul read the 0x prefix.
  const auto w = static_cast<xcb_window_t>(std::stoul(*id, nullptr, 0));
  std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> geometry(
      xcb_get_geometry_reply(c.get(), xcb_get_geometry(c.get(), w), nullptr), &std::free);
  // The geometry's own position is relative to the parent, which under a window manager is often a
  // frame. Translating the window's corner to the root gives its place on the screen; from the
  // geometry only the size is used.
  std::unique_ptr<xcb_translate_coordinates_reply_t, decltype(&std::free)> at(
      xcb_translate_coordinates_reply(
          c.get(), xcb_translate_coordinates(c.get(), w, screen->root, 0, 0), nullptr),
      &std::free);
  if (!geometry || !at) {
    return make_error("cannot tell where the window " + *id + " is");
  }
  // The part of the window on the screen.
  const int x0 = std::max<int>(0, at->dst_x);
  const int y0 = std::max<int>(0, at->dst_y);
  // A window 800 wide at -100 on a screen 1280 wide gives 0 to 700, so 700 columns are read.
  const int x1 = std::min<int>(screen->width_in_pixels, at->dst_x + geometry->width);
  const int y1 = std::min<int>(screen->height_in_pixels, at->dst_y + geometry->height);
  if (x1 <= x0 || y1 <= y0) {
    return make_error("the window " + *id + " is off the screen");
  }
  // The server refuses a rectangle that reaches beyond the root window, hence the clipping above.
  // The mask of all ones asks for every plane.
  std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> image(
      xcb_get_image_reply(
          c.get(),
          xcb_get_image(c.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root,
                        static_cast<std::int16_t>(x0), static_cast<std::int16_t>(y0),
                        static_cast<std::uint16_t>(x1 - x0), static_cast<std::uint16_t>(y1 - y0),
                        ~0u),
          nullptr),
      &std::free);
  // Four bytes for each pixel also means that the rows have no padding, which lets the loop below
  // run through them with a single index.
  const std::size_t pixels = static_cast<std::size_t>(x1 - x0) * (y1 - y0);
  if (!image || image->depth != 24 ||
      static_cast<std::size_t>(xcb_get_image_data_length(image.get())) != pixels * 4) {
    return make_error("the screen of " + display + " is not a 24-bit one in 32-bit pixels");
  }
  // 32-bit pixels of a little-endian server: blue, green, red, unused.
  const std::uint8_t* data = xcb_get_image_data(image.get());
  std::string ppm = fmt::format("P6\n{} {}\n255\n", x1 - x0, y1 - y0);
  for (std::size_t i = 0; i < pixels; ++i) {
    // The bytes 1, 2, 3, 0 of a pixel are written as 3, 2, 1, the red, green, blue order of a PPM.
    ppm += static_cast<char>(data[i * 4 + 2]);
    ppm += static_cast<char>(data[i * 4 + 1]);
    ppm += static_cast<char>(data[i * 4]);
  }
  fs::path raw = out;
  raw.replace_extension(".ppm");
  write_file(raw, ppm);
  auto converted = run("convert", {raw.string(), out.string()});
  std::error_code ec;
  // Goes away whether or not the conversion worked, like the dump in grab_to_png.
  fs::remove(raw, ec);
  if (!converted) {
    return make_error(converted.error());
  }
  return read_picture(out);
}

ScreenMatch compare_pictures(const Picture& screen, const Picture& reference,
                             const MatchTolerance& tolerance) {
  ScreenMatch m;
  // Both pictures get the same grid whatever their sizes, so equal indexes stand for the same
  // relative place.
  const auto on_screen = cell_means(screen, tolerance.columns, tolerance.rows);
  const auto wanted = cell_means(reference, tolerance.columns, tolerance.rows);
  m.screen_mean = mean_of(on_screen);
  m.reference_mean = mean_of(wanted);
  m.cells = static_cast<int>(wanted.size());
  std::vector<bool> off(wanted.size(), false);
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    off[i] = std::abs(on_screen[i] - wanted[i]) > tolerance.cell_tolerance;
    m.cells_off += off[i] ? 1 : 0;
  }
  // A window cut by the screen's edge (or sized otherwise than its page) is no match, however
  // alike the rest looks.
  const bool same_size = std::abs(screen.width - reference.width) <= tolerance.size_tolerance &&
                         std::abs(screen.height - reference.height) <= tolerance.size_tolerance;
  // All three have to hold. The mean is tested besides the cells because a slight shift of the
  // whole picture can stay within each cell's tolerance.
  m.matches = same_size && std::abs(m.screen_mean - m.reference_mean) <= tolerance.mean_tolerance &&
              m.cells_off <= tolerance.cells_allowed_off;
  if (m.matches) {
    m.verdict = "matches";
  } else if (!same_size) {
    // Named before the other differences, since cells of unlike sizes need not cover the same
    // content and say little about the painting.
    m.verdict = "cut off";
  } else if (spread(on_screen) < 4 && spread(wanted) >= 16) {
    // The screen is nearly flat while the reference has clear contrast, so the content is missing.
    // Cells all at 0 give "black", all at 255 "blank". A reference that is plain itself proves
    // nothing and goes on to the branch below.
    m.verdict = m.screen_mean < 8 ? "black" : "blank";
  } else {
    // Whole rows off from the top or from the bottom, the rest on: painted part of the way.
    const auto row_off = [&](int r) {
      for (int c = 0; c < tolerance.columns; ++c) {
        // Cells are stored row by row, so row r starts at r * columns.
        if (!off[static_cast<std::size_t>(r * tolerance.columns + c)]) {
          return false;
        }
      }
      return true;
    };
    int top = 0;
    while (top < tolerance.rows && row_off(top)) {
      ++top;
    }
    int bottom = 0;
    while (bottom < tolerance.rows && row_off(tolerance.rows - 1 - bottom)) {
      ++bottom;
    }
    // The longer of the two bands is taken as the unpainted part, and `rest` counts the bad cells
    // outside it. With 10 columns, 3 full rows off at the top and 31 cells off in all, whole is 3
    // and rest is 1.
    const int whole = std::max(top, bottom);
    const int rest = m.cells_off - whole * tolerance.columns;
    // One bad row is too little to speak of a band, and a grid that is off in every row has no
    // painted part, so both are "differs", as are too many bad cells outside the band.
    m.verdict = whole >= 2 && whole < tolerance.rows && rest <= tolerance.cells_allowed_off
                    ? "half-painted"
                    : "differs";
  }
  m.summary = fmt::format(
      "{}: screen {}x{} mean brightness {:.1f}, reference {}x{} mean {:.1f}; {} of {} cells "
      "({}x{} grid) off by more than {}",
      m.verdict, screen.width, screen.height, m.screen_mean, reference.width, reference.height,
      m.reference_mean, m.cells_off, m.cells, tolerance.columns, tolerance.rows,
      tolerance.cell_tolerance);
  return m;
}

}  // namespace quillet::testkit
