// The scoped session against the link phase of a full build: a small tree
// of Python files (imports, typed receivers, a return-type chain, call
// arguments, a request and its route) and C files with includes is built
// by the real driver; every file is then re-resolved on its own, and all
// files together, and must give exactly the rows the full build stored for
// it, at one and at eight pool threads. An edit that adds a definition is
// re-resolved over the overlay and must equal a fresh build of the edited
// tree.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "families/dataflow.h"
#include "families/evidence.h"
#include "families/evidence_store.h"
#include "graph/edge_type.h"
#include "index/driver/build.h"
#include "ingest/apply.h"
#include "ingest/pack/reader.h"
#include "ingest/product.h"
#include "ingest/scoped_session/session.h"
#include "kg/identity.h"
#include "kg/index_dir.h"
#include "kg/writer.h"
#include "kgstore/kgstore.h"
#include "test_util.h"

namespace pelnar::ingest::scoped {
namespace {

namespace fs = std::filesystem;
using families::dataflow::DataflowRow;
using families::evidence::EvidenceRow;
using testing_util::ScratchDir;

// Parent directories are made first because an ofstream does not create them. Binary mode keeps
// the bytes on disk equal to the text, with no newline translation to shift offsets. The stream is
// a temporary, so it is flushed and closed when the statement ends, before the build reads the
// file.
void write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Several names have more than one definition: helper in app/models.py and app/service.py, fetch
// and save in app/models.py and app/util.py, base_twice in c/base.h and c/other.c. A resolver that
// went by bare name alone would find several candidates, so changing a name here changes what the
// tests cover. Keys are paths relative to the source root.
const std::map<std::string, std::string>& tree_files() {
  static const std::map<std::string, std::string> files = {
      {"app/models.py",
       "class Repo:\n"
       "    def fetch(self, key):\n"
       "        return key\n\n"
       "    def save(self, item, force=False):\n"
       "        return item\n\n"
       "def make_repo() -> Repo:\n"
       "    return Repo()\n\n"
       "def helper(value, scale=1):\n"
       "    return value\n"},
      {"app/service.py",
       "from app.models import Repo, make_repo\n"
       "import requests\n\n"
       "class Service:\n"
       "    def __init__(self, repo: Repo):\n"
       "        self.repo = repo\n\n"
       "    def run(self, key):\n"
       "        r: Repo = Repo()\n"
       "        r.fetch(key)\n"
       "        make_repo().save(key, force=True)\n"
       "        helper(key, scale=2)\n"
       "        helper(key)\n"
       "        missing_everywhere(key)\n"
       "        requests.get(\"/api/items\")\n"
       "        return self.repo.fetch(key)\n\n"
       "def helper(value):\n"
       "    return value\n"},
      {"app/web.py",
       "from flask import Flask\n"
       "from app.models import helper\n"
       "app = Flask(__name__)\n\n"
       "@app.route(\"/api/items\")\n"
       "def items():\n"
       "    return helper(items_count())\n\n"
       "def items_count():\n"
       "    return 1\n"},
      {"app/util.py",
       "def fetch(key):\n"
       "    return key\n\n"
       "def save(item):\n"
       "    return item\n"},
      {"c/base.h",
       "static inline int base_add(int a, int b) { return a + b; }\n"
       "static inline int base_twice(int a) { return base_add(a, a); }\n"},
      {"c/other.c", "int base_twice(int a) { return a * 2; }\n"},
      {"c/util.h", "#include \"base.h\"\nint util_twice(int x);\n"},
      {"c/main.c",
       "#include \"util.h\"\n"
       "int main(void) { return base_add(util_twice(1), base_twice(2)); }\n"},
      {"c/util.c", "#include \"util.h\"\nint util_twice(int x) { return base_add(x, x); }\n"},
  };
  return files;
}

// One file of the built tree, as a session gets it.
struct BuiltFile {
  std::string path;  // as the graph holds it
  std::vector<uint8_t> bytes;
  // Empty until add_file has put the element into `files`; input() dereferences it without a
  // check.
  std::optional<product::ProductView> view;
  // Row numbers within the file's own graph, in the order apply_product_with_args returned the
  // entries. They are not rows of the full graph.
  std::vector<uint64_t> layout;
  // The file's block in the full graph: rows from first up to, but not including, first + count.
  kg::FileRow row;
  std::shared_ptr<const kg::Kg> one_file;  // the graph of its product alone
};

// The full build of the tree, loaded back as composition reads it.
struct Built {
  // Declared before src and out, whose initialisers call it; members are initialised in
  // declaration order.
  ScratchDir dir;
  std::string src = dir.file("src");
  std::string out = dir.file("out");
  std::string gen;
  std::string root;
  std::optional<kg::Kg> graph;
  std::optional<kg::NodeIdMap> map;
  std::shared_ptr<const pack::PackReader> pack;
  std::optional<resolve::ReachGraph> reach;
  std::optional<families::evidence::EvidenceStore> evidence;
  std::vector<DataflowRow> flows;
  std::vector<BuiltFile> files;

