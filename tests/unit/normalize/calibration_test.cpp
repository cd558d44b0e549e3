// The speed calibration file: what the reader refuses, the writer's exact bytes, how one run's
// speeds are folded in, and saves from many threads at once.

#include "normalize/calibration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "testkit.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using testkit::read_file;
using testkit::write_file;

// Takes the values as text, not numbers, so that a row can also place tokens such as null, 2e0 or
// a quoted "30" in the record.
std::string record_text(const std::string& prefill, const std::string& decode,
                        const std::string& at, const std::string& runs) {
  return "{\"rates\": {\"prefillTps\": " + prefill + ", \"decodeTps\": " + decode +
         "}, \"atMs\": " + at + ", \"runs\": " + runs + "}";
}

TEST(CalibrationReader, AcceptsTheRecordInEveryFormTheRulesAllow) {
  struct Row {
    std::string text;
    double prefill, decode;
    std::uint64_t at;
    std::uint32_t runs;
  };
  // The record and its rates may each be an object or an array; in an array the order is rates,
  // atMs, runs, and prefill before decode. Unknown members are skipped, even when repeated, and
  // objects may list their members in any order. The largest atMs and runs here are the last
  // values of 64 and 32 unsigned bits.
  const Row rows[] = {
      {record_text("41.5", "12.25", "5", "2"), 41.5, 12.25, 5, 2},
      {record_text("30", "20", "0", "0"), 30.0, 20.0, 0, 0},  // integers are rates; runs 0 passes
      {"[[41.5, 12.25], 5, 2]", 41.5, 12.25, 5, 2},
      {"{\"rates\": [1e2, 4999.999], \"atMs\": 1, \"runs\": 1}", 100.0, 4999.999, 1, 1},
      {"{\"runs\": 7, \"note\": {\"runs\": [null, {}]}, \"atMs\": 18446744073709551615, "
       "\"rates\": {\"decodeTps\": 1e-7, \"prefillTps\": 0.00042, \"extra\": \"x\"}}",
       0.00042, 1e-7, std::numeric_limits<std::uint64_t>::max(), 7},
      {"{\"note\": 1, \"note\": 2, \"rates\": [1, 2], \"atMs\": 3, \"runs\": 4294967295}", 1, 2, 3,
       4294967295u},
      {"\t\r\n " + record_text("1", "2", "3", "4") + " \n", 1, 2, 3, 4},
      {"{\"r\\u0061tes\": [1, 2], \"atMs\": 3, \"runs\": 4}", 1, 2, 3, 4},  // keys unescaped
  };
  for (const Row& r : rows) {
    const std::optional<Calibration> c = parse_calibration(r.text);
    // Has to stop the test, since the lines below dereference the optional.
    ASSERT_TRUE(c.has_value()) << r.text;
    EXPECT_EQ(c->rates.prefillTps, r.prefill) << r.text;
    EXPECT_EQ(c->rates.decodeTps, r.decode) << r.text;
    EXPECT_EQ(c->atMs, r.at) << r.text;
    EXPECT_EQ(c->runs, r.runs) << r.text;
  }
}

