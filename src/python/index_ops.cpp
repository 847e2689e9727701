/*
 * Answers index queries on plain C++ values and reports failures as text. open_pinned resolves a
 * directory and loads its graph, and the graph queries then work on whatever graph the caller
 * passes in. Selector queries first go through target_of, so they choose symbols by the same
 * rules. The search works from a directory instead of a graph, and node_fields loads a graph for a
 * single lookup. The functions keep no state of their own between calls.
 */
#include "python/index_ops.h"

#include <filesystem>
#include <string_view>

#include "kg/index_dir.h"
#include "kgstore/kgstore.h"
#include "search/ranked.h"
#include "util/utf8.h"

namespace pelnar::py::ops {

Result<Pinned, std::string> open_pinned(const std::string& index_dir) {
  std::string dir = kg::resolve_index_dir(index_dir);
  // Loads the resolved directory, not `index_dir`, so that the graph, `dir` and the generation
  // name all belong together even if a newer build goes live meanwhile.
  auto loaded = kgstore::load(dir);
  if (!loaded) return Err(loaded.error().text());
  // Taken before `dir` is moved into the result, since a moved-from string no longer holds the
  // path.
  std::string generation = generation_name(dir);
  return Pinned{std::move(dir), std::move(generation),
                std::make_shared<const kg::Kg>(std::move(loaded).value())};
}

// Works on the text alone and never asks the file system. For "/a/g7/./" the slash goes first,
// then the "." component, and the next pass returns "g7"; "/" and "." give an empty name.
std::string generation_name(const std::string& dir) {
  std::string_view rest(dir);
  while (true) {
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    const size_t slash = rest.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    // An inner "." names the directory before it; a leading "." alone is
    // the current directory, which has no name of its own.
    if (last == "." && slash != std::string_view::npos) {
      // Drops at least the slash and the dot, so each pass shortens `rest` and the loop ends.
      rest = rest.substr(0, slash);
      continue;
    }
    if (last.empty() || last == "." || last == "..") return {};
    if (!utf8::valid(last)) return {};
    return std::string(last);
  }
}

index::GraphTarget target_of(const Selector& s) {
  index::GraphTarget t;
  t.name = s.name;
  t.path = s.path;
  t.kind = s.kind;
  t.id = s.id;
  t.all = s.all;
  t.ids = true;
  return t;
}

std::optional<rec::NodeRecord> node(const kg::Kg& kg, uint64_t id) { return rec::node_record(kg, id); }

Result<std::vector<rec::NodeRecord>, std::string> nodes(const kg::Kg& kg, const Selector& s) {
  auto r = rec::listing_records(kg, target_of(s));
  if (!r) return Err(std::move(r).error().text);
  return std::move(r).value();
}

rec::SelectorAnswer related(const kg::Kg& kg, const std::string& verb, const Selector& s) {
  return rec::related_records(kg, verb, target_of(s));
}

rec::ReachAnswer reachable(const kg::Kg& kg, const Reach& q) {
  using Failed = rec::ReachAnswer::Failed;
  rec::Direction direction;
  if (q.direction == "out") {
    direction = rec::Direction::Out;
  } else if (q.direction == "in") {
    direction = rec::Direction::In;
  } else {
    return {Failed{"direction must be \"in\" or \"out\", got '" + q.direction + "'"}};
  }
  std::vector<graph::EdgeType> relations;
  // An empty list counts as no list, so both follow calls only.
  if (!q.relations || q.relations->empty()) {
    relations.push_back(graph::EdgeType::Calls);
  } else {
    // One unknown name fails the whole query before any walking is done.
    for (const std::string& name : *q.relations) {
      auto type = graph::EdgeType::from_name(name);
      if (!type) return {Failed{"unknown relation '" + name + "'"}};
      relations.push_back(*type);
    }
  }
  std::optional<std::string_view> grade;
  if (q.min_grade) grade = *q.min_grade;
  auto min_confidence = index::min_confidence_for_grade(grade);
  if (!min_confidence) return {Failed{std::move(min_confidence).error().text}};
  std::optional<uint32_t> depth_limit;
  // A depth of 0 leaves the limit unset, just as omitting it does; 3 is passed on as 3.
  if (q.max_depth && *q.max_depth > 0) depth_limit = q.max_depth;
  return rec::reach_records(kg, target_of(q.selector), direction, relations, depth_limit,
                            min_confidence.value());
}

Result<std::vector<rec::EvidenceRecord>, std::string> why(const kg::Kg& kg, uint64_t from_id,
                                                          std::optional<uint64_t> to_id,
                                                          const std::optional<std::string>& name) {
  if (!to_id && !name) return Err(std::string("pass to_id (edge evidence) or name (absence evidence)"));
  std::optional<std::string_view> name_view;
  if (name) name_view = *name;
  return rec::evidence_records(kg, from_id, to_id, name_view);
}

Result<std::vector<rec::SearchHitRecord>, std::string> search(const std::string& dir, const std::string& query,
                                                               uint64_t k, const search::SearchFilter& filter) {
  auto hits = search::search_records_filtered(dir, query, k, filter);
  if (!hits) return Err(std::move(hits).error().text);
  return std::move(hits).value();
}

std::string build_output_dir(const std::string& src, const std::optional<std::string>& out) {
  // A given `out` is used as it stands, even when empty.
  if (out) return *out;
  return (std::filesystem::path(src) / ".pelnar/index").string();
}

Result<NodeFields, std::string> node_fields(const std::string& index_dir, uint64_t id) {
  auto loaded = kgstore::load(index_dir);
  if (!loaded) return Err(loaded.error().text());
  const kg::Kg& kg = loaded.value();
  auto n = kg.node(id);
  if (!n) return Err("no node with id " + std::to_string(id));
  // The strings are copied into `f` because the graph is destroyed with `loaded` when this
  // function returns.
  NodeFields f;
  f.id = id;
  f.name = std::string(n->name);
  f.kind = std::string(n->kind.name());
  f.path = std::string(n->path);
  f.signature = std::string(n->signature);
  f.exported = n->exported;
  f.span_start = n->span_start;
  f.span_end = n->span_end;
  return f;
}

}  // namespace pelnar::py::ops
