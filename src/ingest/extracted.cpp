#include "ingest/extracted.h"

#include <algorithm>
#include <new>
#include <string>

#include "core/node_table.h"
#include "core/tree_sitter.h"
#include "walk_reuse/hook.h"

namespace pelnar::ingest {
namespace {

using references::RefText;

std::optional<std::string> own(const std::optional<RefText>& t) {
  if (!t) return std::nullopt;
  return std::string(t->view());
}
std::optional<std::string> own(std::optional<std::string_view> t) {
  if (!t) return std::nullopt;
  return std::string(*t);
}
std::optional<std::string_view> view(const std::optional<RefText>& t) {
  if (!t) return std::nullopt;
  return t->view();
}
uint32_t narrow(uint64_t v) { return stored_entity(v); }

product::RefHead head_of(const outline::RefParts& rp) { return stored_ref_head(rp); }

bool encode_parts(const outline::ExtractedParts& p, FileRecord record, product::ByteWriter& w) {
  using namespace product;
  push_header(w, {record.size, record.mtime_ns, p.source_hash, p.extraction_identity, p.error_nodes,
                  p.error_bytes});
  if (!push_outline_sections(w, p.error_spans, p.swallows, p.items)) return false;
  w.u32(static_cast<uint32_t>(p.refs.size()));
  for (const outline::RefParts& rp : p.refs) {
    if (rp.ref.args.size() > kMaxArgs) return false;
    push_ref_head(w, head_of(rp), rp.ref.args.size());
    for (const references::RawArg& a : rp.ref.args) push_arg(w, a.index, a.cls, view(a.keyword), view(a.text));
  }
  w.u32(static_cast<uint32_t>(p.params.size()));
  for (const outline::ParamRow& row : p.params) {
    w.u32(row.entity);
    w.u32(static_cast<uint32_t>(row.params.size()));
    for (const outline::ParamPart& param : row.params) {
      push_str(w, param.name);
      push_opt_str(w, param.type);
    }
  }
  w.u32(static_cast<uint32_t>(p.returns.size()));
  for (const outline::ReturnPart& r : p.returns) {
    push_str(w, r.name);
    push_str(w, r.type);
  }
  w.u32(static_cast<uint32_t>(p.signatures.size()));
  for (const similar::EntitySketch& s : p.signatures) {
    w.u32(s.first);
    w.u32(s.second.shingles);
    w.bytes(s.second.bytes.data(), s.second.bytes.size());
  }
  w.u32(static_cast<uint32_t>(p.requests.size()));
  for (const references::RawRequest& r : p.requests) {
    w.u32(narrow(r.entity));
    w.u32(r.start);
    w.u32(r.end);
    push_str(w, r.method);
    push_str(w, r.target.view());
  }
  return true;
}

}  // namespace

uint32_t stored_entity(uint64_t entity) { return static_cast<uint32_t>(std::min<uint64_t>(entity, UINT32_MAX)); }

product::RefHead stored_ref_head(const outline::RefParts& rp) {
  const references::RawRef& r = rp.ref;
  return {stored_entity(r.entity), r.name.view(), r.kind,  r.start,           r.end,
          r.sub,                   view(r.qualifier), view(r.alias), view(r.receiver_name),
          rp.receiver_type,        rp.receiver_type ? rp.receiver_origin : uint8_t{255}, r.call_arity};
}

FileProduct product_from_parts(outline::ExtractedParts&& parts) {
  FileProduct p;
  p.error_spans.reserve(parts.error_spans.size());
  for (const auto& s : parts.error_spans) p.error_spans.push_back({s.start, s.end});
  p.swallows = std::move(parts.swallows);
  p.items = std::move(parts.items);
  for (outline::OutlineItem& item : p.items) {
    item.entry = product::own_entry(item.entry);
    for (outline::OutlineMember& m : item.members) m.entry = product::own_entry(m.entry);
  }
  p.refs.reserve(parts.refs.size());
  for (const outline::RefParts& rp : parts.refs) {
    const references::RawRef& r = rp.ref;
    product::ProductRef o;
    o.name = std::string(r.name.view());
    o.qualifier = own(r.qualifier);
    o.alias = own(r.alias);
    o.receiver = own(r.receiver_name);
    o.receiver_type = own(rp.receiver_type);
    o.receiver_evidence = rp.receiver_type ? rp.receiver_origin : 255;
    o.args.reserve(r.args.size());
    for (const references::RawArg& a : r.args) o.args.push_back({own(a.keyword), own(a.text), a.index, a.cls});
    o.entity = narrow(r.entity);
    o.start = r.start;
    o.end = r.end;
    o.kind = r.kind;
    o.mode = r.sub;
    o.call_arity = r.call_arity;
    p.refs.push_back(std::move(o));
  }
  p.params.reserve(parts.params.size());
  for (const outline::ParamRow& row : parts.params) {
    product::EntityParams o{row.entity, {}};
    o.params.reserve(row.params.size());
    for (const outline::ParamPart& param : row.params) o.params.push_back({std::string(param.name), own(param.type)});
    p.params.push_back(std::move(o));
  }
  p.returns.reserve(parts.returns.size());
  for (const outline::ReturnPart& r : parts.returns) p.returns.push_back({std::string(r.name), std::string(r.type)});
  p.signatures.reserve(parts.signatures.size());
  for (const similar::EntitySketch& s : parts.signatures) {
    product::ProductSignature o;
    o.sketch = s.second.bytes;
    o.entity = s.first;
    o.shingles = s.second.shingles;
    p.signatures.push_back(o);
  }
  p.requests.reserve(parts.requests.size());
  for (references::RawRequest& r : parts.requests)
    p.requests.push_back({std::move(r.method), std::string(r.target.view()), narrow(r.entity), r.start, r.end});
  p.size = 0;
  p.mtime_ns = 0;
  p.source_hash = parts.source_hash;
  p.extraction_identity = parts.extraction_identity;
  p.error_bytes = parts.error_bytes;
  p.error_nodes = parts.error_nodes;
  p.format_generation = product::kFormatGeneration;
  return p;
}

std::optional<ProductStats> encode_parts_into(const outline::ExtractedParts& parts, FileRecord record, Bytes& buf) {
  const size_t start = buf.size();
  product::ByteWriter w(buf);
  bool ok = false;
  try {
    ok = encode_parts(parts, record, w);
  } catch (...) {
    // Memory ran out: nothing of this product stays in the buffer.
    w.rewind(start);
    throw;
  }
  if (!ok) w.rewind(start);
  w.finish();
  if (!ok) return std::nullopt;
  return ProductStats{parts.error_bytes, parts.error_nodes};
}

namespace {
// Both sinks of the extraction reuse walks through the snapshot hook.
void ensure_reuse_hook() {
  static const bool installed = (walk_reuse::install(), true);
  (void)installed;
}
}  // namespace

namespace {
// The node table of the file a thread extracts; its block is kept for the
// next file unless it grew past this many rows (about 640 KB).
constexpr size_t kKeptTableRows = size_t{1} << 14;

core::NodeTable& thread_table() {
  thread_local core::NodeTable table;
  return table;
}

// extract_file under the process's FileParseBudget: the parts handed to
// `sink` are the treeless ones when the file is past the size cap or any of
// its parses (the document's or an embedded region's) was stopped. The sink
// also gets the document the parts view (empty for treeless parts; its tree
// already deleted), which it may take over.
template <class Sink>
auto extract_bounded(const outline::OutlineExtractor& env, std::string_view path, std::string_view source,
                     TreelessReason* treeless, Sink&& sink)
    -> decltype(sink(std::declval<outline::ExtractedParts&&>(), std::declval<std::optional<core::Root>&>())) {
  if (treeless) *treeless = TreelessReason::None;
  auto lang = language::SgLang::of_file(path, source);
  if (!lang || !outline::can_extract(env, *lang)) return std::nullopt;
  const FileParseBudget budget = FileParseBudget::current();
  // The parts view texts of the document, which lives until the sink is done.
  std::optional<core::Root> doc;
  auto without_tree = [&](TreelessReason why) {
    if (treeless) *treeless = why;
    doc.reset();
    core::reclaim_tree_arena();
    return sink(outline::treeless_parts(env, *lang, source), doc);
  };
  if (budget.too_large(source.size())) return without_tree(TreelessReason::TooLarge);
  std::optional<outline::ExtractedParts> parts;
  core::ParseStop stopped = core::ParseStop::None;
  bool over_shape = false;
  bool too_deep = false;
  // A file whose tree or parts cannot get memory (an address-space limit,
  // an allocation that fails) is held without its tree; the build goes on.
  try {
    core::ParseLimitScope scope(budget.limits_for(source.size()));
    {
      // The document goes with the file: under the stream worker's tree
      // arena scope it is parsed in the arena.
      core::TreeArenaParses in_arena(true);
      doc = outline::parse_for_extraction(*lang, path, source);
    }
    // The node table the extraction's walks read; the pass that builds it
    // also counts the tree's shape. Finding parents through the runtime
    // costs about an error node's width squared, so a tree whose climbs
    // would pass the work budget (one error node over a whole unbalanced
    // text) is held without its tree as well, and so is a tree nested past
    // the depth limit.
    // The rows point into the tree, which goes with `doc`.
    struct Release {
      ~Release() { thread_table().clear(kKeptTableRows); }
    } release;
    core::TreeShape untabled;
    const bool tabled = doc && thread_table().build_for_walks(doc->root().raw(), &untabled);
    if (const uint64_t climbs = budget.climb_limit_for(source.size()); doc && climbs != 0) {
      const core::TreeShape shape = tabled ? thread_table().shape() : untabled;
      over_shape = shape.climb_cost() > climbs;
      too_deep = !over_shape && budget.max_depth() != 0 && shape.depth > budget.max_depth();
    }
    if (doc && !over_shape && !too_deep)
      parts = outline::extract_parts(env, *lang, path, source, *doc, &thread_table());
    stopped = over_shape ? core::ParseStop::Work : scope.stopped();
  } catch (const std::bad_alloc&) {
    parts.reset();
    return without_tree(TreelessReason::OutOfMemory);
  }
  if (too_deep && stopped == core::ParseStop::None) {
    parts.reset();
    return without_tree(TreelessReason::TooDeep);
  }
  if (stopped != core::ParseStop::None) {
    parts.reset();
    return without_tree(stopped == core::ParseStop::Time          ? TreelessReason::TimedOut
                        : stopped == core::ParseStop::OutOfMemory ? TreelessReason::OutOfMemory
                        : stopped == core::ParseStop::Depth       ? TreelessReason::TooDeep
                                                                  : TreelessReason::OverBudget);
  }
  if (!parts) return std::nullopt;
  // From here on only the texts are read: the trees go before the product
  // is encoded and applied, and with them the arena's memory when the
  // document was parsed in one.
  doc->drop_tree();
  for (core::Root& sub : parts->injected) sub.drop_tree();
  core::reclaim_tree_arena();
  // A product that cannot get memory (the sink leaves nothing of it) is
  // held without its tree, as a tree that cannot: one file does not fail
  // the build.
  try {
    return sink(std::move(*parts), doc);
  } catch (const std::bad_alloc&) {
    parts.reset();
    return without_tree(TreelessReason::OutOfMemory);
  }
}
}  // namespace

std::optional<FileProduct> extract_product(const outline::OutlineExtractor& env, std::string_view path,
                                           std::string_view source, TreelessReason* treeless) {
  ensure_reuse_hook();
  return extract_bounded(env, path, source, treeless, [](outline::ExtractedParts&& parts, std::optional<core::Root>&) {
    return std::optional<FileProduct>(product_from_parts(std::move(parts)));
  });
}

std::optional<ProductStats> extract_product_encoded(const outline::OutlineExtractor& env, std::string_view path,
                                                    std::string_view source, FileRecord record, Bytes& buf,
                                                    TreelessReason* treeless) {
  ensure_reuse_hook();
  return extract_bounded(env, path, source, treeless, [&](outline::ExtractedParts&& parts, std::optional<core::Root>&) {
    return encode_parts_into(parts, record, buf);
  });
}

std::optional<ProductStats> extract_product_kept(const outline::OutlineExtractor& env, std::string_view path,
                                                 std::string_view source, FileRecord record, Bytes& buf,
                                                 FreshExtraction& kept, TreelessReason* treeless) {
  ensure_reuse_hook();
  return extract_bounded(env, path, source, treeless,
                         [&](outline::ExtractedParts&& parts, std::optional<core::Root>& doc) {
                           auto stats = encode_parts_into(parts, record, buf);
                           if (stats) {
                             kept.doc = std::move(doc);
                             kept.parts = std::move(parts);
                           }
                           return stats;
                         });
}

std::optional<ProductStats> too_large_product_kept(const outline::OutlineExtractor& env, std::string_view path,
                                                   uint64_t length, uint64_t source_hash, FileRecord record,
                                                   Bytes& buf, FreshExtraction& kept) {
  // The text is not read: the path's language stands (its parts hold no
  // definitions either way).
  auto lang = language::SgLang::from_path(path);
  if (!lang || !outline::can_extract(env, *lang)) return std::nullopt;
  outline::ExtractedParts parts = outline::treeless_parts(env, *lang, length, source_hash);
  auto stats = encode_parts_into(parts, record, buf);
  if (stats) kept.parts = std::move(parts);
  return stats;
}

}  // namespace pelnar::ingest