TEST(CalibrationReader, RefusesEveryBreachOfTheRules) {
  // Several rows sit one step past an accepted one: 4294967296 is 2^32 and 18446744073709551616 is
  // 2^64, each one too many for its field. A rate of 5000 fails where 4999.999 passes, so the
  // upper bound is exclusive. A repeated known member is refused even when both values agree,
  // unlike the repeated "note" accepted above, and an array must have exactly the expected length.
  const std::string refused[] = {
      "",
      "\xEF\xBB\xBF" + record_text("1", "2", "3", "4"),  // byte-order mark
      record_text("1", "2", "3", "4") + "x",             // text after the value
      record_text("1", "2", "3", "4") + " {}",
      "{\"rates\": [1, 2], \"atMs\": 3}",  // runs missing
      "{\"rates\": [1, 2], \"runs\": 3}",  // atMs missing
      "{\"atMs\": 3, \"runs\": 4}",        // rates missing
      "{\"rates\": [1, 2], \"rates\": [1, 2], \"atMs\": 3, \"runs\": 4}",
      "{\"rates\": {\"prefillTps\": 1, \"prefillTps\": 1, \"decodeTps\": 2}, \"atMs\": 3, "
      "\"runs\": 4}",
      "[[1, 2], 3, 4, 5]",
      "[[1, 2], 3]",
      "{\"rates\": [1, 2, 3], \"atMs\": 3, \"runs\": 4}",
      "{\"rates\": {\"prefillTps\": 1}, \"atMs\": 3, \"runs\": 4}",
      "{\"Rates\": [1, 2], \"atMs\": 3, \"runs\": 4}",  // keys are case-sensitive
      record_text("1", "2", "3", "2.0"),                // integers only, as integers
      record_text("1", "2", "3", "2e0"),
      record_text("1", "2", "3", "-1"),
      record_text("1", "2", "-0", "4"),
      record_text("1", "2", "3", "4294967296"),
      record_text("1", "2", "-3", "4"),
      record_text("1", "2", "3.5", "4"),
      record_text("1", "2", "18446744073709551616", "4"),
      record_text("null", "2", "3", "4"),
      record_text("\"30\"", "2", "3", "4"),
      record_text("true", "2", "3", "4"),
      record_text("1", "2", "\"3\"", "4"),
      record_text("0", "2", "3", "4"),  // rates must be valid
      record_text("-1", "2", "3", "4"),
      record_text("5000", "2", "3", "4"),
      record_text("1", "5000.0", "3", "4"),
      record_text("1", "1e400", "3", "4"),
      "{\"rates\": [1, 2], \"atMs\": 3, \"runs\": 4, \"note\": \"\xFF\"}",  // not UTF-8
      "{\"rates\": [1, 2], \"atMs\": 3, \"runs\": 4,}",
      "42",
      "null",
  };
  for (const std::string& text : refused) {
    EXPECT_EQ(parse_calibration(text), std::nullopt) << text;
  }
}

TEST(CalibrationWriter, WritesTheEightLinesExactly) {
  // A whole rate keeps its ".0", while atMs and runs are plain integers. The text ends at the
  // brace, without a newline.
  EXPECT_EQ(calibration_text(Calibration{Rates{30.0, 43.25}, 1734567890123, 1}),
            "{\n"
            "  \"rates\": {\n"
            "    \"prefillTps\": 30.0,\n"
            "    \"decodeTps\": 43.25\n"
            "  },\n"
            "  \"atMs\": 1734567890123,\n"
            "  \"runs\": 1\n"
            "}");
}

TEST(CalibrationWriter, RatesAreTheShortestTextThatReadsBack) {
  // The rows fix where the notation changes: 0.00001 is still written out, while the slightly
  // smaller 9.99e-6 takes an exponent. 1.0 / 3 needs sixteen digits to read back as the same
  // double.
  const std::pair<double, const char*> rows[] = {
      {30.0, "30.0"},       {43.25, "43.25"},
      {0.00042, "0.00042"}, {0.00001, "0.00001"},
      {1.5e-7, "1.5e-7"},   {1e-7, "1e-7"},
      {9.99e-6, "9.99e-6"}, {4999.999, "4999.999"},
      {0.1, "0.1"},         {1.0 / 3, "0.3333333333333333"},
      {1000.0, "1000.0"},
  };
  for (const auto& [value, text] : rows) {
    EXPECT_EQ(rate_text(value), text);
    // Exact comparison on purpose: a text one digit too short would read back as a neighbouring
    // double.
    EXPECT_EQ(std::stod(rate_text(value)), value) << text;
  }
}

