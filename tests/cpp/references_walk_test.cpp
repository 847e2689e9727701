/*
 * Runs the reference walk over small sources in many languages and compares what it records with
 * rows of plain text. make() parses a source and turns fixture texts into entity spans and
 * identities, walk_reference_tree() fills a RefWalk plus bindings and requests, and collect() uses
 * up that walk through finalize_references() and prints the result. walk_file() joins these steps
 * and walks twice, with and without a node table, so tests that go through it check both routes.
 * Other tests drive the walk itself with a sub-tree, an empty spec or null type facts, or call its
 * helpers directly: span cursors, selectors, name readers, the settling of pending names and the
 * tables by node kind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/node_table.h"
#include "core/tree_sitter.h"
#include "references/builtin_specs.h"
#include "references/typefacts.h"
#include "util/arity.h"
#include "references/walk.h"
#include "references/walk_internal.h"
#include "similar/signer.h"

namespace pelnar::references {
namespace {

using language::SgLang;
using language::SupportLang;

// One entity of a fixture: the first occurrence of `text` in the source is
// its span; `identity` its qualified name. The entity id is its index.
struct Ent {
  // Must match the source exactly, blanks and newlines included. If a short text also occurs
  // earlier in the source, the span lands on that earlier copy, so lengthen the text until its
  // first occurrence is the intended one.
  std::string text;
  std::string identity;
};

// Results are kept as text that owns its characters. walk_file() destroys its Fixture on return,
// so anything still pointing into the source or the tree could not be compared afterwards.
struct WalkOut {
  std::vector<std::string> refs, bindings, requests, locals;
  // Each call's name and argument count ('?' when not known).
  std::vector<std::string> counts;
};

// An absent value prints as "-", so a binding recorded without a type reads "x:-".
std::string show(const std::optional<RefText>& t) { return t ? std::string(t->view()) : "-"; }

// Prints kind/sub, name, the optional fields, entity, source text and arguments. In entity 0,
// `obj.foo(x)` with receiver obj gives "call/3 foo q=obj r=obj e0 [obj.foo(x)] (0:x)". An absent
// field leaves no trace, so an expected row also states which fields must be missing.
std::string ref_row(const RawRef& r, std::string_view src) {
  // Indexed by the numeric kind: 0 call, 1 type, 2 import, 3 super. A kind added to the walk needs
  // its name added here at the same position, or the lookup runs past the array.
  static const char* kinds[] = {"call", "type", "import", "super"};
  std::string s = std::string(kinds[r.kind]) + "/" + std::to_string(r.sub) + " " + std::string(r.name.view());
  if (r.qualifier) s += " q=" + show(r.qualifier);
  if (r.alias) s += " as=" + show(r.alias);
  if (r.receiver_name) s += " r=" + show(r.receiver_name);
  s += " e" + std::to_string(r.entity) + " [" + std::string(src.substr(r.start, r.end - r.start)) + "]";
  if (!r.args.empty()) {
    s += " (";
    for (const RawArg& a : r.args) {
      // The comma depends on the argument's own index and not on the loop, so the argument with
      // index 0 comes without one.
      if (a.index) s += ",";
      if (a.keyword) s += std::string(a.keyword->view()) + "=";
      // The class is printed as its number. The expected rows use 0 for a plain name, 1 for a path
      // or member, 2 for a call and 3 for a literal: `g(x=1, y=h(), z=a.b)` becomes
      // "(x=3,y=2,z=1:a.b)", with the text shown for the path.
      s += std::to_string(a.cls);
      if (a.text) s += ":" + std::string(a.text->view());
    }
    s += ")";
  }
  return s;
}

// Holds everything a walk reads, so that source, spans and identities live equally long. After
// make() the spans are in order of start, while names and ids stay in entity order and are found
// by the entity id inside a span.
struct Fixture {
  core::Root root;
  std::vector<EntitySpan> spans;
  std::vector<util::EntityIdentity> ids;
  std::vector<std::string> names;
};

Fixture make(SupportLang lang, std::string_view src, const std::vector<Ent>& ents) {
  auto root = core::Root::try_new(src, SgLang(lang));
  EXPECT_TRUE(root.ok());
  Fixture f{std::move(root).value(), {}, {}, {}};
  f.names.reserve(ents.size());
  for (size_t i = 0; i < ents.size(); ++i) {
    // Offsets are bytes into the root's own source, the same text collect() later cuts its
    // snippets from.
    size_t at = f.root.src().find(ents[i].text);
    EXPECT_NE(at, std::string::npos) << ents[i].text;
    f.spans.push_back({uint32_t(at), uint32_t(at + ents[i].text.size()), i});
    f.names.push_back(ents[i].identity);
  }
  // Built from the finished names in their original order, before the spans are sorted, so ids[i]
  // stays the identity of entity i.
  for (const std::string& n : f.names) f.ids.push_back(util::EntityIdentity::qualified(n));
  // The sort must be stable: entities that start at the same byte keep the order of the list. In
  // the `require` test the whole file and function f both start at 0, and the file comes first
  // because the fixture names it first.
  std::stable_sort(f.spans.begin(), f.spans.end(),
                   [](const EntitySpan& a, const EntitySpan& b) { return a.start < b.start; });
  return f;
}

// Turns one walk's records into rows. The walk is used up on the way, so call this once per walk;
// bindings and requests are only read and keep the order in which they were recorded.
WalkOut collect(const Fixture& f, RefWalk& walk, const std::vector<RawBinding>& bindings,
                const std::vector<RawRequest>& requests) {
  WalkOut out;
  std::string_view src = f.root.src();
  // The locals have to be read first, because finalize_references() below is given the walk as an
  // rvalue and may empty it.
  for (const LocalDecl& d : walk.locals)
    out.locals.push_back(std::string(d.name.view()) + " [" + std::string(src.substr(d.start, d.end - d.start)) + "]");
  std::vector<RawRef> refs;
  finalize_references(std::move(walk), refs);
  for (const RawRef& r : refs) {
    out.refs.push_back(ref_row(r, src));
    // Counts are kept for calls alone, in the order of the reference rows, and an unknown count
    // prints as "?" and not as its sentinel number.
    if (r.kind == 0)
      out.counts.push_back(std::string(r.name.view()) + "/" +
                           (r.call_arity == util::kUnknownCount ? std::string("?") : std::to_string(r.call_arity)));
  }
  // A binding shows its name, type, origin number and the six bytes at its position, fewer at the
  // end of the source. Python's `x: int` parameter gives "x:int o2 @x: int", and the six bytes are
  // enough to tell a parameter's own position from the start of its function.
  for (const RawBinding& b : bindings)
    out.bindings.push_back(std::string(b.name.view()) + ":" + show(b.type) + " o" + std::to_string(b.origin) + " @" +
                           std::string(src.substr(b.position, 6)));
  for (const RawRequest& r : requests)
    out.requests.push_back(r.method + " " + std::string(r.target.view()) + " e" + std::to_string(r.entity) + " [" +
                           std::string(src.substr(r.start, r.end - r.start)) + "]");
  return out;
}

// The walk of the whole file; the walk over the file's node table must
// record the same.
WalkOut walk_file(SupportLang lang, std::string_view src, const std::vector<Ent>& ents) {
  // One fixture serves both passes, so a difference between them can come only from the node
  // table.
  Fixture f = make(lang, src, ents);
  const ResolvedRefSpec* spec = resolved_ref_spec(SgLang(lang));
  EXPECT_NE(spec, nullptr);
  // Built over the same tree the walk is given. Its nodes must belong to this root, not to another
  // parse of the same text.
  core::NodeTable table;
  EXPECT_TRUE(table.build(f.root.root().raw()));
  WalkOut out[2];
  // Pass 0 walks without the table and pass 1 with it. The walk and both vectors are created
  // inside the loop because the walk appends to them, and a shared vector would carry rows from
  // one pass into the next.
  for (int tabled = 0; tabled < 2; ++tabled) {
    RefWalk walk;
    std::vector<RawBinding> bindings;
    std::vector<RawRequest> requests;
    // The walk starts at the file root, so there is no parent node to pass (nullopt). The null
    // before the table argument is the place of the signer, which is used in a later test.
    walk_reference_tree(f.root.root(), std::nullopt, *spec, resolved_typefacts(SgLang(lang)), f.spans, f.ids, walk,
                        bindings, requests, nullptr, tabled ? &table : nullptr);
    out[tabled] = collect(f, walk, bindings, requests);
  }
  // Differences between the passes are reported here. The result of the walk without the table is
  // returned, so the expected rows in the tests are held against that one.
  EXPECT_EQ(out[1].refs, out[0].refs);
  EXPECT_EQ(out[1].bindings, out[0].bindings);
  EXPECT_EQ(out[1].requests, out[0].requests);
  EXPECT_EQ(out[1].locals, out[0].locals);
  return out[0];
}

using Rows = std::vector<std::string>;

TEST(RefWalkPython, CallsImportsSupertypesRoutesRequestsBindings) {
  // The first entity is the whole file, so its row number e0 marks what belongs to no class or
  // function. The decorated function's span begins at `@app.get`, which is why the route's rows
  // carry e3 and not e0.
  const char* src =
      "from a.b import c as d\n"
      "from . import c\n"
      "import os.path\n"
      "class Repo(Base):\n"
      "    def save2(self):\n"
      "        self.save()\n"
      "        requests.get('https://api/x', timeout=t)\n"
      "@app.get('/items/{id}')\n"
      "def read_item(x: int, y=2, *args, **kw):\n"
      "    pass\n";
  WalkOut o = walk_file(SupportLang::Python, src,
                        {{src, "m"},
                         {"class Repo(Base):\n    def save2(self):\n        self.save()\n        requests.get('https://api/x', timeout=t)\n", "Repo"},
                         {"def save2(self):\n        self.save()\n        requests.get('https://api/x', timeout=t)\n", "Repo.save2"},
                         {"@app.get('/items/{id}')\ndef read_item(x: int, y=2, *args, **kw):\n    pass\n", "read_item"}});
  // `import os.path` is split into name path and qualifier os, with the full path kept as its
  // alias. The route records its handler read_item as a call just before the call `app.get`
  // itself. The literal is broken after \x1e because B and a are hex digits and would otherwise be
  // read as part of the escape.
  EXPECT_EQ(o.refs, (Rows{
                        "import/1 c q=a.b as=d e0 [from a.b import c as d]",
                        "import/1 c q=. e0 [from . import c]",
                        "import/1 path q=os as=os.path e0 [import os.path]",
                        "super/0 Base e1 [class Repo(Base):\n    def save2(self):\n        self.save()\n        requests.get('https://api/x', timeout=t)]",
                        "call/2 save q=Repo as=?\x1e" "Base r=self e2 [self.save()]",
                        "call/3 get q=requests r=requests e2 [requests.get('https://api/x', timeout=t)] (3,timeout=0:t)",
                        "call/0 read_item e3 [read_item]",
                        "call/3 get q=app r=app e3 [app.get('/items/{id}')] (3)",
                    }));
  // `requests.get` gives a request, while `app.get` on a decorator declares a route and gives
  // none, though both calls take a path or address as a literal.
  EXPECT_EQ(o.requests, (Rows{"GET https://api/x e2 [requests.get('https://api/x', timeout=t)]"}));
  // A parameter gives two rows: origin 5 marks the name as local from the start of its function,
  // and origin 2 records the parameter at its own position with any type. For `x: int` these are
  // "x:- o5 @def re" and "x:int o2 @x: int". The starred names keep their stars in the second row
  // but not in the first.
  EXPECT_EQ(o.bindings, (Rows{"self:- o5 @def sa", "self:- o2 @self):", "x:- o5 @def re", "y:- o5 @def re",
                              "args:- o5 @def re", "kw:- o5 @def re", "x:int o2 @x: int", "y:- o2 @y=2, *",
                              "*args:- o2 @*args,", "**kw:- o2 @**kw):"}));
}

// Bare calls follow each language's scoping: a name bound earlier in the
// calling function is local (an import binding marked apart), a bare call
// names the caller's type where the language gives bare names an implicit
// receiver (and after it the types a static import brings in), or the
// package or namespace it is declared in (Perl, PHP), a Ruby bare word no
// local holds is such a call, and a static path keeps the modules it names
// where modules are files; a receiver written as a path of names is the
// path, `super` the base, an Elixir alias the module it stands for.
struct ScopingCase {
  // Becomes the suffix of the test's name, so it must be unique within the list and made of
  // letters, digits or underscores, as gtest requires.
  const char* name;
  SupportLang lang;
  std::string src;
  std::vector<Ent> ents;
  // In these rows sub 4 is a bare call still to be looked up, 5 a call of a name bound locally,
  // and 6 a call of a name the function itself imports. For calls, `as` can hold a reach list:
  // entries separated by \x1e, after a mark. In the Java rows an uncut list starts with "!" where
  // the caller's type names no base and "?" where it names some; "^" goes with `super`.
  Rows calls;
};

class RefWalkScoping : public ::testing::TestWithParam<ScopingCase> {};

// Each case goes through walk_file(), so every scoping rule is also checked against the node
// table.
TEST_P(RefWalkScoping, CallRows) {
  const ScopingCase& c = GetParam();
  WalkOut o = walk_file(c.lang, c.src, c.ents);
  Rows calls;
  // Type, import and supertype rows are dropped, so a case lists its calls alone, in the order the
  // walk gives them.
  for (const std::string& r : o.refs)
    if (r.starts_with("call/")) calls.push_back(r);
  EXPECT_EQ(calls, c.calls);
}

// The assignment makes `wait` count as bound by the function even though it is declared `global`,
// so the call expects sub 5: what it reaches is the assigned value and not the function around it.
constexpr const char* kScopeWait = "def wait(s):\n    global wait\n    wait = _poll\n    return wait(s)\n";
// The loop variable `rule` and the `f` unpacked in the `with` are bound names, so their calls are
// sub 5. `self.x = 1` sets an attribute and binds no bare name, so `x()` stays sub 4.
constexpr const char* kScopeRun =
    "def run(h, rules):\n    helper(h)\n    for rule in rules:\n        rule(h)\n"
    "    with open(h) as (f, g):\n        f()\n    self.x = 1\n    x()\n";
// The import inside the function is what the call means, not the function of the same name. Its
// row has sub 6 and as=25, the byte where the import begins: 21 bytes for the `def` line with its
// newline, then 4 blanks. The second function shares no such import and expects sub 4.
constexpr const char* kScopeTemplatize = "def templatize(src):\n    from .template import templatize\n    return templatize(src)\n";
constexpr const char* kScopeOther = "def other(src):\n    return templatize(src)\n";
// `check()` and `this.check()` must reach the same type, so both rows carry q=Repo with the mark
// "!"; they differ in the sub, 4 against 2. `Util.log()` names its own receiver and gets no reach
// list.
constexpr const char* kScopeRepo = "class Repo {\n  void save() { check(); Util.log(); this.check(); }\n  void check() {}\n}\n";
// A member defined outside its class takes its type from the qualified name. The row has q=Repo
// without the namespace, and the same call in a free function has no qualifier.
constexpr const char* kScopeCpp = "void ns::Repo::save() { check(); }\nvoid free() { check(); }\n";
// Modules in a path are kept, `crate` is dropped (`crate::a::b::f` has q=a::b) and `Self` becomes
// Span. The bare `k()` gets no qualifier although it sits in an impl, since Rust gives bare names
// no implicit receiver.
constexpr const char* kScopeSpan =
    "impl Span {\n  fn call_site() -> Span {\n    imp::Span::call_site();\n"
    "    crate::a::b::f();\n    super::g();\n    Self::h();\n    k();\n  }\n}\n";
constexpr const char* kScopeLua = "function run() helper() end\n";
// Both functions bind their own `f`, so the calls in inner and outer are both sub 5. The call in
// the separate function `later` expects sub 4, which fails if a binding outlives the function that
// made it.
constexpr const char* kScopeOuter =
    "def outer():\n    f = make()\n    def inner():\n        f = other()\n        return f()\n"
    "    f()\n    return inner\n";
constexpr const char* kScopeLater = "def later():\n    return f()\n";
// The reach list runs from the bases outward: Base first, then the enclosing Outer marked with
// \x1c. The qualifier is the path Outer::Inner, not the bare class name.
constexpr const char* kScopeNested =
    "class Outer {\n  class Inner extends Base {\n    void go() { ping(); }\n  }\n}\n";
// `self::b()` is placed in module m, while `super::c()` gets a sub of its own, 7, and no
// qualifier. P is a type parameter, so `P::e(p)` must not take P as a qualifier, and the parameter
// `p` called as a function is sub 5.
constexpr const char* kScopeRustRelative =
    "mod m {\n  fn a() { self::b(); super::c(); }\n}\nfn d<P: T>(p: P) { P::e(p); p(); }\n";
// Covers binders without an assignment: a parameter, a comprehension variable and a lambda
// parameter. `g(1)` stands before the `for g` that binds it and is still sub 5. `j()` comes after
// all of them and is sub 4, so their names do not leak.
constexpr const char* kScopeBindersF =
    "def f(key, *rest):\n    return key(1) + [g(1) for g in rest][0] + (lambda h: h())(1) + j()\n";
// In `let byte = byte(v)` the value is read before the name is bound, so that call is sub 4 and
// the next `byte()` is sub 5. In h the binding ends with its match arm, so `byte()` in the other
// arm is sub 4. `Some` in the `let` pattern is matched and not bound, so the later `Some(b)` is
// sub 4 too.
constexpr const char* kScopeLetValue =
    "fn f(v: u8) {\n  let byte = byte(v);\n  byte();\n  struct S;\n  impl S { fn g() { g(); } }\n}\n"
    "fn h(v: u8) {\n  match v { 0 => { let byte = 1; } _ => { byte(); } }\n  let Some(b) = v else { return };\n"
    "  Some(b);\n}\n";
// The same rule for Go's `:=`: the call on the right is sub 4 and the one on the next line is sub
// 5.
constexpr const char* kScopeGoShortVar = "package p\n\nfunc g(x int) int {\n\tkey := key(x)\n\treturn key(x)\n}\n";
// Sources that wrap a smaller text are joined from the constant that also serves as the entity's
// text. The two cannot drift apart, and make() is sure to find the text.
const std::string kScopeBinders = std::string("class C:\n    x = build()\n\n") + kScopeBindersF;
// Four ways to call one name: bare (qualified by the current package), by package path (sub 1), on
// a class name and on an object (both sub 3, with `$` kept in q=$o).
constexpr const char* kScopePerlRun = "sub run { helper(); A::helper(); A->helper(); $o->helper(); }";
constexpr const char* kScopePerlRun2 = "sub run2 { helper(); }";
constexpr const char* kScopePerlRun3 = "sub run3 { helper(); }";
// `package B;` holds until the end of the file, but `package C { }` only inside its braces. So
// run2 has q=C while run3, which follows the block, is back to q=B.
const std::string kScopePerl = std::string("package A;\nsub helper { 1 }\npackage B;\n") + kScopePerlRun +
                               "\npackage C {\n  " + kScopePerlRun2 + "\n}\n" + kScopePerlRun3 + "\n";
// The bare call takes the namespace App\Util as its qualifier. The call that starts with a
// backslash is absolute and is recorded as Other\Place, without that first backslash.
constexpr const char* kScopePhp =
    "<?php\nnamespace App\\Util;\nfunction run() { helper(); \\Other\\Place\\fmt(); }\n";
// The words x, a, q and r are bound by an assignment, a parameter, a block parameter and a
// multiple assignment, so they give no row. `helper` and the receiver `z` are bound nowhere and
// count as calls. `a.m` is sub 2 since `a` is a local value, whereas `z.m` keeps q=z.
constexpr const char* kScopeRubyWords =
    "def run(a)\n  x = 1\n  x\n  a\n  helper\n  a.m\n  z.m\n  [1].each { |q| q }\n  p, r = 1, 2\n  r\nend\n";
// The module M shows up in the qualifier M::C but not in the reach list, which holds only the base
// B. A nested Java class differs here, as it also reaches the types around it.
constexpr const char* kScopeRubyNestedRun = "def run\n      helper\n    end";
const std::string kScopeRubyNested =
    std::string("module M\n  class C < B\n    ") + kScopeRubyNestedRun + "\n  end\nend\n";
constexpr const char* kScopeSuperM = "m() { return super.m(); }";
const std::string kScopeSuper = std::string("class B extends A {\n  ") + kScopeSuperM + "\n}\n";
// Kotlin lists interfaces and the base class together. The base is the one written with
// constructor parentheses, so `super` means AbstractColl although Coll comes first.
constexpr const char* kScopeKotlinSuperM = "override fun retain(): Int = super.retain()";
const std::string kScopeKotlinSuper =
    std::string("class Vals : Coll<Int>, AbstractColl<Int>() {\n  ") + kScopeKotlinSuperM + "\n}\n";
// A receiver written as a dotted path is recorded with :: between its parts, as in q=B::Factory,
// and has no receiver name, unlike a receiver that is a single name.
constexpr const char* kScopeKotlinPaths = "fun use() = B.Factory.make() + C.Companion.make() + x.y.z()\n";
// `Util` is replaced by the module its alias stands for and `O` by the one named after `as:`,
// while the already full `MyApp.Util` stays as it is. The bare `k(x)` may come from the imported
// module, so MyApp.Helpers joins its reach list.
constexpr const char* kScopeElixirRun = "def run(x), do: Util.f(x) + O.g(x) + MyApp.Util.h(x) + k(x)";
const std::string kScopeElixir =
    std::string("defmodule B do\n  alias MyApp.Util\n  alias MyApp.Other, as: O\n  import MyApp.Helpers\n  ") +
    kScopeElixirRun + "\nend\n";
// An on-demand static import adds the imported type behind the caller's own, marked \x1c like an
// enclosing type. The package is kept in the path: p::Util here, and A.B::Util for the C# `using
// static` below.
constexpr const char* kScopeJavaStatic = "import static p.Util.*;\nclass A {\n  void run() { helper(); }\n}\n";
constexpr const char* kScopeCsStatic = "using static A.B.Util;\nclass C {\n  void Run() { Helper(); }\n}\n";
// `Config` is declared inside App, so the call through it is qualified by its path from there,
// App::Config. The base keeps the form in which it was written, ns::Base.
constexpr const char* kScopeCppNested =
    "struct App : ns::Base {\n  struct Config { static int load(); };\n"
    "  int run() { return Config::load() + helper(); }\n};\n";
constexpr const char* kScopeCppRun = "int run() { return Config::load() + helper(); }";
// A Kotlin nested class has no outer instance. Outer therefore appears with the separate mark
// \x1d, while its companion is listed as Outer::Maker with the usual \x1c; the sibling class Part
// does not appear.
constexpr const char* kScopeKotlinNested =
    "class Outer {\n  class Part\n  class Nested { fun go() = helper() }\n"
    "  companion object Maker { fun make() = 1 }\n}\n";
// `include M::N` puts both the module and M::N::ClassMethods in the reach list behind the base
// A::B. The `include` line is itself a bare call and has a row too.
constexpr const char* kScopeRubyIncludes = "class C < A::B\n  include M::N\n  def go\n    run()\n  end\nend\n";

// A class naming 70 bases (B0 twice) and a class nested 18 deep: a call's
// reach list holds 64 names and 16 types at most, each once, then is
// marked cut ('+').
std::string names_from(const char* prefix, int from, int to, const char* sep) {
  // The range excludes `to`, and no separator precedes the first name: ("B", 0, 3, ", ") gives
  // "B0, B1, B2".
  std::string out;
  for (int i = from; i < to; ++i) out += (i == from ? "" : sep) + std::string(prefix) + std::to_string(i);
  return out;
}
// The header writes 71 names, 70 of them different. Had the second B0 taken a place of its own,
// the list would stop at B62 and not at B63.
const std::string kScopeWideHead = "class K implements B0, " + names_from("B", 0, 70, ", ") +
                                   " {\n  void go() { m(); this.m(); }\n}\n";
const std::string kScopeWideList = "?+\x1e" + names_from("B", 0, 64, "\x1e");
// Class i encloses class i + 1 and the call sits in the innermost, so deep_nest(2) reads "class A0
// { class A1 { void go() { ping(); } } }".
std::string deep_nest(int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += "class A" + std::to_string(i) + " { ";
  out += "void go() { ping(); }";
  for (int i = 0; i < depth; ++i) out += " }";
  return out + "\n";
}
const std::string kScopeDeepNest = deep_nest(18);
// The innermost types around A17, innermost first, to the 16th, each
// written as the path from the type that declares it.
const std::string kScopeJavaAnonRun =
    "void run() {\n    Runnable r = new Runnable() {\n      void helper() {}\n"
    "      public void run() { helper(); other(); this.helper(); super.base(); }\n    };\n"
    "    Runnable s = () -> other();\n  }";
const std::string kScopeJavaAnon = "class Outer {\n  " + kScopeJavaAnonRun + "\n}\n";
// The call is looked up on the extension's receiver type. T is a type parameter, so its bound Sink
// stands in for it. The bare call is marked "*" and the one through `this` is marked "?".
constexpr const char* kScopeKotlinExt = "fun <T : Sink> T.put(x: Int) { append(x) }\nfun Sink.put2() { this.flush() }\n";
// A prepended module carries the mark \x1b in front of its name, which tells it apart from an
// included module or a base, listed without a mark.
constexpr const char* kScopeRubyPrepend = "class Dog\n  prepend Loud\n  def go\n    speak()\n  end\nend\n";

// Counts from 16 down to 2, which gives 15 entries from A15::A16 to A1::A2. With the caller's own
// A16::A17 that makes 16 types; A1 and A0 fall off, hence the "+". The literal is split before A
// because A is a hex digit and would extend the escape.
const std::string kScopeDeepList = [] {
  std::string out;
  for (int i = 16; i >= 2; --i) out += "\x1e\x1c" "A" + std::to_string(i - 1) + "::A" + std::to_string(i);
  return out;
}();

// The strings here are compared in full, so a change to how reach lists are written shows up in
// many cases at once. The last argument names each case after its `name` field instead of its
// index.
INSTANTIATE_TEST_SUITE_P(
    RefWalk, RefWalkScoping,
    ::testing::Values(
        ScopingCase{"PythonRebound", SupportLang::Python, kScopeWait, {{kScopeWait, "wait"}},
                    {"call/5 wait e0 [wait(s)] (0:s)"}},
        ScopingCase{"PythonLoopWithAndModuleNames", SupportLang::Python, kScopeRun, {{kScopeRun, "run"}},
                    {"call/4 helper e0 [helper(h)] (0:h)", "call/5 rule e0 [rule(h)] (0:h)",
                     "call/4 open e0 [open(h)] (0:h)", "call/5 f e0 [f()]", "call/4 x e0 [x()]"}},
        ScopingCase{"PythonImportInFunction", SupportLang::Python,
                    std::string(kScopeTemplatize) + kScopeOther,
                    {{kScopeTemplatize, "templatize"}, {kScopeOther, "other"}},
                    {"call/6 templatize as=25 e0 [templatize(src)] (0:src)",
                     "call/4 templatize e1 [templatize(src)] (0:src)"}},
        ScopingCase{"PythonNestedScopesEnd", SupportLang::Python, std::string(kScopeOuter) + "\n" + kScopeLater,
                    {{kScopeOuter, "outer"}, {kScopeLater, "later"}},
                    {"call/4 make e0 [make()]", "call/4 other e0 [other()]", "call/5 f e0 [f()]", "call/5 f e0 [f()]",
                     "call/4 f e1 [f()]"}},
        ScopingCase{"JavaImplicitReceiver", SupportLang::Java, kScopeRepo,
                    {{kScopeRepo, "Repo"}, {"void save() { check(); Util.log(); this.check(); }", "Repo.save"}},
                    {"call/4 check q=Repo as=! e1 [check()]", "call/3 log q=Util r=Util e1 [Util.log()]",
                     "call/2 check q=Repo as=! e1 [this.check()]"}},
        ScopingCase{"CppNestedTypeByItsPathAndBaseAsWritten", SupportLang::Cpp, kScopeCppNested,
                    {{kScopeCppNested, "App"}, {kScopeCppRun, "App.run"}},
                    {"call/1 load q=App::Config e1 [Config::load()]", "call/4 helper q=App as=?\x1ens::Base e1 [helper()]"}},
        ScopingCase{"KotlinNestedClassReachesCompanionsAndNestedTypesOnly", SupportLang::Kotlin, kScopeKotlinNested,
                    {{kScopeKotlinNested, "Outer"}},
                    {"call/4 helper q=Outer::Nested as=!\x1e\x1dOuter\x1e\x1cOuter::Maker e0 [helper()]"}},
        ScopingCase{"RubyIncludesAreBases", SupportLang::Ruby, kScopeRubyIncludes,
                    {{kScopeRubyIncludes, "C"}, {"def go\n    run()\n  end", "C.go"}},
                    {"call/4 include q=C as=?\x1e" "A::B\x1eM::N\x1eM::N::ClassMethods e0 [include M::N]",
                     "call/4 run q=C as=?\x1e" "A::B\x1eM::N\x1eM::N::ClassMethods e1 [run()]"}},
        ScopingCase{"CppOutOfLineMember", SupportLang::Cpp, kScopeCpp,
                    {{"void ns::Repo::save() { check(); }", "ns::Repo::save"}, {"void free() { check(); }", "free"}},
                    {"call/4 check q=Repo e0 [check()]", "call/4 check e1 [check()]"}},
        ScopingCase{"RustPathModules", SupportLang::Rust, kScopeSpan, {{kScopeSpan, "Span.call_site"}},
                    {"call/1 call_site q=imp::Span e0 [imp::Span::call_site()]",
                     "call/1 f q=a::b e0 [crate::a::b::f()]", "call/2 g e0 [super::g()]",
                     "call/1 h q=Span e0 [Self::h()]", "call/4 k e0 [k()]"}},
        ScopingCase{"JavaNestedClassReachesBasesThenEnclosingTypes", SupportLang::Java, kScopeNested,
                    {{kScopeNested, "Outer"}},
                    {"call/4 ping q=Outer::Inner as=?\x1e" "Base\x1e\x1cOuter e0 [ping()]"}},
        ScopingCase{"RustModuleRelativePathsAndTypeParameters", SupportLang::Rust, kScopeRustRelative,
                    {{"fn a() { self::b(); super::c(); }", "m.a"}, {"fn d<P: T>(p: P) { P::e(p); p(); }", "d"}},
                    {"call/1 b q=m e0 [self::b()]", "call/7 c e0 [super::c()]", "call/2 e e1 [P::e(p)] (0:p)",
                     "call/5 p e1 [p()]"}},
        ScopingCase{"PythonClassBodyParametersLambdasComprehensions", SupportLang::Python, kScopeBinders,
                    {{"x = build()", "C.x"}, {kScopeBindersF, "f"}},
                    {"call/4 build q=C as=! e0 [build()]", "call/5 key e1 [key(1)] (3)", "call/5 g e1 [g(1)] (3)",
                     "call/5 h e1 [h()]", "call/4 j e1 [j()]"}},
        ScopingCase{"RustDeclarationBindsAfterItsValue", SupportLang::Rust, kScopeLetValue,
                    {{kScopeLetValue, "f"}},
                    {"call/4 byte e0 [byte(v)] (0:v)", "call/5 byte e0 [byte()]", "call/4 g e0 [g()]",
                     "call/4 byte e0 [byte()]", "call/4 Some e0 [Some(b)] (0:b)"}},
        ScopingCase{"GoShortVariableBindsAfterItsValue", SupportLang::Go, kScopeGoShortVar,
                    {{"func g(x int) int {\n\tkey := key(x)\n\treturn key(x)\n}", "g"}},
                    {"call/4 key e0 [key(x)] (0:x)", "call/5 key e0 [key(x)] (0:x)"}},
        ScopingCase{"JavaWideHeaderCutsTheReachList", SupportLang::Java, kScopeWideHead, {{kScopeWideHead, "K"}},
                    {"call/4 m q=K as=" + kScopeWideList + " e0 [m()]",
                     "call/2 m q=K as=" + kScopeWideList + " e0 [this.m()]"}},
        ScopingCase{"JavaDeepNestingCutsTheReachList", SupportLang::Java, kScopeDeepNest,
                    {{kScopeDeepNest, "A0"}},
                    {"call/4 ping q=A16::A17 as=?+" + kScopeDeepList + " e0 [ping()]"}},
        ScopingCase{"UnscopedLanguageKeepsPlainCalls", SupportLang::Lua, kScopeLua, {{kScopeLua, "run"}},
                    {"call/0 helper e0 [helper()]"}},
        ScopingCase{"PerlPackagesQualifyBareCalls", SupportLang::Perl, kScopePerl,
                    {{kScopePerlRun, "run"}, {kScopePerlRun2, "run2"}, {kScopePerlRun3, "run3"}},
                    {"call/4 helper q=B e0 [helper()]", "call/1 helper q=A e0 [A::helper()]",
                     "call/3 helper q=A e0 [A->helper()]", "call/3 helper q=$o e0 [$o->helper()]",
                     "call/4 helper q=C e1 [helper()]", "call/4 helper q=B e2 [helper()]"}},
        ScopingCase{"PhpNamespaceQualifiesBareCalls", SupportLang::Php, kScopePhp,
                    {{"function run() { helper(); \\Other\\Place\\fmt(); }", "run"}},
                    {"call/4 helper q=App\\Util e0 [helper()]",
                     "call/1 fmt q=Other\\Place e0 [\\Other\\Place\\fmt()]"}},
        ScopingCase{"RubyBareWordsNoLocalHolds", SupportLang::Ruby, kScopeRubyWords, {{kScopeRubyWords, "run"}},
                    {"call/4 helper e0 [helper]", "call/2 m e0 [a.m]", "call/3 m q=z e0 [z.m]", "call/4 z e0 [z]",
                     "call/2 each e0 [[1].each { |q| q }]"}},
        ScopingCase{"RubyWordReachesItsClassAndBasesOnly", SupportLang::Ruby, kScopeRubyNested,
                    {{kScopeRubyNestedRun, "C.run"}}, {"call/4 helper q=M::C as=?\x1e" "B e0 [helper]"}},
        ScopingCase{"JavaScriptSuperNamesTheBase", SupportLang::JavaScript, kScopeSuper, {{kScopeSuperM, "B.m"}},
                    {"call/2 m q=A as=^ e0 [super.m()]"}},
        ScopingCase{"KotlinSuperNamesTheConstructedBase", SupportLang::Kotlin, kScopeKotlinSuper,
                    {{kScopeKotlinSuperM, "Vals.retain"}}, {"call/2 retain q=AbstractColl as=^ e0 [super.retain()]"}},
        ScopingCase{"KotlinReceiverWrittenAsAPath", SupportLang::Kotlin, kScopeKotlinPaths,
                    {{kScopeKotlinPaths, "use"}},
                    {"call/3 make q=B::Factory e0 [B.Factory.make()]",
                     "call/3 make q=C::Companion e0 [C.Companion.make()]", "call/3 z q=x::y e0 [x.y.z()]"}},
        ScopingCase{"ElixirAliasesAndImports", SupportLang::Elixir, kScopeElixir, {{kScopeElixirRun, "B.run"}},
                    {"call/3 f q=MyApp.Util e0 [Util.f(x)]", "call/3 g q=MyApp.Other e0 [O.g(x)]",
                     "call/3 h q=MyApp.Util e0 [MyApp.Util.h(x)]", "call/4 k q=B as=?\x1eMyApp.Helpers e0 [k(x)]"}},
        ScopingCase{"JavaStaticImportOnDemand", SupportLang::Java, kScopeJavaStatic,
                    {{"void run() { helper(); }", "A.run"}}, {"call/4 helper q=A as=!\x1e\x1cp::Util e0 [helper()]"}},
        ScopingCase{"CSharpUsingStatic", SupportLang::CSharp, kScopeCsStatic, {{"void Run() { Helper(); }", "C.Run"}},
                    {"call/4 Helper q=C as=!\x1e\x1c" "A.B::Util e0 [Helper()]"}},
        ScopingCase{"JavaAnonymousClassComesBeforeTheClassAroundIt", SupportLang::Java, kScopeJavaAnon,
                    {{kScopeJavaAnon, "Outer"}, {kScopeJavaAnonRun, "Outer.run"}},
                    {"call/5 helper e1 [helper()]", "call/4 other q=Runnable as=?\x1eRunnable\x1e\x1cOuter e1 [other()]",
                     "call/5 helper e1 [this.helper()]", "call/2 base q=Runnable as=^ e1 [super.base()]",
                     "call/4 other q=Outer as=! e1 [other()]"}},
        ScopingCase{"KotlinExtensionReceiverComesFirst", SupportLang::Kotlin, kScopeKotlinExt,
                    {{"fun <T : Sink> T.put(x: Int) { append(x) }", "put"}, {"fun Sink.put2() { this.flush() }", "put2"}},
                    {"call/4 append q=Sink as=*\x1eSink e0 [append(x)]", "call/2 flush q=Sink as=?\x1eSink e1 [this.flush()]"}},
        ScopingCase{"RubyPrependedModuleIsMarked", SupportLang::Ruby, kScopeRubyPrepend, {{kScopeRubyPrepend, "Dog"}},
                    {"call/4 prepend q=Dog as=?\x1e\x1bLoud e0 [prepend Loud]", "call/4 speak q=Dog as=?\x1e\x1bLoud e0 [speak()]"}}),
    [](const ::testing::TestParamInfo<ScopingCase>& i) { return std::string(i.param.name); });

// A call's argument count as its list writes it: a Kotlin trailing lambda
// is one more, a spread argument leaves it unknown.
TEST(RefWalkCounts, ArgumentsOfEachCall) {
  struct Case {
    SupportLang lang;
    const char* src;
    std::vector<Ent> ents;
    Rows counts;
  };
  const Case cases[] = {
      {SupportLang::Java, "class A { void f() { g(); h(1, /* c */ 2); k(x.y(3)); } }",
       {{"void f() { g(); h(1, /* c */ 2); k(x.y(3)); }", "A.f"}}, {"g/0", "h/2", "k/1", "y/1"}},
      {SupportLang::Kotlin, "fun f() { g(1) { 2 }; h { }; k(*xs); m(a = 1) }",
       {{"fun f() { g(1) { 2 }; h { }; k(*xs); m(a = 1) }", "f"}}, {"g/2", "h/1", "k/?", "m/1"}},
  };
  for (const Case& c : cases) {
    WalkOut o = walk_file(c.lang, c.src, c.ents);
    EXPECT_EQ(o.counts, c.counts) << c.src;
  }
}

