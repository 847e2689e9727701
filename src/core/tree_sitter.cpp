#include "core/tree_sitter.h"

#include <tree_sitter/api.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "core/node.h"
#include "core/parse_limits.h"
#include "core/parse_limits_internal.h"
#include "util/env.h"
#include "util/utf8.h"

namespace pelnar::core {
namespace {

// The thread's reusable parser. Deleted when the thread ends.
struct ThreadParser {
  TSParser* parser = nullptr;
  bool in_use = false;
  ~ThreadParser() {
    if (parser) ts_parser_delete(parser);
  }
};

ThreadParser& thread_parser() {
  thread_local ThreadParser slot;
  return slot;
}

thread_local bool tl_arena_scope = false;
thread_local bool tl_arena_parses = false;

// Runs ts_parser_parse inside the thread's arena while alive, when the
// arena is available.
struct ArenaParse {
  bool on;
  explicit ArenaParse(bool wanted) : on(wanted && ts_arena_begin()) {}
  ~ArenaParse() {
    if (on) ts_arena_end();
  }
};

// Releases a grammar reference whatever the outcome of a parse.
struct GrammarRef {
  const TSLanguage* grammar;
  ~GrammarRef() {
    if (grammar) ts_language_delete(grammar);
  }
};

const char* read_text(void* payload, uint32_t byte_index, TSPoint, uint32_t* bytes_read) {
  const auto* text = static_cast<const std::string_view*>(payload);
  if (byte_index >= text->size()) {
    *bytes_read = 0;
    return "";
  }
  *bytes_read = static_cast<uint32_t>(text->size() - byte_index);
  return text->data() + byte_index;
}

// One runtime parse of `text` (at most 4 GiB) under the calling thread's
// parse limits. A parse that was stopped or failed leaves the parser reset,
// so that its next use starts afresh instead of resuming.
Result<TreePtr, std::string> run_parse(TSParser* parser, const TSTree* old_tree, std::string_view text) {
  TSInput input{&text, read_text, TSInputEncodingUTF8, nullptr};
  ParseWatch watch(parser);
  TSTree* tree = ts_parser_parse_with_options(parser, old_tree, input, watch.options());
  if (tree) return TreePtr(tree);
  ts_parser_reset(parser);
  if (watch.stop() != ParseStop::None) return Err(std::string(parse_stop_text(watch.stop())));
  return Err(std::string(kParseFailed));
}

// Parses `text` with `lang`'s grammar, passing `old_tree` (already edited)
// when given. Steps: choose the thread's parser or a fresh one, check the
// grammar's ABI version, parse under the thread's limits (none by default).
Result<TreePtr, std::string> parse_text(std::string_view text, Lang lang, const TSTree* old_tree) {
  if (text.size() > std::numeric_limits<uint32_t>::max()) return Err(std::string(kSourceTooLarge));
  GrammarRef grammar{lang.get_ts_language()};

  ThreadParser& slot = thread_parser();
  // A parse in the arena has a parser of its own, deleted before the scope
  // closes, so nothing the parser keeps between parses can hold arena
  // memory.
  const bool in_arena = tl_arena_scope && tl_arena_parses && old_tree == nullptr;
  const bool use_slot = parser_reuse_enabled() && !slot.in_use && !in_arena;
  TSParser* parser = nullptr;
  if (use_slot) {
    slot.in_use = true;
    if (!slot.parser) slot.parser = ts_parser_new();
    parser = slot.parser;
  } else {
    parser = ts_parser_new();
  }

  auto finish = [&](bool failed) {
    if (use_slot) {
      if (failed) {
        ts_parser_delete(slot.parser);
        slot.parser = nullptr;
      }
      slot.in_use = false;
    } else {
      ts_parser_delete(parser);
    }
  };

  uint32_t abi = grammar.grammar ? ts_language_abi_version(grammar.grammar) : 0;
  if (abi < 13 || abi > 15 || !ts_parser_set_language(parser, grammar.grammar)) {
    finish(true);
    return Err(std::string(kIncompatibleLanguage));
  }
  Result<TreePtr, std::string> tree = [&] {
    ArenaParse arena(in_arena);
    return run_parse(parser, old_tree, text);
  }();
  finish(!tree.ok());
  return tree;
}

TSPoint point_at(std::string_view text, size_t offset) {
  TextPoint p = text_point(text, offset);
  return {p.row, p.column};
}

}  // namespace

TextPoint text_point(std::string_view text, size_t offset) {
  std::string_view before = text.substr(0, offset);
  uint32_t row = static_cast<uint32_t>(std::count(before.begin(), before.end(), '\n'));
  size_t nl = before.rfind('\n');
  uint32_t column = static_cast<uint32_t>(nl == std::string_view::npos ? offset : offset - nl - 1);
  return {row, column};
}

void TreeDeleter::operator()(TSTree* tree) const { ts_tree_delete(tree); }

TreeArenaScope::TreeArenaScope() : owner_(!tl_arena_scope) { tl_arena_scope = true; }

TreeArenaScope::~TreeArenaScope() {
  if (!owner_) return;
  tl_arena_scope = false;
  ts_arena_reset();
}

void fit_tree_arenas_to_address_space(uint64_t threads) {
  constexpr uint64_t kWhole = uint64_t{8} << 30;
  const uint64_t limit = address_space_limit();
  ts_arena_set_reserve(limit == 0 ? kWhole : limit / 16 / std::max<uint64_t>(threads, 1));
  // The calling thread (a build run on it reads its files there) gives up
  // a region of the other size now: none of its trees is alive outside a
  // scope.
  if (!tl_arena_scope) ts_arena_reset();
}

void reclaim_tree_arena() {
  if (tl_arena_scope) ts_arena_reset();
}

TreeArenaParses::TreeArenaParses(bool allowed) : outer_(tl_arena_parses) { tl_arena_parses = allowed; }

TreeArenaParses::~TreeArenaParses() { tl_arena_parses = outer_; }

bool parser_reuse_enabled() {
  static const bool reuse = env::switch_on("PELNAR_PARSER_REUSE");
  return reuse;
}

Result<StrDoc, std::string> StrDoc::try_new(std::string_view text, Lang lang) {
  if (!utf8::valid(text)) return Err(std::string(kInvalidEncoding));
  std::string src(text);
  auto tree = parse_text(src, lang, nullptr);
  if (!tree) return Err(std::move(tree).error());
  return StrDoc(std::move(src), lang, std::move(tree).value());
}

std::string_view StrDoc::get_node_text(const Node& node) const {
  return text_between(ts_node_start_byte(node.raw()), pelnar_node_end_byte(node.raw()));
}

std::string_view StrDoc::text_between(size_t start, size_t end) const {
  // Ranges lie within the text for every tree parsed from it; clamp anyway
  // so that a misbehaving grammar cannot make us read outside it.
  start = std::min(start, src_.size());
  end = std::clamp(end, start, src_.size());
  return std::string_view(src_).substr(start, end - start);
}

Result<Root, std::string> Root::try_new(std::string_view text, Lang lang) {
  auto doc = StrDoc::try_new(text, lang);
  if (!doc) return Err(std::move(doc).error());
  return Root(std::make_unique<StrDoc>(std::move(doc).value()));
}

Result<Root, std::string> Root::try_new_in_ranges(std::string_view text, Lang lang,
                                                 std::span<const TSRange> ranges) {
  if (text.size() > std::numeric_limits<uint32_t>::max()) return Err(std::string(kSourceTooLarge));
  if (!utf8::valid(text)) return Err(std::string(kInvalidEncoding));
  GrammarRef grammar{lang.get_ts_language()};
  uint32_t abi = grammar.grammar ? ts_language_abi_version(grammar.grammar) : 0;
  if (abi < 13 || abi > 15) return Err(std::string(kIncompatibleLanguage));
  struct ParserGuard {
    TSParser* p = ts_parser_new();
    ~ParserGuard() { ts_parser_delete(p); }
  } parser;
  if (!ts_parser_set_language(parser.p, grammar.grammar)) return Err(std::string(kIncompatibleLanguage));
  if (!ts_parser_set_included_ranges(parser.p, ranges.data(), static_cast<uint32_t>(ranges.size())))
    return Err(std::string("included ranges refused"));
  std::string src(text);
  auto tree = run_parse(parser.p, nullptr, src);
  if (!tree) return Err(std::move(tree).error());
  return Root(std::unique_ptr<StrDoc>(new StrDoc(std::move(src), lang, std::move(tree).value())), true);
}

Result<Root, std::string> Root::try_new_masked(std::string_view text, Lang lang, std::span<const TextSpan> masked,
                                              const Root* guide, std::span<const TextSpan> changed) {
  if (text.size() > std::numeric_limits<uint32_t>::max()) return Err(std::string(kSourceTooLarge));
  if (!utf8::valid(text)) return Err(std::string(kInvalidEncoding));
  std::string shown(text);
  for (const TextSpan& s : masked) {
    const size_t end = std::min<size_t>(s.end, shown.size());
    for (size_t i = s.start; i < end; ++i)
      if (shown[i] != '\n') shown[i] = ' ';
  }
  TreePtr edited;
  if (guide && guide->doc().tree() && guide->src() == text) {
    edited.reset(ts_tree_copy(guide->doc().tree()));
    // The points of the changes' ends, counted on from the last one's.
    size_t at = 0;
    TSPoint point{0, 0};
    auto advance = [&](size_t to) {
      for (; at < to; ++at) {
        if (text[at] == '\n') {
          ++point.row;
          point.column = 0;
        } else {
          ++point.column;
        }
      }
      return point;
    };
    for (const TextSpan& s : changed) {
      const size_t start = std::max<size_t>(s.start, at);
      const size_t end = std::min<size_t>(s.end, text.size());
      if (start >= end) continue;
      TSInputEdit edit;
      edit.start_byte = static_cast<uint32_t>(start);
      edit.start_point = advance(start);
      edit.old_end_byte = edit.new_end_byte = static_cast<uint32_t>(end);
      edit.old_end_point = edit.new_end_point = advance(end);
      ts_tree_edit(edited.get(), &edit);
    }
  }
  auto tree = parse_text(shown, lang, edited.get());
  if (!tree) return Err(std::move(tree).error());
  return Root(std::unique_ptr<StrDoc>(new StrDoc(std::string(text), lang, std::move(tree).value())), true);
}

Node Root::root() const { return Node(doc_.get(), ts_tree_root_node(doc_->tree())); }

Result<IncrementalParse, std::string> Root::try_new_incremental_ranged(
    std::string_view text, Lang lang, std::optional<PreviousParse> previous) {
  if (!previous) {
    auto root = try_new(text, lang);
    if (!root) return Err(std::move(root).error());
    return IncrementalParse{std::move(root).value(), std::nullopt};
  }
  if (!utf8::valid(text)) return Err(std::string(kInvalidEncoding));
  std::string src(text);
  const std::string_view old_text = previous->text;

  IncrementalDelta delta;
  delta.old_len = old_text.size();
  delta.new_len = src.size();
  const size_t shorter = std::min(delta.old_len, delta.new_len);
  size_t prefix = 0;
  while (prefix < shorter && old_text[prefix] == src[prefix]) ++prefix;
  size_t suffix = 0;
  while (prefix + suffix < shorter &&
         old_text[delta.old_len - 1 - suffix] == src[delta.new_len - 1 - suffix])
    ++suffix;
  delta.common_prefix = prefix;
  delta.common_suffix = suffix;

  // A previous tree can only guide the parse when it was parsed from the
  // previous text with the same grammar; otherwise parse from scratch and
  // report the whole new text as changed.
  const TSTree* old_tree = previous->tree;
  bool usable = old_tree != nullptr && old_text.size() <= std::numeric_limits<uint32_t>::max();
  if (usable) {
    GrammarRef grammar{lang.get_ts_language()};
    usable = ts_tree_language(old_tree) == grammar.grammar &&
             ts_node_end_byte(ts_tree_root_node(old_tree)) <= old_text.size();
  }
  if (!usable) {
    auto tree = parse_text(src, lang, nullptr);
    if (!tree) return Err(std::move(tree).error());
    if (!src.empty()) delta.changed_ranges.emplace_back(0, src.size());
    auto doc = std::unique_ptr<StrDoc>(new StrDoc(std::move(src), lang, std::move(tree).value()));
    return IncrementalParse{Root(std::move(doc)), std::move(delta)};
  }

  TSInputEdit edit;
  edit.start_byte = static_cast<uint32_t>(prefix);
  edit.old_end_byte = static_cast<uint32_t>(delta.old_len - suffix);
  edit.new_end_byte = static_cast<uint32_t>(delta.new_len - suffix);
  edit.start_point = point_at(old_text, edit.start_byte);
  edit.old_end_point = point_at(old_text, edit.old_end_byte);
  edit.new_end_point = point_at(src, edit.new_end_byte);

  TreePtr edited(ts_tree_copy(old_tree));
  ts_tree_edit(edited.get(), &edit);
  auto tree = parse_text(src, lang, edited.get());
  if (!tree) return Err(std::move(tree).error());

  uint32_t count = 0;
  TSRange* ranges = ts_tree_get_changed_ranges(edited.get(), tree->get(), &count);
  delta.changed_ranges.reserve(count);
  for (uint32_t i = 0; i < count; ++i)
    delta.changed_ranges.emplace_back(ranges[i].start_byte, ranges[i].end_byte);
  runtime_free(ranges);

  auto doc = std::unique_ptr<StrDoc>(new StrDoc(std::move(src), lang, std::move(tree).value()));
  return IncrementalParse{Root(std::move(doc)), std::move(delta)};
}

}  // namespace pelnar::core