// gtest builds a new fixture for each test, so each starts with its own empty folders and no
// calibration file.
class CalibrationFile : public ::testing::Test {
 protected:
  fs::path file() const { return dirs.local() / "quillet" / "normalize-calibration.json"; }
  // Writes the record directly instead of through save_calibration, which would blend the rates
  // and set the run count itself.
  void store(double prefill, double decode, std::uint32_t runs, std::uint64_t at = 5) {
    fs::create_directories(file().parent_path());
    write_file(file(), calibration_text(Calibration{Rates{prefill, decode}, at, runs}));
  }
  Calibration stored() const {
    // ASSERT_TRUE cannot be used in a function that returns a value, so a missing record is
    // reported here and the test goes on with a default one.
    const std::optional<Calibration> c = load_calibration();
    EXPECT_TRUE(c.has_value()) << (fs::exists(file()) ? read_file(file()) : "no file");
    return c.value_or(Calibration{});
  }

  testkit::IsolatedUserDirs dirs;
};

TEST_F(CalibrationFile, NoFileLoadsAsNoCalibration) {
  EXPECT_EQ(load_calibration(), std::nullopt);
  // The path exists but cannot be read as a file, and that must give the same answer as no file.
  fs::create_directories(file());  // a folder where the file should be
  EXPECT_EQ(load_calibration(), std::nullopt);
}

TEST_F(CalibrationFile, AFirstSaveTakesTheMeasuredRatesAsTheyAre) {
  save_calibration(45.5, 12.0);
  Calibration c = stored();
  EXPECT_EQ(c.rates.prefillTps, 45.5);
  EXPECT_EQ(c.rates.decodeTps, 12.0);
  EXPECT_EQ(c.runs, 1u);
  // A time in seconds instead of milliseconds would fall far below this bound.
  EXPECT_GT(c.atMs, 1700000000000u);
  const std::string text = read_file(file());
  // Seven newlines make the eight lines of the writer's layout, with none at the end.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7);

  // Without this the next save would blend into the stored rates instead of starting from nothing.
  fs::remove(file());
  save_calibration(45.5, std::nullopt);  // the decode rate takes its default
  c = stored();
  EXPECT_EQ(c.rates.prefillTps, 45.5);
  EXPECT_EQ(c.rates.decodeTps, 20.0);
  EXPECT_EQ(c.runs, 1u);
}

// A FIFO or a link planted at the file or its temporary name: the save neither waits (a FIFO
// held the stop of a dictation for good) nor writes through the link.
TEST_F(CalibrationFile, ASaveNeitherWaitsOnAFifoNorFollowsALink) {
  const fs::path outside = dirs.root() / "outside";
  for (const std::string name : {"normalize-calibration.json", "normalize-calibration.json.tmp"}) {
    for (const bool fifo : {true, false}) {
      SCOPED_TRACE(name + (fifo ? " FIFO" : " link"));
      write_file(outside, "theirs");
      // Clears the regular file left by the previous round; otherwise mkfifo or create_symlink
      // would fail because the name is taken.
      fs::remove(file());
      fs::create_directories(file().parent_path());
      const fs::path planted = file().parent_path() / name;
      if (fifo) {
        ASSERT_EQ(::mkfifo(planted.c_str(), 0644), 0);
      } else {
        fs::create_symlink(outside, planted);
      }
      save_calibration(45.5, 12.0);
      // The exact measured rate shows that nothing was blended in: whatever was planted counted as
      // no calibration.
      EXPECT_EQ(stored().rates.prefillTps, 45.5);
      // symlink_status looks at the name itself; a plain status would follow a link and report on
      // its target.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file())));
      EXPECT_FALSE(fs::exists(fs::symlink_status(file().string() + ".tmp")));
      EXPECT_EQ(read_file(outside), "theirs");
    }
  }
}