TEST(RefWalkGo, StringImportConstructedBindingAndMethodFromArgument) {
  const char* src =
      "package main\n"
      "import \"fmt\"\n"
      "import \"bad path\"\n"
      "func F() {\n"
      "\tf := &Foo{}\n"
      "\treq, _ := http.NewRequest(\"POST\", \"/a\", nil)\n"
      "\tfmt.Println(f, req)\n"
      "}\n";
  WalkOut o = walk_file(SupportLang::Go, src, {{src, "main"}, {"func F() {", "F"}});
  // Entity 1 covers only the function's head: the body belongs to the file.
  EXPECT_EQ(o.refs, (Rows{
                        "import/0 fmt e0 [\"fmt\"]",
                        "type/0 Foo e0 [Foo]",
                        "call/3 NewRequest q=http r=http e0 [http.NewRequest(\"POST\", \"/a\", nil)] (3,3,3)",
                        "call/3 Println q=fmt r=fmt e0 [fmt.Println(f, req)] (0:f,0:req)",
                    }));
  // The method comes from the first argument and the path from the second, since `NewRequest` does
  // not say in its name which method is used.
  EXPECT_EQ(o.requests, (Rows{"POST /a e0 [http.NewRequest(\"POST\", \"/a\", nil)]"}));
  // The locals are declared in their function, whether or not a type is read.
  EXPECT_EQ(o.bindings, (Rows{"f:Foo o1 @f := &", "f:- o5 @\n\treq,", "req:- o5 @\n\tfmt."}));
}


