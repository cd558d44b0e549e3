/*
 * Checks the table of speech models, the lookup by id, the file names made from ids, and the
 * choice of a model for a machine. The table is tested twice: by rules that its rows share, and
 * against a separate list of sizes and digests, so a slip in one copy shows up against the other.
 * The choice is tested on given cores, memory and AVX2 first, then on the real machine. The two
 * halves meet in the last check, where the recommended id has to be found in the table.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <set>
#include <string>

#include "engine/catalog.h"
#include "engine/cpu_gate.h"
#include "engine/model_recommendation.h"
#include "platform/system_info.h"

using namespace quillet;

namespace {
// The length is compared as well as the digits, so a shortened digest fails, and so does one in
// upper case.
bool is_lower_hex(std::string_view s, std::size_t length) {
  return s.size() == length && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}
}  // namespace

TEST(Catalog, RowsFollowTheirSourcesAndTiers) {
  const auto rows = catalog();
  ASSERT_EQ(rows.size(), 27u);
  // Three fixed points pin the order of the rows. The lookup test relies on the middle one,
  // "small" at index 17.
  EXPECT_EQ(rows.front().id, "tiny.en-q5_1");
  EXPECT_EQ(rows[17].id, "small");
  EXPECT_EQ(rows.back().id, "large-v2-q5_0");

  std::set<std::string_view> ids;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.id));
    // `insert` reports false in `second` for an id that is already in the set, so this fails on
    // the second row of a pair.
    EXPECT_TRUE(ids.insert(row.id).second);
    EXPECT_EQ(row.file, "ggml-" + std::string(row.id) + ".bin");
    // 40 hex digits are a full Git commit id. A row is tied to one commit and not to a branch,
    // whose files could change under the recorded size and digest.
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
      // The remaining rules describe the whisper.cpp repository and would fail for this row: its
      // path differs from its stored file name, and it is English only without ".en" in its id.
      // Its tier is checked separately further down.
      continue;
    }
    EXPECT_EQ(row.repo, WHISPER_CPP_REPO);
    EXPECT_EQ(row.revision, "5359861c739e955e79d9a303bcbc70fb988958b1");
    EXPECT_EQ(row.path_in_repo, row.file);
    // 64 hex digits make the 256 bits of a SHA-256.
    EXPECT_TRUE(is_lower_hex(row.sha256, 64));
    // ".en" may stand in the middle of an id, as in "small.en-q8_0", so it is searched for and not
    // just compared with the end.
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

  // Every row's size and digest as the hub publishes them: one wrong digit and the download
  // of that model fails its check for good.
  struct Published {
    std::string_view id;
    std::uint64_t size_bytes;
    std::string_view sha256;
  };
  const Published published[] = {
      {"tiny.en-q5_1", 32166155u,
       "c77c5766f1cef09b6b7d47f21b546cbddd4157886b3b5d6d4f709e91e66c7c2b"},
      {"tiny-q5_1", 32152673u, "818710568da3ca15689e31a743197b520007872ff9576237bda97bd1b469c3d7"},
      {"tiny.en-q8_0", 43550795u,
       "5bc2b3860aa151a4c6e7bb095e1fcce7cf12c7b020ca08dcec0c6d018bb7dd94"},
      {"tiny-q8_0", 43537433u, "c2085835d3f50733e2ff6e4b41ae8a2b8d8110461e18821b09a15c40c42d1cca"},
      {"tiny.en", 77704715u, "921e4cf8686fdd993dcd081a5da5b6c365bfde1162e72b08d75ac75289920b1f"},
      {"tiny", 77691713u, "be07e048e1e599ad46341c8d2a135645097a538221678b7acdd1b1919c6e1b21"},
      {"base.en-q5_1", 59721011u,
       "4baf70dd0d7c4247ba2b81fafd9c01005ac77c2f9ef064e00dcf195d0e2fdd2f"},
      {"base-q5_1", 59707625u, "422f1ae452ade6f30a004d7e5c6a43195e4433bc370bf23fac9cc591f01a8898"},
      {"base.en-q8_0", 81781811u,
       "a4d4a0768075e13cfd7e19df3ae2dbc4a68d37d36a7dad45e8410c9a34f8c87e"},
      {"base-q8_0", 81768585u, "c577b9a86e7e048a0b7eada054f4dd79a56bbfa911fbdacf900ac5b567cbb7d9"},
      {"base.en", 147964211u, "a03779c86df3323075f5e796cb2ce5029f00ec8869eee3fdfb897afe36c6d002"},
      {"base", 147951465u, "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe"},
      {"small.en-q5_1", 190098681u,
       "bfdff4894dcb76bbf647d56263ea2a96645423f1669176f4844a1bf8e478ad30"},
      {"small-q5_1", 190085487u,
       "ae85e4a935d7a567bd102fe55afc16bb595bdb618e11b2fc7591bc08120411bb"},
      {"small.en-q8_0", 264477561u,
       "67a179f608ea6114bd3fdb9060e762b588a3fb3bd00c4387971be4d177958067"},
      {"small-q8_0", 264464607u,
       "49c8fb02b65e6049d5fa6c04f81f53b867b5ec9540406812c643f177317f779f"},
      {"small.en", 487614201u, "c6138d6d58ecc8322097e0f987c32f1be8bb0a18532a3f88f734d1bbf9c41e5d"},
      {"small", 487601967u, "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b"},
      {"large-v3-turbo-q5_0", 574041195u,
       "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2"},
      {"large-v3-turbo-q8_0", 874188075u,
       "317eb69c11673c9de1e1f0d459b253999804ec71ac4c23c17ecf5fbe24e259a1"},
      {"large-v3-turbo", 1624555275u,
       "1fc70f774d38eb169993ac391eea357ef47c88757ef72ee5943879b7e8e2bc69"},
      {"medium.en-q5_0", 539225533u,
       "76733e26ad8fe1c7a5bf7531a9d41917b2adc0f20f2e4f5531688a8c6cd88eb0"},
      {"medium-q5_0", 539212467u,
       "19fea4b380c3a618ec4723c3eef2eb785ffba0d0538cf43f8f235e7b3b34220f"},
      {"distil-large-v3.5", 1519521155u, ""},  // no published digest
      {"large-v3-q5_0", 1081140203u,
       "d75795ecff3f83b5faa89d1900604ad8c780abd5739fae406de19f23ecd98ad1"},
      {"large-v3", 3095033483u, "64d182b440b98d5203c4f9bd541544d84c605196c4f7b845dfa11fb23594d1e2"},
      {"large-v2-q5_0", 1080732091u,
       "3a214837221e4530dbc1fe8d734f302af393eb30bd0ed046042ebf4baf70f6f2"},
  };
  // Equal counts close the gap that the loop leaves: it finds the listed ids in the catalog, but a
  // catalog row missing from the list would go unnoticed without this.
  ASSERT_EQ(std::size(published), rows.size());
  for (const Published& p : published) {
    SCOPED_TRACE(std::string(p.id));
    const auto* row = find_catalog_model(p.id);
    // Stops the test here, because the next lines read through the pointer.
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->size_bytes, p.size_bytes);
    EXPECT_EQ(row->sha256, p.sha256);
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
  // Compares addresses, not contents: the lookup has to return the catalog's own row and not a
  // copy of it.
  EXPECT_EQ(find_catalog_model("small"), &catalog()[17]);
  // Near misses must not match: other case, a space on either side, the mere beginning of an id, a
  // file name, and the empty string.
  for (const char* miss : {"Small", " small", "small ", "small.en-q5", "ggml-small.bin", ""}) {
    EXPECT_EQ(find_catalog_model(miss), nullptr) << '"' << miss << '"';
  }

  // The name is built from the id without a look at the catalog, so "my-own" gets one too, and an
  // empty id gives "ggml-.bin" and no error.
  const std::pair<const char*, const char*> names[] = {
      {"small", "ggml-small.bin"},
      {"my-own", "ggml-my-own.bin"},
      // Fetched as "ggml-model.bin", stored under its id.
      {"distil-large-v3.5", "ggml-distil-large-v3.5.bin"},
      {"", "ggml-.bin"},
  };
  for (const auto& [id, file] : names) {
    EXPECT_EQ(model_file_name(id), file) << id;
  }
}

TEST(Recommendation, ThresholdsOnCoresMemoryAndAvx2) {
  const std::string small_why = "{} cores handle Small's accuracy without feeling laggy";
  struct Case {
    std::uint64_t cores, ram_mb;
    bool avx2;
    const char* id;
    std::string why;
    // Differs from `cores` in one case: a count of 0 is shown as 1.
    std::uint64_t shown_cores;
  };
  // The rules apply in this order: without AVX2 it is Base, even with 64 cores and 65536 MB; then
  // fewer than 4 cores mean Base; then Turbo needs both 8 cores and 7000 MB, and what remains gets
  // Small. The pairs on either side of a limit, 3 and 4 cores, 7 and 8, 6999 and 7000 MB, hold the
  // limits in place.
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
    // The memory is handed back as it came in, in MB and with 0 left at 0, while the text speaks
    // of whole GB: 32600 becomes 32.
    EXPECT_EQ(p.ram_mb, c.ram_mb);
    EXPECT_EQ(p.avx2, c.avx2);
  }
}

// The right answer depends on the machine, so the values are compared with the same queries and no
// model is named.
TEST(Recommendation, ReadsThisMachine) {
  const auto p = recommend_model();
  EXPECT_EQ(p.cores, physical_core_count());
  // Shifting by 20 bits turns bytes into units of 1'048'576: 8'589'934'592 bytes become 8192.
  EXPECT_EQ(p.ram_mb, platform::total_memory_bytes() >> 20);
  EXPECT_EQ(p.avx2, platform::cpu_has_avx2());
  EXPECT_NE(find_catalog_model(p.recommended_id), nullptr);
}