TEST_F(CalibrationFile, ASaveThatChangesNeitherRateWritesNothing) {
  save_calibration(30.0, std::nullopt);  // both equal the defaults
  EXPECT_FALSE(fs::exists(file()));
  const double nan = std::nan("");
  // Zero, negatives, NaN, infinity and anything from 5000 up are not usable rates, so with no
  // valid measurement no file appears.
  for (double bad : {0.0, nan, -3.0, 5000.0, 1e9, std::numeric_limits<double>::infinity()}) {
    save_calibration(bad, bad);
    EXPECT_FALSE(fs::exists(file())) << bad;
  }
  // The time 77 and the 3 runs would both change in a rewrite, so comparing the bytes catches a
  // save even if it kept the rates.
  store(40, 20, 3, 77);
  const std::string before = read_file(file());
  save_calibration(0.0, std::nullopt);
  EXPECT_EQ(read_file(file()), before);
}

TEST_F(CalibrationFile, ASaveBlendsIntoTheStoredRates) {
  store(40, 20, 3);
  save_calibration(50, 10);
  Calibration c = stored();
  // The new measurement weighs 0.3 and the stored rate 0.7: 0.3 * 50 + 0.7 * 40 = 43, and for
  // decode 0.3 * 10 + 0.7 * 20 = 17.
  EXPECT_EQ(c.rates.prefillTps, 43.0);
  EXPECT_EQ(c.rates.decodeTps, 17.0);
  EXPECT_EQ(c.runs, 4u);

  // An invalid prefill keeps the stored one; the decode rate is still smoothed.
  save_calibration(0.0, 27.0);
  c = stored();
  EXPECT_EQ(c.rates.prefillTps, 43.0);
  // Left as an expression because EXPECT_EQ compares doubles exactly, and rounding could set the
  // result apart from a literal 20.0.
  EXPECT_EQ(c.rates.decodeTps, 27.0 * 0.3 + 0.7 * 17.0);
  EXPECT_EQ(c.runs, 5u);
}

TEST_F(CalibrationFile, TheRunCountStopsAtItsCeiling) {
  // The largest 32-bit count: one more would wrap to 0 and make a long-used calibration look new.
  store(40, 20, 4294967295u);
  save_calibration(50, 10);
  EXPECT_EQ(stored().runs, 4294967295u);
}

TEST_F(CalibrationFile, AnUnusableFileIsStartedOverAndExtraMembersAreDropped) {
  store(40, 20, 9);
  write_file(file(), read_file(file()).substr(0, 30));  // a write cut short
  EXPECT_EQ(load_calibration(), std::nullopt);
  save_calibration(50, 10);
  Calibration c = stored();
  // Had the 40 and the 9 runs survived, this would be 43 with 10 runs; the cut record counts as
  // none.
  EXPECT_EQ(c.rates.prefillTps, 50.0);
  EXPECT_EQ(c.runs, 1u);

  write_file(file(), "{\"note\": \"mine\", \"rates\": [40, 20], \"atMs\": 1, \"runs\": 2}");
  save_calibration(50, 10);
  EXPECT_EQ(read_file(file()).find("note"), std::string::npos);
  // The hand-written record was readable, so its 2 runs are carried on to 3 although its extra
  // member is gone.
  EXPECT_EQ(stored().runs, 3u);
}

// Every save reads what the one before it wrote: concurrent saves lose no run and never leave a
// file that reads as no calibration.
TEST_F(CalibrationFile, ConcurrentSavesTakeTurns) {
  constexpr int THREADS = 8;
  constexpr int SAVES = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // Captures t by value: the loop changes it while the threads are already running.
    threads.emplace_back([t] {
      for (int i = 0; i < SAVES; ++i) {
        // Rates that keep moving, so that every save writes.
        save_calibration(100.0 + t * SAVES + i, 1000.0 + i);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // 8 * 40 = 320. If two saves read the same record before either wrote, one run would be lost and
  // the count would come out lower.
  EXPECT_EQ(stored().runs, static_cast<std::uint32_t>(THREADS * SAVES));
}

}  // namespace
}  // namespace quillet