TEST(RefWalkRust, PathsImportsConstructorsAndChainedCalls) {
  const char* src =
      "use std::collections::HashMap;\n"
      "use super::x;\n"
      "fn g<T>(t: T) -> Foo {\n"
      "    crate::util::f();\n"
      "    super::f();\n"
      "    let a = Foo::new();\n"
      "    f(x)(y);\n"
      "    self.run();\n"
      "}\n"
      "impl Display for Foo {}\n";
  WalkOut o = walk_file(SupportLang::Rust, src, {{src, "m"}, {"fn g<T>(t: T) -> Foo {", "g"}});
  // `std` and `crate` are dropped from qualifiers, and `super` leaves none. `f(x)(y)` gives a
  // single row for the outer call, with the name f and the outer argument y. T is a type
  // parameter, so the parameter `t: T` adds no type row.
  EXPECT_EQ(o.refs, (Rows{
                        "import/1 HashMap q=collections e0 [use std::collections::HashMap;]",
                        "import/0 x e0 [use super::x;]",
                        "type/0 Foo e1 [Foo]",
                        "call/1 f q=util e0 [crate::util::f()]",
                        "call/2 f e0 [super::f()]",
                        "call/1 new q=Foo e0 [Foo::new()]",
                        "call/4 f e0 [f(x)(y)] (0:y)",
                        "call/2 run q=m e0 [self.run()]",
                        "super/0 Display e0 [impl Display for Foo {}]",
                    }));
  // The type parameter hides its name over the whole function item, from `fn` to the closing
  // brace, and not just in the list that declares it.
  EXPECT_EQ(o.locals, (Rows{"T [fn g<T>(t: T) -> Foo {\n    crate::util::f();\n    super::f();\n    let a = "
                            "Foo::new();\n    f(x)(y);\n    self.run();\n}]"}));
  // Origin 4 is a function's return type, origin 1 a type taken from the constructing value and
  // origin 2 a parameter. `a` has its type at the start of the `let` but becomes local only after
  // it.
  EXPECT_EQ(o.bindings,
            (Rows{"g:Foo o4 @fn g<T", "t:- o5 @fn g<T", "t:T o2 @t: T) ", "a:Foo o1 @let a ", "a:- o5 @\n    f"}));
}

