// The reader of "tokenizer.json": checks the whole description and fills a TokenizerModel.
// Every refusal names the part of the description it is about, as a JSON path.

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "normalize/byte_level.h"
#include "normalize/tokenizer_model.h"
#include "platform/file_services.h"
#include "text/strict_json.h"

namespace quillet {

namespace {

// The model's tokenizer description is 11.4 MB; nothing past this is a tokenizer for it.
constexpr std::uint64_t TOKENIZER_FILE_CAP = 64ull << 20;

using nlohmann::json;

// Sequences inside sequences are legal but never deep; the bound keeps a hostile file from
// exhausting the stack.
constexpr int MAX_SEQUENCE_DEPTH = 8;

// Ids index dense tables, so a description may not leave most of its id range empty.
std::size_t id_ceiling(std::size_t token_count) {
  // For 1000 tokens the ceiling is 3024, so ids up to 3023 pass. The fixed 1024 leaves room for
  // gaps in very small vocabularies.
  return 2 * token_count + 1024;
}

Error refuse(std::string_view where, std::string_view what) {
  return make_error(fmt::format("{}: {}", where, what));
}

// `where` names the place, made only when the id is refused.
template <class Where>
Result<TokenId> read_id(const json& value, const Where& where) {
  // nlohmann::json stores a number such as 3.0 as floating point, so it is refused here even
  // though its value is whole.
  if (!value.is_number_integer()) {
    return refuse(where(), "the id is not a whole number");
  }
  // A non-negative literal is stored as unsigned and a negative one as signed, so each is compared
  // in its own type. Reading a huge unsigned value as signed first could wrap it into the accepted
  // range.
  if (value.is_number_unsigned() ? value.get<std::uint64_t>() > INT32_MAX
                                 : value.get<std::int64_t>() < 0) {
    return refuse(where(), fmt::format("the id {} is outside 0 to {}", value.dump(), INT32_MAX));
  }
  return static_cast<TokenId>(value.get<std::int64_t>());
}

// For places whose path is already a string. With a std::string argument both overloads match
// equally well and the non-template one wins, so this wraps the string in a callable and hands
// over to the template.
Result<TokenId> read_id(const json& value, const std::string& where) {
  return read_id(value, [&where] { return where; });
}

// A member that may be missing or null; otherwise it must have the given kind.
const json* optional_member(const json& object, const char* key) {
  // `find` gives `end()` on a value that is not an object, so this returns null there too. The
  // pointer refers into the tree and is good only while `object` lives.
  const auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

Result<bool> optional_bool(const json& object, const char* key, bool fallback,
                           std::string_view where) {
  const json* value = optional_member(object, key);
  // Missing and null both take the fallback. Any other kind, including 0, 1 or "true", is refused
  // rather than converted.
  if (value == nullptr) {
    return fallback;
  }
  if (!value->is_boolean()) {
    return refuse(fmt::format("{}.{}", where, key), "not true or false");
  }
  return value->get<bool>();
}

Result<std::string> type_of(const json& object, std::string_view where) {
  if (!object.is_object()) {
    return refuse(where, "not an object");
  }
  const json* type = optional_member(object, "type");
  if (type == nullptr || !type->is_string()) {
    return refuse(where, "has no \"type\"");
  }
  return type->get<std::string>();
}

// The two big tables, "model.vocab" (some 150,000 entries) and "model.merges" (as many), taken
// out of the JSON tree as the parser meets them: a tree of that size costs more than the rest
// of the load. Their places in the tree keep an empty object or array, so that the checks still
// see what kind of value each was.
struct BigTables {
  // A list rather than a map, so that a key met twice stays as two entries and read_vocab can
  // refuse it. Values are kept unchecked, as JSON, until then.
  std::vector<std::pair<std::string, json>> vocab;  // in file order
  // Each entry is either a "left right" string or a whole array the parser has finished building.
  // The position in this list becomes the merge's rank.
  std::vector<json> merges;
  std::vector<std::string> path;  // the keys down to the current value

  // Returns whether the parser keeps the value in the tree. A vocabulary entry's key is not
  // kept, so the tree never holds the entry; the parser still shows the value, which goes to
  // the table.
  bool on_event(int depth, json::parse_event_t event, json& parsed) {
    using Event = json::parse_event_t;
    if (event == Event::key) {
      // Keys of the root object arrive at depth 1, so a key at depth d belongs at index d - 1.
      // Cutting the path first drops what an earlier sibling left behind: after the last entry of
      // "vocab", the key "merges" at depth 2 turns [model, vocab, x] into [model, merges]. Array
      // levels have no key, and the resize fills them with empty strings.
      path.resize(static_cast<std::size_t>(depth - 1));
      path.push_back(parsed.get<std::string>());
      return !(depth == 3 && in("vocab"));
    }
    if (depth == 2 && path.size() == 2 &&
        (event == Event::object_start || event == Event::array_start)) {
      // A table given twice keeps the later one, as the tree does.
      if (in("vocab")) {
        // Clearing happens at the start of the container, before its first entry is shown, so
        // entries of two tables never mix.
        vocab.clear();
      } else if (in("merges")) {
        merges.clear();
      }
      return true;
    }
    if (depth != 3) {
      return true;
    }
    // Keys inside an entry's own value follow its key on the path; its key is the third.
    if (in("vocab") && path.size() >= 3) {
      if (event == Event::value) {
        // The key is read from path[2] and not from the end of the path, because keys nested
        // inside an entry's value are pushed after it.
        vocab.emplace_back(path[2], std::move(parsed));
      } else if (event == Event::object_start || event == Event::array_start) {
        vocab.emplace_back(path[2], json::array());  // not an id; the parser drops its content
      }
      return false;
    }
    if (in("merges") &&
        (event == Event::value || event == Event::array_end || event == Event::object_end)) {
      // An array or object entry is taken at its end event, when its content is complete; its
      // start event falls through to the last return, so the parser goes on building it. Returning
      // false then removes it from the tree, which leaves the "merges" array empty.
      merges.push_back(std::move(parsed));
      return false;
    }
    return true;
  }

  bool in(std::string_view table) const {
    // The size test comes first because the path may hold only one key. An array given as "vocab"
    // never has a third key, so its items stay in the tree and read_vocab sees the wrong kind.
    return path.size() >= 2 && path[0] == "model" && path[1] == table;
  }
};

// Fills two views of the same entries: token_ids from text to id, and model_tokens from id to
// text. The entries come from `tables`; the tree only tells whether "vocab" was an object.
Status read_vocab(const json& model, const BigTables& tables, TokenizerModel& m,
                  std::size_t added_count) {
  const json* vocab = optional_member(model, "vocab");
  if (vocab == nullptr || !vocab->is_object()) {
    return refuse("model.vocab", "missing or not an object");
  }
  if (!vocab->empty()) {  // every entry went to the table; this would be a fault of the reader
    return refuse("model.vocab", "could not be read");
  }
  // Added tokens count towards the ceiling as well. With 3 entries and 1 added token it is 2 * 4 +
  // 1024 = 1032, so the largest accepted id is 1031.
  const std::size_t ceiling = id_ceiling(tables.vocab.size() + added_count);
  m.token_ids.reserve(tables.vocab.size() + added_count);
  for (const auto& [text, value] : tables.vocab) {
    // Built only for a refusal: a real vocabulary has some 150,000 entries.
    const auto where = [&text = text] { return fmt::format("model.vocab[{}]", json(text).dump()); };
    // An empty string in model_tokens marks an id that no entry uses, both here and in known_id,
    // so a token with empty text could not be told from a gap.
    if (text.empty()) {
      return refuse("model.vocab", "has an empty token");
    }
    auto id = read_id(value, where);
    if (!id) {
      return Error{id.error()};
    }
    // Must come before the resize below: it bounds how far a single large id can grow the table.
    if (static_cast<std::size_t>(*id) >= ceiling) {
      return refuse(where(), fmt::format("the id {} leaves most ids unused (at most {} here)", *id,
                                         ceiling - 1));
    }
    // Entries may come in any id order. A first entry with id 5 makes the table six long with
    // slots 0 to 4 empty, and later entries fill them or leave them as gaps.
    if (m.model_tokens.size() <= static_cast<std::size_t>(*id)) {
      m.model_tokens.resize(static_cast<std::size_t>(*id) + 1);
    }
    auto& slot = m.model_tokens[static_cast<std::size_t>(*id)];
    // A filled slot means an earlier entry took this id. Two texts with one id would break the
    // mapping back from id to text.
    if (!slot.empty()) {
      return refuse(where(), fmt::format("the id {} also belongs to {}", *id, json(slot).dump()));
    }
    if (!m.token_ids.emplace(text, *id).second) {
      return refuse(where(), "is listed twice");
    }
    slot = text;
  }
  return {};
}

// Needs token_ids filled by read_vocab. The added tokens are not in that map yet, since finish
// writes them later, so both halves and the result of a merge must be entries of the model's own
// vocabulary.
Status read_merges(const json& model, const BigTables& tables, TokenizerModel& m) {
  const json* merges = optional_member(model, "merges");
  if (merges == nullptr || !merges->is_array()) {
    return refuse("model.merges", "missing or not an array");
  }
  if (!merges->empty()) {
    return refuse("model.merges", "could not be read");
  }
  // Ranks are stored as 32-bit signed integers, so the cast of `rank` below relies on this bound.
  if (tables.merges.size() > static_cast<std::size_t>(INT32_MAX)) {
    return refuse("model.merges", "too many merges");
  }
  m.merges.reserve(tables.merges.size());
  std::string joined;
  for (std::size_t rank = 0; rank < tables.merges.size(); ++rank) {
    const auto where = [rank] { return fmt::format("model.merges[{}]", rank); };
    const json& entry = tables.merges[rank];
    std::string_view left_text, right_text;
    if (entry.is_string()) {
      const std::string_view line = entry.get_ref<const std::string&>();
      const auto space = line.find(' ');
      // The string form must hold exactly one space: "ab c" splits into "ab" and "c", while "a b
      // c" is refused. A leading or trailing space leaves one half empty, and the lookup below
      // refuses that, since the vocabulary has no empty token.
      if (space == line.npos || line.find(' ', space + 1) != line.npos) {
        return refuse(where(), "not two tokens with one space between them");
      }
      left_text = line.substr(0, space);
      right_text = line.substr(space + 1);
    } else if (entry.is_array() && entry.size() == 2 && entry[0].is_string() &&
               entry[1].is_string()) {
      left_text = entry[0].get_ref<const std::string&>();
      right_text = entry[1].get_ref<const std::string&>();
    } else {
      return refuse(where(), "not a pair of tokens");
    }
    // The two halves are views into the table's JSON, not into `joined`, so reusing this buffer
    // for each merge leaves them intact. The view of `joined` in `texts` is taken only after the
    // append, which may move its storage.
    joined.assign(left_text);
    joined += right_text;
    TokenId ids[3];
    const std::string_view texts[3] = {left_text, right_text, joined};
    for (int k = 0; k < 3; ++k) {
      const auto it = m.token_ids.find(std::string(texts[k]));
      if (it == m.token_ids.end()) {
        return refuse(where(),
                      fmt::format("{}{} is not in the vocabulary", k < 2 ? "" : "the merged token ",
                                  json(std::string(texts[k])).dump()));
      }
      ids[k] = it->second;
    }
    // A pair listed twice keeps its later rank, as the description's reference tools do.
    const auto key =
        (static_cast<std::uint64_t>(ids[0]) << 32) | static_cast<std::uint32_t>(ids[1]);
    // The key holds the left id in the upper 32 bits and the right id in the lower: the pair (1,
    // 2) becomes 4294967298, and (2, 1) a different key. Ids are never negative here, so no sign
    // bits spill from one half into the other.
    m.merges.insert_or_assign(key, TokenizerModel::Merge{static_cast<std::int32_t>(rank), ids[2]});
  }
  return {};
}

Status read_model(const json& root, const BigTables& tables, TokenizerModel& m,
                  std::size_t added_count) {
  const json* model = optional_member(root, "model");
  if (model == nullptr || !model->is_object()) {
    return refuse("model", "missing or not an object");
  }
  // A missing "type" is accepted as BPE; only a type that is present and different is refused.
  if (const json* type = optional_member(*model, "type");
      type != nullptr && (!type->is_string() || *type != "BPE")) {
    return refuse("model.type", fmt::format("{} is not supported, only \"BPE\"", type->dump()));
  }
  // A dropout of zero changes nothing, so 0 and 0.0 pass like a missing or null value.
  if (const json* dropout = optional_member(*model, "dropout");
      dropout != nullptr && !(dropout->is_number() && dropout->get<double>() == 0.0)) {
    return refuse("model.dropout", "dropout is not supported");
  }
  for (const char* key : {"continuing_subword_prefix", "end_of_word_suffix"}) {
    const json* affix = optional_member(*model, key);
    // An empty affix means the same as none, so "" passes along with null.
    if (affix != nullptr && !(affix->is_string() && affix->get_ref<const std::string&>().empty())) {
      return refuse(fmt::format("model.{}", key), "affixes are not supported");
    }
  }
  auto byte_fallback = optional_bool(*model, "byte_fallback", false, "model");
  if (!byte_fallback) {
    return Error{byte_fallback.error()};
  }
  if (*byte_fallback) {
    return refuse("model.byte_fallback", "byte fall-back is not supported");
  }
  auto ignore_merges = optional_bool(*model, "ignore_merges", false, "model");
  if (!ignore_merges) {
    return Error{ignore_merges.error()};
  }
  // The flag is only stored. The merges are still read and checked when it is true.
  m.ignore_merges = *ignore_merges;
  // The vocabulary goes first because read_merges turns each text into an id through it.
  if (auto status = read_vocab(*model, tables, m, added_count); !status) {
    return status;
  }
  return read_merges(*model, tables, m);
}

Status read_added_tokens(const json& root, TokenizerModel& m) {
  const json* tokens = optional_member(root, "added_tokens");
  // A description without added tokens is valid and leaves the lists empty.
  if (tokens == nullptr) {
    return {};
  }
  if (!tokens->is_array()) {
    return refuse("added_tokens", "not an array");
  }
  std::unordered_map<std::string, std::size_t> by_content;
  for (std::size_t i = 0; i < tokens->size(); ++i) {
    const std::string where = fmt::format("added_tokens[{}]", i);
    const json& token = (*tokens)[i];
    if (!token.is_object()) {
      return refuse(where, "not an object");
    }
    const json* content = optional_member(token, "content");
    if (content == nullptr || !content->is_string() ||
        content->get_ref<const std::string&>().empty()) {
      return refuse(where, "has no content");
    }
    const json* id_value = optional_member(token, "id");
    if (id_value == nullptr) {
      return refuse(where, "has no id");
    }
    auto id = read_id(*id_value, where + ".id");
    if (!id) {
      return Error{id.error()};
    }
    auto special = optional_bool(token, "special", false, where);
    if (!special) {
      return Error{special.error()};
    }
    // All four flags change how an added token is matched, and a missing one counts as false.
    // Refusing true, rather than ignoring it, keeps such a file from loading and then giving
    // different ids.
    for (const char* flag : {"single_word", "lstrip", "rstrip", "normalized"}) {
      auto set = optional_bool(token, flag, false, where);
      if (!set) {
        return Error{set.error()};
      }
      if (*set) {
        return refuse(fmt::format("{}.{}", where, flag), "true is not supported");
      }
    }
    AddedToken added{content->get<std::string>(), *id, *special};
    // Contents must be unique among the added tokens because finish writes them into token_ids,
    // where a second one would replace the first. A content that equals a model entry is allowed.
    if (by_content.contains(added.content)) {
      return refuse(where, fmt::format("{} is listed twice", content->dump()));
    }
    if (m.added_by_id.contains(added.id)) {
      return refuse(where, fmt::format("the id {} is given twice", added.id));
    }
    by_content.emplace(added.content, i);
    // The index is the list's size before the push, so the third token gets index 2. Both maps are
    // filled before the token is moved into the list, since the move may leave its content empty.
    m.added_by_id.emplace(added.id, m.added.size());
    m.added.push_back(std::move(added));
  }
  return {};
}

// Flattens the tree of normalizers into `out`, in the order they are listed: a Sequence of NFD and
// an inner Sequence holding NFC gives NFD, NFC. An empty Sequence adds nothing.
Status read_normalizer(const json& node, std::string_view where, int depth,
                       std::vector<NormalForm>& out) {
  auto type = type_of(node, where);
  if (!type) {
    return Error{type.error()};
  }
  static constexpr std::pair<std::string_view, NormalForm> FORMS[] = {
      {"NFC", NormalForm::NFC},
      {"NFD", NormalForm::NFD},
      {"NFKC", NormalForm::NFKC},
      {"NFKD", NormalForm::NFKD},
  };
  for (const auto& [name, form] : FORMS) {
    if (*type == name) {
      out.push_back(form);
      return {};
    }
  }
  if (*type != "Sequence") {
    return refuse(where, fmt::format("the normalizer \"{}\" is not supported", *type));
  }
  // The outermost node has depth 0, so eight nested Sequences pass and a ninth is refused. A plain
  // form inside the eighth still passes, as it returned above.
  if (depth >= MAX_SEQUENCE_DEPTH) {
    return refuse(where, "sequences nest too deep");
  }
  const json* list = optional_member(node, "normalizers");
  if (list == nullptr || !list->is_array()) {
    return refuse(where, "a Sequence needs a \"normalizers\" array");
  }
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto status =
        read_normalizer((*list)[i], fmt::format("{}.normalizers[{}]", where, i), depth + 1, out);
    if (!status) {
      return status;
    }
  }
  return {};
}

Result<SplitPattern> read_split_pattern(const json& step, std::string_view where) {
  const json* pattern = optional_member(step, "pattern");
  // Exactly one member is required, so that `begin()` below is the whole pattern and no second one
  // is silently ignored.
  if (pattern == nullptr || !pattern->is_object() || pattern->size() != 1) {
    return refuse(where, "a Split needs a pattern {\"Regex\": …} or {\"String\": …}");
  }
  const auto entry = pattern->begin();
  const std::string& kind = entry.key();
  const json& text = entry.value();
  if (!text.is_string()) {
    return refuse(fmt::format("{}.pattern.{}", where, kind), "not a string");
  }
  if (kind != "Regex" && kind != "String") {
    return refuse(where, "a Split needs a pattern {\"Regex\": …} or {\"String\": …}");
  }
  auto compiled = kind == "Regex" ? SplitPattern::regex(text.get<std::string>())
                                  : SplitPattern::literal(text.get<std::string>());
  if (!compiled) {
    return refuse(fmt::format("{}.pattern.{}", where, kind), compiled.error());
  }
  return compiled;
}

// The pattern of the byte-level step's own split, in ECMAScript form like the others.
constexpr std::string_view BYTE_LEVEL_PATTERN =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// Walks the steps in order, appending each Split to m.splits and putting the ByteLevel settings in
// m.byte_level. `byte_level_seen` is shared by the whole recursion, so a ByteLevel step inside an
// inner Sequence also closes the outer ones.
Status read_pre_tokenizer(const json& node, std::string_view where, int depth, TokenizerModel& m,
                          bool& byte_level_seen) {
  auto type = type_of(node, where);
  if (!type) {
    return Error{type.error()};
  }
  // Tested before the type is looked at, so even an empty Sequence after ByteLevel is refused.
  if (byte_level_seen) {
    return refuse(where, "nothing may follow the ByteLevel pre-tokenizer");
  }
  if (*type == "Sequence") {
    if (depth >= MAX_SEQUENCE_DEPTH) {
      return refuse(where, "sequences nest too deep");
    }
    const json* list = optional_member(node, "pretokenizers");
    if (list == nullptr || !list->is_array()) {
      return refuse(where, "a Sequence needs a \"pretokenizers\" array");
    }
    for (std::size_t i = 0; i < list->size(); ++i) {
      auto status = read_pre_tokenizer((*list)[i], fmt::format("{}.pretokenizers[{}]", where, i),
                                       depth + 1, m, byte_level_seen);
      if (!status) {
        return status;
      }
    }
    // A Sequence without ByteLevel is no failure here, because a later sibling may bring it.
    // read_description checks the flag once the whole tree has been walked.
    return {};
  }
  if (*type == "Split") {
    auto invert = optional_bool(node, "invert", false, where);
    if (!invert) {
      return Error{invert.error()};
    }
    if (*invert) {
      return refuse(fmt::format("{}.invert", where), "true is not supported");
    }
    const json* behavior = optional_member(node, "behavior");
    // Comparing a JSON value of another kind with a string gives false, so a number here ends in
    // the refusal below. A missing behaviour does too: there is no default.
    const bool isolated = behavior != nullptr && *behavior == "Isolated";
    const bool removed = behavior != nullptr && *behavior == "Removed";
    if (!isolated && !removed) {
      return refuse(fmt::format("{}.behavior", where),
                    "only \"Isolated\" and \"Removed\" are supported");
    }
    auto pattern = read_split_pattern(node, where);
    if (!pattern) {
      return Error{pattern.error()};
    }
    // The flag tells the two supported behaviours apart: true for "Removed", false for "Isolated".
    m.splits.push_back(SplitStep{std::move(*pattern), removed});
    return {};
  }
  if (*type == "ByteLevel") {
    // Absent flags take the reference tools' defaults: a prefix space and the step's own split.
    auto prefix = optional_bool(node, "add_prefix_space", true, where);
    auto use_regex = optional_bool(node, "use_regex", true, where);
    if (!prefix) {
      return Error{prefix.error()};
    }
    if (!use_regex) {
      return Error{use_regex.error()};
    }
    m.byte_level.add_prefix_space = *prefix;
    // With "use_regex" false the step's own split stays unset, and only the Split steps collected
    // before it cut the text.
    if (*use_regex) {
      auto pattern = SplitPattern::regex(BYTE_LEVEL_PATTERN);
      if (!pattern) {
        return refuse(where, pattern.error());
      }
      m.byte_level.split = std::move(*pattern);
    }
    byte_level_seen = true;
    return {};
  }
  return refuse(where, fmt::format("the pre-tokenizer \"{}\" is not supported", *type));
}

// Tells whether an id names a token, in the model or among the added ones. An id inside the table
// but in a gap has empty text and does not count. `id` must not be negative, which read_id
// ensures.
std::optional<TokenId> known_id(const TokenizerModel& m, TokenId id) {
  const bool in_model = static_cast<std::size_t>(id) < m.model_tokens.size() &&
                        !m.model_tokens[static_cast<std::size_t>(id)].empty();
  return in_model || m.added_by_id.contains(id) ? std::optional{id} : std::nullopt;
}

// Sorts the template's special tokens by their side of the sequence "A": for "<s>", A, "</s>" the
// ids of "<s>" go to template_prefix and those of "</s>" to template_suffix. The ids come from the
// "special_tokens" table, looked up by the item's name.
Status read_template(const json& node, TokenizerModel& m) {
  const json* single = optional_member(node, "single");
  const json* specials = optional_member(node, "special_tokens");
  if (single == nullptr || !single->is_array()) {
    return refuse("post_processor.single", "missing or not an array");
  }
  bool sequence_seen = false;
  for (std::size_t i = 0; i < single->size(); ++i) {
    const std::string where = fmt::format("post_processor.single[{}]", i);
    const json& item = (*single)[i];
    if (!item.is_object() || item.size() != 1) {
      return refuse(where, "not {\"SpecialToken\": …} or {\"Sequence\": …}");
    }
    const auto only = item.begin();
    const std::string& kind = only.key();
    const json& body = only.value();
    const json* name = body.is_object() ? optional_member(body, "id") : nullptr;
    if (name == nullptr || !name->is_string()) {
      return refuse(where, "has no id");
    }
    if (kind == "Sequence") {
      // A second "A" would put text between two copies of the input, which a prefix and a suffix
      // cannot express.
      if (*name != "A" || sequence_seen) {
        return refuse(where, "a single text has one sequence, \"A\"");
      }
      sequence_seen = true;
      continue;
    }
    if (kind != "SpecialToken") {
      return refuse(where, "not {\"SpecialToken\": …} or {\"Sequence\": …}");
    }
    const json* entry =
        specials != nullptr && specials->is_object()
            ? optional_member(*specials, name->get_ref<const std::string&>().c_str())
            : nullptr;
    const json* ids =
        entry != nullptr && entry->is_object() ? optional_member(*entry, "ids") : nullptr;
    if (ids == nullptr || !ids->is_array()) {
      return refuse(where,
                    fmt::format("post_processor.special_tokens has no ids for {}", name->dump()));
    }
    // One special token may stand for several ids; they are added in their listed order. Each must
    // be known, so the template cannot make `encode` produce an id without a token.
    for (const auto& value : *ids) {
      auto id = read_id(value, where);
      if (!id) {
        return Error{id.error()};
      }
      if (!known_id(m, *id)) {
        return refuse(where, fmt::format("the id {} is not in the vocabulary", *id));
      }
      (sequence_seen ? m.template_suffix : m.template_prefix).push_back(*id);
    }
  }
  if (!sequence_seen) {
    return refuse("post_processor.single", "has no sequence \"A\"");
  }
  return {};
}

Status read_post_processor(const json& root, TokenizerModel& m) {
  const json* node = optional_member(root, "post_processor");
  // Without a post-processor the template lists stay empty, the same outcome as for "ByteLevel"
  // below.
  if (node == nullptr) {
    return {};
  }
  auto type = type_of(*node, "post_processor");
  if (!type) {
    return Error{type.error()};
  }
  if (*type == "ByteLevel") {
    return {};
  }
  if (*type == "TemplateProcessing") {
    return read_template(*node, m);
  }
  return refuse("post_processor", fmt::format("\"{}\" is not supported", *type));
}

// Decoded bytes of a model token: each byte-level symbol back to its byte; a code point that
// is no symbol keeps its own UTF-8.
std::string token_bytes(const std::string& token) {
  std::string bytes;
  for (std::size_t i = 0; i < token.size();) {
    const auto lead = static_cast<unsigned char>(token[i]);
    // The lead byte gives the length of the UTF-8 sequence, and the shifted mask keeps its payload
    // bits: 0x1F for two bytes, 0x0F for three, 0x07 for four. For C4 A0 the lead gives 4, and the
    // loop makes (4 << 6) | 0x20 = 0x120, the symbol that stands for the space byte.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t code_point = lead < 0x80 ? lead : lead & (0x3F >> (length - 1));
    for (std::size_t k = 1; k < length && i + k < token.size(); ++k) {
      code_point = (code_point << 6) | (static_cast<unsigned char>(token[i + k]) & 0x3F);
    }
    if (const int byte = byte_of_symbol(code_point); byte >= 0) {
      bytes += static_cast<char>(byte);
    } else {
      // `append` stops at the end of the token, as the loop above does, so a sequence cut short is
      // copied only as far as it goes.
      bytes.append(token, i, length);
    }
    i += length;
  }
  return bytes;
}

// Builds the derived tables once the vocabulary and added tokens are read. The order matters: the
// byte symbols are looked up before the added tokens are written into token_ids, so they resolve
// to model entries even when an added token has the same text.
Status finish(TokenizerModel& m) {
  for (int byte = 0; byte < 256; ++byte) {
    // All 256 symbols are required, so any byte of input has a token to start from and encoding
    // needs no unknown token.
    const auto it = m.token_ids.find(byte_level_symbols()[byte]);
    if (it == m.token_ids.end()) {
      return refuse("model.vocab",
                    fmt::format("the byte-level symbol of byte 0x{:02x} is missing", byte));
    }
    m.byte_ids[byte] = it->second;
  }
  m.model_bytes.reserve(m.model_tokens.size());
  for (const auto& token : m.model_tokens) {
    // model_bytes runs parallel to model_tokens; a gap gets an empty string, so the same id
    // indexes both.
    m.model_bytes.push_back(token_bytes(token));
  }
  m.vocab_size = m.model_tokens.size();
  for (std::size_t i = 0; i < m.added.size(); ++i) {
    const auto& token = m.added[i];
    m.token_ids.insert_or_assign(token.content, token.id);
    // The model's table is already one longer than its largest id, and an added token may lie
    // beyond it: with 1000 slots and an added id of 1005 the size becomes 1006.
    m.vocab_size = std::max(m.vocab_size, static_cast<std::size_t>(token.id) + 1);
    // The first byte exists because empty contents were refused. The cast keeps bytes from 0x80 up
    // from becoming negative indexes.
    m.added_by_first_byte[static_cast<unsigned char>(token.content[0])].push_back(i);
  }
  for (auto& candidates : m.added_by_first_byte) {
    // Longest first, so that going through the list in order meets "<a>b" before "<a>". Equal
    // lengths keep the order of the description.
    std::stable_sort(candidates.begin(), candidates.end(), [&m](std::size_t a, std::size_t b) {
      return m.added[a].content.size() > m.added[b].content.size();
    });
  }
  return {};
}

}  // namespace

namespace {

Result<std::unique_ptr<TokenizerModel>> read_description(std::string_view json_text) {
  BigTables tables;
  // The parse fills `tables` through the callback while building the rest of the tree, so the big
  // tables are complete only when it returns successfully.
  auto parsed =
      parse_strict_json(json_text, [&tables](int depth, json::parse_event_t event, json& value) {
        return tables.on_event(depth, event, value);
      });
  if (!parsed) {
    return make_error(fmt::format("not a JSON text: {}", parsed.error()));
  }
  const json& root = *parsed;
  if (!root.is_object()) {
    return make_error("the description is not a JSON object");
  }
  auto model = std::make_unique<TokenizerModel>();
  const json* added = optional_member(root, "added_tokens");
  // Counted from the raw array because read_vocab needs the number for its ceiling. The added
  // tokens themselves are checked by the next step.
  const std::size_t added_count = added != nullptr && added->is_array() ? added->size() : 0;
  if (auto status = read_added_tokens(root, *model); !status) {
    return Error{status.error()};
  }
  if (auto status = read_model(root, tables, *model, added_count); !status) {
    return Error{status.error()};
  }
  // Has to wait for read_model, as the limit depends on the size of the model's table. With 1000
  // slots and 10 added tokens it is 3044, so an added id may be at most 3043.
  for (const auto& token : model->added) {
    if (static_cast<std::size_t>(token.id) >=
        id_ceiling(model->model_tokens.size() + added_count)) {
      return refuse("added_tokens", fmt::format("the id {} of {} leaves most ids unused", token.id,
                                                json(token.content).dump()));
    }
  }
  if (const json* normalizer = optional_member(root, "normalizer"); normalizer != nullptr) {
    if (auto status = read_normalizer(*normalizer, "normalizer", 0, model->normalizers); !status) {
      return Error{status.error()};
    }
  }
  const json* pre_tokenizer = optional_member(root, "pre_tokenizer");
  bool byte_level_seen = false;
  if (pre_tokenizer != nullptr) {
    if (auto status =
            read_pre_tokenizer(*pre_tokenizer, "pre_tokenizer", 0, *model, byte_level_seen);
        !status) {
      return Error{status.error()};
    }
  }
  // Also catches a missing or null pre-tokenizer, since the flag then stays false.
  if (!byte_level_seen) {
    return refuse("pre_tokenizer", "a byte-level tokenizer needs the ByteLevel pre-tokenizer last");
  }
  // Subscripting a constant object with a missing key is not allowed, hence the `contains` test. A
  // missing decoder becomes null, which type_of refuses: unlike the normalizer, the decoder must
  // be given.
  auto decoder = type_of(root.contains("decoder") ? root["decoder"] : json(), "decoder");
  if (!decoder) {
    return Error{decoder.error()};
  }
  if (*decoder != "ByteLevel") {
    return refuse("decoder", fmt::format("\"{}\" is not supported, only \"ByteLevel\"", *decoder));
  }
  if (auto status = finish(*model); !status) {
    return Error{status.error()};
  }
  // Comes after the model and the added tokens are read, because the template's ids are checked
  // against both.
  if (auto status = read_post_processor(root, *model); !status) {
    return Error{status.error()};
  }
  return model;
}

}  // namespace

Result<Tokenizer> parse_tokenizer(std::string_view json_text) {
  // The checks above make every access safe; should one be missed, the library's exception
  // still becomes a refusal rather than the end of the program.
  try {
    auto model = read_description(json_text);
    if (!model) {
      return Error{model.error()};
    }
    // The finished model is handed over as a pointer to const, so from here on the tokenizer
    // cannot change it.
    return Tokenizer(std::move(model).value());
  } catch (const nlohmann::json::exception& e) {
    return make_error(fmt::format("the description cannot be read: {}", e.what()));
  } catch (const std::bad_alloc&) {
    return make_error("the description needs more memory than there is");
  }
}

Result<Tokenizer> load_tokenizer(const std::filesystem::path& path) {
  const auto text = platform::read_whole_file(path, TOKENIZER_FILE_CAP);
  if (!text) {
    return make_error(fmt::format("{} is missing or cannot be read", path.string()));
  }
  auto tokenizer = parse_tokenizer(*text);
  if (!tokenizer) {
    // The path goes in front of the part's name, giving texts such as "tokenizer.json:
    // model.merges[12]: not a pair of tokens".
    return make_error(fmt::format("{}: {}", path.string(), tokenizer.error()));
  }
  return tokenizer;
}

}  // namespace quillet