  // Each step needs the one before: the tree must be on disk before the build, and the index
  // before the loads. The ASSERT macros return from the function and cannot be used in a
  // constructor, so failures here are recorded with EXPECT, and the per-file work that needs
  // ASSERT sits in add_file.
  explicit Built(const std::map<std::string, std::string>& tree) {
    for (const auto& [rel, text] : tree) write(src + "/" + rel, text);
    auto r = index::build_index(src, out);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    // The side files (id map, pack, reach graph, evidence, flows) are read from this resolved
    // directory, while kgstore::load takes the outer one.
    gen = kg::resolve_index_dir(out);
    // Symlinks are resolved because root + "/" + path is the key for the pack lookup in add_file.
    // A temporary directory reached through a symlink could otherwise spell the same file
    // differently and miss.
    root = fs::canonical(src).string();
    auto g = kgstore::load(out);
    EXPECT_TRUE(g.ok());
    if (g.ok()) graph = std::move(g).value();
    map = kg::NodeIdMap::from_dir(gen);
    EXPECT_TRUE(map.has_value());
    pack = pack::PackReader::open_rooted(gen, root);
    std::ifstream rf(gen + "/reach.bin", std::ios::binary);
    // The empty braces make the end-of-stream iterator, so the whole file is read. A file that
    // cannot be opened gives an empty vector, and the check after decode has to report it.
    const std::vector<uint8_t> rb((std::istreambuf_iterator<char>(rf)), {});
    reach = resolve::ReachGraph::decode(rb);
    EXPECT_TRUE(reach.has_value());
    evidence = families::evidence::EvidenceStore::open(gen);
    EXPECT_TRUE(evidence.has_value());
    auto f = families::dataflow::load_dataflow(gen);
    EXPECT_TRUE(f.has_value());
    if (f) flows = std::move(*f);
    // Runs last, as add_file uses both the pack and the id map. Files are added in the map's
    // sorted path order.
    for (const auto& [rel, text] : tree) add_file(rel);
  }