TEST(RefWalkPhp, ScopedCallsNameTheClassForSelf) {
  const char* src =
      "<?php\n"
      "class Repo {\n"
      "  function save() {\n"
      "    Foo::bar();\n"
      "    self::bar();\n"
      "    static::baz();\n"
      "    $this->go();\n"
      "    $obj->go();\n"
      "  }\n"
      "}\n";
  // The class and method entities cover just their heads, and a third entity covers the body, so
  // every call must be e2. Its identity Repo.save names the class that `self`, `static` and
  // `$this` stand for.
  WalkOut o = walk_file(SupportLang::Php, src, {{"class Repo {", "Repo"}, {"function save() {", "Repo.save"},
                                                {"Foo::bar();\n    self::bar();\n    static::baz();\n    $this->go();\n    $obj->go();", "Repo.save"}});
  EXPECT_EQ(o.refs, (Rows{
                        "call/1 bar q=Foo e2 [Foo::bar()]",
                        "call/1 bar q=Repo e2 [self::bar()]",
                        "call/1 baz q=Repo e2 [static::baz()]",
                        "call/2 go q=Repo as=! e2 [$this->go()]",
                        "call/3 go q=$obj e2 [$obj->go()]",
                    }));
}

TEST(RefWalkJava, ReceiversAndDeclarations) {
  const char* src =
      "class A extends B implements C {\n"
      "  void m() {\n"
      "    obj.foo(x);\n"
      "    this.foo();\n"
      "    var n = 3;\n"
      "    var s = new Foo();\n"
      "    Foo f = new Foo(), g;\n"
      "  }\n"
      "}\n";
  WalkOut o = walk_file(SupportLang::Java, src, {{src, "A"}, {"void m() {", "A.m"}});
  // Foo is written several times in this entity but is recorded once. The reach list of
  // `this.foo()` holds the extended class first and then the implemented interface.
  EXPECT_EQ(o.refs, (Rows{
                        "super/0 B e0 [extends B]",
                        "super/0 C e0 [implements C]",
                        "call/3 foo q=obj r=obj e0 [obj.foo(x)] (0:x)",
                        "call/2 foo q=A as=?\x1e" "B\x1e" "C e0 [this.foo()]",
                        "type/0 Foo e0 [Foo]",
                    }));
  // `var n = 3` has no type to read, so n is only marked local. For `var s` the type comes from
  // the constructor (origin 1). The written type Foo counts for both declarators, f and g, with
  // origin 0.
  EXPECT_EQ(o.bindings, (Rows{"n:- o5 @n = 3;", "s:Foo o1 @s = ne", "f:Foo o0 @f = ne", "g:Foo o0 @g;\n  }"}));
}

