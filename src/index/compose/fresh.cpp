/*
 * Takes one edited file from disk to a form that can be compared with the prior generation. The
 * encoded product is the link between the steps: it is extracted from the text, decoded again to
 * build a one-file graph, and that graph is checked against the prior rows found through the
 * file's key. In the steps that produce a value an empty optional means failure, but in the two
 * difference functions it means that the views agree. No step says why it failed, so reporting is
 * left to the caller.
 */
#include "index/compose/fresh.h"

#include <algorithm>

#include "ingest/extracted.h"
#include "ingest/ingestor.h"
#include "ingest/product.h"
#include "ingest/tree_file.h"
#include "kg/identity.h"
#include "resolve/side_spills.h"
#include "util/utf8.h"

namespace pelnar::index::compose {

std::optional<std::string> read_utf8_file(const ingest::FileStat& file) {
  std::vector<uint8_t> bytes;
  // A true result from read_tree_file is the failure case. A failed read and invalid UTF-8 look
  // the same to the caller.
  if (ingest::read_tree_file(file, bytes)) return std::nullopt;
  std::string text(bytes.begin(), bytes.end());
  if (!utf8::valid(text)) return std::nullopt;
  return text;
}

std::optional<std::vector<uint8_t>> fresh_product_bytes(const outline::OutlineExtractor& extractor,
                                                        const ingest::FileStat& file) {
  // A file past the size cap is held without its tree: the full pipeline
  // makes its product from its digest, without reading it whole here.
  if (ingest::FileParseBudget::current().too_large(file.size)) return std::nullopt;
  auto text = read_utf8_file(file);
  if (!text) return std::nullopt;
  // A file the parse budget leaves without its tree goes the full
  // pipeline's road, which names it in the build's report.
  ingest::TreelessReason treeless = ingest::TreelessReason::None;
  auto product = ingest::extract_product(extractor, file.path, *text, &treeless);
  if (!product || treeless != ingest::TreelessReason::None) return std::nullopt;
  // Extraction is given only the path and the text, so size and time are filled in from the
  // caller's stat. This has to happen before encoding, or the stored bytes would lack them.
  product->size = file.size;
  product->mtime_ns = file.mtime_ns;
  std::vector<uint8_t> out;
  if (!ingest::product::encode_product_into(*product, out)) return std::nullopt;
  return out;
}

// The span points into the pack's mapping, so it must not be used after the reader is gone.
std::optional<std::span<const uint8_t>> prior_product_bytes(const ingest::pack::PackReader& pack,
                                                            std::string_view path) {
  // slot_body checks offset + length against the mapping without overflow.
  const ingest::pack::Slot* slot = pack.lookup(path);
  if (!slot) return std::nullopt;
  return pack.slot_body(*slot);
}

// The key depends on the path relative to the root, so src/x.c has the same key wherever the tree
// is placed.
uint64_t file_key_of(std::string_view path, std::string_view root) {
  return kg::FileKey::of(kg::tree_relative(path, root));
}

std::optional<kg::FileRow> find_file_row(const kg::NodeIdMap& map, uint64_t key) {
  if (const kg::FileRow* row = map.file_with_key(key)) return *row;
  return std::nullopt;
}

// Starts from the encoded bytes, not from the extracted product, so the graph is built from what
// the product looks like once stored. Extractor and ingestor are new for each call; only the
// interner is shared with the caller.
std::optional<OneFileGraph> seal_one_file(resolve::Interner& interner, std::string_view path,
                                          std::span<const uint8_t> fresh) {
  auto product = ingest::product::decode_product(fresh);
  if (!product.ok()) return std::nullopt;
  auto extractor = outline::OutlineExtractor::create();
  if (!extractor.ok()) return std::nullopt;
  ingest::Ingestor ingestor(interner, std::move(extractor).value());
  std::vector<uint64_t> ids = ingestor.ingest_product_mapped(path, std::move(product).value());
  // Sealing consumes the ingestor, so the ids have to be taken before it.
  auto graph = ingest::Ingestor::seal(std::move(ingestor));
  if (!graph.ok()) return std::nullopt;
  return OneFileGraph{std::move(graph).value(), std::move(ids)};
}

namespace {

// The stored kind code of a node (not folded into Other).
std::optional<uint8_t> kind_byte(const kg::Kg& g, uint64_t id) {
  auto at = g.locate(id);
  // The first part of the location picks a column block and the second the place within it; the
  // block index is checked before it is used.
  if (!at || at->first >= g.node_columns().size()) return std::nullopt;
  return g.node_columns()[at->first].kind.byte_at(at->second);
}

}  // namespace

// Sets fresh row j against prior row first + j and stops at the first disagreement. With first 200
// and count 3, rows 0 to 2 meet rows 200 to 202. The spans are complete only when all rows agree
// and are cleared otherwise.
NodeAgreement compare_nodes(const kg::Kg& fresh, const kg::Kg& prior, uint64_t first, uint32_t count) {
  NodeAgreement out;
  out.spans.reserve(count);
  for (uint32_t j = 0; j < count; ++j) {
    auto a = fresh.node(j);
    // Keeps first + j from wrapping: with first at UINT64_MAX - 3 and j at 5 the node counts as
    // missing, where a wrapped sum would have read row 1.
    auto b = first <= UINT64_MAX - j ? prior.node(first + j) : std::nullopt;
    auto ka = a ? kind_byte(fresh, j) : std::nullopt;
    auto kb = b ? kind_byte(prior, first + j) : std::nullopt;
    if (!a || !b || !ka || !kb) {
      out.kind = NodeAgreement::Kind::Missing;
      out.ordinal = j;
      out.spans.clear();
      return out;
    }
    // Spans and content hash are left out because they may change in an edit that keeps the row;
    // they are collected below instead.
    if (a->eid != b->eid || a->name != b->name || a->path != b->path || a->signature != b->signature ||
        *ka != *kb || a->exported != b->exported || a->arity != b->arity) {
      out.kind = NodeAgreement::Kind::FieldMoved;
      out.ordinal = j;
      out.spans.clear();
      return out;
    }
    out.spans.push_back({a->span_start, a->span_end, a->content_hash});
  }
  return out;
}

std::optional<std::string_view> views_header_difference(const ingest::product::ProductView& prior,
                                                        const ingest::product::ProductView& fresh) {
  if (prior.extraction_identity != fresh.extraction_identity) return "grammar digest";
  if (prior.error_bytes != fresh.error_bytes || prior.error_nodes != fresh.error_nodes) return "error accounting";
  // Only the number of error spans is compared, so spans that merely shifted are no difference.
  if (prior.error_spans.size() != fresh.error_spans.size()) return "error span count";
  // Passing both end iterators makes a differing length unequal too. Of each entry only the lifted
  // value counts.
  if (!std::equal(prior.swallows.begin(), prior.swallows.end(), fresh.swallows.begin(), fresh.swallows.end(),
                  [](const auto& x, const auto& y) { return x.lifted == y.lifted; }))
    return "swallow recoveries";
  return std::nullopt;
}

std::optional<std::string_view> views_signature_difference(const ingest::product::ProductView& prior,
                                                           const ingest::product::ProductView& fresh) {
  // Parameters are compared in order by name and annotation, so renaming one, as from f(a) to
  // f(b), is already a difference.
  if (!std::equal(prior.params.begin(), prior.params.end(), fresh.params.begin(), fresh.params.end(),
                  [](const auto& x, const auto& y) {
                    return x.entity == y.entity &&
                           std::equal(x.params.begin(), x.params.end(), y.params.begin(), y.params.end(),
                                      [](const auto& p, const auto& q) {
                                        return p.name == q.name && p.annotation == q.annotation;
                                      });
                  }))
    return "entity params";
  if (!std::equal(prior.returns.begin(), prior.returns.end(), fresh.returns.begin(), fresh.returns.end(),
                  [](const auto& x, const auto& y) { return x.name == y.name && x.type == y.type; }))
    return "returns";
  return std::nullopt;
}

}  // namespace pelnar::index::compose
