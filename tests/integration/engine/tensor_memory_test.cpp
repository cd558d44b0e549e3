// The tensor library's large blocks: each a mapping of its own on huge pages, gone when the
// library frees it; from the C library as before where the process gets no huge pages.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <whisper.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <ggml-backend.h>
#include <ggml.h>

#include "engine/tensor_memory.h"
#include "engine/transcribe.h"
#include "engine/whisper_context_cache.h"
#include "engine_test_env.h"
#include "platform/huge_pages.h"

namespace {

using namespace quillet;
using namespace quillet::enginetest;
using Range = std::pair<std::uintptr_t, std::uintptr_t>;

constexpr std::uintptr_t HUGE = platform::HUGE_PAGE_BYTES;

// The anonymous mappings the kernel may back with huge pages, as /proc/self/smaps lists them.
std::set<Range> huge_page_mappings() {
  std::ifstream in("/proc/self/smaps");
  std::set<Range> found;
  Range current{};
  bool anonymous = false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string first, perms, offset, device, inode, path;
    fields >> first;
    if (first == "THPeligible:") {
      int eligible = 0;
      fields >> eligible;
      if (eligible == 1 && anonymous) {
        found.insert(current);
      }
    } else if (first.find('-') != std::string::npos && first.back() != ':') {
      fields >> perms >> offset >> device >> inode >> path;
      const auto dash = first.find('-');
      current = {std::stoull(first.substr(0, dash), nullptr, 16),
                 std::stoull(first.substr(dash + 1), nullptr, 16)};
      anonymous = inode == "0" && path.empty();
    }
  }
  return found;
}

bool contains(const std::set<Range>& ranges, std::uintptr_t at) {
  for (const auto& [begin, end] : ranges) {
    if (at >= begin && at < end) {
      return true;
    }
  }
  return false;
}

std::uintptr_t buffer_base(ggml_backend_buffer_t buffer) {
  return reinterpret_cast<std::uintptr_t>(ggml_backend_buffer_get_base(buffer));
}

bool skip_without_huge_pages() {
  return platform::huge_page_mode() == platform::HugePageMode::never;
}

TEST(TensorMemory, LargeBlocksAreHugePageMappingsOfTheirOwnGoneWhenFreed) {
  if (skip_without_huge_pages()) {
    GTEST_SKIP() << "this system gives no transparent huge pages";
  }
  // The library's buffers, and arrays made with new[] as its work buffer is. A context's own
  // buffer is made inside the file that defines the allocation pair, whose calls the GNU linker
  // the program is linked with leaves unwrapped (another linker would wrap them): from the C
  // library at any size, and freed there too.
  enum Kind { BUFFER, ARRAY, CONTEXT };
  struct Case {
    Kind kind;
    std::size_t bytes;
    bool huge_pages_on;
    bool own_mapping;
  };
  const Case cases[] = {
      {BUFFER, 8u << 20, true, true},
      {BUFFER, HUGE_BLOCK_BYTES, true, true},
      {BUFFER, HUGE_BLOCK_BYTES + 1, true, true},
      {BUFFER, HUGE_BLOCK_BYTES - 64, true, false},
      {BUFFER, 8u << 20, false, false},
      {ARRAY, 8u << 20, true, true},
      {ARRAY, HUGE_BLOCK_BYTES - 64, true, false},
      {ARRAY, 8u << 20, false, false},
      {CONTEXT, 8u << 20, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.kind == BUFFER  ? "buffer of "
                                        : c.kind == ARRAY ? "new[] of "
                                                          : "context of ")
                                    << c.bytes << " bytes, huge pages " << c.huge_pages_on);
    set_tensor_huge_pages(c.huge_pages_on);
    ggml_backend_buffer_t buffer = nullptr;
    unsigned char* array = nullptr;
    ggml_context* context = nullptr;
    std::uintptr_t base = 0;
    if (c.kind == BUFFER) {
      buffer = ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), c.bytes);
      ASSERT_NE(buffer, nullptr);
      base = buffer_base(buffer);
    } else if (c.kind == ARRAY) {
      array = new unsigned char[c.bytes];
      base = reinterpret_cast<std::uintptr_t>(array);
    } else {
      context = ggml_init({c.bytes, nullptr, false});
      ASSERT_NE(context, nullptr);
      base = reinterpret_cast<std::uintptr_t>(ggml_get_mem_buffer(context));
    }
    EXPECT_EQ(base % HUGE == 0, c.own_mapping);
    // The whole block is writable and reads back.
    auto* bytes = reinterpret_cast<volatile unsigned char*>(base);
    bytes[0] = 1;
    bytes[c.bytes - 1] = 2;
    EXPECT_EQ(bytes[0] + bytes[c.bytes - 1], 3);
    if (c.own_mapping) {
      EXPECT_TRUE(contains(huge_page_mappings(), base));
    }
    if (buffer != nullptr) {
      ggml_backend_buffer_free(buffer);
    }
    if (context != nullptr) {
      ggml_free(context);
    }
    delete[] array;
    if (c.own_mapping) {
      EXPECT_FALSE(contains(huge_page_mappings(), base)) << "the block was not given back";
    }
  }
  set_tensor_huge_pages(true);
}