TEST(RefWalkTypeScript, ChainsTypeParametersAndRequests) {
  const char* src =
      "function g<T>(x: T): Foo {\n"
      "  a.b().c();\n"
      "  client.get('/users');\n"
      "  return x;\n"
      "}\n"
      "let y: T;\n"
      "function h(u) {}\n";
  WalkOut o = walk_file(SupportLang::TypeScript, src, {{src, "m"}});
  // T is hidden inside g, where it is a type parameter, but `let y: T` lies outside and does refer
  // to a type T. In the chain the outer call `c` comes first and has no qualifier, because its
  // receiver is a call and not a name.
  EXPECT_EQ(o.refs, (Rows{
                        "type/0 Foo e0 [Foo]",
                        "call/2 c e0 [a.b().c()]",
                        "call/3 b q=a r=a e0 [a.b()]",
                        "call/3 get q=client r=client e0 [client.get('/users')] (3)",
                        "type/0 T e0 [T]",
                    }));
  EXPECT_EQ(o.requests, (Rows{"GET /users e0 [client.get('/users')]"}));
  EXPECT_EQ(o.bindings, (Rows{"g:Foo o4 @functi", "x:- o5 @functi", "x:T o2 @x: T):", "y:T o0 @y: T;\n", "u:- o5 @functi",
                              "u:- o2 @u) {}\n"}));
}

