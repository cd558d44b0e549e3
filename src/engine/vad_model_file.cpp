/*
 * Loads a GGML model file into tensors in processor memory, refusing whatever differs from the one
 * network it expects. The file is read whole, a cursor walks its bytes, and the header is checked
 * before a tensor is created. A table of expected tensors then drives both halves of the work: it
 * creates and allocates them, and each record in the file is matched against it before its data is
 * copied. On a failure the half-built model is dropped, and its owning pointers free what was
 * allocated.
 */
#include "engine/vad_model_file.h"

#include <ggml-alloc.h>
#include <ggml-cpu.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace quillet {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t GGML_FILE_MAGIC_VALUE = 0x67676d6c;
constexpr int CONTEXT_SAMPLES = 64;
constexpr int LSTM_INPUT = 128;
// A file bigger than this is no voice-activity model (ours is 885,098 bytes).
constexpr std::uintmax_t MAX_FILE_BYTES = 16u << 20;

// The file gives only in, out and kernel; the stride has no field there, so load takes it from the
// table below.
struct LayerShape {
  int in, out, kernel, stride;
};
// Each layer's input width is the previous layer's output width: 129 spectrum bins enter the
// first, and the last one's 128 outputs match LSTM_INPUT.
constexpr std::array<LayerShape, VAD_ENCODER_LAYERS> ENCODER_SHAPES = {{
    {129, 128, 3, 1},
    {128, 64, 3, 2},
    {64, 64, 3, 2},
    {64, 128, 3, 1},
}};

// Element types as the file stores them.
constexpr std::int32_t FILE_F32 = 0;
constexpr std::int32_t FILE_F16 = 1;

// One tensor the file must hold. Unused dimensions in `ne` are 1, so shapes compare as whole
// arrays, and `slot` is the model's member that receives the created tensor.
struct Expected {
  std::string name;
  ggml_type type;
  std::array<std::int64_t, 3> ne;
  ggml_tensor** slot;
};

// Reads little-endian fields off the file's bytes; any read past the end sets `short_read`.
class Cursor {
 public:
  // Only a view is kept, so the file's bytes must outlive the cursor.
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}

  // A failed read does not move the position, so a loop on at_end must also stop on short_read or
  // it would never finish.
  bool at_end() const { return pos_ == bytes_.size(); }
  bool short_read() const { return short_; }

  std::int32_t i32() {
    std::uint32_t v = 0;
    if (!take(4)) {
      return 0;
    }
    // take has already moved past the field, hence `pos_ - 4`. Going from the highest byte down,
    // 00 02 00 00 gives 0, 0, 2, then 2 << 8 = 512. The unsigned cast keeps bytes of 0x80 and
    // above from being sign-extended.
    for (int i = 3; i >= 0; --i) {
      v = (v << 8) | static_cast<unsigned char>(bytes_[pos_ - 4 + i]);
    }
    return static_cast<std::int32_t>(v);
  }

  std::string_view bytes(std::size_t n) {
    if (!take(n)) {
      return {};
    }
    return bytes_.substr(pos_ - n, n);
  }

 private:
  bool take(std::size_t n) {
    // Compared by subtraction because `pos_ + n` could wrap for a huge n, while pos_ never exceeds
    // the size. Once set, short_ makes later reads fail too, so callers may check once after
    // several reads.
    if (short_ || bytes_.size() - pos_ < n) {
      short_ = true;
      return false;
    }
    pos_ += n;
    return true;
  }

  std::string_view bytes_;
  std::size_t pos_ = 0;
  bool short_ = false;
};

std::optional<std::string> read_whole_file(const fs::path& path, std::string& why) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) {
    why = ec.message();
    return std::nullopt;
  }
  // Checked before the buffer is allocated, so an oversized file costs no memory.
  if (size > MAX_FILE_BYTES) {
    why = fmt::format("{} bytes is far more than the model holds", size);
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = "it cannot be opened";
    return std::nullopt;
  }
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Catches a read error, or a file that shrank after its size was taken.
  if (in.gcount() != static_cast<std::streamsize>(bytes.size())) {
    why = "it could not be read to its end";
    return std::nullopt;
  }
  return bytes;
}

