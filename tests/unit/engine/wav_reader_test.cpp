/*
 * Feeds WAV files to read_recording and checks the samples, the sample rate, the error texts and
 * the memory it asks for. The helpers build a file from the inside out: fmt_chunk and chunk make
 * the parts, riff wraps them, and read_bytes writes the result to disk and reads it back. Their
 * optional fields let a header contradict its own contents, which is how the malformed files are
 * made. The last test takes its files from sox instead, so the reader is also checked against
 * headers that these helpers did not write.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/recording_reader.h"
#include "largest_allocation.h"
#include "platform/process.h"
#include "testkit.h"

namespace fs = std::filesystem;
using namespace quillet;
using testkit::TempDir;
using testkit::write_file;

namespace {

// Low byte first, as WAV stores its numbers. Bits above the sixteenth are dropped.
void put16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

// The fields of a fmt chunk; the defaults describe 16-bit mono PCM at 16 kHz.
struct Fmt {
  std::uint16_t tag = 1;
  std::uint16_t channels = 1;
  std::uint32_t rate = 16000;
  std::uint16_t bits = 16;
  // A value set here is written as it stands, even if it contradicts the other fields; the failure
  // cases depend on that.
  std::optional<std::uint32_t> byte_rate;    // else consistent
  std::optional<std::uint16_t> block_align;  // else consistent
  std::optional<std::uint16_t> cb_size;      // present: WAVEFORMATEX (18 bytes) or extensible
  std::uint16_t valid_bits = 0;              // extensible
  std::uint16_t sub_format = 1;              // extensible
  bool odd_guid = false;
  // Changes only the length the chunk declares; the bytes that follow stay the same.
  std::optional<std::uint32_t> fmt_length;  // else what the fields need
};

std::string fmt_chunk(const Fmt& f) {
  // The default is 1 * 16 / 8 = 2 bytes per frame. The division drops remainders, so 12 bits would
  // give 1, and zero channels or zero bits give 0; cases with such values set block_align
  // themselves.
  const std::uint16_t align = f.block_align.value_or(f.channels * f.bits / 8);
  std::string body;
  put16(body, f.tag);
  put16(body, f.channels);
  put32(body, f.rate);
  // Derived from the align actually written, 2 * 16000 = 32000 by default, so overriding
  // block_align leaves the byte rate in step and only the block size is at odds.
  put32(body, f.byte_rate.value_or(align * f.rate));
  put16(body, align);
  put16(body, f.bits);
  if (f.tag == 0xFFFE) {
    // The extension is written in full whatever cb_size says: 16 + 2 + 22 = 40 bytes. A different
    // cb_size therefore only makes the header misstate it.
    put16(body, f.cb_size.value_or(22));
    // Zero stands for "all bits valid", so a header with zero valid bits cannot be made here.
    put16(body, f.valid_bits ? f.valid_bits : f.bits);
    put32(body, 0);  // channel mask
    // The format code takes the first two bytes of the GUID; the rest is the same for PCM and
    // float.
    put16(body, f.sub_format);
    put16(body, 0);
    // The length is given because the text starts with a zero byte, and a plain C string would end
    // there.
    body += std::string("\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 12);
    if (f.odd_guid) {
      body[body.size() - 1] = 0;
    }
  } else if (f.cb_size) {
    // Only the size field is written, never the extra bytes it may announce.
    put16(body, *f.cb_size);
  }
  std::string chunk = "fmt ";
  put32(chunk, f.fmt_length.value_or(static_cast<std::uint32_t>(body.size())));
  return chunk + body;
}

// The id must be four characters. No pad byte is added: a caller with an odd length puts the pad
// into the body and passes the true length, as the LIST chunk does with four bytes declared as 3.
std::string chunk(const std::string& id, const std::string& body,
                  std::optional<std::uint32_t> length = std::nullopt) {
  std::string c = id;
  put32(c, length.value_or(static_cast<std::uint32_t>(body.size())));
  return c + body;
}

std::string riff(const std::string& chunks) {
  std::string s = "RIFF";
  // The size counts the "WAVE" tag and the chunks, but not the first eight bytes.
  put32(s, static_cast<std::uint32_t>(4 + chunks.size()));
  return s + "WAVE" + chunks;
}

std::string wav(const Fmt& f, const std::string& data) {
  return riff(fmt_chunk(f) + chunk("data", data));
}

std::string pcm16(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) {
    // The cast keeps the two's complement bits: -32768 becomes 0x8000 and is stored as 00 80.
    put16(s, static_cast<std::uint16_t>(v));
  }
  return s;
}

// Each call overwrites the same t.wav, so one directory serves a whole table of cases.
Result<Recording> read_bytes(const TempDir& dir, const std::string& bytes) {
  const auto p = dir / "t.wav";
  write_file(p, bytes);
  return read_recording(p);
}

}  // namespace

TEST(ReadRecording, DecodesEveryAcceptedEncoding) {
  TempDir dir;
  // -1.5 lies outside the usual range and must come back unclipped. The bytes are copied in the
  // machine's own order, which matches the file format on little-endian machines.
  float f32[] = {0.25f, -1.5f};
  std::string floats(reinterpret_cast<const char*>(f32), sizeof f32);
  struct Case {
    const char* what;
    std::string bytes;
    std::uint32_t rate;
    std::vector<float> expected;
  };
  // Integers are divided by half their container's range: the 8-bit byte 0xff gives (255 - 128) /
  // 128. With 20 valid bits in 24, the bytes 00 00 c0 are -4194304, and dividing by 8388608 gives
  // -0.5, so the container sets the scale and not the valid bits. In the short last frame a single
  // 0.5 is halved to 0.25, as if the absent channel were silent.
  const Case cases[] = {
      {"8-bit is unsigned around 128",
       wav({.bits = 8}, std::string("\x00\x80\xff", 3)),
       16000,
       {-1.0f, 0.0f, 127.0f / 128}},
      {"16-bit",
       wav({.rate = 44100}, pcm16({-32768, 16384, 32767})),
       44100,
       {-1.0f, 0.5f, 32767.0f / 32768}},
      {"24-bit is sign-extended",
       wav({.bits = 24}, std::string("\x00\x00\x80\xff\xff\x7f", 6)),
       16000,
       {-1.0f, 8388607.0f / 8388608}},
      {"32-bit",
       wav({.bits = 32}, std::string("\x00\x00\x00\x80\x00\x00\x00\x40", 8)),
       16000,
       {-1.0f, 0.5f}},
      {"float as stored", wav({.tag = 3, .bits = 32, .cb_size = 0}, floats), 16000, {0.25f, -1.5f}},
      {"extensible PCM", wav({.tag = 0xFFFE, .bits = 16}, pcm16({16384})), 16000, {0.5f}},
      {"extensible float",
       wav({.tag = 0xFFFE, .bits = 32, .sub_format = 3}, floats),
       16000,
       {0.25f, -1.5f}},
      {"extensible, 20 valid bits in 24",
       wav({.tag = 0xFFFE, .bits = 24, .valid_bits = 20}, std::string("\x00\x00\xc0", 3)),
       16000,
       {-0.5f}},
      // (32767 - 32768) / 32768 / 2
      {"stereo frames are averaged",
       wav({.channels = 2}, pcm16({32767, -32768})),
       16000,
       {-0.0000152587890625f}},
      {"a shorter last frame is still divided by the channel count",
       wav({.channels = 2}, pcm16({16384, 16384, 16384})),
       16000,
       {0.5f, 0.25f}},
      {"other chunks are skipped, odd ones with their pad byte",
       riff(chunk("LIST", std::string("abc\0", 4), 3) + fmt_chunk({}) + chunk("fact", "1234") +
            chunk("data", pcm16({-16384}))),
       16000,
       {-0.5f}},
      {"no samples", wav({}, ""), 16000, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = read_bytes(dir, c.bytes);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->sample_rate, c.rate);
    // Exact comparison works because all the expected values are fractions over powers of two,
    // which a float holds without rounding.
    EXPECT_EQ(r->samples, c.expected);
  }
}

// The prefix tells the stage: "open recording" for what is wrong with the file or its header,
// "read recording" for what shows only when samples are fetched. Whole messages are compared, so a
// change of wording has to be made here too.
TEST(ReadRecording, FindingsAndFailuresAreReportedInTheirOwnWords) {
  TempDir dir;
  const std::string ill = "open recording: Ill-formed WAVE file: ";
  const std::string unsupported = "open recording: The wave format of the file is not supported.";
  const std::string good = wav({}, pcm16({1, 2}));
  std::string no_riff = good;
  // Index 3 is the last letter of "RIFF".
  no_riff[3] = 'X';
  std::string no_wave = good;
  // Index 11 is the last letter of "WAVE", which follows the tag and the four size bytes.
  no_wave[11] = 'X';
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  };
  // Where a fault would upset a derived field as well, the case sets that field too, so that the
  // intended check is the one that answers. Zero channels, for instance, comes with a block size
  // of 2 instead of the derived 0. The file cut to 30 bytes ends within the fmt body, which covers
  // bytes 20 to 35. The one that declares 4 data bytes and holds 2 has a sound header, so it opens
  // and fails only on reading.
  const Case cases[] = {
      {"no RIFF", no_riff, ill + "no RIFF tag found"},
      {"no WAVE", no_wave, ill + "no WAVE tag found"},
      {"data before fmt", riff(chunk("data", pcm16({1})) + fmt_chunk({})),
       ill + "missing fmt chunk"},
      {"fmt too short", riff(chunk("fmt ", std::string(14, '\0'))), ill + "invalid fmt chunk size"},
      {"PCM fmt of 20 bytes", wav({.fmt_length = 20}, ""), ill + "unexpected fmt chunk size"},
      {"extensible fmt of 18 bytes", wav({.tag = 0xFFFE, .fmt_length = 18}, ""),
       ill + "unexpected fmt chunk size"},
      {"PCM with extra bytes", wav({.cb_size = 2}, ""), ill + "unexpected WAVEFORMATEX size"},
      {"extensible with a short extension", wav({.tag = 0xFFFE, .cb_size = 20}, ""),
       ill + "unexpected WAVEFORMATEXTENSIBLE size"},
      {"byte rate off", wav({.byte_rate = 1}, ""), ill + "inconsistent fmt chunk"},
      {"block not whole frames", wav({.channels = 2, .block_align = 3}, ""),
       ill + "inconsistent fmt chunk"},
      {"zero channels", wav({.channels = 0, .block_align = 2}, ""),
       ill + "file contains zero channels"},
      {"zero bits", wav({.bits = 0, .block_align = 2}, ""), ill + "bits per sample is 0"},
      {"zero rate", wav({.rate = 0}, pcm16({1})), ill + "sample rate is 0"},
      {"12 bits", wav({.bits = 12, .block_align = 2}, ""),
       ill + "bits per sample is not a multiple of 8"},
      {"64-bit float", wav({.tag = 3, .bits = 64}, ""), ill + "bits per sample is not 32"},
      {"24 bits in 2 bytes", wav({.bits = 24, .block_align = 2}, ""),
       ill + "sample bits exceeds size of sample"},
      {"valid bits above the container", wav({.tag = 0xFFFE, .bits = 16, .valid_bits = 24}, ""),
       ill + "sample bits exceeds size of sample"},
      {"half a sample", wav({}, "abc"), ill + "data chunk length is not a multiple of sample size"},
      {"A-law", wav({.tag = 6, .bits = 8, .cb_size = 0}, ""), unsupported},
      {"extensible, unknown GUID", wav({.tag = 0xFFFE, .odd_guid = true}, ""), unsupported},
      {"extensible, A-law inside", wav({.tag = 0xFFFE, .bits = 8, .sub_format = 6}, ""),
       unsupported},
      {"ends inside the header", good.substr(0, 30),
       "open recording: Failed to read enough bytes."},
      {"no data chunk", riff(fmt_chunk({})), "open recording: Failed to read enough bytes."},
      {"ends inside the samples", riff(fmt_chunk({}) + chunk("data", pcm16({1}), 4)),
       "read recording: Failed to read enough bytes."},
      {"64-bit integers", wav({.bits = 64}, std::string(8, '\0')),
       "read recording: The sample has more bits than the destination type."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = read_bytes(dir, c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(read_recording(dir / "missing.wav").error(),
            "open recording: No such file or directory");
  // The directory exists, so this failure must be told apart from a missing file.
  EXPECT_EQ(read_recording(dir.path()).error(), "open recording: Is a directory");
}

// A header may promise far more samples than its file holds, as a crash or a hand edit leaves it:
// the reader may not set aside memory for samples that are not there (a 44-byte file claiming
// 33 MB of samples once cost 64 MB per read).
TEST(ReadRecording, SetsAsideNoMoreThanTheFileHolds) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string bytes;
    bool reads;
  };
  // At 16 bits, 33,000,000 bytes would be 16.5 million samples, or 66 MB as floats. The last case
  // is an honest file, which shows that the limit leaves room for a normal read.
  const Case cases[] = {
      {"header only, claims 33 MB", riff(fmt_chunk({}) + chunk("data", "", 33'000'000)), false},
      {"four samples, claims 2 GB",
       riff(fmt_chunk({.bits = 32, .block_align = 4}) +
            chunk("data", std::string(16, '\1'), 2'000'000'000)),
       false},
      {"what it claims", wav({}, pcm16({1, 2, 3, 4})), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Created anew for each case and before the read. The largest file here is 60 bytes, 240 as
    // floats, so the 8192-byte floor is the limit that applies throughout.
    testkit::LargestAllocation probe;
    auto r = read_bytes(dir, c.bytes);
    EXPECT_EQ(r.ok(), c.reads);
    // The file's own size in floats, plus the reader's fixed block and file buffers.
    EXPECT_LE(probe.bytes(), std::max<std::size_t>(c.bytes.size() * sizeof(float), 8192));
  }
}

// Files as another program writes them: sox converts one known 16-bit signal to each format.
TEST(ReadRecording, ReadsWhatSoxWrites) {
  const auto sox = platform::find_tool("sox");
  // scripts/bootstrap installs sox: without it this is a broken machine, not a reason to skip.
  ASSERT_TRUE(sox) << "sox is not installed — run scripts/bootstrap";
  TempDir dir;
  std::vector<int> source;
  for (int i = 0; i < 9000; ++i) {  // more than one 8 KiB block in every format
    // Clearing the low byte leaves values that 8 bits can hold, so even that format must match
    // exactly. For i = 1, 1499 becomes 1280, which is 5 / 128 in 8 bits and 1280 / 32768 in 16.
    source.push_back(static_cast<int>(std::lround(30000 * std::sin(i * 0.05))) & ~0xff);
  }
  std::string raw;
  for (int v : source) {
    put16(raw, static_cast<std::uint16_t>(v));
  }
  write_file(dir / "in.raw", raw);

  struct Case {
    std::vector<std::string> format;
    int channels;
    // Zero where the conversion loses nothing; the three-channel case allows for rounding, since
    // its average divides by 3.
    float tolerance;
  };
  const Case cases[] = {
      {{"-b", "8", "-e", "unsigned-integer"}, 1, 0.0f},
      {{"-b", "16", "-e", "signed-integer"}, 1, 0.0f},
      {{"-b", "24", "-e", "signed-integer"}, 1, 0.0f},                  // extensible
      {{"-t", "wavpcm", "-b", "24", "-e", "signed-integer"}, 1, 0.0f},  // plain header
      {{"-b", "32", "-e", "signed-integer"}, 1, 0.0f},
      {{"-t", "wavpcm", "-b", "32", "-e", "signed-integer"}, 1, 0.0f},
      {{"-b", "32", "-e", "floating-point"}, 1, 0.0f},
      {{"-b", "16", "-e", "signed-integer"}, 3, 1e-6f},  // extensible for more than two channels
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.format) {
      label += a + " ";
    }
    SCOPED_TRACE(label + std::to_string(c.channels) + " channel(s)");
    // -D turns off dithering, whose noise would spoil the exact comparison. Raw input has no
    // header, so its rate, channel count and encoding must be spelled out. sox applies options to
    // the file named after them, so these precede in.raw and the output format follows it.
    std::vector<std::string> args = {
        "-D", "-t", "raw", "-r", "22050",          "-c",
        "1",  "-b", "16",  "-e", "signed-integer", (dir / "in.raw").string()};
    args.insert(args.end(), c.format.begin(), c.format.end());
    if (c.channels > 1) {
      // sox copies the mono signal to each channel, so averaging them gives back the source.
      args.insert(args.end(), {"-c", std::to_string(c.channels)});
    }
    args.push_back((dir / "out.wav").string());
    auto run = platform::run_process({.program = *sox, .args = args});
    // A program that could not be started has no exit code, so run is tested first and the message
    // comes from whichever step failed.
    ASSERT_TRUE(run && run->exit_code == 0) << (run ? run->err : run.error());

    auto r = read_recording(dir / "out.wav");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->sample_rate, 22050u);
    // One sample per frame, whatever the channel count; this must hold before the loop indexes
    // both.
    ASSERT_EQ(r->samples.size(), source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
      ASSERT_NEAR(r->samples[i], source[i] / 32768.0f, c.tolerance) << "sample " << i;
    }
  }
}
