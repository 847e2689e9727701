/*
 * Turns graph nodes and query text into vectors of one embedder, which ActiveEmbedder holds either
 * as a lexical embedder by value or as a shared pointer to a learned one that may be null. The
 * per-node functions take a root such as embedding_root returns, and need the same root for every
 * node so that names lose the same leading directory. The counts path and the vector path feed the
 * same strings in the same order. An unknown node or a null learned embedder gives zeros, not an
 * error.
 */
#include "models/node_embed.h"

#include <algorithm>
#include <optional>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_reduce.h>

namespace pelnar::models {

// A null learned embedder reports dimension 0, so a buffer sized from this is then empty.
uint64_t ActiveEmbedder::dim() const {
  if (const auto* lex = std::get_if<ann::LexicalEmbedder>(&which)) return lex->dim;
  const auto& learned = std::get<1>(which);
  return learned ? learned->dim() : 0;
}

ann::ModelProvenance ActiveEmbedder::provenance() const {
  if (const auto* lex = std::get_if<ann::LexicalEmbedder>(&which)) return lex->provenance();
  const auto& learned = std::get<1>(which);
  return learned ? learned->provenance() : ann::ModelProvenance{};
}

void ActiveEmbedder::embed_query(std::string_view text, std::span<float> out) const {
  if (const auto* lex = std::get_if<ann::LexicalEmbedder>(&which)) {
    lex->embed(text, out);
    return;
  }
  const auto& learned = std::get<1>(which);
  if (learned) {
    learned->embed_text(text, out);
  } else {
    std::fill(out.begin(), out.end(), 0.0f);
  }
}

std::string embedding_root(const kg::Kg& graph) {
  // The common prefix does not depend on the order paths are met in, so
  // ranges of ids are reduced on the pool and their prefixes combined.
  using Prefix = std::optional<std::string_view>;
  // An absent prefix means no file node has been met and leaves the other side unchanged, while an
  // empty one means the paths share nothing. For src/a/x.cpp and src/ab/y.cpp the loop stops at i
  // = 5 and gives src/a.
  auto common = [](Prefix a, Prefix b) -> Prefix {
    if (!a) return b;
    if (!b) return a;
    const size_t n = std::min(a->size(), b->size());
    size_t i = 0;
    while (i < n && (*a)[i] == (*b)[i]) ++i;
    return a->substr(0, i);
  };
  const Prefix prefix = tbb::parallel_reduce(
      tbb::blocked_range<kg::NodeId>(0, graph.node_count(), 4096), Prefix{},
      [&](const tbb::blocked_range<kg::NodeId>& r, Prefix acc) {
        for (kg::NodeId id = r.begin(); id < r.end(); ++id) {
          // Only file nodes count; the kind is read first, without the texts.
          auto kind = graph.node_kind(id);
          if (!kind || !(*kind == kg::SymbolKind::File)) continue;
          if (!graph.node(id)) continue;
          auto path = graph.node_path(id);
          if (path) acc = common(acc, *path);
        }
        return acc;
      },
      common);
  if (!prefix) return {};
  const size_t slash = prefix->rfind('/');
  if (slash == std::string_view::npos) return {};
  return std::string(prefix->substr(0, slash + 1));
}

NodeTexts node_texts(const kg::KgNode& node, std::string_view root) {
  std::string_view name = node.name;
  // An empty root matches and strips nothing; a name shorter than the root cannot match and stays
  // whole.
  if (name.substr(0, root.size()) == root) name.remove_prefix(root.size());
  std::string_view file = node.path;
  if (const size_t slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return {name, node.signature, file};
}

bool lexical_node_counts(const kg::Kg& graph, const ann::LexicalEmbedder& lex, kg::NodeId id, std::span<float> out,
                         std::string_view root) {
  auto node = graph.node(id);
  if (!node) {
    std::fill(out.begin(), out.end(), 0.0f);
    return false;
  }
  lexical_node_counts(*node, lex, out, root);
  return true;
}

void lexical_node_counts(const kg::KgNode& node, const ann::LexicalEmbedder& lex, std::span<float> out,
                         std::string_view root) {
  const NodeTexts p = node_texts(node, root);
  // This list must stay the same as the one in embed_node_into, or normalised counts would no
  // longer equal its vector.
  const std::string_view parts[4] = {p.name, p.name, p.signature, p.file};
  lex.counts(parts, out);
}

void embed_node_into(const kg::Kg& graph, const ActiveEmbedder& embedder, kg::NodeId id, std::span<float> out,
                     std::string_view root) {
  auto node = graph.node(id);
  if (!node) {
    std::fill(out.begin(), out.end(), 0.0f);
    return;
  }
  const NodeTexts p = node_texts(*node, root);
  const std::string_view name = p.name, file = p.file;
  const std::string_view parts[4] = {name, name, node->signature, file};
  if (const auto* lex = std::get_if<ann::LexicalEmbedder>(&embedder.which)) {
    lex->embed(parts, out);
    return;
  }
  const auto& learned = std::get<1>(embedder.which);
  if (!learned) {
    std::fill(out.begin(), out.end(), 0.0f);
    return;
  }
  std::string text;
  text.reserve(2 * name.size() + node->signature.size() + file.size() + 3);
  // The learned embedder takes one text, so the four parts are joined by three spaces, the 3 in
  // the reserve.
  text.append(name).append(" ").append(name).append(" ").append(node->signature).append(" ").append(file);
  learned->embed_text(text, out);
}

}  // namespace pelnar::models
