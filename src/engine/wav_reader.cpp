#include "engine/wav_reader.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/atomic_file.h"

namespace quillet {

namespace {

constexpr std::uint16_t FORMAT_PCM = 1;
constexpr std::uint16_t FORMAT_IEEE_FLOAT = 3;
constexpr std::uint16_t FORMAT_EXTENSIBLE = 0xFFFE;
// The header is read through a buffer of this size; samples are decoded in blocks of it.
constexpr std::size_t BUFFER_SIZE = 8192;

constexpr std::string_view UNSUPPORTED = "The wave format of the file is not supported.";
constexpr std::string_view SHORT_READ = "Failed to read enough bytes.";
constexpr std::string_view TOO_WIDE = "The sample has more bits than the destination type.";

// The tail of the subformat GUID {xxxxxxxx-0000-0010-8000-00aa00389b71}; the first four bytes
// carry the format tag.
constexpr std::array<unsigned char, 12> GUID_TAIL = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                                     0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};

Error ill_formed(std::string_view finding) {
  return make_error("Ill-formed WAVE file: " + std::string(finding));
}

std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
}

// Reads exactly n bytes: the system's text on an error, SHORT_READ when the file ends first.
Status read_exact(std::FILE* f, unsigned char* out, std::size_t n) {
  if (n == 0) {
    return {};
  }
  if (std::fread(out, 1, n, f) == n) {
    return {};
  }
  if (std::ferror(f)) {
    return make_error(platform::error_text({errno, std::generic_category()}));
  }
  return make_error(std::string(SHORT_READ));
}

Status skip(std::FILE* f, std::uint64_t n) {
  std::array<unsigned char, 512> sink{};
  while (n > 0) {
    const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(n, sink.size()));
    if (auto r = read_exact(f, sink.data(), step); !r) {
      return r;
    }
    n -= step;
  }
  return {};
}

struct FmtChunk {
  std::uint16_t tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t byte_rate = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits_per_sample = 0;  // the container size for the extensible format
  std::uint16_t valid_bits = 0;       // extensible only
  std::uint16_t sub_format = 0;       // extensible only: the tag inside the GUID
};