  // A failed ASSERT returns from this method only, leaving the file out of `files` or without its
  // view; construction then goes on with the next file.
  void add_file(const std::string& rel) {
    BuiltFile f;
    f.path = root + "/" + rel;
    auto body = pack->get(f.path);
    ASSERT_TRUE(body.has_value()) << rel;
    f.bytes.assign(body->begin(), body->end());
    // The layout: the rows the file's entries get in a graph of its own.
    auto owned = product::decode_product(f.bytes);
    ASSERT_TRUE(owned.ok()) << rel;
    // The interner and the references are scratch output. Only the entry rows and the graph that
    // the writer builds are kept.
    resolve::Interner scratch;
    kg::KgWriter w = kg::KgWriter::new_in_memory();
    std::vector<resolve::Reference> refs;
    for (const kg::EntitySpan& s :
         apply_product_with_args(scratch, f.path, std::move(owned).value(), w, refs, nullptr))
      f.layout.push_back(s.row);
    // Read before the seal, which moves the writer away.
    const uint64_t one_file_rows = w.row_count();
    auto sealed = kg::KgWriter::seal(std::move(w));
    ASSERT_TRUE(sealed.ok()) << rel;
    f.one_file = std::make_shared<kg::Kg>(std::move(sealed).value());
    // The key comes from the relative path, so the same file in a tree under another root has the
    // same key.
    const uint64_t key = kg::FileKey::of(rel);
    auto it = std::find_if(map->files().begin(), map->files().end(),
                           [&](const kg::FileRow& r) { return r.key == key; });
    ASSERT_NE(it, map->files().end()) << rel;
    f.row = *it;
    // The layout can stand for the file's block in the full graph only if both hold the same
    // number of rows.
    ASSERT_EQ(one_file_rows, f.row.count) << rel;
    files.push_back(std::move(f));
    // The view is decoded from the bytes of the stored element, after the move, and not from the
    // local f, which is left moved-from.
    auto v = product::decode_product_view(files.back().bytes);
    ASSERT_TRUE(v.ok()) << rel;
    files.back().view = std::move(v).value();
  }

