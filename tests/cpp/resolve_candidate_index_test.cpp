#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "resolve/candidate_index.h"
#include "resolve/resolver.h"
#include "resolve/table.h"

namespace pelnar::resolve {
namespace {

// The qualifiers a reference may carry: the owners, less the empty one.
std::vector<std::string> quals_of(const std::vector<std::string>& owners) {
  std::vector<std::string> out;
  for (const std::string& o : owners)
    if (!o.empty()) out.push_back(o);
  return out;
}

void expect_same(const Resolution& a, const Resolution& b) {
  EXPECT_EQ(a.resolved, b.resolved);
  EXPECT_EQ(a.target, b.target);
  EXPECT_EQ(a.candidate_count, b.candidate_count);
  EXPECT_EQ(a.member_count, b.member_count);
  EXPECT_EQ(a.members, b.members);
  EXPECT_EQ(a.edge, b.edge);
  EXPECT_EQ(a.via, b.via);
  EXPECT_EQ(a.confidence, b.confidence);
  EXPECT_EQ(a.ruled_out, b.ruled_out);
}

// A table whose names are defined over and over across files (paths
// repeating, owners shared, some exported, package main files and Rust and
// Java files among them, some owners declared inside a type or a scope,
// names defined in several language families),
// and references of every kind and mode to those names from those files,
// written paths among them: resolved through the index, each answer is the
// one the whole lists give.
TEST(ResolveCandidateIndex, AnswersAsTheWholeListsDo) {
  const std::vector<std::string> paths = {"pkg/__init__.py", "pkg/util.py", "pkg/sub/__init__.py", "util.py",
                                          "app/main.py",     "src/lib.rs",  "src/a/mod.rs",        "src/a/b.rs",
                                          "com/x/A.java",    "com/x/B.java", "web/index.ts",       "web/util.ts",
                                          "go/a/x.go",       "go/a/y.go",    "go/b/z.go",          "web/ns.ts",
                                          "web/util.js",     "com/x/Util.java", "web/Thing.ts"};
  const std::vector<std::string> bare_paths = {"other/x.py",   "src/z.rs",     "src/a/c.rs",  "src/a/b/d.rs",
                                               "com/x/C.java", "com/y/D.java", "web/other.ts", "go/a/w.go",
                                               "go/c/v.go",    "web/app.js"};
  const std::vector<std::string> names = {"run", "get", "pkg", "util", "sub", "a", "helper", "NS"};
  const std::vector<std::string> owners = {"", "", "Util", "Thing", "pkg", "a"};
  // What holds an owner: only its file, a type or a scope.
  const std::vector<std::pair<std::string, uint8_t>> outers = {
      {"", kOuterNone}, {"", kOuterNone}, {"App", kOuterType}, {"x", kOuterScope}, {"a", kOuterScope}};
  std::mt19937 rng(7);
  auto pick = [&](const auto& v) -> const auto& { return v[rng() % v.size()]; };

  Interner in;
  SymbolTable t;
  for (const std::string& p : paths) t.insert_file(in, p, 0);
  NodeId node = 1;
  // Enough entries that an owner's group of one name is a long one.
  for (int i = 0; i < 2700; ++i) {
    // Kinds up to a property's, so a type's members and free definitions
    // share the lists.
    const uint8_t kind = rng() % 50 == 0 && i > 2400 ? kKindMacro : static_cast<uint8_t>(1 + rng() % 12);
    const std::string& name = i < 2400 ? pick(names) : "macro_" + std::to_string(rng() % 3);
    const std::string& owner = pick(owners);
    // Now and then one node is entered twice, so ties meet equal nodes.
    if (rng() % 7 != 0) ++node;
    const std::string& path = pick(paths);
    Symbol s{node, owner.empty() ? 0 : in.intern(owner), in.intern(path), kind,
             static_cast<uint8_t>(rng() % 3 == 0)};
    // Names defined in several language families are read through the
    // caller's family run, itself a long list.
    s.family = language_family(path);
    if (const auto& [outer, outer_kind] = pick(outers); s.owner != 0 && !outer.empty()) {
      s.outer = in.intern(outer);
      s.outer_kind = outer_kind;
    }
    t.add(in.intern(name), s);
  }
  t.finalize();
  // Some files bind some names by import, so the file's own definitions
  // are looked for before a binding answers.
  for (int i = 0; i < 20; ++i)
    t.import_bindings[SymbolTable::binding_key(in.intern(pick(i % 2 == 0 ? paths : bare_paths)),
                                               in.intern(pick(names)))] = 1 + rng() % node;
  // Some files bind names to whole modules (a file, or a Go package's
  // folder), and some names are imported from outside the tree.
  const std::vector<std::string> modules = {"pkg/util.py", "web/util.ts", "web/util.js", "go/a", "go/b", "web/ns.ts"};
  for (int i = 0; i < 30; ++i) {
    const NameId path = in.intern(pick(i % 2 == 0 ? paths : bare_paths));
    const NameId local = in.intern(pick(i % 3 == 0 ? names : quals_of(owners)));
    if (i % 5 == 0)
      t.unbound_imports[SymbolTable::binding_key(path, in.intern(pick(names)))] =
          i % 10 == 0 ? in.intern(pick(paths)) : 0;
    else t.module_bindings[SymbolTable::binding_key(path, local)] = in.intern(pick(modules));
  }
  const CandidateIndex index = CandidateIndex::build(in, t, 2);
  ASSERT_GT(index.indexed_lists(), 0u);
  Resolver resolver;
  ResolveScratch s1, s2;
  std::vector<std::string> quals = owners;
  quals.insert(quals.end(), {"util", "sub", "__init__", "main", "lib", "mod", "b", "index", "NS"});
  // Written paths, whose modules must hold what the last segment finds.
  quals.insert(quals.end(), {"a::b", "crate::a::Util", "src::a::Thing", "pkg::util", "x::y::a", "self::b"});
  // Dotted ones: a package's type, a type in its own file, a nested type.
  quals.insert(quals.end(), {"com.x.Util", "x.Util", "x.Thing", "a.Util", "App.Util", "web.Thing", "pkg.Util"});
  std::vector<Reference> refs;
  for (int i = 0; i < 6000; ++i) {
    Reference r;
    r.name = in.intern(i % 10 == 0 ? "macro_" + std::to_string(rng() % 3) : pick(names));
    // Half the references come from files that define nothing, so the
    // visible entries are read too.
    r.path = in.intern(rng() % 2 == 0 ? pick(paths) : pick(bare_paths));
    r.kind = rng() % 2 == 0 ? kKindCall : static_cast<uint8_t>(rng() % 5);
    r.mode = static_cast<uint8_t>(rng() % (kModeLocalImport + 1));
    const std::string& q = pick(quals);
    r.qualifier = rng() % 3 == 0 && !q.empty() ? in.intern(q) : 0;
    const std::string& rt = pick(owners);
    r.receiver_type = rng() % 3 == 0 && !rt.empty() ? in.intern(rt) : 0;
    r.receiver_evidence = static_cast<uint8_t>(rng() % 5);
    // Often the calling definition is one of the name's own entries, which
    // a name-guessed member call must pass over.
    const std::span<const Symbol> c = t.candidates(r.name);
    r.source = !c.empty() && rng() % 2 == 0 ? c[rng() % c.size()].node : 1 + rng() % node;
    refs.push_back(r);
  }
  ChainReturns chain;
  chain.map[in.intern("Util")] = in.intern("Thing");
  chain.map[in.intern("Thing")] = in.intern("pkg");
  for (const Reference& r : refs) {
    const Resolution whole = resolver.resolve_with(in, t, r, s1, &chain, nullptr);
    const Resolution indexed = resolver.resolve_with(in, t, r, s2, &chain, nullptr, &index);
    expect_same(indexed, whole);
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "reference " << in.text_of(r.name) << " from " << in.text_of(r.path) << " kind "
                    << int(r.kind) << " mode " << int(r.mode);
      break;
    }
  }
  const ChunkResolution whole = resolve_chunk(in, t, refs, &chain, nullptr);
  const ChunkResolution indexed = resolve_chunk(in, t, refs, &chain, nullptr, &index);
  EXPECT_TRUE(indexed.edges == whole.edges);
  EXPECT_TRUE(indexed.unresolved == whole.unresolved);
  EXPECT_EQ(indexed.stats, whole.stats);
}

TEST(ResolveCandidateIndex, IndexesOnlyTheTablesLongLists) {
  Interner in;
  SymbolTable t;
  for (NodeId n = 1; n <= 5; ++n) t.add(in.intern("long"), Symbol{n, 0, in.intern("a.py"), 8, 1});
  t.add(in.intern("short"), Symbol{9, 0, in.intern("a.py"), 8, 1});
  t.finalize();
  const CandidateIndex index = CandidateIndex::build(in, t, 3);
  EXPECT_EQ(index.indexed_lists(), 1u);
  const CandidateIndex::Lists* l = index.of(t.candidates(in.intern("long")));
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->exported().size(), 5u);
  EXPECT_EQ(l->path(in.intern("a.py")).size(), 5u);
  EXPECT_EQ(l->module("a").size(), 5u);
  EXPECT_TRUE(l->owner(in.intern("a")).empty());
  EXPECT_EQ(index.of(t.candidates(in.intern("short"))), nullptr);
  // A list that is not the table's own is never taken for one.
  const std::vector<Symbol> copy(t.candidates(in.intern("long")).begin(), t.candidates(in.intern("long")).end());
  EXPECT_EQ(index.of(copy), nullptr);
  EXPECT_EQ(CandidateIndex::build(in, SymbolTable{}).indexed_lists(), 0u);
}

}  // namespace
}  // namespace pelnar::resolve
