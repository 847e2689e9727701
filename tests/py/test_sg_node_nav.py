import pytest

from pelnar_py import SgRoot, SgNode

SRC = "def f(a, b):\n    return g(a, b)\n"


@pytest.fixture
def root():
    return SgRoot(SRC, "python").root()


def call(root):
    return root.find(pattern="g($$$)")


def test_kind_text_and_tests(root):
    c = call(root)
    assert c.kind() == "call" and c.text() == "g(a, b)"
    args = c.field("arguments")
    assert args.kind() == "argument_list"
    assert not args.is_leaf() and args.is_named()
    paren = args.child(0)
    assert paren.kind() == "(" and paren.is_leaf() and not paren.is_named()
    assert paren.is_named_leaf()
    # A node whose only children are unnamed tokens.
    empty = SgRoot("f()", "python").root().find(pattern="f()").field("arguments")
    assert not empty.is_leaf() and empty.is_named_leaf()


def test_parent_children_and_child_table(root):
    args = call(root).field("arguments")
    kids = args.children()
    assert [k.text() for k in kids] == ["(", "a", ",", "b", ")"]
    assert args.child(0) == kids[0]
    assert args.child(len(kids)) is None
    assert all(k.parent() == args for k in kids)
    assert root.parent() is None


@pytest.mark.parametrize("nth,exc", [(-1, OverflowError), ("0", TypeError), (1.0, TypeError)])
def test_child_argument_errors(root, nth, exc):
    with pytest.raises(exc):
        root.child(nth)


def test_fields(root):
    fn = root.child(0)
    assert fn.field("name").text() == "f"
    assert fn.field("no_such_field") is None
    assert fn.field_children("no_such_field") == []
    assert [n.text() for n in fn.field_children("name")] == ["f"]
    with pytest.raises(TypeError):
        fn.field(3)
    with pytest.raises(TypeError):
        fn.field_children()


def test_field_children_skips_children_between():
    # Two declarators of one C declaration, with "," between them.
    root = SgRoot("int a = 1, b = 2;", "c").root()
    decl = root.child(0)
    assert [n.text() for n in decl.field_children("declarator")] == ["a = 1", "b = 2"]


def test_siblings(root):
    a = call(root).field("arguments").child(1)
    assert a.text() == "a"
    assert a.next().text() == ","
    assert a.prev().text() == "("
    assert [n.text() for n in a.next_all()] == [",", "b", ")"]
    assert [n.text() for n in a.prev_all()] == ["("]


def test_root_siblings_are_empty():
    # The root has no parent, so it has no siblings either.
    root = SgRoot("a\nb\nc\n", "python").root()
    assert len(root.children()) == 3
    assert root.next_all() == [] and root.prev_all() == []
    assert root.next() is None and root.prev() is None


def test_zero_width_node_siblings_start_at_its_own_position():
    # A zero-width MISSING node: its siblings are taken from its own place
    # among its parent's children, not from whatever node covers its offset.
    root = SgRoot("int main() { int x = 1 }", "c").root()
    zero = [n for n in walk(root) if n.range().start == n.range().end and n.parent() is not None]
    assert zero, "fixture must contain a zero-width node"
    z = zero[0]
    kids = z.parent().children()
    i = kids.index(z)
    assert z.next_all() == kids[i + 1:]
    assert z.prev_all() == list(reversed(kids[:i]))
    assert kids[i - 1].next() == z and z.prev() == kids[i - 1]
    assert z.next() == (kids[i + 1] if i + 1 < len(kids) else None)


def walk(node):
    yield node
    for c in node.children():
        yield from walk(c)


def test_ancestors(root):
    b = call(root).field("arguments").child(3)
    anc = b.ancestors()
    assert anc[0] == b.parent()
    assert anc[-1] == root
    assert [n.kind() for n in anc] == ["argument_list", "call", "return_statement", "block",
                                       "function_definition", "module"]
    assert root.ancestors() == []


def test_identity(root):
    via_find = call(root)
    via_nav = root.child(0).field("body").child(0).child(1)
    assert via_find == via_nav and not (via_find != via_nav)
    assert hash(via_find) == hash(via_nav)
    assert via_find != root
    for other in [1, "g(a, b)", None]:
        assert not (via_find == other) and via_find != other
    with pytest.raises(TypeError):
        via_find < via_nav


def test_str_and_repr():
    x = SgRoot("abc = defghij", "python").root().find(pattern="defghij")
    assert str(x) == "identifier@(0,6)-(0,13)"
    assert repr(x) == "SgNode(`defghij`, kind=identifier, range=(0,6)-(0,13))"
    s9 = SgRoot("'ééé4567'", "python").root().child(0).child(0)
    assert s9.text() == "'ééé4567'" and repr(s9).startswith("SgNode(`'ééé4567'`,")
    s10 = SgRoot("'éé345678'", "python").root().child(0).child(0)
    assert len(s10.text()) == 10 and repr(s10).startswith("SgNode(`'éé34...`,")


def test_text_signatures():
    assert SgNode.child.__text_signature__ == "($self, nth)"
    assert SgNode.field_children.__text_signature__ == "($self, name)"
    assert SgNode.kind.__text_signature__ == "($self)"
