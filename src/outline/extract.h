// Per-file extraction: one parsed source file turned into the parts of its
// product (outline items, references with receiver types, parameter and
// return rows, similarity sketches, request sites, parse health), handed to
// a sink. The owned-product sink and the encoding sink live with the
// product codec (ingest); both receive the same parts.
//
// Order of work: embedded-language regions are parsed, parse health is
// measured, the outline is extracted (regions' items merged by position),
// the file's entities are laid out, one pre-order walk per tree feeds the
// reference walk, type facts and the signer, pending names are settled, and
// the bindings are digested into a type map, parameter rows and return rows.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/tree_sitter.h"
#include "language/sg_lang.h"
#include "outline/extractor.h"
#include "outline/walk.h"
#include "references/walk.h"
#include "similar/signer.h"
#include "tree_cache/tree_cache.h"
#include "util/entity_identity.h"

namespace pelnar::outline {

// ---- local layout ----------------------------------------------------------------

// One entity of a file: the file (entity 0), each item, and after each item
// its members. Texts borrow from the items.
struct EntityRow {
  std::string_view name;
  std::string_view signature;  // callables only; empty for imports and others
  // The item's name, for members; the holding item's name, for an item a
  // scope's member walk found (role 1).
  std::optional<std::string_view> owner;
};

struct EntitySpan {
  uint64_t start = 0;
  uint64_t end = 0;  // exclusive
  uint64_t entity = 0;
};

struct LocalLayout {
  std::vector<EntityRow> rows;    // by entity number
  std::vector<EntitySpan> spans;  // by start, stable
};

// The file's span: it encloses every position.
inline constexpr uint64_t kFileSpanEnd = std::numeric_limits<uint64_t>::max();

LocalLayout local_layout(std::span<const OutlineItem> items);

// The rows as the reference walk reads them (views, nothing copied).
std::vector<util::EntityIdentity> entity_identities(std::span<const EntityRow> rows);

// ---- parts -------------------------------------------------------------------------

struct ErrorSpan32 {
  uint32_t start = 0;
  uint32_t end = 0;
  friend bool operator==(ErrorSpan32, ErrorSpan32) = default;
};

// A settled reference with its receiver's type looked up in the file's type
// map; the type views a binding of the parts.
struct RefParts {
  references::RawRef ref;  // at most 65,535 arguments
  std::optional<std::string_view> receiver_type;
  uint8_t receiver_origin = 255;
};

struct ParamPart {
  std::string_view name;
  std::optional<std::string_view> type;
};

struct ParamRow {
  uint32_t entity = 0;
  std::vector<ParamPart> params;
};

struct ReturnPart {
  std::string_view name;
  std::string_view type;
};

// Everything handed to a sink. Texts view the main document (which the
// caller keeps), the injected documents and the bindings held here.
struct ExtractedParts {
  std::vector<ErrorSpan32> error_spans;  // merged, at most 8
  std::vector<SwallowRecovery> swallows;
  std::vector<OutlineItem> items;
  std::vector<RefParts> refs;
  std::vector<ParamRow> params;       // ascending by entity
  std::vector<ReturnPart> returns;    // binding order
  std::vector<similar::EntitySketch> signatures;  // ascending by entity
  std::vector<references::RawRequest> requests;

  uint32_t error_nodes = 0;
  uint64_t error_bytes = 0;
  uint64_t source_hash = 0;
  uint64_t extraction_identity = 0;

