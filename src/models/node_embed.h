// Node embedding for the exhaustive vector scan: a node's texts (name
// twice, signature, file name) embedded with the searcher's active static
// embedder, so nodes and queries share one vector space.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "ann/embed.h"
#include "ann/learned/embedder.h"
#include "ann/provenance.h"
#include "kg/kg.h"

namespace pelnar::models {

// The static embedder a searcher uses: lexical (dimension 256) or learned.
struct ActiveEmbedder {
  std::variant<ann::LexicalEmbedder, std::shared_ptr<const ann::LearnedStaticEmbedder>> which;

  static ActiveEmbedder lexical(uint64_t dim = 256) { return {ann::LexicalEmbedder{dim}}; }
  static ActiveEmbedder learned(std::shared_ptr<const ann::LearnedStaticEmbedder> e) { return {std::move(e)}; }

  uint64_t dim() const;
  ann::ModelProvenance provenance() const;
  // The query embedding: the text as the single lexical part, or the
  // learned embedding of the text.
  void embed_query(std::string_view text, std::span<float> out) const;
};

// The longest common byte prefix of the file nodes' paths, cut after its
// last "/"; empty when it holds none or there is no file node.
std::string embedding_root(const kg::Kg& graph);

// A node's embedded texts: its name with `root` stripped (embedded twice),
// its signature and its file's name.
struct NodeTexts {
  std::string_view name, signature, file;
};
NodeTexts node_texts(const kg::KgNode& node, std::string_view root);

// The lexical counts of node `id` (the embedding before normalisation,
// see `LexicalEmbedder::counts`); false, and zeros, when the id names no
// node. Normalising them gives exactly `embed_node_into`'s vector.
bool lexical_node_counts(const kg::Kg& graph, const ann::LexicalEmbedder& lex, kg::NodeId id, std::span<float> out,
                         std::string_view root);
// The same for a node already read.
void lexical_node_counts(const kg::KgNode& node, const ann::LexicalEmbedder& lex, std::span<float> out,
                         std::string_view root);

// Fills `out` with the vector of node `id`: zeros when the id names no node.
void embed_node_into(const kg::Kg& graph, const ActiveEmbedder& embedder, kg::NodeId id, std::span<float> out,
                     std::string_view root);

}  // namespace pelnar::models
