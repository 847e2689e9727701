"""Every definition a file holds outside function bodies is a node of the
index with its own container (the class, module or namespace holding it),
at any nesting depth, and definitions of the same text in different
containers are nodes of their own, as are definitions that repeat a
namesake's text in one file (overloads whose first line is an annotation,
functions in IIFEs, a def per branch, methods of several impl blocks of one
type). One small fixture per language family, all in one index."""
import pytest

import pelnar_py as p

FILES = {
    "a.rb": """module M
  class A
    def helper; end
    def self.build; end
    X = 1
  end
end
module N
  module Inner
    class Deep
      def deep_method; end
    end
  end
end
""",
    "a.kt": """class A {
  companion object { fun make(): A = A() }
  class Nested { fun n() {} }
}
class B {
  companion object Factory { fun create(): B = B() }
}
""",
    "a.cpp": """void g() {}
namespace a { void f() { g(); } }
namespace b { void f() { g(); } }
namespace c { namespace d { void f() { g(); } } }
namespace ns { struct S { int x(); }; }
namespace other { struct S { int own(); }; }
class Outer {
 public:
  struct In { void m(); };
  enum Color { Red };
};
""",
    "a.cs": """namespace NA { class C { void M() {} } }
namespace NB { class C { void M() {} class Inner { void IM() {} } } }
""",
    "Outer.java": """class Outer {
  static class Builder {
    Builder name(String n) { return this; }
    Outer build() { return new Outer(); }
  }
  class Inner { void innerM() {} }
  void local() { class Loc { void lm() {} } }
}
""",
    "a.py": """class Outer:
    class Meta:
        def meta_m(self):
            pass
        class Deeper:
            def deeper_m(self): pass
    def outer_m(self):
        class Local:
            def local_m(self): pass
""",
    "a.rs": """mod a {
    pub struct S { x: i32 }
    impl S { pub fn m(&self) {} }
    pub mod b { pub fn f() {} }
}
""",
    "a.swift": """class Outer {
  struct Inner { func innerM() {} }
}
extension Outer {
  struct ExtNested { func en() {} }
}
""",
    "a.scala": """object Outer {
  class Inner { def g(): Int = 2 }
  object Deep { def h(): Int = 3 }
}
""",
    "a.ex": """defmodule Outer do
  defmodule Inner do
    def g, do: 2
  end
end
""",
    "a.php": """<?php
namespace A { class C { function m() {} } }
namespace B { class C { function m() {} } enum E { case X; function em() {} } }
""",
    "a.ts": """declare namespace DN { function dn(): void; }
export namespace EN { namespace Inner { function deep() {} } }
""",
    "a.pl": """package Shop::Cart;
sub new { return bless {}, shift; }
{
  package Shop::Cart::Item;
  sub new { return bless {}, shift; }
}
sub total { 2 }
package Shop::Order;
sub new { return bless {}, shift; }
package Shop::Legacy {
  sub new { return bless {}, shift; }
}
""",
    "b.php": """<?php
namespace App\\Models;
class User { function name() {} }
namespace App\\Views;
class User { function name() {} }
""",
    "b.cs": """namespace Tools;
class Helper { void Run() {} }
""",
    "c.cs": """namespace Cond
{
    public abstract partial class JsonReader
#if HAVE_ASYNC_DISPOSABLE
        : IAsyncDisposable
#endif
    {
        public void Read() { }
    }
    public enum JsonToken
    {
        None
#if HAVE_RAW
        , Raw
#endif
        , Bytes
    }
}
""",
    # Definitions whose identity text repeats a namesake's in the file.
    "b.kt": """class Num {
    @Deprecated("x")
    fun cmp(other: Byte): Int = 1
    @Deprecated("x")
    fun cmp(other: Short): Int = 2
    fun use(s: Short) = cmp(s)
}
@SinceKotlin("1.4")
fun top(a: Int) = 1
@SinceKotlin("1.4")
fun top(a: Long) = 2
@SinceKotlin("1.4")
fun top(a: Short) = 3
""",
    "b.swift": """struct Num {
  @discardableResult
  func cmp(_ x: Int8) -> Int { return 1 }
  @discardableResult
  func cmp(_ x: Int16) -> Int { return 2 }
}
extension Num {
  func twin() -> Num { return Num() }
}
""",
    "b.scala": """class Num {
  @inline
  def cmp(other: Byte): Int = 1
  @inline
  def cmp(other: Short): Int = 2
}
object Num {
  def make(): Num = new Num
}
""",
    "b.js": """function ia() { return top(); }
function top() { return 1; }
(function () {
  function ia() { return inner(); }
  function inner() { return 2; }
})();
(function () {
  function ia() { return inner(); }
  function inner() { return 3; }
})();
{
  function ia() { return top(); }
}
""",
    "b.rb": """class Builder
  def build
    1
  end
  class << self
    def build
      2
    end
  end
  if RUBY_VERSION >= "3.0"
    def x
      3
    end
  else
    def x
      4
    end
  end
end
class Builder
  def again
    5
  end
end
""",
    "b.rs": """pub struct Slim<V, const N: usize>(V);
impl<V> Slim<V, 1> { pub fn get(&self) -> &V { &self.0 } }
impl<V> Slim<V, 4> { pub fn get(&self) -> &V { &self.0 } }
pub struct Lite<T>(T);
pub struct A;
pub struct B;
impl std::fmt::Debug for Lite<A> { fn fmt(&self, f: &mut std::fmt::Formatter) -> std::fmt::Result { Ok(()) } }
impl std::fmt::Debug for Lite<B> { fn fmt(&self, f: &mut std::fmt::Formatter) -> std::fmt::Result { Ok(()) } }
""",
    "b.py": """import sys
if sys.version_info >= (3, 8):
    def compat(x):
        return x
else:
    def compat(x):
        return -x
""",
    "a.ml": """module M = struct
  let f x = x
  module N = struct
    let g y = y
  end
end
""",
}

