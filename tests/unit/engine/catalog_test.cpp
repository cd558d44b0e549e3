#include <gtest/gtest.h>

#include <set>
#include <string>

#include "engine/catalog.h"
#include "engine/cpu_gate.h"
#include "engine/model_recommendation.h"
#include "platform/system_info.h"

using namespace quillet;

namespace {
bool is_lower_hex(std::string_view s, std::size_t length) {
  return s.size() == length && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}
}  // namespace

TEST(Catalog, RowsFollowTheirSourcesAndTiers) {
  const auto rows = catalog();
  ASSERT_EQ(rows.size(), 27u);
  EXPECT_EQ(rows.front().id, "tiny.en-q5_1");
  EXPECT_EQ(rows[17].id, "small");
  EXPECT_EQ(rows.back().id, "large-v2-q5_0");

  std::set<std::string_view> ids;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.id));
    EXPECT_TRUE(ids.insert(row.id).second);
    EXPECT_EQ(row.file, "ggml-" + std::string(row.id) + ".bin");
    EXPECT_TRUE(is_lower_hex(row.revision, 40));
    EXPECT_TRUE(row.docs_url.starts_with(std::string(HUB_BASE_URL) + "/"));
    EXPECT_FALSE(row.title.empty() || row.blurb.empty() || row.tradeoff.empty() ||
                 row.best_for.empty());
    if (row.id == "distil-large-v3.5") {
      // Its own repository, a generic file name there, English only, no published digest.
      EXPECT_EQ(row.repo, "distil-whisper/distil-large-v3.5-ggml");
      EXPECT_EQ(row.path_in_repo, "ggml-model.bin");
      EXPECT_FALSE(row.multilingual);
      EXPECT_TRUE(row.sha256.empty());
      continue;
    }
    EXPECT_EQ(row.repo, WHISPER_CPP_REPO);
    EXPECT_EQ(row.revision, "5359861c739e955e79d9a303bcbc70fb988958b1");
    EXPECT_EQ(row.path_in_repo, row.file);
    EXPECT_TRUE(is_lower_hex(row.sha256, 64));
    EXPECT_EQ(row.multilingual, row.id.find(".en") == std::string_view::npos);
    // Tiers go by family, except that Large v3 and v2 are the "max" tier above Turbo.
    const std::string_view expected =
        row.family == "tiny"                                             ? "instant"
        : row.family == "base"                                           ? "fast"
        : row.family == "small"                                          ? "balanced"
        : row.id.starts_with("large-v3-turbo") || row.family == "medium" ? "quality"
                                                                         : "max";
    EXPECT_EQ(tier_name(row.tier), expected);
  }

  const auto* distil = find_catalog_model("distil-large-v3.5");
  ASSERT_NE(distil, nullptr);
  EXPECT_EQ(distil->size_bytes, 1519521155u);
  EXPECT_EQ(distil->ram_mb, 2325u);
  EXPECT_EQ(tier_name(distil->tier), "quality");
  const auto* large = find_catalog_model("large-v3");
  ASSERT_NE(large, nullptr);
  EXPECT_EQ(large->size_bytes, 3095033483u);  // beyond 32 bits' signed range
  EXPECT_EQ(large->sha256, "64d182b440b98d5203c4f9bd541544d84c605196c4f7b845dfa11fb23594d1e2");
  EXPECT_EQ(large->title, "Large v3");
  EXPECT_EQ(find_catalog_model("tiny.en-q5_1")->blurb,
            "The smallest download of all — Tiny's instant speed at less than half its size.");
}

TEST(Catalog, LookUpIsExactAndFileNamesFollowTheId) {
  EXPECT_EQ(find_catalog_model("small"), &catalog()[17]);
  for (const char* miss : {"Small", " small", "small ", "small.en-q5", "ggml-small.bin", ""})
    EXPECT_EQ(find_catalog_model(miss), nullptr) << '"' << miss << '"';

  const std::pair<const char*, const char*> names[] = {
      {"small", "ggml-small.bin"},
      {"my-own", "ggml-my-own.bin"},
      // Fetched as "ggml-model.bin", stored under its id.
      {"distil-large-v3.5", "ggml-distil-large-v3.5.bin"},
      {"", "ggml-.bin"},
  };
  for (const auto& [id, file] : names)
    EXPECT_EQ(model_file_name(id), file) << id;
}

TEST(Recommendation, ThresholdsOnCoresMemoryAndAvx2) {
  const std::string small_why = "{} cores handle Small's accuracy without feeling laggy";
  struct Case {
    std::uint64_t cores, ram_mb;
    bool avx2;
    const char* id;
    std::string why;
    std::uint64_t shown_cores;
  };
  const Case cases[] = {
      {64, 65536, false, "base.en-q8_0",
       "no AVX2 on this CPU — Base q8 is the quant that stays fast without it", 64},
      {3, 65536, true, "base.en-q8_0", "few cores — Base keeps dictation feeling instant", 3},
      {0, 65536, true, "base.en-q8_0", "few cores — Base keeps dictation feeling instant", 1},
      {4, 65536, true, "small.en-q5_1", "4 cores handle Small's accuracy without feeling laggy", 4},
      {7, 65536, true, "small.en-q5_1", "7 cores handle Small's accuracy without feeling laggy", 7},
      {8, 6999, true, "small.en-q5_1", "8 cores handle Small's accuracy without feeling laggy", 8},
      // A failed memory query reads as 0 MB.
      {8, 0, true, "small.en-q5_1", "8 cores handle Small's accuracy without feeling laggy", 8},
      {8, 7000, true, "large-v3-turbo-q5_0",
       "8 cores and 7 GB of RAM run Turbo — near-best accuracy at dictation speed", 8},
      {16, 32600, true, "large-v3-turbo-q5_0",
       "16 cores and 32 GB of RAM run Turbo — near-best accuracy at dictation speed", 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cores << " cores, " << c.ram_mb << " MB, avx2 " << c.avx2);
    const auto p = recommend_for(c.cores, c.ram_mb, c.avx2);
    EXPECT_EQ(p.recommended_id, c.id);
    EXPECT_EQ(p.why, c.why);
    EXPECT_EQ(p.cores, c.shown_cores);
    EXPECT_EQ(p.ram_mb, c.ram_mb);
    EXPECT_EQ(p.avx2, c.avx2);
  }
}

TEST(Recommendation, ReadsThisMachine) {
  const auto p = recommend_model();
  EXPECT_EQ(p.cores, physical_core_count());
  EXPECT_EQ(p.ram_mb, platform::total_memory_bytes() >> 20);
  EXPECT_EQ(p.avx2, platform::cpu_has_avx2());
  EXPECT_NE(find_catalog_model(p.recommended_id), nullptr);
}