  // Kept alive for the texts above.
  std::vector<core::Root> injected;
  std::vector<references::RawBinding> bindings;
  std::vector<std::unique_ptr<std::string>> bound_types;  // types bindings make together
  // The walk snapshot an extraction reused: kept items may view its copies.
  std::shared_ptr<const tree_cache::Snapshot> reused_snapshot;
};

// Parse health of a document and its embedded trees.
struct ParseHealth {
  std::vector<ErrorSpan32> spans;  // merged, first 8
  uint32_t error_nodes = 0;
  uint64_t error_bytes = 0;
};
ParseHealth parse_health(const core::Root& main, std::span<const core::Root> injected);
// The same, reading the node tables of the trees where given (null: walk the
// tree).
ParseHealth parse_health(const core::Root& main, std::span<const core::Root> injected, const core::NodeTable* table,
                         std::span<const core::NodeTable* const> injected_tables);
// The health of the error-node spans found: count, spans sorted and merged
// where they overlap or touch (first 8 kept), bytes over all merged spans.
ParseHealth summarize_errors(std::vector<ErrorSpan32> spans);

// The parameter rows of the bindings (origin 2): one row per entity that
// received parameters, ascending by entity, each parameter in the innermost
// entity span holding its position, names in binding order. The bindings may
// come in any position order.
std::vector<ParamRow> parameter_rows(std::span<const references::RawBinding> bindings,
                                     std::span<const references::EntitySpan> spans);

// Whether the language can be extracted: it has compiled outline rules or a
// reference spec (the environment's override first).
bool can_extract(const OutlineExtractor& env, language::SgLang lang);
const references::ResolvedRefSpec* ref_spec_for(const OutlineExtractor& env, language::SgLang lang);

// The grammar generation and extraction identity the products are stamped
// with.
uint64_t generation_for(language::SgLang lang);
uint64_t extraction_identity_of(language::SgLang lang, uint64_t rules_fingerprint);

// The parse of a file for extraction, or none when the document cannot be
// parsed at all: through the parse-tree cache, then, for a tree that
// conditional compilation lines broke, a view of the text that mends it
// (outline/conditional_view.h). When the thread's limits stopped the file's
// own parse for its work or memory, a view of the text without its
// conditional lines that parses within them stands in for it; else the
// stop is handed on to the enclosing limit scope.
std::optional<core::Root> parse_for_extraction(language::SgLang lang, std::string_view path, std::string_view source);

// The parts of a file indexed without its tree (its parse was stopped, or it
// was not parsed at all): no items, references or rows; the whole text is one
// error span, so the file's parse health says it was not read.
ExtractedParts treeless_parts(const OutlineExtractor& env, language::SgLang lang, std::string_view source);
// The same from the text's length and its XXH3-64 alone, for a file that is
// not read whole.
ExtractedParts treeless_parts(const OutlineExtractor& env, language::SgLang lang, uint64_t length,
                              uint64_t source_hash);

// The parts of one parsed file, or none when the language fails the
// capability test. `doc` must be the parse of exactly `source` in `lang`.
// The walks read a node table of `doc`'s root: `table` when the caller
// built one, else one built here (none when `table` turned the root down:
// the tree is then walked directly).
std::optional<ExtractedParts> extract_parts(const OutlineExtractor& env, language::SgLang lang, std::string_view path,
                                            std::string_view source, const core::Root& doc,
                                            const core::NodeTable* table = nullptr);

// The extraction of a parsed file handed to `sink`, a callable taking
// ExtractedParts&& and returning a std::optional; none when the capability
// test fails.
template <class Sink>
auto extract_from_grep(const OutlineExtractor& env, language::SgLang lang, std::string_view path,
                       std::string_view source, const core::Root& doc, Sink&& sink)
    -> decltype(sink(std::declval<ExtractedParts&&>())) {
  auto parts = extract_parts(env, lang, path, source, doc);
  if (!parts) return std::nullopt;
  return sink(std::move(*parts));
}

// The whole road for one file: the file's language (the table's of_file),
// capability test (nothing is parsed when it fails), parse, extraction into
// `sink`.
template <class Sink>
auto extract_file(const OutlineExtractor& env, std::string_view path, std::string_view source, Sink&& sink)
    -> decltype(sink(std::declval<ExtractedParts&&>())) {
  auto lang = language::SgLang::of_file(path, source);
  if (!lang || !can_extract(env, *lang)) return std::nullopt;
  auto doc = parse_for_extraction(*lang, path, source);
  if (!doc) return std::nullopt;
  return extract_from_grep(env, *lang, path, source, *doc, std::forward<Sink>(sink));
}

}  // namespace pelnar::outline