TEST(RefWalkC, StructSpecifierIsAReferenceOnlyWithoutBody) {
  const char* src = "struct S { int a; };\nstruct T t;\n#include <stdio.h>\n";
  WalkOut o = walk_file(SupportLang::C, src, {{src, "m"}});
  // `struct S` with a body is a definition and gives no row. The include's span takes in its line
  // break, hence the newline inside the brackets.
  EXPECT_EQ(o.refs, (Rows{"type/0 T e0 [T]", "import/0 stdio.h e0 [#include <stdio.h>\n]"}));
}

TEST(RefWalkElixir, DefinitionsAreNotCalls) {
  const char* src = "defmodule M do\n  def foo(x) do\n    bar(x)\n  end\nend\n";
  WalkOut o = walk_file(SupportLang::Elixir, src, {{src, "M"}});
  // `defmodule` and `def foo(x)` have the shape of calls in Elixir's syntax tree and must be left
  // out, the function head as well as the keyword.
  EXPECT_EQ(o.refs, (Rows{"call/4 bar e0 [bar(x)]"}));
}

TEST(RefWalkJavaScript, RequireIsAnImportOfTheOutermostEntity) {
  const char* src = "function f() {\n  const _ = require('lodash');\n  g();\n}\n";
  WalkOut o = walk_file(SupportLang::JavaScript, src, {{src, "outer"}, {"function f() {\n  const _ = require('lodash');\n  g();\n}", "f"}});
  // The function's own import (LocalImport, 6): it binds nothing outside f.
  EXPECT_EQ(o.refs, (Rows{"import/6 lodash e0 [require('lodash')]", "call/4 g e1 [g()]"}));
}

TEST(RefWalkRoutes, HandlersPathsAndRequests) {
  // Each line varies one condition. A route needs a path that starts with a slash, or an
  // upper-case method, a blank and then the path; so "users", "get /x", " /x" and "GET/x" give no
  // handler. Likewise the lower-case "post" and the relative "users" give no request.
  const char* src =
      "package main\n"
      "func F() {\n"
      "\tr.HandleFunc(\"/users\", listUsers)\n"
      "\tr.GET(\"users\", skipped)\n"
      "\tmux.Handle(\"GET /x\", h.Serve)\n"
      "\tmux.Handle(\"get /x\", lower)\n"
      "\tmux.Handle(\" /x\", space)\n"
      "\tmux.Handle(\"GET/x\", noblank)\n"
      "\tnc.Subscribe(\"orders\", onOrder)\n"
      "\thttp.NewRequest(\"post\", \"/a\", nil)\n"
      "\thttp.Get(\"users\")\n"
      "\tother.Get(\"/u\")\n"
      "\tnc.Publish(\"has space\", \"orders.created\")\n"
      "}\n";
  WalkOut o = walk_file(SupportLang::Go, src, {{src, "F"}});
  // Handler rows are picked by shape: their snippet is a bare name or member, while the call rows
  // contain a parenthesis from the source text.
  Rows handlers;
  for (const std::string& r : o.refs)
    if (r.find("[\"") == std::string::npos && r.find("(") == std::string::npos) handlers.push_back(r);
  // A node that is both a route and a call gives the handler first.
  ASSERT_GE(o.refs.size(), 2u);
  EXPECT_EQ(o.refs[0], "call/0 listUsers e0 [listUsers]");
  EXPECT_TRUE(o.refs[1].starts_with("call/3 HandleFunc q=r r=r e0 [r.HandleFunc(")) << o.refs[1];
  EXPECT_EQ(handlers, (Rows{"call/0 listUsers e0 [listUsers]", "call/3 Serve q=h e0 [h.Serve]",
                            "call/0 onOrder e0 [onOrder]"}));
  // The first argument of `Publish` has a blank and cannot be a topic, so the next literal is
  // tried and becomes the event.
  EXPECT_EQ(o.requests, (Rows{"EVENT orders.created e0 [nc.Publish(\"has space\", \"orders.created\")]"}));
}

TEST(RefWalkRoutes, LongTopicsAreSkipped) {
  // A 257-character literal is passed over like one with a blank, and the following literal
  // 'ok.topic' is used. `fetch('users')` gives nothing as its path lacks the leading slash, which
  // leaves two requests.
  std::string topic(257, 'a');
  std::string src = "function f() {\n  emit('" + topic + "', 'ok.topic');\n  fetch('users');\n  fetch('/v');\n}\n";
  WalkOut o = walk_file(SupportLang::JavaScript, src, {{src, "f"}});
  ASSERT_EQ(o.requests.size(), 2u);
  EXPECT_TRUE(o.requests[0].starts_with("EVENT ok.topic e0"));
  EXPECT_TRUE(o.requests[1].starts_with("GET /v e0"));
}

TEST(RefWalkSpans, EnclosingAndOutermost) {
  // Entities 2 and 3 share one span on purpose, to fix which of two equal spans wins. The
  // positions asked of each SpanCursor in this test rise from call to call.
  std::vector<EntitySpan> spans = {{0, 100, 0}, {10, 20, 1}, {30, 40, 2}, {30, 40, 3}};
  SpanCursor c(spans);
  EXPECT_EQ(c.enclosing(5), 0u);
  EXPECT_EQ(c.enclosing(15), 1u);
  EXPECT_EQ(c.enclosing(20), 0u);  // a span's end is outside it
  EXPECT_EQ(c.enclosing(25), 0u);
  EXPECT_EQ(c.enclosing(30), 2u);  // equal spans: the earlier one
  EXPECT_EQ(c.enclosing(39), 2u);
  EXPECT_EQ(c.enclosing(100), std::nullopt);
  // Spans that overlap without nesting.
  std::vector<EntitySpan> overlap = {{0, 50, 7}, {10, 30, 8}, {20, 60, 9}};
  SpanCursor o(overlap);
  EXPECT_EQ(o.enclosing(25), 8u);
  EXPECT_EQ(o.enclosing(35), 9u);  // the shorter of the two that contain it
  EXPECT_EQ(o.enclosing(55), 9u);
  // Spans nested a hundred deep, each holding a short one of its own: the
  // innermost that holds each position, going in and back out.
  std::vector<EntitySpan> deep;
  // Span i runs from 10i to 2000 - 10i and holds a short span from 10i + 1 to 10i + 3. Position
  // 10i thus belongs to i itself and 10i + 2 to the short one. The list is already in order of
  // start, as the cursor gets it elsewhere from make().
  for (uint32_t i = 0; i < 100; ++i) {
    deep.push_back({10 * i, 2000 - 10 * i, i});
    deep.push_back({10 * i + 1, 10 * i + 3, 1000 + i});
  }
  SpanCursor d(deep);
  for (uint32_t i = 0; i < 100; ++i) {
    EXPECT_EQ(d.enclosing(10 * i), i);
    EXPECT_EQ(d.enclosing(10 * i + 2), 1000 + i);
  }
  // Span i still contains 1500 while 2000 - 10i is above it, that is for i up to 49. At 1995 just
  // span 0 is left, as span 1 ends at 1990.
  EXPECT_EQ(d.enclosing(1500), 49u);  // past the end of the 50 innermost
  EXPECT_EQ(d.enclosing(1995), 0u);

  // Entities 0 and 2 cover the same range and the later one is the outermost, the reverse of
  // enclosing(), which takes the earlier of two equal spans.
  std::vector<EntitySpan> outer = {{0, 1000, 0}, {10, 50, 1}, {0, 1000, 2}};
  EXPECT_EQ(outermost(outer, 20), 2u);
  EXPECT_EQ(outermost(outer, 1000), std::nullopt);
  EXPECT_EQ(outermost({}, 0), std::nullopt);

  // The cursor gives what outermost() gives, for rising positions, for a
  // position that goes back, and over spans out of order.
  std::vector<EntitySpan> many = {{0, 1000, 0}, {0, 1000, 1}, {10, 50, 2}, {10, 2000, 3}, {60, 70, 4},
                                  {60, 3000, 5}, {2500, 2600, 6}};
  std::vector<EntitySpan> unordered = {{60, 70, 4}, {10, 50, 2}, {0, 20, 1}};
  // One cursor answers the whole list of positions, so state left from earlier answers is tested
  // too. The step from 65 back to 30 is the one that goes backwards.
  for (const auto* list : {&outer, &many, &unordered}) {
    OutermostCursor cursor(*list);
    for (uint32_t p : {0u, 5u, 10u, 49u, 50u, 60u, 65u, 30u, 999u, 1000u, 2000u, 2550u, 2999u, 3000u, 5000u}) {
      EXPECT_EQ(cursor.at(p), outermost(*list, p)) << "position " << p;
    }
  }
}