// Reads the "fmt " chunk body of `length` bytes and turns it into a WavSpec.
Result<WavSpec> read_fmt(std::FILE* f, std::uint32_t length) {
  if (length < 16) {
    return ill_formed("invalid fmt chunk size");
  }
  std::array<unsigned char, 40> b{};
  if (auto r = read_exact(f, b.data(), 16); !r) {
    return make_error(r.error());
  }
  FmtChunk c;
  c.tag = le16(&b[0]);
  c.channels = le16(&b[2]);
  c.sample_rate = le32(&b[4]);
  c.byte_rate = le32(&b[8]);
  c.block_align = le16(&b[12]);
  c.bits_per_sample = le16(&b[14]);

  if (c.tag != FORMAT_PCM && c.tag != FORMAT_IEEE_FLOAT && c.tag != FORMAT_EXTENSIBLE) {
    return make_error(std::string(UNSUPPORTED));
  }
  if (c.tag == FORMAT_EXTENSIBLE) {
    // WAVEFORMATEXTENSIBLE: 18 bytes of WAVEFORMATEX and 22 of extension.
    if (length != 40) {
      return ill_formed("unexpected fmt chunk size");
    }
    if (auto r = read_exact(f, &b[16], 24); !r) {
      return make_error(r.error());
    }
    if (le16(&b[16]) != 22) {
      return ill_formed("unexpected WAVEFORMATEXTENSIBLE size");
    }
    c.valid_bits = le16(&b[18]);
    if (std::memcmp(&b[28], GUID_TAIL.data(), GUID_TAIL.size()) != 0 || le16(&b[26]) != 0) {
      return make_error(std::string(UNSUPPORTED));
    }
    c.sub_format = le16(&b[24]);
    if (c.sub_format != FORMAT_PCM && c.sub_format != FORMAT_IEEE_FLOAT) {
      return make_error(std::string(UNSUPPORTED));
    }
  } else if (length == 18) {
    // WAVEFORMATEX: PCM and float carry no extra bytes.
    if (auto r = read_exact(f, &b[16], 2); !r) {
      return make_error(r.error());
    }
    if (le16(&b[16]) != 0) {
      return ill_formed("unexpected WAVEFORMATEX size");
    }
  } else if (length != 16) {
    return ill_formed("unexpected fmt chunk size");
  }

  if (c.channels == 0) {
    return ill_formed("file contains zero channels");
  }
  if (c.bits_per_sample == 0) {
    return ill_formed("bits per sample is 0");
  }
  // A rate of 0 would make every later length computation divide by zero.
  if (c.sample_rate == 0) {
    return ill_formed("sample rate is 0");
  }
  if (c.block_align % c.channels != 0 ||
      c.byte_rate != std::uint64_t{c.block_align} * c.sample_rate) {
    return ill_formed("inconsistent fmt chunk");
  }
  // Whole bytes per sample in the file; the extensible format may use fewer bits of them.
  if (c.bits_per_sample % 8 != 0) {
    return ill_formed("bits per sample is not a multiple of 8");
  }

  WavSpec layout;
  layout.channels = c.channels;
  layout.sample_rate = c.sample_rate;
  layout.bytes_per_sample = static_cast<std::uint16_t>(c.block_align / c.channels);
  const std::uint16_t format = c.tag == FORMAT_EXTENSIBLE ? c.sub_format : c.tag;
  layout.format =
      format == FORMAT_IEEE_FLOAT ? WavSampleFormat::ieee_float : WavSampleFormat::integer;
  layout.bits_per_sample = c.tag == FORMAT_EXTENSIBLE ? c.valid_bits : c.bits_per_sample;
  if (layout.bits_per_sample == 0) {
    return ill_formed("bits per sample is 0");
  }
  if (layout.format == WavSampleFormat::ieee_float && layout.bits_per_sample != 32) {
    return ill_formed("bits per sample is not 32");
  }
  if (layout.bits_per_sample > c.bits_per_sample ||
      c.bits_per_sample > std::uint32_t{layout.bytes_per_sample} * 8) {
    return ill_formed("sample bits exceeds size of sample");
  }
  if (layout.format == WavSampleFormat::ieee_float && layout.bytes_per_sample != 4) {
    return make_error(std::string(UNSUPPORTED));
  }
  return layout;
}

float decode_integer(const unsigned char* p, const WavSpec& layout) {
  const unsigned width = layout.bytes_per_sample;
  std::int32_t value;
  if (width == 1) {
    value = static_cast<std::int32_t>(p[0]) - 128;
  } else {
    std::uint32_t raw = 0;
    for (unsigned i = 0; i < width; ++i) {
      raw |= std::uint32_t{p[i]} << (8 * i);
    }
    // Sign-extend from the top of the stored bytes.
    value = static_cast<std::int32_t>(raw << (32 - 8 * width)) >> (32 - 8 * width);
  }
  // Fewer valid bits than stored bits: the sample sits in the top bits.
  value >>= (8 * width - layout.bits_per_sample);
  if (layout.bits_per_sample == 16) {
    return static_cast<float>(value) * (1.0f / 32768.0f);
  }
  return static_cast<float>(value) /
         static_cast<float>(std::uint64_t{1} << (layout.bits_per_sample - 1));
}

}  // namespace

WavReader::WavReader(std::unique_ptr<std::FILE, FileCloser> file, WavSpec layout,
                     std::uint64_t samples, std::uint64_t file_bytes)
    : file_(std::move(file)), spec_(layout), sample_count_(samples), file_bytes_(file_bytes) {}

