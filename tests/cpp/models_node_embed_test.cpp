/*
 * Checks which text a graph node is embedded from and what vector comes out. Small graphs are
 * built in memory, the wanted nodes are found by scanning the ids, and the vector written by
 * embed_node_into must equal that of a text spelled out in the test. That text is the name twice,
 * then the signature if there is one, then the file's name, joined by single blanks. The lexical
 * and the learned embedder are both held to this form.
 */
#include <gtest/gtest.h>

#include "models/node_embed.h"
#include "kg/writer.h"
#include "kg_test_util.h"
#include "ann_model_test_util.h"

namespace pelnar {
namespace {

using kg::KgWriter;
using kg::test::item;
using outline::SymbolType;
using Items = std::vector<kg::test::Item>;

// Sealing takes the writer over by move, so all files have to be ingested before it.
kg::Kg graph_of(const std::vector<std::pair<std::string, Items>>& files) {
  KgWriter w = KgWriter::new_in_memory();
  for (const auto& [path, items] : files) w.ingest_file_with_spans(path, items);
  auto g = KgWriter::seal(std::move(w));
  EXPECT_TRUE(g);
  return std::move(g).value();
}

TEST(EmbedNode, RootOfFilePaths) {
  // The root is the longest shared directory, with its slash. The two accented names share their
  // first byte, 0xC3, so a plain common prefix would end inside a character; cutting back to the
  // slash gives "src/". No shared directory and no files both give empty text.
  struct {
    std::vector<std::string> paths;
    std::string want;
  } cases[] = {
      {{"src/a/x.go", "src/b/y.go"}, "src/"},
      {{"src/a/x.go"}, "src/a/"},
      {{"a.go", "b.go"}, ""},
      {{"src/\xC3\xA9.go", "src/\xC3\xA8.go"}, "src/"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, Items>> files;
    for (const auto& p : c.paths) files.push_back({p, {}});
    EXPECT_EQ(models::embedding_root(graph_of(files)), c.want) << (c.paths.empty() ? "" : c.paths[0]);
  }
}

TEST(EmbedNode, LexicalVectorOfANode) {
  auto g = graph_of({{"a/b.go", {item("getValue", SymbolType::Function)}},
                     {"src/lib.go", {item("run", SymbolType::Function, "func run(ctx Context)")}}});
  const auto lex = models::ActiveEmbedder::lexical();
  ann::LexicalEmbedder plain{256};
  std::vector<float> got(256), want(256);
  std::optional<kg::NodeId> get_value, run, lib_file;
  for (kg::NodeId id = 0; id < g.node_count(); ++id) {
    auto n = g.node(id);
    if (n->name == "getValue") get_value = id;
    if (n->name == "run") run = id;
    // The function in this file has the same path, so the kind must be tested as well.
    if (n->kind == kg::SymbolKind::File && n->path == "src/lib.go") lib_file = id;
  }
  ASSERT_TRUE(get_value && run && lib_file);
  // This item was given no signature, and the expected text has no gap where it would stand.
  models::embed_node_into(g, lex, *get_value, got, "");
  plain.embed("getValue getValue b.go", want);
  EXPECT_EQ(got, want);
  models::embed_node_into(g, lex, *run, got, "src/");
  plain.embed("run run func run(ctx Context) lib.go", want);
  EXPECT_EQ(got, want);
  // A file node named by its path loses the root from its name.
  const std::string file_name(g.node(*lib_file)->name);
  models::embed_node_into(g, lex, *lib_file, got, "src/");
  // Works whether or not the file node is named by its full path; 4 is the length of "src/".
  const std::string stripped = file_name.rfind("src/", 0) == 0 ? file_name.substr(4) : file_name;
  plain.embed(stripped + " " + stripped + " " + std::string(g.node(*lib_file)->signature) + " lib.go", want);
  EXPECT_EQ(got, want);
  // An id outside the graph gives zeros.
  std::fill(got.begin(), got.end(), 3.0f);
  models::embed_node_into(g, lex, g.node_count() + 5, got, "");
  EXPECT_EQ(got, std::vector<float>(256, 0.0f));
  EXPECT_EQ(lex.provenance(), plain.provenance());
  EXPECT_EQ(lex.dim(), 256u);
}

TEST(EmbedNode, LearnedVectorJoinsThePartsWithBlanks) {
  auto g = graph_of({{"docs/a.go", {item("parseJSON", SymbolType::Function, "get xml")}}});
  testing_util::ScratchDir d;
  testing_util::write_bytes(d.file("m"), ann_test::model_file(ann_test::sample()));
  auto opened = ann::LearnedStaticEmbedder::open_mapped(d.file("m"));
  ASSERT_TRUE(opened) << opened.error().message();
  // Shared, so that the test can embed the expected text with the very model the active embedder
  // uses.
  auto model = std::make_shared<const ann::LearnedStaticEmbedder>(std::move(opened->first));
  const auto active = models::ActiveEmbedder::learned(model);
  EXPECT_EQ(active.dim(), 4u);
  EXPECT_TRUE(active.provenance().learned);
  std::optional<kg::NodeId> id;
  for (kg::NodeId i = 0; i < g.node_count(); ++i)
    if (g.node(i)->name == "parseJSON") id = i;
  ASSERT_TRUE(id);
  std::vector<float> got(4), want(4);
  models::embed_node_into(g, active, *id, got, "");
  model->embed_text("parseJSON parseJSON get xml a.go", want);
  EXPECT_EQ(got, want);
  // Two vectors of zeros would also be equal, so this makes sure that the text reached the model.
  EXPECT_NE(got, std::vector<float>(4, 0.0f));
}

}  // namespace
}  // namespace pelnar