TEST(RefWalkSelectors, BreadthFirstKindsAndFields) {
  auto root = core::Root::try_new("var a, b int = f(g(x), y), 2\n", SgLang(SupportLang::Go));
  ASSERT_TRUE(root.ok());
  core::Node file = root.value().root();
  std::vector<std::string> ids = {"identifier"};
  auto texts = [](const std::vector<core::Node>& ns) {
    std::vector<std::string> out;
    for (const core::Node& n : ns) out.emplace_back(n.text());
    return out;
  };
  // Identifiers two levels down and deeper are found; a matched node is not
  // searched, and the start node is never a result.
  EXPECT_EQ(texts(first_descendants_of_kinds(file, ids)), (Rows{"a", "b", "f", "y", "g", "x"}));
  auto spec = select(file, SelData::child_of_kind({"var_spec"}));
  ASSERT_TRUE(spec);
  EXPECT_EQ(texts(select_all(*spec, SelData::field_of("name"))), (Rows{"a", "b"}));
  EXPECT_EQ(select(*spec, SelData::field_of("name"))->text(), "a");
  EXPECT_EQ(select(*spec, SelData::field_last("name"))->text(), "b");
  EXPECT_EQ(select(*spec, SelData::first_named_child())->text(), "a");
  // A field name the grammar does not know must give an empty result and no error. The `body` case
  // further down is a field Go's grammar does have but this node lacks.
  EXPECT_FALSE(select(*spec, SelData::field_of("no_such_field")));
  EXPECT_TRUE(select_all(*spec, SelData::field_of("no_such_field")).empty());
  EXPECT_TRUE(select_all(*spec, SelData::field_last("no_such_field")).empty());
  EXPECT_TRUE(select_all(*spec, SelData::field_of("body")).empty());
  std::vector<SelData> path = {SelData::child_of_kind({"var_spec"}), SelData::field_of("type")};
  EXPECT_EQ(select_path(file, path)->text(), "int");
  // An empty path takes no step, so the start node itself comes back.
  EXPECT_EQ(select_path(file, {})->kind(), "source_file");
}

TEST(RefWalkNames, CalleeAndLiteralNames) {
  auto root = core::Root::try_new("a.b.c(); pkg::f(); Foo::new();", SgLang(SupportLang::Rust));
  ASSERT_TRUE(root.ok());
  Rows names;
  for (core::Node n : root.value().root().dfs())
    if (n.kind() == "call_expression") names.emplace_back(callee_name(*n.field("function")).value_or("-"));
  // The last part of the callee is its name, whether it is joined by a dot or by ::.
  EXPECT_EQ(names, (Rows{"c", "f", "new"}));
  auto js = core::Root::try_new("x('\"lo dash\"'); y(\" <stdio.h> \"); w(\"<stdio.h>\"); z('');", SgLang(SupportLang::JavaScript));
  ASSERT_TRUE(js.ok());
  Rows lits;
  for (core::Node n : js.value().root().dfs())
    if (n.kind() == "string") lits.emplace_back(literal_import_name(n).value_or("-"));
  // A literal is an import name only if it holds no blank once quotes and angle brackets are gone.
  // "<stdio.h>" loses its brackets, the padded form is refused instead of trimmed, and an empty
  // literal gives no name.
  EXPECT_EQ(lits, (Rows{"-", "-", "stdio.h", "-"}));
  EXPECT_EQ(trim_cow(RefText::slice("  a b \n")).view(), "a b");
  // Trimming also removes Unicode blanks, here an em space and a no-break space. Owned text must
  // come back owned, since a slice of it would point into a string that is gone.
  RefText owned = trim_cow(RefText::owned("\u2003x\u00a0"));
  EXPECT_TRUE(owned.is_owned());
  EXPECT_EQ(owned.view(), "x");
  EXPECT_EQ(argument_class("identifier"), ArgClass::Name);
  EXPECT_EQ(argument_class("field_expression"), ArgClass::PathOrMember);
  // The kind name contains both "member" and "call", and the member reading has to win.
  EXPECT_EQ(argument_class("member_call_expression"), ArgClass::PathOrMember);
  EXPECT_EQ(argument_class("call_expression"), ArgClass::Call);
  EXPECT_EQ(argument_class("string_literal"), ArgClass::Literal);
  EXPECT_EQ(argument_class("integer"), ArgClass::Literal);
  EXPECT_EQ(argument_class("lambda"), ArgClass::Other);
}

TEST(RefWalkReceivers, SelfInATopLevelFunctionNamesTheFunctionNotItsSignature) {
  const char* src = "def f(self):\n    self.g()\n";
  Fixture f = make(SupportLang::Python, src, {{src, "f"}});
  // An identity may carry a signature after \x1f. The dot inside "(a.b)" must not be taken for the
  // one between a type and its member, so the owner is expected to be f.
  std::string qualified = std::string("f\x1f") + "(a.b)";
  f.ids = {util::EntityIdentity::qualified(qualified)};
  RefWalk walk;
  std::vector<RawBinding> bindings;
  std::vector<RawRequest> requests;
  const ResolvedRefSpec* spec = resolved_ref_spec(SgLang(SupportLang::Python));
  // The null type facts switch off receiver names and argument lists, which is why the rows below
  // show no r= and no parentheses.
  walk_reference_tree(f.root.root(), std::nullopt, *spec, nullptr, f.spans, f.ids, walk, bindings, requests,
                      nullptr);
  // Both walks are collected after this, so the first one must already hold its owner and not look
  // it up in the identities later.
  f.ids.clear();
  // Without type facts there is no receiver name and no argument list; an
  // entity without identity gives no owner.
  RefWalk unknown;
  walk_reference_tree(f.root.root(), std::nullopt, *spec, nullptr, f.spans, f.ids, unknown, bindings, requests,
                      nullptr);
  EXPECT_EQ(collect(f, walk, bindings, requests).refs, (Rows{"call/2 g q=f e0 [self.g()]"}));
  EXPECT_EQ(collect(f, unknown, bindings, requests).refs, (Rows{"call/2 g e0 [self.g()]"}));
}

TEST(RefWalkFrame, SubTreeWalksWithContextEqualTheWholeFileWalk) {
  const char* src =
      "class Foo<T> extends Base<T> {\n"
      "  m(x: T, y: Bar): Baz { return client.get('/a').then(k); }\n"
      "}\n";
  std::vector<Ent> ents = {{src, "Foo"}, {"m(x: T, y: Bar): Baz { return client.get('/a').then(k); }", "Foo.m"}};
  WalkOut whole = walk_file(SupportLang::TypeScript, src, ents);
  Fixture f = make(SupportLang::TypeScript, src, ents);
  const ResolvedRefSpec* spec = resolved_ref_spec(SgLang(SupportLang::TypeScript));
  const ResolvedTypeFacts* facts = resolved_typefacts(SgLang(SupportLang::TypeScript));
  core::Node cls = *f.root.root().child(0);
  ASSERT_EQ(cls.kind(), "class_declaration");
  RefWalk walk;
  std::vector<RawBinding> bindings;
  std::vector<RawRequest> requests;
  // The class's children are walked one by one into the same walk, each with the class passed as
  // its parent. Without that parent the walk could not tell that `Foo` is the declared name, nor
  // that T is hidden in the whole class.
  for (core::Node c : cls.children())
    walk_reference_tree(c, cls, *spec, facts, f.spans, f.ids, walk, bindings, requests, nullptr);
  WalkOut parts = collect(f, walk, bindings, requests);
  EXPECT_EQ(parts.refs, whole.refs);
  EXPECT_EQ(parts.bindings, whole.bindings);
  EXPECT_EQ(parts.requests, whole.requests);
  EXPECT_EQ(parts.locals, whole.locals);
  // The class's own name is declared, not referenced; T is masked in the
  // class; the heritage clause names its supertypes by a search below it.
  EXPECT_EQ(whole.refs, (Rows{"super/0 Base e0 [extends Base<T>]", "super/0 T e0 [extends Base<T>]",
                              "type/0 Bar e1 [Bar]", "type/0 Baz e1 [Baz]", "call/2 then e1 [client.get('/a').then(k)] (0:k)",
                              "call/3 get q=client r=client e1 [client.get('/a')] (3)"}));
}

TEST(RefWalkFrame, NoEntitiesStillGivesBindingsLocalsAndSignerNodes) {
  const char* src = "fn g<T>(t: T) -> Foo { let a = Foo::new(); h(a); client.get(\"/x\"); }\n";
  Fixture f = make(SupportLang::Rust, src, {});
  // One definition covers the whole source, so both signers take in every node they are given.
  std::vector<similar::DefinitionSpan> defs = {{0, uint64_t(std::string_view(src).size()), 0}};
  similar::Signer by_walk(7, defs), by_dfs(7, defs);
  RefWalk walk;
  std::vector<RawBinding> bindings;
  std::vector<RawRequest> requests;
  walk_reference_tree(f.root.root(), std::nullopt, *resolved_ref_spec(SgLang(SupportLang::Rust)),
                      resolved_typefacts(SgLang(SupportLang::Rust)), f.spans, f.ids, walk, bindings, requests,
                      &by_walk);
  size_t nodes = 0;
  // The second signer is fed by a plain depth-first pass. Equal results mean that the walk showed
  // its signer what this pass shows, even with no entity to credit. The node count guards against
  // a match over an almost empty tree.
  for (core::Node n : f.root.root().dfs()) {
    by_dfs.visit(n);
    ++nodes;
  }
  EXPECT_GT(nodes, 30u);
  EXPECT_EQ(std::move(by_walk).finish(), std::move(by_dfs).finish());
  WalkOut o = collect(f, walk, bindings, requests);
  // A reference or request needs an entity to belong to, so `h(a)` and the `client.get` call leave
  // nothing. The five bindings are g's return type, t as a local and as a parameter, and a with
  // its type and as a local.
  EXPECT_TRUE(o.refs.empty());
  EXPECT_TRUE(o.requests.empty());
  EXPECT_EQ(o.bindings.size(), 5u);
  EXPECT_EQ(o.locals.size(), 1u);
}