Result<WavReader> WavReader::open(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    return make_error(platform::error_text({errno, std::generic_category()}));
  }
  std::FILE* f = file.get();
  std::setvbuf(f, nullptr, _IOFBF, BUFFER_SIZE);

  std::array<unsigned char, 8> b{};
  if (auto r = read_exact(f, b.data(), 4); !r) {
    return make_error(r.error());
  }
  if (std::memcmp(b.data(), "RIFF", 4) != 0) {
    return ill_formed("no RIFF tag found");
  }
  // The RIFF size is not trusted: recordings cut short by a crash carry 0 there.
  if (auto r = read_exact(f, b.data(), 8); !r) {
    return make_error(r.error());
  }
  if (std::memcmp(&b[4], "WAVE", 4) != 0) {
    return ill_formed("no WAVE tag found");
  }

  std::optional<WavSpec> layout;
  for (;;) {
    if (auto r = read_exact(f, b.data(), 8); !r) {
      return make_error(r.error());
    }
    const std::uint32_t length = le32(&b[4]);
    if (std::memcmp(b.data(), "fmt ", 4) == 0 && !layout) {
      auto parsed = read_fmt(f, length);
      if (!parsed) {
        return make_error(parsed.error());
      }
      layout = *parsed;
      // Chunks are padded to an even length.
      if (auto r = skip(f, length & 1u); !r) {
        return make_error(r.error());
      }
    } else if (std::memcmp(b.data(), "data", 4) == 0) {
      if (!layout) {
        return ill_formed("missing fmt chunk");
      }
      if (length % layout->bytes_per_sample != 0) {
        return ill_formed("data chunk length is not a multiple of sample size");
      }
      std::error_code ec;
      const std::uintmax_t file_bytes = std::filesystem::file_size(path, ec);
      return WavReader(std::move(file), *layout, length / layout->bytes_per_sample,
                       ec ? 0 : file_bytes);
    } else {
      if (auto r = skip(f, std::uint64_t{length} + (length & 1u)); !r) {
        return make_error(r.error());
      }
    }
  }
}

Result<std::vector<float>> WavReader::read_samples() {
  if (sample_count_ == 0) {
    return std::vector<float>{};
  }
  if (spec_.format == WavSampleFormat::integer &&
      (spec_.bits_per_sample > 32 || spec_.bytes_per_sample > 4)) {
    return make_error(std::string(TOO_WIDE));
  }
  const std::size_t width = spec_.bytes_per_sample;
  const std::size_t per_block = BUFFER_SIZE / width;
  std::vector<float> out;
  // The count comes from the header, which may promise more than the file holds: a 44-byte file
  // may claim gigabytes. Room is made for what the file can hold; a file that grew since it was
  // opened only costs the vector's growth.
  out.reserve(static_cast<std::size_t>(
      std::min<std::uint64_t>({sample_count_, file_bytes_ / width, std::uint64_t{1} << 24})));
  std::vector<unsigned char> block(per_block * width);
  std::uint64_t left = sample_count_;
  while (left > 0) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, per_block));
    if (auto r = read_exact(file_.get(), block.data(), n * width); !r) {
      return make_error(r.error());
    }
    const unsigned char* p = block.data();
    if (spec_.format == WavSampleFormat::ieee_float) {
      for (std::size_t i = 0; i < n; ++i, p += 4) {
        float v;
        std::uint32_t bits = le32(p);
        std::memcpy(&v, &bits, sizeof v);
        out.push_back(v);
      }
    } else if (width == 2 && spec_.bits_per_sample == 16) {
      // The recorder's own format, and by far the most common one: no general decoding.
      for (std::size_t i = 0; i < n; ++i, p += 2) {
        out.push_back(static_cast<float>(static_cast<std::int16_t>(le16(p))) * (1.0f / 32768.0f));
      }
    } else {
      for (std::size_t i = 0; i < n; ++i, p += width) {
        out.push_back(decode_integer(p, spec_));
      }
    }
    left -= n;
  }
  return out;
}

}  // namespace quillet