// How many of the block's 4 KiB pages the kernel has handed over.
std::size_t resident_pages(std::uintptr_t base, std::size_t bytes) {
  std::vector<unsigned char> resident((bytes + 4095) / 4096);
  EXPECT_EQ(::mincore(reinterpret_cast<void*>(base), bytes, resident.data()), 0);
  std::size_t count = 0;
  for (unsigned char page : resident) {
    count += page & 1;
  }
  return count;
}

TEST(TensorMemory, BlocksMadeAheadOfTheirJobAreFaultedInAtOnce) {
  if (skip_without_huge_pages()) {
    GTEST_SKIP() << "this system gives no transparent huge pages";
  }
  constexpr std::size_t BYTES = 8u << 20;
  for (const bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "made ahead" : "made for use");
    ggml_backend_buffer_t buffer = nullptr;
    if (ahead) {
      const FaultedInBlocks faulted_in;
      buffer = ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), BYTES);
    } else {
      buffer = ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), BYTES);
    }
    ASSERT_NE(buffer, nullptr);
    const std::size_t pages = resident_pages(buffer_base(buffer), BYTES);
    EXPECT_EQ(pages, ahead ? BYTES / 4096 : 0u);
    auto* bytes = reinterpret_cast<volatile unsigned char*>(buffer_base(buffer));
    EXPECT_EQ(bytes[0] + bytes[BYTES - 1], 0) << "a block must stay zeroed";
    ggml_backend_buffer_free(buffer);
  }
  // Once the scope has ended, blocks are made as before.
  ggml_backend_buffer_t later =
      ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), BYTES);
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(resident_pages(buffer_base(later), BYTES), 0u);
  ggml_backend_buffer_free(later);
}

TEST(TensorMemory, ADecodingStateLivesOnHugePagesAndGivesThemBackWhenFreed) {
  if (skip_without_huge_pages()) {
    GTEST_SKIP() << "this system gives no transparent huge pages";
  }
  install_model("huge-pages.en", tiny_model());
  auto context = cached_whisper_context("huge-pages.en");
  ASSERT_TRUE(context.ok()) << context.error();
  const std::set<Range> before = huge_page_mappings();

  whisper_state* state = whisper_init_state(context->get());
  ASSERT_NE(state, nullptr);
  std::uintptr_t added = 0;
  for (const auto& [begin, end] : huge_page_mappings()) {
    if (!before.contains({begin, end})) {
      EXPECT_EQ(begin % HUGE, 0u);
      added += end - begin;
    }
  }
  // tiny.en's caches and compute buffers are tens of megabytes.
  EXPECT_GE(added, std::uintptr_t{16} << 20);

  whisper_free_state(state);
  EXPECT_EQ(huge_page_mappings(), before);
}

TEST(TensorMemory, WithoutHugePagesForTheProcessBlocksComeFromTheCLibrary) {
  // A process whose huge pages are turned off, as on a system set to "never": a child of its
  // own, since the setting is read once per process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0) {
          std::_Exit(2);
        }
        if (platform::huge_page_mode() != platform::HugePageMode::never) {
          std::_Exit(3);
        }
        ggml_backend_buffer_t buffer =
            ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), 8u << 20);
        if (buffer == nullptr || buffer_base(buffer) % HUGE == 0 ||
            contains(huge_page_mappings(), buffer_base(buffer))) {
          std::_Exit(4);
        }
        ggml_backend_buffer_free(buffer);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// The process's proportional share of memory, in KiB.
double pss_kib() {
  std::ifstream in("/proc/self/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Pss:", 0) == 0) {
      return std::stod(line.substr(4));
    }
  }
  return 0.0;
}

TEST(TensorMemory, ATranscriptionGivesItsMemoryBackWhenItEnds) {
  install_model("memory-back.en", micro_model());
  const TranscribeRequest request{.wav = jfk_wav(), .model_id = "memory-back.en", .language = "en"};
  // The first job loads the model, which stays.
  ASSERT_TRUE(transcribe_blocking(request).ok());
  const double before = pss_kib();
  for (int i = 0; i < 2; ++i) {
    auto text = transcribe_blocking(request);
    ASSERT_TRUE(text.ok()) << text.error();
    const double after = pss_kib();
    // Kept, the micro model's freed heap was half as much again as the whole process; a tenth
    // leaves room for what a job grows that is not its state's.
    EXPECT_LE(after, before * 1.10) << "KiB before " << before << ", after " << after;
  }
}

}  // namespace
