/*
 * Checks how a reference by name is settled on one definition, or on none with a reason. The
 * larger tests are tables: a row lists definitions and one reference, a fresh fixture interns the
 * strings and fills a symbol table, the table is finalized, and the resolver's answer is compared
 * with the row. Those references are asked with and without a candidate index and again as a chunk
 * of one, so the ways of asking have to agree. The later tests seed include roots, import bindings
 * and module bindings from import references and then look up what was bound.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "resolve/candidate_index.h"
#include "resolve/modules.h"
#include "resolve/reach.h"
#include "resolve/resolver.h"
#include "resolve/table.h"

namespace pelnar::resolve {
namespace {

// One definition of a table row, filled by position: {"helper", 1, "a.py"} is a definition of kind
// 8 that is not exported and has no owner, because the fields left out keep their defaults. A new
// field belongs at the end with a default, or the values in the existing rows would shift into the
// wrong members.
struct Def {
  std::string name;
  NodeId node;
  std::string path;
  // The rows give 8 to what they call functions and 9 to what they call members. The bare-call
  // cases turn on that difference: a function held by a module has an owner too, yet its kind
  // keeps it within reach of a bare name.
  uint8_t kind = 8;
  bool exported = false;
  std::string owner;
  // Tells apart owners that share a name. With one f in b inside a and another f in b inside c,
  // the path a::b has to pick the first, and the owner b alone could not decide it.
  std::string outer;  // what holds the owner
};

// The reference side of a row, also filled by position. Name and path are the least a row gives;
// the rest then describes a call in mode 0 with no qualifier and no receiver, made from node 1000.
struct RefT {
  std::string name;
  std::string path;
  uint8_t kind = kKindCall;
  uint8_t mode = 0;
  std::string qualifier;
  std::string receiver;
  // The default is a value of its own and not 0, since 0 is evidence as well: where the receiver's
  // type owns a single candidate, evidence 0 is reported as an annotated receiver and 1 as a
  // constructed one.
  uint8_t evidence = kNoReceiverEvidence;
  // A Def with node 1000 therefore makes the caller one of its own candidates, which is how the
  // rows test recursion and self-edges.
  NodeId source = 1000;  // the calling definition
  // The rows write a mark of one or more characters and then the byte 0x1e before each type name.
  // Their literals are split behind \x1e because a hex escape takes in whatever hex digits follow
  // it: in "\x1eBase" the B and the a would become part of the escape. A name starting with a
  // letter past F, as in "\x1eP::Util", can stay in one piece.
  std::string alias;     // of a bare call: what else its implicit receiver reaches
};

// Holds the interner and the symbol table together, because the ids in the table mean something
// only to the interner that gave them out. A case builds its own fixture, so no definition or
// binding is carried over into the next one.
struct Fixture {
  Interner in;
  SymbolTable t;
  // An empty string becomes id 0 without being interned, so 0 stands for a field the row leaves
  // out, such as a missing owner, qualifier or alias.
  NameId id(const std::string& s) { return s.empty() ? 0 : in.intern(s); }
  void file(const std::string& path, NodeId node) { t.insert_file(in, path, node); }
  // Symbol takes the owner before the path, the other way round from Def. Both are ids from the
  // same interner, so swapping them would still compile and only show up as wrong matches.
  void add(const Def& d) {
    t.add(id(d.name), Symbol{d.node, id(d.owner), id(d.path), d.kind, static_cast<uint8_t>(d.exported), 0, id(d.outer)});
  }
  // Turns the row's strings into ids through the fixture's own interner, so that equal text in a
  // definition and in a reference is the same id. A name that no definition has, like "missing",
  // still gets an id here and then finds no candidates.
  Reference ref(const RefT& r) {
    Reference x;
    x.source = r.source;
    x.name = id(r.name);
    x.path = id(r.path);
    x.kind = r.kind;
    x.mode = r.mode;
    x.qualifier = id(r.qualifier);
    x.receiver_type = id(r.receiver);
    x.receiver_evidence = r.evidence;
    x.alias = id(r.alias);
    return x;
  }
};

// A row's input and the outcome it expects. Target, via, confidence and members are compared only
// when resolved is true, so the unresolved rows just write zeros there; the count is compared in
// both cases.
struct Case {
  const char* what;
  std::vector<Def> defs;
  RefT ref;
  bool resolved;
  NodeId target;
  uint8_t via;
  uint8_t confidence;
  // Counts the definitions that share the name, including those that lost or were ruled out: a
  // private Rust function hidden from a sibling is unresolved with a count of 1.
  uint64_t count;
  // How many tied candidates are kept beside the target: two exports that tie give 1, a clear
  // winner 0.
  uint8_t members;
  NodeId bound = 0;  // when set: what an import binds the referenced name to in the referencing file
  std::string bound_as;  // the name `bound` is bound under, when not the referenced one (a receiver's type)
};

// Resolves the case's one reference among its definitions, alone and as a
// chunk, and compares the outcome with the row.
void check_case(const Case& c) {
  // A failed EXPECT lets the loop run on, so the trace is what tells which row a message belongs
  // to.
  SCOPED_TRACE(c.what);
  Fixture f;
  for (const Def& d : c.defs) f.add(d);
  // File nodes start far above the nodes the rows use for definitions, so a file returned by
  // mistake cannot pass for an expected target. Files come only from the definitions' paths; a row
  // that needs some file to exist must have a definition in it.
  NodeId file_node = 5000;
  for (const Def& d : c.defs) f.file(d.path, file_node++);
  const Reference r = f.ref(c.ref);
  // Comes after the last definition and file, and before the index is built and the table is
  // queried. The other tests with a fixture keep the same order.
  f.t.finalize();
  // The binding is written straight into the table instead of being seeded from an import. It can
  // thus name a node without any definition, such as 77, which proves that an answer came from the
  // binding and not from a candidate.
  if (c.bound != 0)
    f.t.import_bindings[SymbolTable::binding_key(r.path, c.bound_as.empty() ? r.name : f.id(c.bound_as))] = c.bound;
  // Every list indexed, however short, so the indexed reading is asked too.
  const CandidateIndex index = CandidateIndex::build(f.in, f.t, 1);
  // With null the resolver reads the whole candidate lists, otherwise it goes through the index,
  // and both must give the row's outcome. The cast gives the two list elements one type; a bare
  // nullptr beside a pointer would leave the loop's list without a type to deduce.
  for (const CandidateIndex* ix : {static_cast<const CandidateIndex*>(nullptr), &index}) {
    SCOPED_TRACE(ix != nullptr ? "indexed" : "whole lists");
    // New for each pass, so the indexed pass cannot profit from what the first one left behind.
    ResolveScratch scratch;
    const Resolution res = Resolver{}.resolve_with(f.in, f.t, r, scratch, nullptr, nullptr, ix);
    EXPECT_EQ(res.resolved, c.resolved);
    EXPECT_EQ(res.candidate_count, c.count);
    // The edge type follows from the kind of the reference alone, so it is expected for unresolved
    // references too.
    EXPECT_EQ(res.edge, edge_type_of_kind(c.ref.kind));
    if (c.resolved) {
      EXPECT_EQ(res.target, c.target);
      EXPECT_EQ(res.via, c.via);
      EXPECT_EQ(res.confidence, c.confidence);
      EXPECT_EQ(res.member_count, c.members);
    }
    // The chunk path wants a span of references; the one reference is lent to it as a span of
    // length 1.
    const auto chunk = resolve_chunk(f.in, f.t, std::span(&r, 1), nullptr, nullptr, ix);
    // Exactly one of the four counts is 1: settled above confidence 40, settled at 40 or below, no
    // candidate at all, or candidates that were all turned down. Two exports that tie at 40 give
    // {0, 1, 0, 0}, and the masked receiver with two candidates gives {0, 0, 0, 1}.
    const ResolveStats want{c.resolved && c.confidence > 40, c.resolved && c.confidence <= 40,
                            !c.resolved && c.count == 0, !c.resolved && c.count > 0};
    EXPECT_EQ(chunk.stats, want);
  }
}

// Walks through the ways a name can be settled, with the grade for each. A definition in the
// caller's own file scores 100, a visible one elsewhere or a matched module 90, a constructed
// receiver 85, a tie 40. In the first row helper resolves to node 1 in a.py, and the count is
// still 2 because b.py defines the name as well.
TEST(ResolveResolver, CasesOfTheResolutionSteps) {
  // Neighbouring rows change one thing at a time. The private f of src/a.rs is seen from
  // src/a/b.rs, which lies inside module a, but not from src/c.rs beside it, while a private
  // function of src/lib.rs is seen from anywhere below src. An unmatched qualifier in plain mode
  // falls back to the visible bar: at 90 in C, and only as a guess in Python, where the importing
  // module never named foo.
  const std::vector<Case> cases = {
      {"same file beats other files",
       {{"helper", 1, "a.py"}, {"helper", 2, "b.py", 8, true}},
       {"helper", "a.py"}, true, 1, kViaSameFile, 100, 2, 0},
      {"two exports elsewhere tie, lower row first",
       {{"foo", 3, "c.ts", 8, true}, {"foo", 5, "b.ts", 8, true}},
       {"foo", "a.ts"}, true, 3, kViaVisibleTie, 40, 2, 1},
      {"typed receiver without owner match and no ties is masked",
       {{"foo", 3, "c.ts", 8, true}, {"foo", 5, "b.ts", 8, true}},
       {"foo", "a.ts", kKindCall, 2, "", "T", 0}, false, 0, 0, 0, 2, 0},
      {"rust private seen from its module's child",
       {{"f", 4, "src/a.rs"}}, {"f", "src/a/b.rs"}, true, 4, kViaVisibleExport, 90, 1, 0},
      {"rust private hidden from a sibling",
       {{"f", 4, "src/a.rs"}}, {"f", "src/c.rs"}, false, 0, 0, 0, 1, 0},
      {"rust lib.rs private seen below src",
       {{"f", 4, "src/lib.rs"}}, {"f", "src/x/y.rs"}, true, 4, kViaVisibleExport, 90, 1, 0},
      {"java private seen in its directory",
       {{"g", 6, "com/x/A.java"}}, {"g", "com/x/B.java"}, true, 6, kViaVisibleExport, 90, 1, 0},
      {"java private hidden from another directory",
       {{"g", 6, "com/x/A.java"}}, {"g", "com/y/C.java"}, false, 0, 0, 0, 1, 0},
      {"python private of another file hidden",
       {{"h", 7, "m.py"}}, {"h", "n.py"}, false, 0, 0, 0, 1, 0},
      {"module-qualified by file stem",
       {{"bar", 8, "foo.py", 8, true}, {"bar", 9, "zap.py", 8, true}},
       {"bar", "main.py", kKindCall, 1, "foo"}, true, 8, kViaQualifierMatch, 90, 2, 0},
      {"module-qualified by package __init__",
       {{"bar", 8, "foo/__init__.py", 8, true}}, {"bar", "main.py", kKindCall, 1, "foo"}, true, 8,
       kViaQualifierMatch, 90, 1, 0},
      {"module-qualified by mod.rs",
       {{"bar", 8, "foo/mod.rs", 8, true}}, {"bar", "main.py", kKindCall, 1, "foo"}, true, 8,
       kViaQualifierMatch, 90, 1, 0},
      {"module-qualified with no match is not resolved",
       {{"bar", 8, "foo.py", 8, true}}, {"bar", "main.py", kKindCall, 1, "zzz"}, false, 0, 0, 0, 1, 0},
      {"plain mode with an unmatched qualifier falls back: another Python module's only as a guess",
       {{"bar", 8, "foo.py", 8, true}}, {"bar", "main.py", kKindCall, 0, "zzz"}, true, 8, kViaVisibleExport,
       kNameGuessConfidence, 1, 0},
      {"plain mode where another file's declaration is in scope (C)",
       {{"bar", 8, "foo.c", 8, true}}, {"bar", "main.c", kKindCall, 0, "zzz"}, true, 8, kViaVisibleExport, 90, 1,
       0},
      {"annotated receiver in python, its type imported",
       {{"run", 10, "t.py", 9, false, "T"}, {"T", 9, "t.py", 3, true}}, {"run", "a.py", kKindCall, 2, "", "T", 0},
       true, 10, kViaReceiverAnnotated, 85, 1, 0, 9, "T"},
      {"annotated receiver in typescript, its type imported",
       {{"run", 10, "t.ts", 9, false, "T"}, {"T", 9, "t.ts", 3, true}}, {"run", "a.ts", kKindCall, 2, "", "T", 0},
       true, 10, kViaReceiverAnnotated, 90, 1, 0, 9, "T"},
      {"annotated receiver in the same typescript file",
       {{"run", 10, "a.ts", 9, false, "T"}}, {"run", "a.ts", kKindCall, 2, "", "T", 0}, true, 10,
       kViaReceiverAnnotated, 100, 1, 0},
      {"constructed receiver, its type imported",
       {{"run", 10, "t.ts", 9, false, "T"}, {"T", 9, "t.ts", 3, true}}, {"run", "a.ts", kKindCall, 3, "", "T", 1},
       true, 10, kViaReceiverConstructed, 85, 1, 0, 9, "T"},
      {"constructed receiver whose type the module neither defines nor imports: a namesake's member, a guess",
       {{"decompress", 10, "zipfile.py", 9, false, "LZMADecompressor"}},
       {"decompress", "test_lzma.py", kKindCall, 3, "", "LZMADecompressor", 1}, true, 10, kViaReceiverConstructed,
       kNameGuessConfidence, 1, 0},
      {"constructed receiver in a language whose files see each other's types (C#)",
       {{"Run", 10, "T.cs", 9, true, "T"}}, {"Run", "A.cs", kKindCall, 3, "", "T", 1}, true, 10,
       kViaReceiverConstructed, 85, 1, 0},
      {"no definition at all is external",
       {{"other", 1, "a.py"}}, {"missing", "a.py"}, false, 0, 0, 0, 0, 0},
      {"an import naming no file resolves as a name",
       {{"react", 12, "node/react.js", 8, true}}, {"react", "a.js", kKindImport}, true, 12, kViaVisibleExport,
       90, 1, 0},
  };
  for (const Case& c : cases) check_case(c);
}

// Member calls whose receiver type is unknown (or owns no candidate) are
// matched by name alone: never to the calling definition, and graded below
// certainty. Calls that name the class (self.m() inside the class) or use a
// plain name keep their grades. Every call below comes from node 1000.
TEST(ResolveResolver, NameGuessedMemberCalls) {
  // Striking out the caller decides the receiver rows: of nodes 1000 and 1001 only 1001 is left, a
  // guess; of 1000 alone nothing is left, though the count still says 1; of 1000, 1001 and 1002
  // two are left, so the call stays unresolved. In the import rows the first dot is the importing
  // file's folder and each further dot one folder up: ..a from pkg/sub/deep/b.py is pkg/sub/a.py.
  // The definition named other serves only to make pkg a package, so that test.support is looked
  // up outside it.
  const std::vector<Case> cases = {
      {"unknown receiver inside the only same-named method: no self-edge",
       {{"fileno", 1000, "a.py", 9, false, "Conn"}},
       {"fileno", "a.py", kKindCall, 2}, false, 0, 0, 0, 1, 0},
      {"unknown receiver with another same-named method in the file",
       {{"fileno", 1000, "a.py", 9, false, "Conn"}, {"fileno", 1001, "a.py", 9, false, "Sock"}},
       {"fileno", "a.py", kKindCall, 2}, true, 1001, kViaSameFile, kNameGuessConfidence, 2, 0},
      {"named receiver whose name owns nothing",
       {{"fileno", 1000, "a.py", 9, false, "Conn"}, {"fileno", 1001, "a.py", 9, false, "Sock"}},
       {"fileno", "a.py", kKindCall, 3, "sock"}, true, 1001, kViaSameFile, kNameGuessConfidence, 2, 0},
      {"super() call with the base class in another file",
       {{"shutdown", 7, "base.py", 9, true, "Base"}, {"shutdown", 1000, "a.py", 9, true, "Conn"}},
       {"shutdown", "a.py", kKindCall, 2}, true, 7, kViaVisibleExport, kNameGuessConfidence, 2, 0},
      {"receiver typed by a class outside the tree, inside the only same-named method",
       {{"start", 1000, "a.py", 9, false, "Listener"}},
       {"start", "a.py", kKindCall, 3, "t", "Thread", 1}, false, 0, 0, 0, 1, 0},
      {"receiver typed by a class outside the tree, beside another same-named method",
       {{"start", 1000, "a.py", 9, false, "Listener"}, {"start", 1001, "a.py", 9, false, "Server"}},
       {"start", "a.py", kKindCall, 3, "t", "Thread", 1}, true, 1001, kViaSameFile, kNameGuessConfidence, 2, 0},
      {"receiver typed by its owner: unchanged",
       {{"start", 1000, "a.py", 9, false, "Listener"}, {"start", 1001, "a.py", 9, false, "Server"}},
       {"start", "a.py", kKindCall, 3, "s", "Server", 1}, true, 1001, kViaReceiverConstructed, 85, 2, 0},
      {"two other same-named methods in the file still tie unresolved",
       {{"m", 1000, "a.py", 9, false, "A"}, {"m", 1001, "a.py", 9, false, "B"}, {"m", 1002, "a.py", 9, false, "C"}},
       {"m", "a.py", kKindCall, 2}, false, 0, 0, 0, 3, 0},
      {"self.fileno() inside fileno names its class: recursion kept",
       {{"fileno", 1000, "a.py", 9, false, "Conn"}},
       {"fileno", "a.py", kKindCall, 2, "Conn"}, true, 1000, kViaQualifierMatch, 100, 1, 0},
      {"plain f() inside f: recursion kept",
       {{"f", 1000, "a.py"}}, {"f", "a.py"}, true, 1000, kViaSameFile, 100, 1, 0},
      {"plain reference through a receiver is not a call",
       {{"f", 1000, "a.py"}}, {"f", "a.py", kKindPlain, 2}, true, 1000, kViaSameFile, 100, 1, 0},
      {"from .a import _private binds the module's private name",
       {{"_private", 5, "pkg/a.py"}}, {"_private", "pkg/b.py", kKindImport, 1, ".a"}, true, 5,
       kViaQualifierMatch, 90, 1, 0},
      {"from pkg.a import _private, absolute",
       {{"_private", 5, "pkg/a.py"}}, {"_private", "pkg/b.py", kKindImport, 1, "pkg.a"}, true, 5,
       kViaQualifierMatch, 90, 1, 0},
      {"from .a import f names pkg/a.py, not the a.py another package holds",
       {{"f", 5, "lib/a.py", 8, true}, {"f", 6, "pkg/a.py", 8, true}, {"f", 7, "pkg/sub/a.py", 8, true}},
       {"f", "pkg/b.py", kKindImport, 1, ".a"}, true, 6, kViaQualifierMatch, 90, 3, 0},
      {"from ..a import f, two folders up",
       {{"f", 5, "lib/a.py", 8, true}, {"f", 6, "pkg/a.py", 8, true}, {"f", 7, "pkg/sub/a.py", 8, true}},
       {"f", "pkg/sub/deep/b.py", kKindImport, 1, "..a"}, true, 7, kViaQualifierMatch, 90, 3, 0},
      {"from . import f names the package's __init__",
       {{"f", 5, "pkg/__init__.py", 8, true}, {"f", 6, "pkg/sub/__init__.py", 8, true}},
       {"f", "pkg/sub/b.py", kKindImport, 1, "."}, true, 6, kViaQualifierMatch, 90, 2, 0},
      {"an absolute import: from the folder Python's path starts in, not a package's own module",
       {{"swap", 5, "pkg/test/support.py", 8, true}, {"swap", 6, "test/support.py", 8, true},
        {"other", 7, "pkg/__init__.py"}},
       {"swap", "pkg/test/t.py", kKindImport, 1, "test.support"}, true, 6, kViaQualifierMatch, 90, 2, 0},
      {"an absolute import never names the importing file itself",
       {{"get", 5, "sysconfig.py", 8, true}, {"get", 6, "distutils/sysconfig.py", 8, true}},
       {"get", "distutils/sysconfig.py", kKindImport, 1, "sysconfig"}, true, 5, kViaQualifierMatch, 90, 2, 0},
      {"from a module outside the tree: no namesake of the tree",
       {{"f", 5, "lib/a.py", 8, true}}, {"f", "pkg/b.py", kKindImport, 1, "zzz.a"}, false, 0, 0, 0, 1, 0},
      {"an import that names another module still hides it",
       {{"_private", 5, "pkg/a.py"}}, {"_private", "pkg/b.py", kKindImport, 1, ".c"}, false, 0, 0, 0, 1, 0},
      {"an import without its module still hides it",
       {{"_private", 5, "pkg/a.py"}}, {"_private", "pkg/b.py", kKindImport}, false, 0, 0, 0, 1, 0},
      {"a module-qualified call of a private name is still hidden",
       {{"_private", 5, "pkg/a.py"}}, {"_private", "pkg/b.py", kKindCall, 1, "a"}, false, 0, 0, 0, 1, 0},
  };
  for (const Case& c : cases) check_case(c);
}

// Bare calls (mode 4) reach a member only through the caller's type, which
// the walk names where the language gives bare names an implicit receiver;
// names bound in the calling function (modes 5 and 6) are not the module's
// definitions; a path's modules must hold what it names. Every call below
// comes from node 1000.
TEST(ResolveResolver, CallsFollowTheLanguagesScoping) {
  // The alias mark decides how much a fallback is worth. Called from Ext, whose base Remote has no
  // definition (mark ?), the free function solo is only a guess, because the missing base might
  // hold the member; with the mark ! it keeps its 100. A + says the list was cut short, so another
  // type's member may still be guessed. The language counts too: a bare call to a function of
  // another file earns 90 in C, but is a guess in Python and JavaScript unless the name was
  // imported.
  const std::vector<Case> cases = {
      {"bare call inside the same-named method: no self-edge",
       {{"urlencode", 1000, "q.py", 9, false, "QueryDict"}},
       {"urlencode", "q.py", kKindCall, kModeBare}, false, 0, 0, 0, 1, 0},
      {"bare call inside the same-named method, the name imported: the import",
       {{"urlencode", 1000, "q.py", 9, false, "QueryDict"}},
       {"urlencode", "q.py", kKindCall, kModeBare}, true, 77, kViaImportBound, 90, 1, 0, 77},
      {"plain name inside the same-named method keeps the old rules",
       {{"urlencode", 1000, "q.py", 9, false, "QueryDict"}},
       {"urlencode", "q.py", kKindCall, kModePlain}, true, 1000, kViaSameFile, 100, 1, 0, 77},
      {"bare call reaches no member of another class",
       {{"set", 5, "pkg/a.py", 9, true, "Morsel"}},
       {"set", "pkg/b.py", kKindCall, kModeBare}, false, 0, 0, 0, 1, 0},
      {"bare call passes a member by for another module's function, a guess in Python",
       {{"store", 5, "a.py", 9, true, "Morsel"}, {"store", 6, "b.py", 8, true}},
       {"store", "c.py", kKindCall, kModeBare}, true, 6, kViaVisibleExport, kNameGuessConfidence, 2, 0},
      {"bare call passes a member by for another file's function, declared in C",
       {{"store", 5, "a.cpp", 9, true, "Morsel"}, {"store", 6, "b.c", 8, true}},
       {"store", "c.c", kKindCall, kModeBare}, true, 6, kViaVisibleExport, 90, 2, 0},
      {"python: a builtin's name another module binds is none of the tree's",
       {{"list", 5, "mp/dummy.py", 8, true}}, {"list", "a.py", kKindCall, kModeBare}, false, 0, 0, 0, 1, 0},
      {"python: the module's own definition of a builtin's name",
       {{"list", 5, "a.py", 8, true}, {"list", 6, "mp/dummy.py", 8, true}}, {"list", "a.py", kKindCall, kModeBare},
       true, 5, kViaSameFile, 100, 2, 0},
      {"python: a builtin's name the module imports",
       {{"list", 5, "mp/dummy.py", 8, true}}, {"list", "a.py", kKindCall, kModeBare}, true, 5, kViaImportBound, 90, 1,
       0, 5},
      {"python: a name only a sibling module defines, a guess",
       {{"jhelper", 5, "b.py", 8, true}}, {"jhelper", "a.py", kKindCall, kModeBare}, true, 5, kViaVisibleExport,
       kNameGuessConfidence, 1, 0},
      {"typescript: a global the module never imports, another module's export of the name: none",
       {{"fetch", 5, "umd.ts", 8, true}}, {"fetch", "fetch.ts", kKindCall, kModeBare}, false, 0, 0, 0, 1, 0},
      {"javascript: another module's export the module never imports, a guess",
       {{"helper", 5, "b.js", 8, true}}, {"helper", "a.js", kKindCall, kModeBare}, true, 5, kViaVisibleExport,
       kNameGuessConfidence, 1, 0},
      {"typescript: a type another module exports, never imported: a guess",
       {{"Row", 5, "row.ts", 3, true}}, {"Row", "a.ts", kKindTypeUse}, true, 5, kViaVisibleExport,
       kNameGuessConfidence, 1, 0},
      {"a function a module item holds is no type member: reached",
       {{"helper", 5, "src/lib.rs", 8, false, "tests"}, {"helper", 6, "src/lib.rs", 9, false, "Repo"}},
       {"helper", "src/lib.rs", kKindCall, kModeBare}, true, 5, kViaSameFile, 100, 2, 0},
      {"bare recursion kept",
       {{"fact", 1000, "a.py"}}, {"fact", "a.py", kKindCall, kModeBare}, true, 1000, kViaSameFile, 100, 1, 0},
      {"implicit receiver: the caller type's member",
       {{"check", 7, "Repo.java", 9, false, "Repo"}, {"check", 8, "Util.java", 9, true, "Util"}},
       {"check", "Repo.java", kKindCall, kModeBare, "Repo"}, true, 7, kViaQualifierMatch, 100, 2, 0},
      {"implicit receiver: another type's member only as a guess",
       {{"check", 8, "b/Base.java", 9, true, "Base"}},
       {"check", "a/Repo.java", kKindCall, kModeBare, "Repo"}, true, 8, kViaVisibleExport, kNameGuessConfidence, 1,
       0},
      {"implicit receiver: a free function before another type's member",
       {{"check", 9, "util.h", 8, true}, {"check", 10, "other.h", 9, true, "Other"}},
       {"check", "a.cpp", kKindCall, kModeBare, "Repo"}, true, 9, kViaVisibleExport, 90, 2, 0},
      {"name bound in the calling function: not the module's definition",
       {{"wait", 1000, "a.py"}}, {"wait", "a.py", kKindCall, kModeLocal}, false, 0, 0, 0, 1, 0},
      {"import in the calling function: its target, not the caller",
       {{"templatize", 1000, "a.py"}, {"templatize", 3, "template.py", 8, true}},
       {"templatize", "a.py", kKindCall, kModeLocalImport}, true, 3, kViaImportBound, 90, 2, 0, 3},
      {"import in the calling function of a name outside the tree",
       {{"urlencode", 1000, "a.py"}}, {"urlencode", "a.py", kKindCall, kModeLocalImport}, false, 0, 0, 0, 1, 0},
      {"a path's module holds its type: that type's function, not the caller's namesake",
       {{"call_site", 1000, "src/lib.rs", 9, true, "Span"}, {"call_site", 2, "src/imp.rs", 9, true, "Span"}},
       {"call_site", "src/lib.rs", kKindCall, kModeQualified, "imp::Span"}, true, 2, kViaQualifierMatch, 90, 2, 0},
      {"a crate path to a module's function",
       {{"memchr_raw", 1000, "src/arch/generic/memchr.rs", 8, true},
        {"memchr_raw", 3, "src/arch/x86_64/memchr.rs", 8, true}},
       {"memchr_raw", "src/arch/generic/memchr.rs", kKindCall, kModeQualified, "arch::x86_64::memchr"}, true, 3,
       kViaQualifierMatch, 90, 2, 0},
      {"implicit receiver: the base the header names, not the free function",
       {{"helper", 5, "a.kt"}, {"helper", 6, "a.kt", 9, true, "Base"}},
       {"helper", "a.kt", kKindCall, kModeBare, "Kid", "", kNoReceiverEvidence, 1000, "?\x1e" "Base"}, true, 6,
       kViaQualifierMatch, 100, 2, 0},
      {"implicit receiver: the enclosing type's member",
       {{"ping", 7, "Outer.java", 9, false, "Outer"}},
       {"ping", "Outer.java", kKindCall, kModeBare, "Inner", "", kNoReceiverEvidence, 1000, "!\x1e" "Outer"}, true, 7,
       kViaQualifierMatch, 100, 1, 0},
      {"implicit receiver, a base outside the tree: the free function only as a guess",
       {{"solo", 5, "a.kt"}},
       {"solo", "a.kt", kKindCall, kModeBare, "Ext", "", kNoReceiverEvidence, 1000, "?\x1e" "Remote"}, true, 5,
       kViaSameFile, kNameGuessConfidence, 1, 0},
      {"implicit receiver, a base outside the tree: another type's member is the guess",
       {{"solo", 5, "a.kt"}, {"solo", 6, "b.kt", 9, true, "Remote2"}},
       {"solo", "a.kt", kKindCall, kModeBare, "Ext", "", kNoReceiverEvidence, 1000, "?\x1e" "Remote"}, true, 6,
       kViaVisibleExport, kNameGuessConfidence, 2, 0},
      {"implicit receiver, no bases: the free function, and no other type's member",
       {{"solo", 5, "a.kt"}, {"solo", 6, "b.kt", 9, true, "Other"}},
       {"solo", "a.kt", kKindCall, kModeBare, "Plain", "", kNoReceiverEvidence, 1000, "!"}, true, 5, kViaSameFile,
       100, 2, 0},
      {"implicit receiver, no bases, only another type's member: out of scope",
       {{"solo", 6, "b.kt", 9, true, "Other"}},
       {"solo", "a.kt", kKindCall, kModeBare, "Plain", "", kNoReceiverEvidence, 1000, "!"}, false, 0, 0, 0, 1, 0},
      {"implicit receiver: the inherited member before a static import of the name",
       {{"helper", 5, "r/Base.java", 9, false, "Base"}, {"helper", 6, "p/Util.java", 9, true, "Util"}},
       {"helper", "q/A.java", kKindCall, kModeBare, "A", "", kNoReceiverEvidence, 1000, "?\x1e" "Base"}, true, 5,
       kViaQualifierMatch, 90, 2, 0, 6},
      {"implicit receiver, a base outside the tree: a static import only as a guess",
       {{"helper", 6, "p/Util.java", 9, true, "Util"}},
       {"helper", "q/C.java", kKindCall, kModeBare, "C", "", kNoReceiverEvidence, 1000, "?\x1e" "Remote"}, true, 6,
       kViaImportBound, kNameGuessConfidence, 1, 0, 6},
      {"implicit receiver in a file of many types defining the name: the caller type's member",
       {{"check", 5, "All.java", 9, false, "A"}, {"check", 6, "All.java", 9, false, "B"},
        {"check", 7, "All.java", 9, false, "Repo"}, {"check", 8, "All.java", 9, false, "C"},
        {"check", 9, "Repo.java", 9, true, "Repo"}},
       {"check", "All.java", kKindCall, kModeBare, "Repo"}, true, 7, kViaQualifierMatch, 100, 5, 0},
      {"a module qualifier naming the caller's own file among its types' namesakes: the module's",
       {{"f", 5, "a.py", 9, true, "X"}, {"f", 6, "a.py", 8, true}, {"f", 7, "a.py", 9, true, "Y"}},
       {"f", "a.py", kKindCall, kModeQualified, "a"}, true, 6, kViaQualifierMatch, 100, 3, 0},
      {"this.m() through a list cut short: a listed base's member first",
       {{"m", 5, "B0.java", 9, true, "B0"}, {"m", 6, "B70.java", 9, true, "B70"}},
       {"m", "K.java", kKindCall, kModeSelfOrUnknown, "K", "", kNoReceiverEvidence, 1000, "?+\x1e" "B0"}, true, 5,
       kViaQualifierMatch, 90, 2, 0},
      {"this.m() past a list cut short: another type's member, a guess",
       {{"m", 6, "B70.java", 9, true, "B70"}},
       {"m", "K.java", kKindCall, kModeSelfOrUnknown, "K", "", kNoReceiverEvidence, 1000, "?+\x1e" "B0"}, true, 6,
       kViaVisibleExport, kNameGuessConfidence, 1, 0},
      {"a bare call past a list cut short: another type's member, a guess",
       {{"m", 6, "B70.java", 9, true, "B70"}},
       {"m", "K.java", kKindCall, kModeBare, "K", "", kNoReceiverEvidence, 1000, "?~+\x1e" "B0"}, true, 6,
       kViaVisibleExport, kNameGuessConfidence, 1, 0},
      {"go: a bare call never reaches a method, owner or none",
       {{"Mark", 5, "g/mark.go", 8, true}, {"Mark", 1000, "g/mark.go", 9, true}},
       {"Mark", "g/mark.go", kKindCall, kModeBare}, true, 5, kViaSameFile, 100, 2, 0},
      {"rust: an enum's variant no use brings in is out of a bare name's reach",
       {{"Some", 5, "src/parse.rs", 7, false, "Unexpected"}},
       {"Some", "src/parse.rs", kKindCall, kModeBare}, false, 0, 0, 0, 1, 0},
      {"rust: a variant where a use brings it in (the walk's mark)",
       {{"Some", 5, "src/parse.rs", 7, false, "Unexpected"}},
       {"Some", "src/parse.rs", kKindCall, kModeBare, "", "", kNoReceiverEvidence, 1000, "!"}, true, 5, kViaSameFile,
       100, 1, 0},
      {"rust: a path naming a child module is never the caller itself",
       {{"new", 1000, "src/lazy.rs", 9, true, "Lazy"}},
       {"new", "src/lazy.rs", kKindCall, kModeQualified, "lazy::Lazy"}, false, 0, 0, 0, 1, 0},
      {"a class body's call: the body's function, not the module's",
       {{"build", 1, "a.py"}, {"build", 2, "a.py", 9, false, "C"}},
       {"build", "a.py", kKindCall, kModeBare, "C", "", kNoReceiverEvidence, 1000, "!"}, true, 2,
       kViaQualifierMatch, 100, 2, 0},
      {"self:: at a file's top level: the file's own function, not an inline module's",
       {{"b1", 3, "src/lib.rs"}, {"b1", 4, "src/lib.rs", 8, false, "m"}, {"b1", 5, "src/a.rs", 8, true}},
       {"b1", "src/lib.rs", kKindCall, kModeOwnModule}, true, 3, kViaQualifierMatch, 100, 3, 0},
      {"self:: of a name the file holds only in a type: no edge",
       {{"b1", 4, "src/lib.rs", 9, false, "X"}},
       {"b1", "src/lib.rs", kKindCall, kModeOwnModule}, false, 0, 0, 0, 1, 0},
      {"a Rust module path names an inline module, never the caller's own file",
       {{"helper", 1000, "src/util.rs"}, {"helper", 2, "src/util.rs", 8, false, "util"}},
       {"helper", "src/util.rs", kKindCall, kModeQualified, "util"}, true, 2, kViaQualifierMatch, 100, 2, 0},
      {"self in an impl whose target is written as a path",
       {{"debug", 3, "src/lib.rs", 9, false, "crate::X"}},
       {"debug", "src/lib.rs", kKindCall, kModeSelfOrUnknown, "crate::X"}, true, 3, kViaQualifierMatch, 100, 1, 0},
      {"a path whose modules hold none: a guess outside the caller's file",
       {{"new", 1000, "src/lib.rs", 9, true, "Cache"}, {"new", 4, "src/dfa/onepass.rs", 9, true, "Cache"}},
       {"new", "src/lib.rs", kKindCall, kModeQualified, "dfa::Cache"}, true, 4, kViaQualifierMatch,
       kNameGuessConfidence, 2, 0},
      {"a path through inline modules: the function the modules it names hold",
       {{"a", 10, "src/lib.rs", 1},
        {"b", 11, "src/lib.rs", 1, true, "a"},
        {"f", 12, "src/lib.rs", 8, true, "b", "a"},
        {"c", 13, "src/lib.rs", 1},
        {"b", 14, "src/lib.rs", 1, true, "c"},
        {"f", 15, "src/lib.rs", 8, true, "b", "c"},
        {"f", 16, "src/lib.rs", 8, true}},
       {"f", "src/lib.rs", kKindCall, kModeQualified, "a::b"}, true, 12, kViaQualifierMatch, 100, 3, 0},
      {"kotlin: a class's name reaches its own companion object's function",
       {{"A", 20, "A.kt", 3, true},
        {"Companion", 21, "A.kt", 255, true, "A"},
        {"make", 22, "A.kt", 9, true, "Companion", "A"},
        {"C", 23, "C.kt", 3, true},
        {"Companion", 24, "C.kt", 255, true, "C"},
        {"make", 25, "C.kt", 9, true, "Companion", "C"}},
       {"make", "Use.kt", kKindCall, kModeNamedReceiver, "A"}, true, 22, kViaQualifierMatch, 90, 2, 0},
      {"a statically imported type written as a path: the member of the type its scopes hold",
       {{"P", 30, "Util.cs", 1, true},
        {"Util", 31, "Util.cs", 3, true, "P"},
        {"Helper", 32, "Util.cs", 9, true, "Util", "P"},
        {"Q", 33, "Other.cs", 1, true},
        {"Util", 34, "Other.cs", 3, true, "Q"},
        {"Helper", 35, "Other.cs", 9, true, "Util", "Q"}},
       {"Helper", "C.cs", kKindCall, kModeBare, "C", "", kNoReceiverEvidence, 1000, "!\x1eP::Util"}, true, 32,
       kViaQualifierMatch, 90, 2, 0},
      {"perl: a package defining none of the name: another package's only as a guess",
       {{"helper", 40, "a.pl", 8, true, "A"}},
       {"helper", "a.pl", kKindCall, kModeBare, "B"}, true, 40, kViaSameFile, kNameGuessConfidence, 1, 0},
      {"php: a namespace defining none of the name: the function outside every namespace",
       {{"helper", 50, "g.php", 8, true}, {"helper", 51, "a.php", 8, true, "NA"}},
       {"helper", "e.php", kKindCall, kModeBare, "NE"}, true, 50, kViaVisibleExport, 90, 2, 0},
  };
  for (const Case& c : cases) check_case(c);
}

// When a receiver's type owns several candidates that nothing tells apart, the answer is a tie at
// confidence 40. The smallest node becomes the target and the rest are kept as members.
TEST(ResolveResolver, NineReceiverCandidatesTieOnTheSmallestNode) {
  Fixture f;
  // Node 30 goes in first and the smallest, 21, second, so that taking the first candidate and
  // taking the smallest give different answers.
  for (NodeId n : {30, 21, 22, 23, 24, 25, 26, 27, 28}) f.add({"m", n, "t.ts", 9, false, "T"});
  const Reference r = f.ref({"m", "a.ts", kKindCall, 2, "", "T", 0});
  f.t.finalize();
  ResolveScratch s;
  const Resolution res = Resolver{}.resolve_with(f.in, f.t, r, s, nullptr, nullptr);
  EXPECT_EQ(res.via, kViaReceiverTypedTie);
  EXPECT_EQ(res.confidence, 40);
  EXPECT_EQ(res.target, 21u);
  // Nine candidates less the target.
  EXPECT_EQ(res.member_count, 8);
  // The members keep the order in which the definitions were added, not the order of their nodes.
  EXPECT_EQ(res.members[0], 30u);
  EXPECT_EQ(method_name(res.via), "receiver-typed-tie");
  // Codes without a method of their own, below or above the named ones, give a fixed word instead
  // of failing.
  EXPECT_EQ(method_name(0), "unknown");
  EXPECT_EQ(method_name(15), "unknown");
}

// Covers two sources of knowledge outside the candidate list: the return types of called
// functions, for a receiver that is itself a call, and the bindings of a file's imports.
TEST(ResolveResolver, ChainedReceiverAndImportBinding) {
  Fixture f;
  f.add({"close", 40, "io.ts", 9, false, "Stream"});
  f.add({"close", 41, "db.ts", 9, false, "Conn"});
  f.add({"open", 42, "lib.ts", 8, true});
  // The receiver type here is the name of a function, open_stream, for a call like
  // open_stream().close(). As no candidate is owned by that name, the chain map is needed to get
  // from it to a type.
  const Reference chained = f.ref({"close", "a.ts", kKindCall, 2, "", "open_stream", 0});
  const Reference bound = f.ref({"open", "a.ts"});
  f.t.finalize();
  ChainReturns chain;
  // open_stream returns a Stream, so close is the member at node 40 and not the one of Conn at 41.
  // The confidence is 85, below what the same type would earn from an annotation in TypeScript.
  chain.map[f.id("open_stream")] = f.id("Stream");
  ResolveScratch s;
  Resolution res = Resolver{}.resolve_with(f.in, f.t, chained, s, &chain, nullptr);
  EXPECT_EQ(res.via, kViaReceiverChained);
  EXPECT_EQ(res.target, 40u);
  EXPECT_EQ(res.confidence, 85);
  // Node 99 has no definition in the table, while open itself is defined at 42. The target 99
  // below therefore shows that a binding wins over the candidates and is taken as it stands.
  f.t.import_bindings[SymbolTable::binding_key(f.id("a.ts"), f.id("open"))] = 99;
  res = Resolver{}.resolve_with(f.in, f.t, bound, s, nullptr, nullptr);
  EXPECT_EQ(res.via, kViaImportBound);
  EXPECT_EQ(res.target, 99u);
  // The count still tells of the one definition of the name, even though the binding did not point
  // to it.
  EXPECT_EQ(res.candidate_count, 1u);
}

// A macro counts only for files whose includes lead to the header that defines it. The macro is
// marked exported here, so visibility cannot be what hides it.
TEST(ResolveResolver, MacroOutsideTheIncludeReachIsMasked) {
  Fixture f;
  f.add({"MAX", 50, "inc/limits.h", kKindMacro, true});
  const Reference r = f.ref({"MAX", "src/a.c"});
  f.t.finalize();
  ResolveScratch s;
  // Without a reach graph nothing shows that the header is included, and the macro stays out:
  // unresolved, with its one candidate counted.
  Resolution res = Resolver{}.resolve_with(f.in, f.t, r, s, nullptr, nullptr);
  EXPECT_FALSE(res.resolved);
  EXPECT_EQ(res.candidate_count, 1u);
  // The header is two steps away, from src/a.c through src/a.h to inc/limits.h, so looking at
  // direct includes alone would not find it.
  const IncludeReach reach =
      IncludeReach::from_edges({{f.id("src/a.c"), f.id("src/a.h")}, {f.id("src/a.h"), f.id("inc/limits.h")}});
  res = Resolver{}.resolve_with(f.in, f.t, r, s, nullptr, &reach);
  EXPECT_TRUE(res.resolved);
  EXPECT_EQ(res.target, 50u);
  // This graph knows the header but only through src/b.c. Having a graph is not enough; the
  // referencing file itself must reach the definition.
  const IncludeReach elsewhere = IncludeReach::from_edges({{f.id("src/b.c"), f.id("inc/limits.h")}});
  res = Resolver{}.resolve_with(f.in, f.t, r, s, nullptr, &elsewhere);
  EXPECT_FALSE(res.resolved);
}

// An unresolved reference says which rule ruled its candidates out, read
// whole or through the candidate index alike; the chunk stores the reason
// the count gives where the resolver named none. Every call below comes
// from node 1000.
TEST(ResolveResolver, UnresolvedReferencesSayWhy) {
  // A slimmer row than Case: the references are all meant to stay unresolved, so the reason is the
  // one outcome to state.
  struct WhyCase {
    const char* what;
    std::vector<Def> defs;
    RefT ref;
    RuledOut want;
  };
  // Close rows differ in a detail that changes the reason. For this.m() with the alias ? B0, no
  // listed base holds m: QualifierUnmatched. With ?+ the list may lack bases, so members of other
  // types are weighed as well, and since the only one is the caller at node 1000 the reason
  // becomes CallerItself. In the last row one candidate is the caller and the other a private
  // function of another file, and NotVisible is the reason that gets reported.
  const std::vector<WhyCase> cases = {
      {"nothing of the name in the tree", {{"other", 5, "a.py"}}, {"missing", "a.py"}, RuledOut::NoDefinition},
      {"a name bound in the calling function", {{"wait", 5, "a.py"}}, {"wait", "a.py", kKindCall, kModeLocal},
       RuledOut::LocalBinding},
      {"an import in the calling function that binds nothing in the tree",
       {{"urlencode", 5, "b.py", 8, true}}, {"urlencode", "a.py", kKindCall, kModeLocalImport},
       RuledOut::ImportUnresolved},
      {"an import of a name nothing defines", {}, {"os", "a.py", kKindImport}, RuledOut::ImportUnresolved},
      {"a macro of a header the file does not include", {{"MAX", 50, "inc/limits.h", kKindMacro, true}},
       {"MAX", "src/a.c"}, RuledOut::MacroUnreached},
      {"a bare call whose candidates are all another type's members",
       {{"set", 5, "a.py", 9, true, "Morsel"}, {"set", 6, "b.py", 9, true, "Cookie"}},
       {"set", "c.py", kKindCall, kModeBare}, RuledOut::TypeMemberUnreachable},
      {"a module qualifier that names no module holding the name", {{"bar", 8, "foo.py", 8, true}},
       {"bar", "main.py", kKindCall, kModeQualified, "zap"}, RuledOut::QualifierUnmatched},
      {"self.m() in a class that has no m", {{"m", 8, "a.py", 9, true, "Other"}},
       {"m", "a.py", kKindCall, kModeSelfOrUnknown, "Mine"}, RuledOut::QualifierUnmatched},
      {"this.m() past every base the header names (a list not cut)", {{"m", 8, "B.java", 9, true, "Other"}},
       {"m", "K.java", kKindCall, kModeSelfOrUnknown, "K", "", kNoReceiverEvidence, 1000, "?\x1e" "B0"},
       RuledOut::QualifierUnmatched},
      {"this.m() past a list cut short, no member but the caller's",
       {{"m", 1000, "K.java", 9, false, "Other"}},
       {"m", "K.java", kKindCall, kModeSelfOrUnknown, "K", "", kNoReceiverEvidence, 1000, "?+\x1e" "B0"},
       RuledOut::CallerItself},
      {"a path whose modules hold none, only the caller's own file has it",
       {{"new", 1000, "src/lib.rs", 9, true, "Cache"}},
       {"new", "src/lib.rs", kKindCall, kModeQualified, "dfa::Cache"}, RuledOut::QualifierUnmatched},
      {"a rust path naming a child module, inside the only namesake", {{"new", 1000, "src/lazy.rs", 9, true, "Lazy"}},
       {"new", "src/lazy.rs", kKindCall, kModeQualified, "lazy::Lazy"}, RuledOut::CallerItself},
      {"a private definition of another file", {{"_h", 7, "m.py"}}, {"_h", "n.py"}, RuledOut::NotVisible},
      {"a builtin of the caller's language that another module binds", {{"repr", 7, "reprlib.py", 8, true}},
       {"repr", "a.py", kKindCall, kModeBare}, RuledOut::Builtin},
      {"a rust private definition of a sibling module", {{"f", 4, "src/a.rs"}}, {"f", "src/c.rs"},
       RuledOut::NotVisible},
      {"an unknown receiver with two namesakes", {{"m", 1001, "a.py", 9, false, "A"}, {"m", 1002, "a.py", 9, false, "B"}},
       {"m", "a.py", kKindCall, kModeNamedReceiver, "", ""}, RuledOut::Ambiguous},
      {"an unknown receiver inside the only namesake", {{"fileno", 1000, "a.py", 9, false, "Conn"}},
       {"fileno", "a.py", kKindCall, kModeSelfOrUnknown}, RuledOut::CallerItself},
      {"a bare call inside the only namesake method", {{"urlencode", 1000, "q.py", 9, false, "QueryDict"}},
       {"urlencode", "q.py", kKindCall, kModeBare}, RuledOut::TypeMemberUnreachable},
      {"implicit receiver: no member but the caller's own",
       {{"check", 1000, "Repo.java", 9, false, "Other"}},
       {"check", "Repo.java", kKindCall, kModeBare, "Repo"}, RuledOut::CallerItself},
      {"implicit receiver: a free function another file keeps private, no member but the caller",
       {{"check", 1000, "a/Repo.java", 9, false, "Other"}, {"check", 5, "b/util.java", 8, false}},
       {"check", "a/Repo.java", kKindCall, kModeBare, "Repo"}, RuledOut::NotVisible},
  };
  for (const WhyCase& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    // Unlike check_case, this loop enters no files: the reasons here rest on the definitions and
    // the paths they carry.
    for (const Def& d : c.defs) f.add(d);
    const Reference r = f.ref(c.ref);
    f.t.finalize();
    // Every list indexed, however short, so the indexed reading is asked too.
    const CandidateIndex index = CandidateIndex::build(f.in, f.t, 1);
    for (const CandidateIndex* ix : {static_cast<const CandidateIndex*>(nullptr), &index}) {
      ResolveScratch scratch;
      const Resolution res = Resolver{}.resolve_with(f.in, f.t, r, scratch, nullptr, nullptr, ix);
      EXPECT_FALSE(res.resolved);
      // The resolver may leave the reason unset, and the count then supplies one. Comparing the
      // filled-in value lets the rows name a reason without saying which side gave it.
      EXPECT_EQ(ruled_out_or_default(res.ruled_out, res.candidate_count), c.want);
      const auto chunk = resolve_chunk(f.in, f.t, std::span(&r, 1), nullptr, nullptr, ix);
      // Stops the test here when the list is empty, as the next check reads its first element.
      ASSERT_EQ(chunk.unresolved.size(), 1u);
      // The chunk stores the reason already filled in, so no default is applied here. Comparing
      // the names makes a failure print words instead of numbers.
      EXPECT_EQ(ruled_out_name(static_cast<uint8_t>(chunk.unresolved[0].ruled_out)),
                ruled_out_name(static_cast<uint8_t>(c.want)));
    }
  }
  // Where the resolver names no rule, the count speaks.
  EXPECT_EQ(ruled_out_or_default(RuledOut::Unset, 0), RuledOut::NoDefinition);
  // Three candidates and no rule named: something ruled them out, which is all that Masked says.
  EXPECT_EQ(ruled_out_or_default(RuledOut::Unset, 3), RuledOut::Masked);
  EXPECT_EQ(ruled_out_name(0), "");
  // Numbers without a reason give empty text, also the one just past the last reason, so a stored
  // code can be looked up without a range check first.
  EXPECT_EQ(ruled_out_name(14), "");
  EXPECT_EQ(ruled_out_name(static_cast<uint8_t>(RuledOut::CallerItself)), "caller-itself");
  EXPECT_EQ(ruled_out_name(static_cast<uint8_t>(RuledOut::Builtin)), "builtin");
  EXPECT_EQ(ruled_out_name(kRuledOutLast + 1), "");
}

// One import: the file that holds it, the specifier as written, and the path it should lead to.
struct ImportCase {
  const char* from;
  const char* spec;
  const char* want;  // "" for none
};

// Checks how a written import path finds a file of the tree: relative to the importing file, by
// its exact path, or by the end of a longer path. Where two files fit equally well there is no
// answer until learned roots tell them apart.
TEST(ResolveImports, SpecifiersResolveToFiles) {
  Fixture f;
  NodeId n = 1;
  // The list holds rivals on purpose: net/sock.h exists below inc and below lib, and util.h both
  // at the top and in src.
  for (const char* p : {"src/app.ts", "src/util.ts", "a/x.h", "a/b/c.cpp", "/abs/x", "inc/net/sock.h",
                        "lib/net/sock.h", "inc/main.c", "other/z.c", "util.h", "src/util.h"})
    f.file(p, n++);
  f.t.finalize();
  const std::vector<ImportCase> cases = {
      {"src/app.ts", "./util", "src/util.ts"},
      {"a/b/c.cpp", "../x.h", "a/x.h"},
      {"src/app.ts", "/abs/x", "/abs/x"},
      {"inc/main.c", "net/sock.h", "inc/net/sock.h"},
      {"other/z.c", "net/sock.h", ""},
      {"src/app.ts", "react", ""},
      {"src/app.ts", "util.h", "util.h"},
      {"src/app.ts", "missing/none.h", ""},
  };
  std::string buf;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " imports " + c.spec);
    auto t = resolve_import_path(f.in, f.t, f.id(c.from), f.id(c.spec), buf);
    if (std::string(c.want).empty()) {
      EXPECT_FALSE(t.has_value());
    } else {
      // The result is dereferenced below, so an empty one must end the test here.
      ASSERT_TRUE(t.has_value());
      EXPECT_EQ(f.in.text_of(t->path), c.want);
      // The result carries the file's node as well as its path, and the two have to belong to the
      // same table entry.
      EXPECT_EQ(*f.t.file_of(t->path), t->file);
    }
  }
  // Learned roots break the tie from a third directory.
  std::vector<Reference> imports;
  // Two includes of net/sock.h, each of which fits both copies. A root is what stands before the
  // written path, so inc and lib are both credited twice, although the including file lies in lib.
  for (int i = 0; i < 2; ++i) imports.push_back(f.ref({"net/sock.h", "lib/a.c", kKindImport}));
  learn_include_roots(f.in, f.t, imports);
  EXPECT_EQ(f.t.root_count("inc"), 2u);
  EXPECT_EQ(f.t.root_count("lib"), 2u);
  // The learned counts are equal and could not break a tie, so they are replaced by uneven ones:
  // with lib at 3 and inc at 1, the include that found nothing above now leads to lib.
  f.t.include_roots = {{"lib", 3}, {"inc", 1}};
  auto t = resolve_import_path(f.in, f.t, f.id("other/z.c"), f.id("net/sock.h"), buf);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(f.in.text_of(t->path), "lib/net/sock.h");
}

// Runs one list of imports through both consumers. Those that name a file become include edges,
// and those that name a definition bind a local name in the importing file.
TEST(ResolveImports, EdgesAndBindingsFromImports) {
  Fixture f;
  f.file("src/app.ts", 1);
  f.file("src/util.ts", 2);
  f.add({"Widget", 10, "src/w1.ts", 3, true});
  f.add({"Gadget", 11, "src/w2.ts", 3, true});
  std::vector<Reference> imports = {
      f.ref({"./util", "src/app.ts", kKindImport}),
      f.ref({"Widget", "src/app.ts", kKindImport}),
      f.ref({"react", "src/app.ts", kKindImport}),
  };
  // Imports Gadget under the local name Widget, which an earlier import in the same file already
  // gave to node 10. One local name now stands for two definitions.
  Reference later = f.ref({"Gadget", "src/app.ts", kKindImport});
  later.alias = f.id("Widget");
  imports.push_back(later);
  f.t.finalize();
  // Of the four imports only ./util names a file. Widget and Gadget are definitions and react is
  // nothing in the tree, so none of them adds an edge.
  const auto edges = include_edges(f.in, f.t, imports);
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(edges[0], IncludeEdge(f.id("src/app.ts"), f.id("src/util.ts")));
  seed_import_bindings(f.in, f.t, imports, Resolver{});
  // The import path binds nothing; the later import binding Widget to
  // another definition leaves the name a guess at the last.
  EXPECT_TRUE(f.t.import_bindings.empty());
  // A contested name is kept apart from the firm bindings: it is absent from import_bindings, and
  // the tie holds the target of the last import, node 11, at guess confidence.
  const Resolution* tie = f.t.import_tie(f.id("src/app.ts"), f.id("Widget"));
  ASSERT_NE(tie, nullptr);
  EXPECT_EQ(tie->target, 11u);
  EXPECT_EQ(tie->confidence, kNameGuessConfidence);
}

// A leading underscore hides a Python name from other files, but an import that names its module
// may still bind it. The binding then serves the calls in that file.
TEST(ResolveImports, ExplicitImportsOfPrivateNamesBind) {
  Fixture f;
  f.add({"_private", 10, "pkg/a.py"});
  f.add({"_x", 11, "lib/a.py"});
  f.add({"_hidden", 12, "pkg/a.py"});
  f.file("pkg/a.py", 1);
  f.file("lib/a.py", 2);
  std::vector<Reference> imports = {
      f.ref({"_private", "pkg/b.py", kKindImport, 1, ".a"}),
      f.ref({"_x", "pkg/b.py", kKindImport, 1, "lib.a"}),
      f.ref({"_hidden", "pkg/b.py", kKindImport}),
  };
  // Makes this import read as _x under the local name y. The binding must be filed under y, as
  // that is the name the calls in pkg/b.py use.
  imports[1].alias = f.id("y");
  // No definition is called y, so the binding is the only way for this call to reach node 11.
  const Reference call = f.ref({"y", "pkg/b.py"});
  f.t.finalize();
  // Seeding resolves the imports themselves, so it needs the finalized table, and it has to run
  // before the call is resolved.
  seed_import_bindings(f.in, f.t, imports, Resolver{});
  // The import of _hidden names no module and binds nothing.
  ASSERT_EQ(f.t.import_bindings.size(), 2u);
  // The relative .a is read from the folder of pkg/b.py and gives pkg/a.py, while the absolute
  // lib.a gives lib/a.py. With both modules in the tree, a mix-up would show in the node.
  EXPECT_EQ(*f.t.binding(f.id("pkg/b.py"), f.id("_private")), 10u);
  EXPECT_EQ(*f.t.binding(f.id("pkg/b.py"), f.id("y")), 11u);
  ResolveScratch s;
  const Resolution res = Resolver{}.resolve_with(f.in, f.t, call, s, nullptr, nullptr);
  EXPECT_TRUE(res.resolved);
  EXPECT_EQ(res.target, 11u);
  EXPECT_EQ(res.via, kViaImportBound);
  EXPECT_EQ(res.confidence, 90);
}

// The module an import names, as the module bindings hold it: a script's
// relative specifier probed for extensions and index files, a Python
// dotted module found under the folders above the importing file that are
// no package (never a package's sibling by its bare name), a Go import
// path through the go.mod above the importing file.
TEST(ResolveImports, ModuleBindingsNameFilesAndPackages) {
  // A real folder is needed only because go.mod is read from disk. The source files listed below
  // exist in the symbol table alone.
  const std::filesystem::path root = std::filesystem::path(::testing::TempDir()) / "module_bindings";
  std::filesystem::create_directories(root / "svc");
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before seeding reads it. The comment line above the module line and the one behind it check
  // that neither ends up in the module's path.
  std::ofstream(root / "svc" / "go.mod") << "// a module\nmodule example.com/svc // the service\n";
  const std::string r = root.string();
  // The Go files are entered under this absolute path, so that the folders above them in the table
  // are the folders on disk where go.mod is found.
  Fixture f;
  NodeId n = 1;
  for (const std::string& p :
       std::vector<std::string>{"web/a.js", "web/b.js", "web/lib/index.ts", "web/x.ts", "web/y.tsx", "py/m.py",
                                "py/pkg/__init__.py", "py/pkg/sub/__init__.py", "py/pkg/sub/mod.py", "py/pkg/use.py", "py/pkg/other.py",
                                "other/m.py", r + "/svc/cmd/main.go", r + "/svc/internal/util/u.go"})
    f.file(p, n++);
  f.t.finalize();
  // local is the name under which the binding is looked up in the importing file, and an empty
  // want means that nothing may be bound to it.
  struct Row {
    const char* what;
    std::string from, name, alias, qualifier, local, want;
  };
  // For import m in py/pkg/use.py the folder pkg holds an __init__.py and is passed over, so the
  // search starts in py and finds py/m.py, never other/m.py. By the same rule, from sub import mod
  // finds nothing inside pkg. In the Go rows the module path from go.mod gives way to the folder
  // of go.mod, so the binding is a package folder and not a file; a package outside the tree keeps
  // its import path.
  const std::vector<Row> rows = {
      {"require of a file named without its extension", "web/a.js", "./b", "b", "", "b", "web/b.js"},
      {"a folder's index file", "web/a.js", "./lib", "l", "", "l", "web/lib/index.ts"},
      {"a script name standing for its TypeScript source", "web/a.js", "./x.js", "x", "", "x", "web/x.ts"},
      {"a parent folder and a .tsx file", "web/lib/index.ts", "../y", "y", "", "y", "web/y.tsx"},
      {"a package outside the tree", "web/a.js", "lodash", "_", "", "_", ""},
      {"a missing file", "web/a.js", "./none", "none", "", "none", ""},
      {"import m: the module beside the importing file", "py/pkg/use.py", "m", "", "", "m", "py/m.py"},
      {"import pkg.sub as s: a package's __init__", "py/pkg/use.py", "sub", "s", "pkg", "s",
       "py/pkg/sub/__init__.py"},
      {"from pkg.sub import mod", "py/pkg/use.py", "mod", "", "pkg.sub", "mod", "py/pkg/sub/mod.py"},
      {"from sub import mod inside the package holding sub: not the package's", "py/pkg/other.py", "mod", "", "sub",
       "mod", ""},
      {"a module under no folder above the importing file", "py/pkg/use.py", "nothere", "", "", "nothere", ""},
      {"Go: the module's package folder, by its last element", r + "/svc/cmd/main.go",
       "example.com/svc/internal/util", "", "", "util", r + "/svc/internal/util"},
      {"Go: an alias", r + "/svc/cmd/main.go", "example.com/svc/internal/util", "u", "", "u",
       r + "/svc/internal/util"},
      {"Go: a package outside the tree binds its import path", r + "/svc/cmd/main.go", "strings", "", "", "strings",
       "strings"},
  };
  std::vector<Reference> imports;
  for (const Row& row : rows) {
    // Mode 1 goes with a qualifier, the module of a from-import. The cast is required because the
    // braces refuse to narrow the int of the conditional to a byte.
    Reference ref = f.ref({row.name, row.from, kKindImport, uint8_t(row.qualifier.empty() ? 0 : 1), row.qualifier});
    ref.alias = f.id(row.alias);
    imports.push_back(ref);
  }
  // The rows are seeded in one call and several share an importing file, so a pair of file and
  // local name may occur only once; otherwise two rows would compete for one binding.
  seed_module_bindings(f.in, f.t, imports);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const NameId* m = f.t.module_binding(f.id(row.from), f.id(row.local));
    if (row.want.empty()) {
      // A module that is not found leaves no entry at all, so the lookup gives null and not a
      // binding to id 0.
      EXPECT_EQ(m, nullptr);
    } else {
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(f.in.text_of(*m), row.want);
    }
  }
  std::filesystem::remove_all(root);
}

// Include paths into a long list of files of one name (read through its
// backwards order): only the files with a folder boundary before the
// written path match, whatever bytes their folders hold, and the roots are
// learned once per path however many files include it.
TEST(ResolveImports, WrittenPathsAmongManyFilesOfOneName) {
  Fixture f;
  NodeId n = 1;
  // Forty files with the same name and the same last folder, to make the list long enough to be
  // searched by its order.
  for (int i = 0; i < 40; ++i) f.file("p" + std::to_string(i) + "/net/sock.h", n++);
  // Near misses around the real matches. p3/xnet/sock.h ends in the bytes net/sock.h but has no
  // folder boundary before them, and q/sock.h and sock.h lack the net folder. The folder written
  // as \xc3\xa9 is a true match whose bytes lie above the ASCII range, where a comparison by
  // signed characters would sort it differently.
  for (const char* p : {"q/sock.h", "p3/xnet/sock.h", "\xc3\xa9/net/sock.h", "sock.h", "p7/src/a.c", "z/b.c"})
    f.file(p, n++);
  f.t.finalize();
  std::vector<std::string> matched;
  // Matches arrive in the table's own order, so both lists are sorted before they are compared.
  // The paths are copied into strings and do not depend on the views after the callback.
  f.t.each_file_below("net/sock.h", [&](std::string_view p, NodeId) { matched.emplace_back(p); });
  std::sort(matched.begin(), matched.end());
  std::vector<std::string> want;
  for (int i = 0; i < 40; ++i) want.push_back("p" + std::to_string(i) + "/net/sock.h");
  want.push_back("\xc3\xa9/net/sock.h");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(matched, want);
  // Three includes of one path plus one of xnet/sock.h. The latter fits a single file,
  // p3/xnet/sock.h, and lifts its root p3 above the others.
  std::vector<Reference> imports(3, f.ref({"net/sock.h", "z/b.c", kKindImport}));
  imports.push_back(f.ref({"xnet/sock.h", "z/b.c", kKindImport}));
  learn_include_roots(f.in, f.t, imports);
  EXPECT_EQ(f.t.root_count("p0"), 3u);
  // Three from net/sock.h and one from xnet/sock.h. The other roots stay at 3, and q gets nothing
  // because neither written path ends a file below it.
  EXPECT_EQ(f.t.root_count("p3"), 4u);
  EXPECT_EQ(f.t.root_count("\xc3\xa9"), 3u);
  EXPECT_EQ(f.t.root_count("q"), 0u);
  // The file sharing the most leading folders with the includer wins;
  // from elsewhere, the root learned most often.
  std::string buf;
  // p7 is credited only 3 times and p3 4 times, yet p7 is chosen: the folder shared with the
  // including file comes before the learned counts.
  auto t = resolve_import_path(f.in, f.t, f.id("p7/src/a.c"), f.id("net/sock.h"), buf);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(f.in.text_of(t->path), "p7/net/sock.h");
  // z shares no folder with any of the copies, so the counts decide, and p3 leads 4 to 3.
  t = resolve_import_path(f.in, f.t, f.id("z/b.c"), f.id("net/sock.h"), buf);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(f.in.text_of(t->path), "p3/net/sock.h");
}

// Python modules of one file name in many folders: each dotted import
// finds its own, the nearest root first (a folder that is no package), a
// package before a module of its name, under a
// relative root or an absolute one, and a from-import's module as written
// (`.`, `..app`) from the importing file's folder; with imports enough for
// several runs of the parallel pass, each binding is the one its import
// names.
TEST(ResolveImports, PythonModulesOfOneNameInManyFolders) {
  // Runs once with paths relative to the tree and once with absolute ones, since the climb through
  // the folders above a file ends differently in the two.
  for (const std::string root : {"", "/srv/site/"}) {
    SCOPED_TRACE("root '" + root + "'");
    // Five rows per app and three single ones make 2003 imports.
    constexpr int kApps = 400;
    Fixture f;
    NodeId n = 1;
    // Each app folder holds an __init__.py and is thus a package, so a module beside the importer
    // may not be found by its bare name.
    for (int a = 0; a < kApps; ++a)
      for (const char* m : {"__init__.py", "models.py", "views.py"})
        f.file(root + "app" + std::to_string(a) + "/" + m, n++);
    // Rivals for the single rows further down: util.py at the top and in pkg/sub, a as a module
    // and as a package, and a package below deep/inner, which has no __init__.py of its own.
    for (const char* p : {"util.py", "pkg/sub/util.py", "pkg/sub/use.py", "t/a.py", "t/a/__init__.py", "t/use.py",
                          "deep/__init__.py", "deep/inner/mod/__init__.py"})
      f.file(root + p, n++);
    f.t.finalize();
    struct Row {
      std::string from, name, alias, qualifier, local, want;
    };
    std::vector<Row> rows;
    for (int a = 0; a < kApps; ++a) {
      // Pairs each app with a different one: app0 with app3, app1 with app10. It is never the app
      // itself, as a * 7 + 3 and a differ by an odd number and 400 is even, so a binding to the
      // importer's own module is a visible mistake.
      const std::string app = "app" + std::to_string(a), other = "app" + std::to_string((a * 7 + 3) % kApps);
      const std::string from = root + app + "/views.py";
      // import appO.models (binding the package appO too), from appO import
      // views, from . import models
      rows.push_back({from, "models", other + ".models", other, other + ".models", root + other + "/models.py"});
      // The same file binds views to another app's views.py although it is itself a views.py, so
      // the module must come from the qualifier and not from the file name.
      rows.push_back({from, "views", "", other, "views", root + other + "/views.py"});
      // import views inside the package holding views.py: absolute, so not
      // the package's module
      rows.push_back({root + app + "/models.py", "views", "", "", "views", ""});
      // from . import models; from ..appO import models (a folder up)
      rows.push_back({from, "models", "", ".", "models", root + app + "/models.py"});
      // In an __init__.py the first dot is the package's own folder. The second goes up to the
      // folder that holds the apps, where the other app is found.
      rows.push_back({root + app + "/__init__.py", "models", "", ".." + other, "models", root + other + "/models.py"});
    }
    // pkg/sub has no __init__.py, so it counts as a root and, being nearest to the importer, wins
    // over the util.py at the top.
    rows.push_back({root + "pkg/sub/use.py", "util", "", "", "util", root + "pkg/sub/util.py"});
    // A package before a module of its name, as Python finds them.
    rows.push_back({root + "t/use.py", "a", "", "", "a", root + "t/a/__init__.py"});
    // A package head never interned before the seeding.
    rows.push_back({root + "app1/views.py", "mod", "deep.inner.mod", "deep.inner", "deep.inner.mod",
                    root + "deep/inner/mod/__init__.py"});
    std::vector<Reference> imports;
    // Built field by field rather than through the fixture's ref, so the alias can be set in the
    // same place as the rest; an empty qualifier or alias becomes 0 here as well.
    for (const Row& row : rows) {
      Reference ref;
      ref.kind = kKindImport;
      ref.name = f.id(row.name);
      ref.path = f.id(row.from);
      ref.qualifier = f.id(row.qualifier);
      ref.mode = row.qualifier.empty() ? 0 : 1;
      ref.alias = f.id(row.alias);
      imports.push_back(ref);
    }
    // peek looks a name up without interning it, where id would create it and spoil the check. Id
    // 0 shows that "deep" is still unknown, so the seeding must intern the package head itself.
    ASSERT_EQ(f.in.peek("deep"), 0u);
    // One call for the whole list: the bindings are worked out in parallel, and each must still
    // land under its own file and name.
    seed_module_bindings(f.in, f.t, imports);
    for (const Row& row : rows) {
      SCOPED_TRACE(row.from + " imports " + row.local);
      const NameId* m = f.t.module_binding(f.id(row.from), f.id(row.local));
      if (row.want.empty()) {
        EXPECT_EQ(m, nullptr);
      } else {
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(f.in.text_of(*m), row.want);
      }
    }
    // Samples five apps, 0, 97, 194, 291 and 388. No row asks for these bindings: import
    // appO.models binds the head appO too, and that name must stand for the package's __init__.py.
    for (int a = 0; a < kApps; a += 97) {
      const std::string other = "app" + std::to_string((a * 7 + 3) % kApps);
      const NameId* package = f.t.module_binding(f.id(root + "app" + std::to_string(a) + "/views.py"), f.id(other));
      ASSERT_NE(package, nullptr);
      EXPECT_EQ(f.in.text_of(*package), root + other + "/__init__.py");
    }
    // By now the seeding has interned the name, so peek finds an id. The import of deep.inner.mod
    // binds its head to the outermost package, while the row above checked the full dotted name.
    const NameId* deep = f.t.module_binding(f.id(root + "app1/views.py"), f.in.peek("deep"));
    ASSERT_NE(deep, nullptr);
    EXPECT_EQ(f.in.text_of(*deep), root + "deep/__init__.py");
  }
}

}  // namespace
}  // namespace pelnar::resolve