// The header fixes the network's shape; it must be the one the detection computes.
std::optional<std::string> check_header(Cursor& in) {
  // An empty file ends here as well, because a short read returns 0.
  if (static_cast<std::uint32_t>(in.i32()) != GGML_FILE_MAGIC_VALUE) {
    return "it is not a GGML model file";
  }
  const std::int32_t type_length = in.i32();
  // The sign is tested before the cast below, which would turn -1 into an enormous length.
  if (type_length < 0 || type_length > 64) {
    return "its model type is unreadable";
  }
  in.bytes(static_cast<std::size_t>(type_length));
  // Read only to advance the cursor; no version is refused.
  in.i32();  // version: major, minor, patch
  in.i32();
  in.i32();
  const std::int32_t window = in.i32();
  const std::int32_t context = in.i32();
  const std::int32_t layers = in.i32();
  std::array<LayerShape, VAD_ENCODER_LAYERS> shapes{};
  // Four shapes are read whatever `layers` says. With another count the later fields are
  // misaligned, but the file is refused below before they matter.
  for (LayerShape& layer : shapes) {
    layer.in = in.i32();
    layer.out = in.i32();
    layer.kernel = in.i32();
  }
  const std::int32_t lstm_input = in.i32();
  const std::int32_t lstm_hidden = in.i32();
  const std::int32_t final_in = in.i32();
  const std::int32_t final_out = in.i32();
  // One check covers all the reads above, and it precedes the comparisons so that zeros from a
  // truncated header are not reported as a wrong shape.
  if (in.short_read()) {
    return "its header is cut short";
  }
  if (window != VAD_WINDOW || context != CONTEXT_SAMPLES) {
    return fmt::format("it has windows of {} samples with {} of context, not {} with {}", window,
                       context, VAD_WINDOW, CONTEXT_SAMPLES);
  }
  if (layers != VAD_ENCODER_LAYERS) {
    return "its encoder has another number of layers";
  }
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    const LayerShape& want = ENCODER_SHAPES[i];
    if (shapes[i].in != want.in || shapes[i].out != want.out || shapes[i].kernel != want.kernel) {
      return "its encoder has layers of another shape";
    }
  }
  if (lstm_input != LSTM_INPUT || lstm_hidden != VAD_HIDDEN || final_in != VAD_HIDDEN ||
      final_out != 1) {
    return "its decoder has another shape";
  }
  return std::nullopt;
}

}  // namespace