  // The result points at f's view, so f must stay in place for as long as the input is used.
  ScopedFileInput input(const BuiltFile& f) const {
    return ScopedFileInput{f.path, &*f.view, f.layout, f.row.key};
  }
  const BuiltFile& file(const std::string& rel) const {
    for (const BuiltFile& f : files)
      if (f.path == root + "/" + rel) return f;
    // A reference has to be returned even on a miss, so the failure is recorded and the first file
    // stands in for it.
    ADD_FAILURE() << "no file " << rel;
    return files.front();
  }
};

// The build runs on the first call and is then reused, so a failure in its constructor is reported
// under whichever test asks first. Tests must leave the object unchanged.
Built& built() {
  static Built b(tree_files());  // shared by the tests of this file
  return b;
}

using EdgeKey = std::tuple<uint32_t, uint32_t, uint16_t>;

// What the full build stored for the rows of one file, in a canonical order.
struct FileRows {
  std::vector<EvidenceRow> evidence;
  // Source row, target row and edge word; the low byte of the word is the edge type and the bits
  // above it are the confidence.
  std::vector<EdgeKey> edges;
  std::vector<DataflowRow> flows;
  resolve::ResolveStats stats;
  // Vectors compare element by element in order, so both sides have to go through canonical()
  // first. The counts in stats take part as well.
  friend bool operator==(const FileRows&, const FileRows&) = default;
};

// GoogleTest finds this by argument lookup and uses it to print both sides of a failed EXPECT_EQ.
void PrintTo(const FileRows& r, std::ostream* os) {
  *os << "stats " << r.stats.resolved << "/" << r.stats.ambiguous << "/" << r.stats.external << "/"
      << r.stats.masked << "; edges";
  // A word of 0x5A01, for example, prints as 1@90: type 1, confidence 90.
  for (const auto& [s, t, w] : r.edges) *os << " " << s << "->" << t << ":" << (w & 0xFF) << "@" << (w >> 8);
  *os << "; evidence";
  for (const EvidenceRow& e : r.evidence)
    *os << " " << e.source << "->" << e.target << ":" << e.edge_type << "/" << int(e.via) << "/"
        << int(e.target_kind) << "/" << e.candidates;
  *os << "; flows";
  for (const DataflowRow& d : r.flows)
    *os << " " << d.caller << "->" << d.callee << "[" << d.span_start << "," << d.arg_index << "," << d.param_index
        << "," << int(d.arg_class) << "," << d.expression.value_or("-") << "]";
}

void canonical(FileRows& r) {
  families::evidence::sort_canonical(r.evidence);
  // The sealed graph holds an edge once however often it was added.
  std::sort(r.edges.begin(), r.edges.end());
  // unique drops only neighbouring repeats, so the sort has to come first. Evidence and flows are
  // not thinned out: a row the session produced twice there still shows as a difference.
  r.edges.erase(std::unique(r.edges.begin(), r.edges.end()), r.edges.end());
  std::sort(r.flows.begin(), r.flows.end(), families::dataflow::natural_less);
}

// Collects what belongs to the file by source: evidence and edges that leave one of its rows, and
// flows whose caller is one of its rows. Links that come in from other files count for those
// files.
FileRows stored_rows(const Built& b, const BuiltFile& f) {
  FileRows r;
  // Stored edges of a type not listed here are not read. outcome_rows keeps every edge the session
  // gives, so a session edge of an unlisted type would show up as a difference.
  static const graph::EdgeType kTypes[] = {graph::EdgeType::Calls,    graph::EdgeType::References,
                                           graph::EdgeType::Imports,  graph::EdgeType::Implements,
                                           graph::EdgeType::OfType,   graph::EdgeType::DataFlows,
                                           graph::EdgeType::Requests, graph::EdgeType::Notifies};
  for (uint64_t row = f.row.first; row < f.row.first + f.row.count; ++row) {
    const auto source = static_cast<uint32_t>(row);
    for (const EvidenceRow& e : b.evidence->edges_from(source)) {
      r.evidence.push_back(e);
      // The stats are counted afresh from the stored evidence, to be held against the counters the
      // session keeps itself. The target kind decides first; only the remaining rows are split by
      // confidence, where 41 counts as resolved and 40 as ambiguous.
      if (e.target_kind == families::evidence::kTargetExternal) ++r.stats.external;
      else if (e.target_kind == families::evidence::kTargetMasked) ++r.stats.masked;
      else if (e.confidence >= 41) ++r.stats.resolved;
      else ++r.stats.ambiguous;
    }
    for (graph::EdgeType t : kTypes)
      for (const auto& [target, conf] : b.graph->outgoing_with_confidence(source, t))
        r.edges.emplace_back(source, static_cast<uint32_t>(target), graph::edge_word(t, conf));
  }
  for (const DataflowRow& d : b.flows)
    if (d.caller >= f.row.first && d.caller < f.row.first + f.row.count) r.flows.push_back(d);
  canonical(r);
  return r;
}

// Request edges come in a list of their own, but the graph keeps them among the other edges, so
// both lists are merged before comparing. The stats are the session's own and are not recounted
// here.
FileRows outcome_rows(const ScopedOutcome& o) {
  FileRows r;
  r.evidence = o.evidence;
  for (const auto* list : {&o.edges, &o.request_edges})
    for (const ScopedEdge& e : *list) r.edges.emplace_back(e.source, e.target, e.word);
  r.flows = o.flows;
  r.stats = o.stats;
  canonical(r);
  return r;
}

// All inputs given go into one session over the shared build. The interner is new on each call, so
// nothing interned by an earlier call can affect the result.
Result<std::vector<ScopedOutcome>, resolve::ScopedError> resolve_alone(const std::vector<ScopedFileInput>& inputs) {
  const Built& b = built();
  resolve::Interner interner;
  const PackProductSource source(*b.pack);
  return scoped_resolve_files(interner, *b.graph, *b.map, resolve::Resolver{}, source, inputs, 64, &*b.reach);
}

TEST(ScopedSession, EachFileEqualsTheLinkPhaseAtOneAndEightThreads) {
  Built& b = built();
  // Catches a file that add_file gave up on, which would otherwise be left out of the loop
  // unnoticed.
  ASSERT_EQ(b.files.size(), tree_files().size());
  uint64_t resolved = 0, flows = 0, requests = 0;
  std::map<int, std::vector<std::vector<ScopedOutcome>>> runs;
  for (int threads : {1, 8}) {
    // The arena caps how many threads parallel work started inside execute may use.
    tbb::task_arena arena(threads);
    // An ASSERT in here leaves the lambda only, so after a failure the test still goes on to the
    // next thread count.
    arena.execute([&] {
      for (const BuiltFile& f : b.files) {
        SCOPED_TRACE(f.path + " at " + std::to_string(threads) + " threads");
        auto r = resolve_alone({b.input(f)});
        ASSERT_TRUE(r.ok()) << r.error().message();
        ASSERT_EQ(r.value().size(), 1u);
        const ScopedOutcome& o = r.value()[0];
        EXPECT_EQ(outcome_rows(o), stored_rows(b, f));
        // A data_flows edge directly follows the first calls edge of its
        // pair, once per pair.
        std::set<std::pair<uint32_t, uint32_t>> flow_pairs;
        for (size_t k = 0; k < o.edges.size(); ++k) {
          if ((o.edges[k].word & 0xFF) != 10) continue;
          // Guards the k - 1 below, which would wrap around for an edge at index 0.
          ASSERT_GT(k, 0u);
          EXPECT_EQ(o.edges[k - 1].word & 0xFF, 1);
          EXPECT_EQ(o.edges[k - 1].source, o.edges[k].source);
          EXPECT_EQ(o.edges[k - 1].target, o.edges[k].target);
          EXPECT_TRUE(flow_pairs.emplace(o.edges[k].source, o.edges[k].target).second);
          // Being next to a calls edge is not enough; it must be the first one of the pair. Calls,
          // flow, calls for one pair passes, with k = 1 and the first call at 0. Calls, calls,
          // flow fails, with k = 2 and the first call still at 0.
          const auto first_call = std::find_if(o.edges.begin(), o.edges.end(), [&](const ScopedEdge& e) {
            return (e.word & 0xFF) == 1 && e.source == o.edges[k].source && e.target == o.edges[k].target;
          });
          EXPECT_EQ(first_call - o.edges.begin(), static_cast<ptrdiff_t>(k - 1));
        }
        // The totals are taken before the move below, because o refers into r.
        resolved += o.stats.resolved;
        flows += o.flows.size();
        requests += o.request_edges.size();
        runs[threads].push_back(std::move(r).value());
      }
    });
  }
  // The tree exercises what it is meant to.
  EXPECT_GT(resolved, 0u);
  // Without these totals, empty results on both sides would compare equal and the test would pass
  // having checked nothing.
  EXPECT_GT(flows, 0u);
  EXPECT_GT(requests, 0u);
  // Outcomes, in their own order, do not depend on the thread count.
  ASSERT_EQ(runs[1].size(), runs[8].size());
  for (size_t i = 0; i < runs[1].size(); ++i) {
    // runs is keyed by thread count, and each entry holds one outcome per file, hence the index 0.
    // The lists are compared unsorted, which is stricter than the comparison with the stored rows,
    // and sigs are checked only here.
    const ScopedOutcome& a = runs[1][i][0];
    const ScopedOutcome& c = runs[8][i][0];
    EXPECT_EQ(a.edges, c.edges);
    EXPECT_EQ(a.evidence, c.evidence);
    EXPECT_EQ(a.flows, c.flows);
    EXPECT_EQ(a.request_edges, c.request_edges);
    EXPECT_EQ(a.sigs, c.sigs);
  }
}

// Outcome i must belong to input i, and resolving files together must not change what any one of
// them gets.
TEST(ScopedSession, AllFilesInOneSessionEqualTheLinkPhase) {
  Built& b = built();
  std::vector<ScopedFileInput> inputs;
  for (const BuiltFile& f : b.files) inputs.push_back(b.input(f));
  auto r = resolve_alone(inputs);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r.value().size(), b.files.size());
  for (size_t i = 0; i < b.files.size(); ++i) {
    SCOPED_TRACE(b.files[i].path);
    EXPECT_EQ(outcome_rows(r.value()[i]), stored_rows(b, b.files[i]));
  }
}

// The tree with a function added at the top of app/models.py: its rows grow
// by one and every file after it in row order shifts.
const std::map<std::string, std::string>& edited_tree() {
  static const std::map<std::string, std::string> files = [] {
    auto t = tree_files();
    // The new function calls helper, which the same file defines further down, so the edit brings
    // a call with arguments as well as a definition. The old text follows unchanged but at later
    // offsets.
    t["app/models.py"] = "def added(x):\n    return helper(x, scale=3)\n\n" + t["app/models.py"];
    return t;
  }();
  return files;
}

// The session works from the prior graph, id map and pack, yet its rows must carry the numbers of
// the fresh build, so both the resolution and the shift of rows are checked.
TEST(ScopedSession, DefsChangedEqualsAFreshBuildOfTheEditedTree) {
  const Built& prior = built();
  const Built after(edited_tree());
  const BuiltFile& edited = after.file("app/models.py");
  ASSERT_EQ(edited.row.count, prior.file("app/models.py").row.count + 1);
  // The edited file where the prior tree has it, as a build composing in
  // place names it (the fresh build lies under another root).
  ScopedFileInput edited_input = after.input(edited);
  // Only the path needs replacing; the file key comes from the relative path and already agrees in
  // both trees.
  edited_input.path = prior.file("app/models.py").path;
  const std::vector<EditedFileInput> edits = {{edited_input, edited.one_file.get()}};
  std::vector<DirtyFileInput> dirty;
  // Dirty files go in as the prior tree holds them, with their old row blocks. c/main.c calls
  // nothing in app/models.py, so only its row numbers can differ.
  for (const char* rel : {"app/service.py", "app/web.py", "c/main.c"}) dirty.push_back(prior.input(prior.file(rel)));

  for (int threads : {1, 8}) {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      resolve::Interner interner;
      const PackProductSource source(*prior.pack);
      auto r = resolve_defs_changed(interner, *prior.graph, *prior.map, resolve::Resolver{}, source, edits, dirty,
                                    64, &*prior.reach);
      ASSERT_TRUE(r.ok()) << r.error().message();
      ASSERT_EQ(r.value().size(), 4u);
      // Outcomes come back with the edited file first and then the dirty files in the order given,
      // 1 + 3 = 4.
      const char* order[] = {"app/models.py", "app/service.py", "app/web.py", "c/main.c"};
      for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(std::string(order[i]) + " at " + std::to_string(threads) + " threads");
        EXPECT_EQ(outcome_rows(r.value()[i]), stored_rows(after, after.file(order[i])));
      }
      EXPECT_FALSE(r.value()[0].flows.empty());  // the added call's arguments
    });
  }
}