# (case, file, name, kind, container, nth definition of the name in the file)
CASES = [
    ("ruby: a class nested in a module", "a.rb", "A", "Class", "M", 0),
    ("ruby: a method of a class nested in a module", "a.rb", "helper", "Method", "A", 0),
    ("ruby: a singleton method of a nested class", "a.rb", "build", "Method", "A", 0),
    ("ruby: a constant of a nested class", "a.rb", "X", "Constant", "A", 0),
    ("ruby: a module nested in a module", "a.rb", "Inner", "Module", "N", 0),
    ("ruby: a class two modules deep", "a.rb", "Deep", "Class", "Inner", 0),
    ("ruby: its method", "a.rb", "deep_method", "Method", "Deep", 0),
    ("kotlin: a companion object", "a.kt", "Companion", "Other", "A", 0),
    ("kotlin: a companion object's member", "a.kt", "make", "Method", "Companion", 0),
    ("kotlin: a named companion object's member", "a.kt", "create", "Method", "Factory", 0),
    ("kotlin: a nested class's member", "a.kt", "n", "Method", "Nested", 0),
    ("c++: f in namespace a", "a.cpp", "f", "Function", "a", 0),
    ("c++: the same f in namespace b", "a.cpp", "f", "Function", "b", 1),
    ("c++: the same f in namespace c::d", "a.cpp", "f", "Function", "d", 2),
    ("c++: ns::S", "a.cpp", "x", "Method", "S", 0),
    ("c++: other::S, not folded into ns::S", "a.cpp", "own", "Method", "S", 0),
    ("c++: a struct nested in a class", "a.cpp", "In", "Struct", "Outer", 0),
    ("c++: its method", "a.cpp", "m", "Method", "In", 0),
    ("c++: an enum nested in a class", "a.cpp", "Color", "Enum", "Outer", 0),
    ("c#: NA.C", "a.cs", "C", "Class", "NA", 0),
    ("c#: NB.C", "a.cs", "C", "Class", "NB", 1),
    ("c#: NB.C.M", "a.cs", "M", "Method", "C", 1),
    ("c#: a class nested in a class", "a.cs", "IM", "Method", "Inner", 0),
    ("java: a static nested class", "Outer.java", "Builder", "Class", "Outer", 0),
    ("java: its method", "Outer.java", "build", "Method", "Builder", 0),
    ("java: an inner class's method", "Outer.java", "innerM", "Method", "Inner", 0),
    ("python: a class in a class", "a.py", "Meta", "Class", "Outer", 0),
    ("python: its method", "a.py", "meta_m", "Method", "Meta", 0),
    ("python: three classes deep", "a.py", "deeper_m", "Method", "Deeper", 0),
    ("rust: a struct in a module", "a.rs", "S", "Struct", "a", 0),
    ("rust: an impl's method in a module", "a.rs", "m", "Method", "S", 0),
    ("rust: a module in a module", "a.rs", "f", "Function", "b", 0),
    ("swift: a struct nested in a class", "a.swift", "innerM", "Method", "Inner", 0),
    ("swift: a struct nested in an extension", "a.swift", "en", "Method", "ExtNested", 0),
    ("scala: a class in an object", "a.scala", "g", "Method", "Inner", 0),
    ("scala: an object in an object", "a.scala", "h", "Method", "Deep", 0),
    ("elixir: a module nested in a module", "a.ex", "g", "Function", "Inner", 0),
    ("php: A\\C::m", "a.php", "m", "Method", "C", 0),
    ("php: B\\C::m", "a.php", "m", "Method", "C", 1),
    ("php: an enum's method", "a.php", "em", "Method", "E", 0),
    ("typescript: a declared namespace's function", "a.ts", "dn", "Function", "DN", 0),
    ("typescript: a namespace nested in a namespace", "a.ts", "deep", "Function", "Inner", 0),
    ("perl: a sub after a package statement", "a.pl", "new", "Function", "Shop::Cart", 0),
    ("perl: the same sub after a package statement in a block", "a.pl", "new", "Function", "Shop::Cart::Item", 1),
    ("perl: the package is the one before the block again", "a.pl", "total", "Function", "Shop::Cart", 0),
    ("perl: the same sub after the next package statement", "a.pl", "new", "Function", "Shop::Order", 2),
    ("perl: the same sub in a package block", "a.pl", "new", "Function", "Shop::Legacy", 3),
    ("php: a class after a namespace statement", "b.php", "User", "Class", "App\\Models", 0),
    ("php: the same class after the next one", "b.php", "User", "Class", "App\\Views", 1),
    ("php: its method", "b.php", "name", "Method", "User", 1),
    ("c#: a class after a file-scoped namespace", "b.cs", "Helper", "Class", "Tools", 0),
    ("c#: a class whose base list is conditional", "c.cs", "JsonReader", "Class", "Cond", 0),
    ("c#: its method", "c.cs", "Read", "Method", "JsonReader", 0),
    ("c#: an enum member after an #endif", "c.cs", "Bytes", "EnumMember", "JsonToken", 0),
    ("ocaml: a module's value", "a.ml", "f", "Function", "M", 0),
    ("ocaml: a module nested in a module", "a.ml", "g", "Function", "N", 0),
    ("kotlin: an overload whose first line is the same annotation", "b.kt", "cmp", "Method", "Num", 1),
    ("swift: an overload whose first line is the same attribute", "b.swift", "cmp", "Method", "Num", 1),
    ("scala: an overload whose first line is the same annotation", "b.scala", "cmp", "Method", "Num", 1),
    ("scala: a companion object's method", "b.scala", "make", "Method", "Num", 0),
    ("ruby: a singleton method in class << self beside an instance one", "b.rb", "build", "Method", "Builder", 1),
    ("ruby: a def in the other branch of a version check", "b.rb", "x", "Method", "Builder", 1),
    ("rust: a method of a second impl block of one type", "b.rs", "get", "Method", "Slim", 1),
    ("rust: a method of a second trait impl for one type", "b.rs", "fmt", "Method", "Lite", 1),
]