// A reference that needs no settling. Fields not set here keep their defaults, which print as kind
// 0 and the range 0..0.
RawRef finished(std::string_view name, uint64_t entity) {
  RawRef r;
  r.name = RefText::slice(name);
  r.entity = entity;
  return r;
}

TEST(RefWalkSettle, TypeAndSupertypeNamesAreSettledOncePerEntity) {
  RefWalk walk;
  auto type = [](std::string_view n, uint64_t e, uint32_t s) {
    return Pending(TypeName{{RefText::slice(n), e, s, s + uint32_t(n.size())}});
  };
  // Foo at 40 repeats entity 1 and is dropped, while entity 2 keeps its own. The supertype Foo of
  // entity 1 survives next to the type Foo, as the two kinds are settled apart. The finished
  // references are not compared at all, so x stays twice.
  walk.pending = {type("Foo", 1, 10),
                  type("Foo", 1, 40),
                  type("Foo", 2, 90),
                  type("T", 1, 50),
                  type("T", 1, 100),
                  Pending(SuperName{{RefText::slice("Foo"), 1, 0, 5}}),
                  Pending(SuperName{{RefText::slice("Foo"), 1, 6, 9}}),
                  Pending(finished("x", 3)),
                  Pending(finished("x", 3))};
  // T is hidden from 0 up to but not including 100: the use at 50 goes away and the one at 100
  // remains.
  walk.locals = {{0, 100, RefText::slice("T")}};
  std::vector<RawRef> out;
  finalize_references(std::move(walk), out);
  Rows rows;
  for (const RawRef& r : out)
    rows.push_back(std::to_string(r.kind) + " " + std::string(r.name.view()) + " e" + std::to_string(r.entity) + " " +
                   std::to_string(r.start) + ".." + std::to_string(r.end));
  EXPECT_EQ(rows, (Rows{"1 Foo e1 10..13", "1 Foo e2 90..93", "1 T e1 100..101", "3 Foo e1 0..5", "0 x e3 0..0",
                        "0 x e3 0..0"}));
  std::vector<RawRef> untouched = {finished("keep", 9)};
  // An empty walk must leave what the caller already collected in place, since results are
  // appended and the vector is not cleared.
  finalize_references(RefWalk{}, untouched);
  ASSERT_EQ(untouched.size(), 1u);
  EXPECT_EQ(untouched[0].name.view(), "keep");
}

TEST(RefWalkBindings, PythonNamesResultsAndKeywords) {
  // A 65-character name gives no binding, neither as a local nor as a parameter, while `ok` beside
  // it gives both.
  std::string long_name(65, 'p');
  std::string src = "def f(" + long_name + ", ok) -> None:\n    g(x=1, y=h(), z=a.b)\n"
                    "def k() -> Foo:\n    v: List[int] = Bar()\n    w = Baz()\n";
  WalkOut o = walk_file(SupportLang::Python, src, {{src, "m"}});
  // f has no return binding because `None` names no type of use. For v the written `List[int]`
  // wins over the constructor `Bar()` and has origin 0; w has no annotation and takes Baz from its
  // value, origin 1.
  EXPECT_EQ(o.bindings, (Rows{"ok:- o5 @def f(", "ok:- o2 @ok) ->", "k:Foo o4 @def k(", "v:List[int] o0 @v: Lis",
                              "v:- o5 @\n    w", "w:Baz o1 @w = Ba", "w:- o5 @\n"}));
  EXPECT_EQ(o.refs, (Rows{"call/4 g e0 [g(x=1, y=h(), z=a.b)] (x=3,y=2,z=1:a.b)", "call/4 h e0 [h()]",
                          "call/4 Bar e0 [Bar()]", "call/4 Baz e0 [Baz()]"}));
}

TEST(RefWalkFrame, TypeParametersAtTheWalkRootUseTheirOwnRange) {
  const char* src = "fn g<A, B: Copy>() {}\n";
  Fixture f = make(SupportLang::Rust, src, {{src, "g"}});
  core::Node params = *f.root.root().child(0)->field("type_parameters");
  RefWalk walk;
  std::vector<RawBinding> bindings;
  std::vector<RawRequest> requests;
  // The walk begins at the type parameter list with no parent given, so the range in which A and B
  // are hidden can only be the list itself and not the whole function. The bound `Copy` is a use
  // and is still recorded.
  walk_reference_tree(params, std::nullopt, *resolved_ref_spec(SgLang(SupportLang::Rust)), nullptr, f.spans, f.ids,
                      walk, bindings, requests, nullptr);
  WalkOut o = collect(f, walk, bindings, requests);
  EXPECT_EQ(o.locals, (Rows{"A [<A, B: Copy>]", "B [<A, B: Copy>]"}));
  EXPECT_EQ(o.refs, (Rows{"type/0 Copy e0 [Copy]"}));
}

TEST(RefWalkReceivers, LongOrSpacedReceiversHaveNoReceiverName) {
  // The 65-character receiver remains as the qualifier but gets no r= field. The receiver `(a +
  // b)` is no path of names, so that call has neither.
  std::string longname(65, 'r');
  std::string src = "class A {\n  m() {\n    " + longname + ".f();\n    this.g();\n    (a + b).h();\n  }\n}\n";
  WalkOut o = walk_file(SupportLang::TypeScript, src, {{src, "A.m"}});
  EXPECT_EQ(o.refs, (Rows{"call/3 f q=" + longname + " e0 [" + longname + ".f()]", "call/2 g q=A as=! e0 [this.g()]",
                          "call/2 h e0 [(a + b).h()]"}));
}

TEST(RefWalkFrame, ASpecWithoutContentStillFeedsBindings) {
  const char* src = "def f(a: int):\n    g()\n";
  Fixture f = make(SupportLang::Python, src, {{src, "f"}});
  RefWalk walk;
  std::vector<RawBinding> bindings;
  std::vector<RawRequest> requests;
  // An empty spec names no node kinds, so nothing counts as a reference. The typed parameter still
  // comes from the type facts, but without the origin 5 row that a full spec adds for locals.
  walk_reference_tree(f.root.root(), std::nullopt, ResolvedRefSpec{}, resolved_typefacts(SgLang(SupportLang::Python)),
                      f.spans, f.ids, walk, bindings, requests, nullptr);
  WalkOut o = collect(f, walk, bindings, requests);
  EXPECT_TRUE(o.refs.empty());
  EXPECT_EQ(o.bindings, (Rows{"a:int o2 @a: int"}));
}
// The walk reads what it asks of a kind name from the resolved reference
// rules' tables by kind id; over every built-in language's fixture, with a broken tail so
// error nodes appear too, every node must get what its kind name gives.
TEST(RefWalkKinds, TablesAnswerAsTheKindNamesDo) {
  for (SupportLang l : builtin_ref_spec_languages()) {
    const SgLang lang(l);
    // Fixture files are found by the language's display name. A missing file reads as empty text
    // and stops the test at the check below, so a new language needs its fixture file.
    std::ifstream in(std::string(PELNAR_TEST_FIXTURES) + "/languages/" + lang.display() + ".txt");
    std::stringstream text;
    text << in.rdbuf();
    ASSERT_FALSE(text.str().empty()) << lang.display();
    const ResolvedRefSpec* rules = resolved_ref_spec(lang);
    ASSERT_NE(rules, nullptr);
    ASSERT_FALSE(rules->kind_facts.empty()) << lang.display();
    // Each source runs twice, as it is and with unbalanced brackets and a stray quote at the end.
    for (const std::string src : {text.str(), text.str() + "\n)]} ((( @@ ;; \"\n"}) {
      auto root = core::Root::try_new(src, lang);
      ASSERT_TRUE(root.ok());
      const KindFacts by_id(*rules, *rules->data, ts_node_language(root.value().root().raw()));
      const KindFacts by_name(*rules->data);
      // Makes sure the first object really answers from the tables. If it had fallen back to
      // names, both sides would compute the same thing and the comparison would prove nothing.
      ASSERT_TRUE(by_id.by_kind_id()) << lang.display();
      size_t nodes = 0;
      for (const core::Node n : root.value().root().dfs()) {
        ++nodes;
        EXPECT_EQ(by_id.of(n.raw()), by_name.of(n.raw())) << lang.display() << " " << n.kind();
        EXPECT_EQ(by_id.call_entry(n.raw()), by_name.call_entry(n.raw())) << lang.display() << " " << n.kind();
      }
      EXPECT_GT(nodes, 1u) << lang.display();
    }
  }
}

}  // namespace
}  // namespace pelnar::references