Result<VadModel> VadModel::load(const fs::path& path) {
  auto fail = [&](std::string_view why) {
    return make_error(fmt::format(
        "the voice-activity model \"{}\" is unusable ({}); reinstall Quillet to restore it",
        path.string(), why));
  };
  std::string why;
  const auto bytes = read_whole_file(path, why);
  if (!bytes) {
    return fail(why);
  }
  // `in` points into `bytes`, which therefore has to stay alive and unchanged until the last
  // tensor is copied.
  Cursor in(*bytes);
  if (auto bad = check_header(in)) {
    return fail(*bad);
  }

  VadModel model;
  // Dimensions are in the library's order, the fastest-varying first. The four gates share one
  // tensor, hence 4 * 128 = 512 rows.
  std::vector<Expected> expected = {
      {"_model.stft.forward_basis_buffer", GGML_TYPE_F16, {256, 1, 258}, &model.stft_basis},
      {"_model.decoder.rnn.weight_ih",
       GGML_TYPE_F32,
       {LSTM_INPUT, 4 * VAD_HIDDEN, 1},
       &model.lstm_ih_weight},
      {"_model.decoder.rnn.bias_ih", GGML_TYPE_F32, {4 * VAD_HIDDEN, 1, 1}, &model.lstm_ih_bias},
      {"_model.decoder.rnn.weight_hh",
       GGML_TYPE_F32,
       {VAD_HIDDEN, 4 * VAD_HIDDEN, 1},
       &model.lstm_hh_weight},
      {"_model.decoder.rnn.bias_hh", GGML_TYPE_F32, {4 * VAD_HIDDEN, 1, 1}, &model.lstm_hh_bias},
      {"_model.decoder.decoder.2.weight", GGML_TYPE_F16, {VAD_HIDDEN, 1, 1}, &model.final_weight},
      {"_model.decoder.decoder.2.bias", GGML_TYPE_F32, {1, 1, 1}, &model.final_bias},
  };
  for (int i = 0; i < VAD_ENCODER_LAYERS; ++i) {
    const LayerShape& shape = ENCODER_SHAPES[static_cast<std::size_t>(i)];
    auto& layer = model.encoder[static_cast<std::size_t>(i)];
    layer.stride = shape.stride;
    // Layer 0 becomes {3, 129, 128}: 49,536 half-precision values, or 99,072 bytes of file data.
    expected.push_back({fmt::format("_model.encoder.{}.reparam_conv.weight", i),
                        GGML_TYPE_F16,
                        {shape.kernel, shape.in, shape.out},
                        &layer.weight});
    expected.push_back({fmt::format("_model.encoder.{}.reparam_conv.bias", i),
                        GGML_TYPE_F32,
                        {shape.out, 1, 1},
                        &layer.bias});
  }

  // With no_alloc the context holds only tensor descriptions, so it needs one overhead per tensor,
  // 7 + 2 * 4 = 15, and one to spare. A tensor added to the table is counted automatically.
  const ggml_init_params params = {
      /*.mem_size =*/(expected.size() + 1) * ggml_tensor_overhead(),
      /*.mem_buffer =*/nullptr,
      /*.no_alloc =*/true,
  };
  model.context_.reset(ggml_init(params));
  if (!model.context_) {
    return fail("no memory for its tensors");
  }
  for (const Expected& e : expected) {
    *e.slot = ggml_new_tensor_3d(model.context_.get(), e.type, e.ne[0], e.ne[1], e.ne[2]);
    ggml_set_name(*e.slot, e.name.c_str());
  }
  // Has to follow the creation of all the tensors: it gives memory to those the context holds at
  // this moment.
  model.buffer_.reset(ggml_backend_alloc_ctx_tensors_from_buft(model.context_.get(),
                                                               ggml_backend_cpu_buffer_type()));
  if (!model.buffer_) {
    return fail("no memory for its tensors");
  }

  std::vector<bool> seen(expected.size(), false);
  // The records run to the end of the file without a count, so leftover bytes are taken for
  // another record and refused.
  while (!in.at_end()) {
    const std::int32_t dims = in.i32();
    const std::int32_t name_length = in.i32();
    const std::int32_t file_type = in.i32();
    // The limit on dims also keeps the writes into `ne` below within its three entries.
    if (in.short_read() || dims < 0 || dims > 3 || name_length <= 0 || name_length > 256) {
      return fail("a tensor's header is damaged");
    }
    // Dimensions the record omits stay 1, so a stored [128, 512] equals the table's {128, 512, 1}.
    std::array<std::int64_t, 3> ne = {1, 1, 1};
    for (int d = 0; d < dims; ++d) {
      ne[static_cast<std::size_t>(d)] = in.i32();
    }
    const std::string name(in.bytes(static_cast<std::size_t>(name_length)));
    if (in.short_read()) {
      return fail("a tensor's header is cut short");
    }
    std::size_t index = 0;
    while (index < expected.size() && expected[index].name != name) {
      ++index;
    }
    if (index == expected.size()) {
      return fail(fmt::format("it holds an unknown tensor \"{}\"", name));
    }
    const Expected& e = expected[index];
    const std::int32_t wanted_type = e.type == GGML_TYPE_F16 ? FILE_F16 : FILE_F32;
    // Because shape and type must match here, the expected tensor's byte size is also the size of
    // the record's data, and the copy below fits its destination.
    if (seen[index] || ne != e.ne || file_type != wanted_type) {
      return fail(fmt::format("its tensor \"{}\" is repeated or has another shape or type", name));
    }
    ggml_tensor* tensor = *e.slot;
    const std::string_view data = in.bytes(ggml_nbytes(tensor));
    if (in.short_read()) {
      return fail(fmt::format("its tensor \"{}\" is cut short", name));
    }
    // A host buffer: the tensor's bytes are plain memory.
    std::memcpy(tensor->data, data.data(), data.size());
    seen[index] = true;
  }
  // A file that ends exactly between two records passes the loop without an error; this is where
  // the absent tensors are noticed.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (!seen[i]) {
      return fail(fmt::format("its tensor \"{}\" is missing", expected[i].name));
    }
  }
  // The model is moved out, not copied. Its tensor pointers stay valid because they refer to
  // memory owned by the context, whose ownership moves along with them.
  return model;
}

}  // namespace quillet