# (file, name, how many definitions of it the file holds): each a node with
# an id of its own.
REPEATS = [
    ("b.kt", "cmp", 2),
    ("b.kt", "top", 3),
    ("b.swift", "cmp", 2),
    ("b.scala", "cmp", 2),
    ("b.scala", "Num", 2),  # the class and its companion object
    ("b.js", "ia", 4),  # top-level, one per IIFE, one in a block
    ("b.js", "inner", 2),  # two IIFEs of the same text
    ("b.rb", "build", 2),
    ("b.rb", "x", 2),
    ("b.rs", "get", 2),
    ("b.rs", "fmt", 2),
    ("b.py", "compat", 2),
]

# Definitions inside function bodies stay out.
ABSENT = [("Outer.java", "Loc"), ("Outer.java", "lm"), ("a.py", "Local"), ("a.py", "local_m")]


@pytest.fixture(scope="module")
def ix(tmp_path_factory):
    root = tmp_path_factory.mktemp("nested")
    src = root / "src"
    src.mkdir()
    for name, text in FILES.items():
        (src / name).write_text(text)
    out = root / "index"
    p.index_build(str(src), str(out))
    return p.Index.open(str(out))


def defined(ix, name, file):
    """The nodes named `name` in `file`, in source order."""
    found = sorted((r["span"], r["id"]) for r in ix.nodes(name, all=True) if r["path"].endswith("/" + file))
    return [i for _, i in found]


