/*
 * Holds the built-in table of speech models and answers lookups in it. The constexpr array is the
 * single source: catalog() lends out the whole of it, find_catalog_model picks one row by id, and
 * model_file_name goes through that lookup to turn an id into a file name, falling back on a
 * naming pattern for ids the table lacks. tier_name stands apart and turns a tier into its word.
 * The table is constant, so these functions need no lock, no set-up call and no particular order,
 * and several threads may read at once.
 */
#include "engine/catalog.h"

#include <array>

#include <fmt/format.h>

namespace quillet {

namespace {

// Shared by every row except the distilled one, 26 of the 27, and paired there with
// WHISPER_CPP_REPO. Naming a fixed revision instead of a branch keeps the published files from
// changing under the table. Each row also carries details of its own file, such as its size, so
// moving to another revision means checking those rows again and not just replacing this one
// string.
constexpr std::string_view WHISPER_CPP_REVISION = "5359861c739e955e79d9a303bcbc70fb988958b1";
// The distilled model is published in its own repository under a generic file name.
constexpr std::string_view DISTIL_REPO = "distil-whisper/distil-large-v3.5-ggml";
// Belongs to DISTIL_REPO alone and is used by a single row, "distil-large-v3.5". A revision names
// a state of one repository, so this one and WHISPER_CPP_REVISION cannot stand in for each other.
// That row is also the only one whose two file names differ: "ggml-distil-large-v3.5.bin" and the
// generic "ggml-model.bin". In the other rows both names are the same, so code that mixes them up
// would go wrong on this model only.
constexpr std::string_view DISTIL_REVISION = "960ecb5c2ecfba3ebb9ebe485c1032ec266cf436";

// Fields in the order of CatalogModel. The texts are shown verbatim on the settings page, so the
// long ones stay on one line each.
// clang-format off
constexpr std::array<CatalogModel, 27> CATALOG = {{
    {"tiny.en-q5_1", "tiny", "q5_1", "ggml-tiny.en-q5_1.bin",
     WHISPER_CPP_REPO, WHISPER_CPP_REVISION, "ggml-tiny.en-q5_1.bin",
     "c77c5766f1cef09b6b7d47f21b546cbddd4157886b3b5d6d4f709e91e66c7c2b",
     "Tiny q5 · English",
     "The smallest download of all — Tiny's instant speed at less than half its size.",
     "Tiny's accuracy floor, and q5 decodes several times slower than q8 on CPUs without AVX.",
     "Quick notes on a tiny disk or a metered connection.",
     "https://huggingface.co/openai/whisper-tiny.en",
     32166155, 227, ModelTier::instant, false},
    {"tiny-q5_1", "tiny", "q5_1", "ggml-tiny-q5_1.bin",
     WHISPER_CPP_REPO, WHISPER_CPP_REVISION, "ggml-tiny-q5_1.bin",
     "818710568da3ca15689e31a743197b520007872ff9576237bda97bd1b469c3d7",
     "Tiny q5 · Multilingual",
     "The smallest multilingual download — 90+ languages in a 32 MB file.",
     "Least accurate tier, and noticeably weaker on English than the English-only build.",
     "Trying non-English dictation with the least possible commitment.",
     "https://huggingface.co/openai/whisper-tiny",
     32152673, 227, ModelTier::instant, true},
    {"tiny.en-q8_0", "tiny", "q8_0", "ggml-tiny.en-q8_0.bin",
     WHISPER_CPP_REPO, WHISPER_CPP_REVISION, "ggml-tiny.en-q8_0.bin",
     "5bc2b3860aa151a4c6e7bb095e1fcce7cf12c7b020ca08dcec0c6d018bb7dd94",
     "Tiny q8 · English",
     "Nearly full Tiny accuracy at 44 MB — and q8 stays fast even on very old CPUs.",
     "Still Tiny: more slips on accents, noise, jargon and long sentences.",
     "Old or low-power machines where every cycle counts.",
     "https://huggingface.co/openai/whisper-tiny.en",
     43550795, 239, ModelTier::instant, false},
    {"tiny-q8_0", "tiny", "q8_0", "ggml-tiny-q8_0.bin",
     WHISPER_CPP_REPO, WHISPER_CPP_REVISION, "ggml-tiny-q8_0.bin",
     "c2085835d3f50733e2ff6e4b41ae8a2b8d8110461e18821b09a15c40c42d1cca",
     "Tiny q8 · Multilingual",
     "90+ languages at 44 MB, in the quant that stays fast on pre-AVX CPUs.",
     "Least accurate tier, weaker still outside English.",
     "Multilingual dictation on genuinely old hardware.",
     "https://huggingface.co/openai/whisper-tiny",
     43537433, 239, ModelTier::instant, true},
    {"tiny.en", "tiny", "f16", "ggml-tiny.en.bin",
     WHISPER_CPP_REPO, WHISPER_CPP_REVISION, "ggml-tiny.en.bin",
     "921e4cf8686fdd993dcd081a5da5b6c365bfde1162e72b08d75ac75289920b1f",
     "Tiny · English",
     "Fastest full-precision model — effectively instant (~0.3s), light on CPU and battery.",
     "Least accurate: more slips on accents, background noise, technical terms and long sentences.",
     "Quick notes and short phrases, or a slower/older machine where you want no lag.",
     "https://huggingface.co/openai/whisper-tiny.en",
     77704715, 273, ModelTier::instant, false},
    {"tiny", "tiny", "f16", "ggml-tiny.bin",
     WHISPER_CPP_REPO, WHISPER_CPP_REVISION, "ggml-tiny.bin",
     "be07e048e1e599ad46341c8d2a135645097a538221678b7acdd1b1919c6e1b21",
     "Tiny · Multilingual",
     "Fastest multilingual option — effectively instant, light on CPU and battery.",
     "Least accurate: more slips on accents, noise and technical terms, more so outside English.",
     "Quick notes in any language on a slower machine.",
     "https://huggingface.co/openai/whisper-tiny",
     77691713, 273, ModelTier::instant, true},
    {"base.en-q5_1", "base", "q5_1", "ggml-base.en-q5_1.bin",
     WHISPER_CPP_REPO, WHISPER_CPP_REVISION, "ggml-base.en-q5_1.bin",
     "4baf70dd0d7c4247ba2b81fafd9c01005ac77c2f9ef064e00dcf195d0e2fdd2f",
     "Base q5 · English",
     "Base's sweet-spot accuracy in a 60 MB download — the biggest practical saving over full precision.",
     "q5 decodes several times slower than q8 on CPUs without AVX (roughly pre-2013).",
     "Fast everyday dictation where download size or disk space matters.",
     "https://huggingface.co/openai/whisper-base.en",
     59721011, 300, ModelTier::fast, false},
    {"base-q5_1", "base", "q5_1", "ggml-base-q5_1.bin",
     WHISPER_CPP_REPO, WHISPER_CPP_REVISION, "ggml-base-q5_1.bin",
     "422f1ae452ade6f30a004d7e5c6a43195e4433bc370bf23fac9cc591f01a8898",
     "Base q5 · Multilingual",
     "90+ languages at Base speed in a 60 MB file.",
     "Slightly weaker on English than the English-only build; q5 is slow on pre-AVX CPUs.",
     "Light multilingual dictation without a big download.",
     "https://huggingface.co/openai/whisper-base",
     59707625, 300, ModelTier::fast, true},
    {"base.en-q8_0", "base", "q8_0", "ggml-base.en-q8_0.bin",
     WHISPER_CPP_REPO, WHISPER_CPP_REVISION, "ggml-base.en-q8_0.bin",
     "a4d4a0768075e13cfd7e19df3ae2dbc4a68d37d36a7dad45e8410c9a34f8c87e",
     "Base q8 · English",
     "Nearly indistinguishable from full Base at 82 MB — and q8 is the fast quant on old CPUs.",
     "Occasional mistakes on hard audio (strong accents, noisy rooms, unusual jargon).",
     "The safe pick for machines without AVX2 — small, quick and dependable.",
     "https://huggingface.co/openai/whisper-base.en",
     81781811, 322, ModelTier::fast, false},
    {"base-q8_0", "base", "q8_0", "ggml-base-q8_0.bin",
     WHISPER_CPP_REPO, WHISPER_CPP_REVISION, "ggml-base-q8_0.bin",
     "c577b9a86e7e048a0b7eada054f4dd79a56bbfa911fbdacf900ac5b567cbb7d9",
     "Base q8 · Multilingual",
     "90+ languages with near-full-precision accuracy at 82 MB.",
     "Slightly weaker on English than the English-only build.",
     "Multilingual dictation on modest or older hardware.",
     "https://huggingface.co/openai/whisper-base",
     81768585, 322, ModelTier::fast, true},
    {"base.en", "base", "f16", "ggml-base.en.bin",
     WHISPER_CPP_REPO, WHISPER_CPP_REVISION, "ggml-base.en.bin",
     "a03779c86df3323075f5e796cb2ce5029f00ec8869eee3fdfb897afe36c6d002",
     "Base · English",
     "About 3× faster than Small (~0.5s) with solid everyday accuracy — the sweet spot.",
     "Occasional mistakes on hard audio (strong accents, noisy rooms, unusual jargon).",
     "Most people who want dictation that feels fast but still reads cleanly.",
     "https://huggingface.co/openai/whisper-base.en",
     147964211, 388, ModelTier::fast, false},
    {"base", "base", "f16", "ggml-base.bin",
     WHISPER_CPP_REPO, WHISPER_CPP_REVISION, "ggml-base.bin",
     "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe",
     "Base · Multilingual",
     "About 3× faster than Small with solid everyday accuracy — in 90+ languages.",
     "Occasional mistakes on hard audio, and slightly weaker on English than the .en build.",
     "Fast dictation in more than one language.",
     "https://huggingface.co/openai/whisper-base",
     147951465, 388, ModelTier::fast, true},
    {"small.en-q5_1", "small", "q5_1", "ggml-small.en-q5_1.bin",
     WHISPER_CPP_REPO, WHISPER_CPP_REVISION, "ggml-small.en-q5_1.bin",
     "bfdff4894dcb76bbf647d56263ea2a96645423f1669176f4844a1bf8e478ad30",
     "Small q5 · English",
     "Small's accuracy in a 190 MB download — well under half the full model.",
     "Small's decode cost, plus q5 is several times slower on CPUs without AVX.",
     "Accuracy-first dictation on a capable machine with limited disk or bandwidth.",
     "https://huggingface.co/openai/whisper-small.en",
     190098681, 554, ModelTier::balanced, false},
    {"small-q5_1", "small", "q5_1", "ggml-small-q5_1.bin",
     WHISPER_CPP_REPO, WHISPER_CPP_REVISION, "ggml-small-q5_1.bin",
     "ae85e4a935d7a567bd102fe55afc16bb595bdb618e11b2fc7591bc08120411bb",
     "Small q5 · Multilingual",
     "Strong accuracy in 90+ languages at 190 MB.",
     "Slightly weaker on English than the English-only build; q5 is slow on pre-AVX CPUs.",
     "Accurate multilingual dictation without the full-size download.",
     "https://huggingface.co/openai/whisper-small",
     190085487, 554, ModelTier::balanced, true},
    {"small.en-q8_0", "small", "q8_0", "ggml-small.en-q8_0.bin",
     WHISPER_CPP_REPO, WHISPER_CPP_REVISION, "ggml-small.en-q8_0.bin",
     "67a179f608ea6114bd3fdb9060e762b588a3fb3bd00c4387971be4d177958067",
     "Small q8 · English",
     "Near-identical to full Small at 264 MB — and the fast quant on old CPUs.",
     "Small's decode cost: can feel laggy on low-core CPUs.",
     "Small-level accuracy on machines without AVX2.",
     "https://huggingface.co/openai/whisper-small.en",
     264477561, 628, ModelTier::balanced, false},
    {"small-q8_0", "small", "q8_0", "ggml-small-q8_0.bin",
     WHISPER_CPP_REPO, WHISPER_CPP_REVISION, "ggml-small-q8_0.bin",
     "49c8fb02b65e6049d5fa6c04f81f53b867b5ec9540406812c643f177317f779f",
     "Small q8 · Multilingual",
     "90+ languages, near-full-precision accuracy, 264 MB.",
     "Small's decode cost, and slightly weaker on English than the .en build.",
     "Accurate multilingual dictation on an older CPU.",
     "https://huggingface.co/openai/whisper-small",
     264464607, 628, ModelTier::balanced, true},
    {"small.en", "small", "f16", "ggml-small.en.bin",
     WHISPER_CPP_REPO, WHISPER_CPP_REVISION, "ggml-small.en.bin",
     "c6138d6d58ecc8322097e0f987c32f1be8bb0a18532a3f88f734d1bbf9c41e5d",
     "Small · English",
     "Clearly more accurate than Base: better with accents, noise, punctuation and technical vocabulary.",
     "Slowest and largest of the everyday models — can feel laggy on low-core CPUs (this is the current default).",
     "Accuracy-first work on a capable machine.",
     "https://huggingface.co/openai/whisper-small.en",
     487614201, 852, ModelTier::balanced, false},
    {"small", "small", "f16", "ggml-small.bin",
     WHISPER_CPP_REPO, WHISPER_CPP_REVISION, "ggml-small.bin",
     "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b",
     "Small · Multilingual",
     "Clearly more accurate than Base, in 90+ languages.",
     "Slow on low-core CPUs, and slightly weaker on English than the .en build.",
     "Accuracy-first dictation in more than one language.",
     "https://huggingface.co/openai/whisper-small",
     487601967, 852, ModelTier::balanced, true},
    {"large-v3-turbo-q5_0", "large", "q5_0", "ggml-large-v3-turbo-q5_0.bin",
     WHISPER_CPP_REPO, WHISPER_CPP_REVISION, "ggml-large-v3-turbo-q5_0.bin",
     "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2",
     "Turbo q5",
     "The headline pick: near Large-v3 accuracy at several times its speed, in a 574 MB download.",
     "Wants a modern multi-core CPU and ~1.4 GB of RAM to feel quick; q5 is slow on pre-AVX CPUs.",
     "The best accuracy per second — most people on a capable machine.",
     "https://huggingface.co/openai/whisper-large-v3-turbo",
     574041195, 1379, ModelTier::quality, true},
    {"large-v3-turbo-q8_0", "large", "q8_0", "ggml-large-v3-turbo-q8_0.bin",
     WHISPER_CPP_REPO, WHISPER_CPP_REVISION, "ggml-large-v3-turbo-q8_0.bin",
     "317eb69c11673c9de1e1f0d459b253999804ec71ac4c23c17ecf5fbe24e259a1",
     "Turbo q8",
     "Turbo at near-full precision — and the fast quant on CPUs without AVX.",
     "874 MB download and ~1.7 GB of RAM while loaded.",
     "Turbo accuracy on an older CPU, or when q5's small accuracy cost matters.",
     "https://huggingface.co/openai/whisper-large-v3-turbo",
     874188075, 1679, ModelTier::quality, true},
    {"large-v3-turbo", "large", "f16", "ggml-large-v3-turbo.bin",
     WHISPER_CPP_REPO, WHISPER_CPP_REVISION, "ggml-large-v3-turbo.bin",
     "1fc70f774d38eb169993ac391eea357ef47c88757ef72ee5943879b7e8e2bc69",
     "Turbo",
     "Turbo at full precision — the reference its quants are measured against.",
     "1.6 GB download and ~2.4 GB of RAM for accuracy the q5/q8 builds nearly match.",
     "Maximum Turbo fidelity when disk and RAM are no object.",
     "https://huggingface.co/openai/whisper-large-v3-turbo",
     1624555275, 2430, ModelTier::quality, true},
    {"medium.en-q5_0", "medium", "q5_0", "ggml-medium.en-q5_0.bin",
     WHISPER_CPP_REPO, WHISPER_CPP_REVISION, "ggml-medium.en-q5_0.bin",
     "76733e26ad8fe1c7a5bf7531a9d41917b2adc0f20f2e4f5531688a8c6cd88eb0",
     "Medium q5 · English",
     "A clear accuracy step over Small on hard audio, at 539 MB.",
     "Turbo is usually both faster and more accurate on machines that can run either.",
     "A known-good classic for English when Turbo's output doesn't suit your audio.",
     "https://huggingface.co/openai/whisper-medium.en",
     539225533, 1105, ModelTier::quality, false},
    {"medium-q5_0", "medium", "q5_0", "ggml-medium-q5_0.bin",
     WHISPER_CPP_REPO, WHISPER_CPP_REVISION, "ggml-medium-q5_0.bin",
     "19fea4b380c3a618ec4723c3eef2eb785ffba0d0538cf43f8f235e7b3b34220f",
     "Medium q5 · Multilingual",
     "A clear accuracy step over Small on hard audio, in 90+ languages.",
     "Turbo is usually both faster and more accurate on machines that can run either.",
     "A known-good classic when Turbo's output doesn't suit your audio.",
     "https://huggingface.co/openai/whisper-medium",
     539212467, 1105, ModelTier::quality, true},
    {"distil-large-v3.5", "large", "f16", "ggml-distil-large-v3.5.bin",
     DISTIL_REPO, DISTIL_REVISION, "ggml-model.bin",
     "",
     "Distil Large v3.5 · English",
     "A distilled Large: close to Large-v3 accuracy with a fraction of its decode work, MIT-licensed.",
     "English-only, a 1.5 GB download, and shipped only at full precision — no smaller quant exists.",
     "English accuracy rivalling the Max tier without its decode cost.",
     "https://huggingface.co/distil-whisper/distil-large-v3.5",
     1519521155, 2325, ModelTier::quality, false},
    {"large-v3-q5_0", "large", "q5_0", "ggml-large-v3-q5_0.bin",
     WHISPER_CPP_REPO, WHISPER_CPP_REVISION, "ggml-large-v3-q5_0.bin",
     "d75795ecff3f83b5faa89d1900604ad8c780abd5739fae406de19f23ecd98ad1",
     "Large v3 q5",
     "The full Large-v3 model — the most accurate whisper available — at a third of its size.",
     "Several times slower than Turbo for a small accuracy gain; ~1.9 GB of RAM.",
     "The hardest audio — heavy accents, poor recordings — when time is no object.",
     "https://huggingface.co/openai/whisper-large-v3",
     1081140203, 1886, ModelTier::max, true},
    {"large-v3", "large", "f16", "ggml-large-v3.bin",
     WHISPER_CPP_REPO, WHISPER_CPP_REVISION, "ggml-large-v3.bin",
     "64d182b440b98d5203c4f9bd541544d84c605196c4f7b845dfa11fb23594d1e2",
     "Large v3",
     "Peak accuracy at full precision: the best transcription whisper can do.",
     "A 3.1 GB download, ~3.9 GB of RAM, and the slowest decode in the catalog.",
     "Transcription quality above all, on a workstation-class machine.",
     "https://huggingface.co/openai/whisper-large-v3",
     3095033483, 3900, ModelTier::max, true},
    {"large-v2-q5_0", "large", "q5_0", "ggml-large-v2-q5_0.bin",
     WHISPER_CPP_REPO, WHISPER_CPP_REVISION, "ggml-large-v2-q5_0.bin",
     "3a214837221e4530dbc1fe8d734f302af393eb30bd0ed046042ebf4baf70f6f2",
     "Large v2 q5",
     "The previous-generation Large — some voices and languages still come out cleaner than on v3.",
     "Generally slower and less accurate than v3 or Turbo; kept as a legacy escape hatch.",
     "A/B-testing against Large-v3 when v3 hallucinates on your audio.",
     "https://huggingface.co/openai/whisper-large-v2",
     1080732091, 1886, ModelTier::max, true},
}};
// clang-format on

}  // namespace

// Maps each tier to a fixed lower-case word equal to its enumerator's name. The views point at
// string literals, so a caller may keep them for as long as it likes. The words are written out by
// hand: renaming an enumerator does not change the text that callers receive, and a new tier needs
// its own case here as well as its place in the enum.
std::string_view tier_name(ModelTier tier) {
  // There is no default branch on purpose of the check it allows: compilers that warn about
  // unhandled enumerators can then point here when a tier is added, which a default would silence.
  switch (tier) {
    case ModelTier::instant:
      return "instant";
    case ModelTier::fast:
      return "fast";
    case ModelTier::balanced:
      return "balanced";
    case ModelTier::quality:
      return "quality";
    case ModelTier::max:
      return "max";
  }
  // Reached only when `tier` matches none of the cases, as a value cast from an integer might.
  // Without this line control would run off the end of a function that must return a value, which
  // is undefined behaviour.
  return "";
}

// Lends a read-only view of the whole table without copying a row. The array has static storage,
// so the span and pointers into it stay valid while the program runs, and a row seen here has the
// same address as the one find_catalog_model returns. Rows come in table order: the tiers run
// instant, fast, balanced, quality, max, but sizes do not rise steadily. The 1624555275-byte
// "large-v3-turbo", for instance, stands before the 539225533-byte "medium.en-q5_0". A caller that
// needs another order has to sort a copy.
std::span<const CatalogModel> catalog() {
  // The span takes its length from the array type, which says 27. That number has to follow the
  // table: one row too many does not compile, while a number larger than the rows listed compiles
  // and adds value-initialised rows at the end, which callers would then receive as if they were
  // models.
  return CATALOG;
}

// Searches from the top and stops at the first row whose id is equal. The comparison covers the
// whole text and is case-sensitive: "large-v3" passes over "large-v3-turbo" and "large-v3-q5_0"
// and stops at the 26th row, and "Tiny" finds nothing although "tiny" is there. Ids are unique in
// the table and must stay so, because a second row with the same id could never be found. With so
// few rows a plain scan does the job and there is no index to keep in step.
const CatalogModel* find_catalog_model(std::string_view id) {
  // Bound by reference because the address of `row` is handed out below. With a copy, the pointer
  // would refer to a loop variable that is gone once the function returns.
  for (const auto& row : CATALOG) {
    if (row.id == id) {
      return &row;
    }
  }
  // An id outside the catalog is an ordinary answer and not an error, so callers have to test the
  // pointer before using it, as model_file_name does.
  return nullptr;
}

// Gives a file name for any id, known or not, and does not report which case applied; a caller
// that must tell them apart asks find_catalog_model itself. The result is a bare name with no
// folder, and the disk is not looked at, so getting a name does not mean that the file exists. The
// table is asked first so that a row can name its file freely, without its id having to fit the
// pattern used below.
std::string model_file_name(std::string_view id) {
  if (const auto* row = find_catalog_model(id)) {
    // Copies the row's text into a string of its own, so both branches return an owned value and
    // the caller depends neither on the table nor on the `id` it passed in.
    return std::string(row->file);
  }
  // Puts the id unchanged between "ggml-" and ".bin", so "my-model" gives "ggml-my-model.bin". The
  // listed models follow the same pattern: "tiny.en-q5_1" stands beside "ggml-tiny.en-q5_1.bin" in
  // its row. A model missing from the table is therefore looked for under the name it would have
  // if it were listed. Changing the pattern here would break that agreement without any compile
  // error.
  return fmt::format("ggml-{}.bin", id);
}

}  // namespace quillet