TEST(ScopedSession, EntryPointRefusals) {
  const Built& b = built();
  const PackProductSource source(*b.pack);
  const BuiltFile& f = b.file("app/web.py");
  ScopedFileInput stranger = b.input(f);
  // Flipping the lowest bit gives a key that is not this file's, while path, view and layout stay
  // valid, so the key alone causes the refusal.
  stranger.file_key ^= 1;
  resolve::Interner interner;
  // Refused before the session, which would decline without a reach graph.
  auto outside = scoped_resolve_files(interner, *b.graph, *b.map, resolve::Resolver{}, source, {stranger}, 64, nullptr);
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().message(), "scoped: file outside the prior universe");

  // A dirty file without an edit is refused, even though the reach graph is supplied.
  auto no_edit = resolve_defs_changed(interner, *b.graph, *b.map, resolve::Resolver{}, source, {}, {b.input(f)}, 64,
                                      &*b.reach);
  ASSERT_FALSE(no_edit.ok());
  EXPECT_EQ(no_edit.error().message(), "scoped: defs-changed session with no edited file");

  // The same file is given both as edited and as dirty, so two inputs would claim one block of
  // rows.
  const std::vector<EditedFileInput> edits = {{b.input(f), f.one_file.get()}};
  auto overlap = resolve_defs_changed(interner, *b.graph, *b.map, resolve::Resolver{}, source, edits, {b.input(f)},
                                      64, &*b.reach);
  ASSERT_FALSE(overlap.ok());
  EXPECT_EQ(overlap.error().message(), "scoped: dirty file overlaps an edited block");

  // An empty input list still runs the session, which declines without the
  // carried include graph.
  auto empty = scoped_resolve_files(interner, *b.graph, *b.map, resolve::Resolver{}, source, {}, 64, nullptr);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "scoped: prior generation lacks reach.bin \u2014 declining to the full pipeline");
}

}  // namespace
}  // namespace pelnar::ingest::scoped