@pytest.mark.parametrize("file, name, kind, container, nth", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_a_nested_definition_is_a_node_with_its_container(ix, file, name, kind, container, nth):
    ids = defined(ix, name, file)
    assert len(ids) > nth, ids
    node = ix.node(ids[nth])
    assert node["kind"] == kind
    holders = ix.reachable(name, "in", relations=["defines", "has_method", "has_field"], max_depth=1,
                           id=ids[nth])["records"]
    assert [h["name"] for h in holders] == [container]


def test_same_text_in_different_containers_is_one_node_each(ix):
    assert len(defined(ix, "f", "a.cpp")) == 3
    assert len(defined(ix, "S", "a.cpp")) == 2
    assert len(defined(ix, "M", "a.cs")) == 2
    assert len(defined(ix, "m", "a.php")) == 2
    assert len(defined(ix, "new", "a.pl")) == 4
    assert len(defined(ix, "User", "b.php")) == 2
    assert len(defined(ix, "name", "b.php")) == 2
    assert len({ix.node(i)["external_id"] for i in defined(ix, "f", "a.cpp")}) == 3


@pytest.mark.parametrize("file, name", ABSENT)
def test_definitions_inside_function_bodies_are_not_nodes(ix, file, name):
    assert defined(ix, name, file) == []


@pytest.mark.parametrize("file, name, count", REPEATS, ids=["%s %s" % (f, n) for f, n, _ in REPEATS])
def test_a_definition_repeating_a_namesakes_text_is_a_node_of_its_own(ix, file, name, count):
    ids = defined(ix, name, file)
    assert len(ids) == count
    assert len({ix.node(i)["external_id"] for i in ids}) == count


def callees(ix, node_id, name):
    return [(r["id"], r["grade"]) for r in ix.related("callees", name, id=node_id)["records"]]


def test_a_call_the_arguments_do_not_tell_apart_is_a_guess_among_overloads(ix):
    (use,) = defined(ix, "use", "b.kt")
    edges = callees(ix, use, "use")
    assert edges and all(grade not in ("exact", "constrained") for _, grade in edges), edges
    assert {i for i, _ in edges} <= set(defined(ix, "cmp", "b.kt"))


def test_calls_inside_an_iife_reach_its_own_definitions(ix):
    top_ia, first, second, block = defined(ix, "ia", "b.js")
    inner = defined(ix, "inner", "b.js")
    assert callees(ix, first, "ia") == [(inner[0], "exact")]
    assert callees(ix, second, "ia") == [(inner[1], "exact")]
    (top,) = defined(ix, "top", "b.js")
    assert callees(ix, top_ia, "ia") == [(top, "exact")]
    assert callees(ix, block, "ia") == [(top, "exact")]


# (file, type, its kind, a member one of its blocks (impl, extension) holds)
BLOCKS = [
    ("b.rs", "Slim", "Struct", "get"),
    ("b.rs", "Lite", "Struct", "fmt"),
    ("b.swift", "Num", "Struct", "twin"),
    ("b.rb", "Builder", "Class", "again"),  # a Ruby class opened again
]


@pytest.mark.parametrize("file, name, kind, member", BLOCKS, ids=["%s %s" % (f, n) for f, n, _, _ in BLOCKS])
def test_a_block_adding_to_a_type_is_that_types_node(ix, file, name, kind, member):
    (node,) = defined(ix, name, file)
    assert ix.node(node)["kind"] == kind
    for m in defined(ix, member, file):
        holders = ix.reachable(member, "in", relations=["defines", "has_method", "has_field"], max_depth=1,
                               id=m)["records"]
        assert [h["id"] for h in holders] == [node]


def test_a_call_naming_a_type_reaches_the_type_beside_its_blocks(ix):
    (twin,) = defined(ix, "twin", "b.swift")
    assert callees(ix, twin, "twin") == [(defined(ix, "Num", "b.swift")[0], "exact")]
