import pytest

from pelnar_py import SgRoot, SgNode, Edit

SRC = "x = a + b\ny = 'é😀' + c\n"


@pytest.fixture
def root():
    return SgRoot(SRC, "python").root()


def test_replace_makes_character_offset_edit(root):
    c = root.find(pattern="c")
    e = c.replace("d")
    assert isinstance(e, Edit)
    # The node lies after é (2 bytes) and 😀 (4 bytes): positions count
    # characters, so they are the Python string offsets.
    assert (e.start_pos, e.end_pos) == (SRC.index("c"), SRC.index("c") + 1)
    assert e.inserted_text == "d"
    assert root.commit_edits([e]) == SRC.replace("c", "d")


def test_commit_single_replace_on_same_node_gives_inserted_text(root):
    n = root.find(pattern="a + b")
    assert n.commit_edits([n.replace("zz")]) == "zz"


def test_commit_empty_list_returns_text(root):
    n = root.find(pattern="a + b")
    assert n.commit_edits([]) == "a + b"
    assert n.commit_edits(()) == "a + b"


@pytest.mark.parametrize("order", [0, 1])
def test_two_children_in_either_order(root, order):
    n = root.find(pattern="'é😀' + $X")
    left, right = n.field("left"), n.field("right")
    edits = [left.replace("L"), right.replace("R")]
    if order:
        edits.reverse()
    assert n.commit_edits(edits) == "L + R"
    assert SgRoot(SRC, "python").root().commit_edits(edits) == "x = a + b\ny = L + R\n"


def test_several_non_overlapping_edits_across_lines(root):
    edits = [m.replace(m.text().upper()) for m in root.find_all(pattern="$A + $B")]
    edits += [root.find(pattern="x").replace("xx")]
    assert root.commit_edits(edits) == "xx = A + B\ny = 'É😀' + C\n"


def test_overlapping_edits_first_wins_silently(root):
    n = root.find(pattern="a + b")
    whole = n.replace("W")
    inner = n.field("right").replace("I")
    assert n.commit_edits([inner, whole]) == "W"
    # Equal starts: the one given first is applied.
    e1, e2 = n.replace("1"), n.replace("2")
    assert n.commit_edits([e2, e1]) == "2"


def test_insertions_at_same_position_kept_in_order(root):
    n = root.find(pattern="a + b")
    e1 = n.field("right").replace("")
    e1.end_pos = e1.start_pos
    e1.inserted_text = "<"
    e2 = n.field("right").replace("")
    e2.end_pos = e2.start_pos
    e2.inserted_text = ">"
    assert n.commit_edits([e1, e2]) == "a + <>b"


def test_edit_outside_node_fails_but_works_on_root(root):
    n = root.find(pattern="'é😀' + $X")
    e = root.find(pattern="x").replace("q")
    with pytest.raises(ValueError):
        n.commit_edits([e])
    past_end = n.replace("q")
    past_end.end_pos += 1
    with pytest.raises(ValueError):
        n.commit_edits([past_end])
    assert root.commit_edits([past_end]) == "x = a + b\ny = q"


def test_reversed_edit_is_refused(root):
    n = root.find(pattern="a + b")
    e = n.replace("X")
    e.start_pos, e.end_pos = e.end_pos, e.start_pos
    with pytest.raises(ValueError, match="before its start"):
        root.commit_edits([e])


def test_edits_are_copied_at_call(root):
    n = root.find(pattern="a + b")
    e = n.replace("X")
    assert n.commit_edits([e]) == "X"
    assert e.inserted_text == "X"  # unchanged by the call


def not_sequence_cases():
    def gen(e):
        yield e
    return [("text", "str"), ({}, "dict"), (set(), "set"), (None, "None"), (5, "int"), ("gen", "generator")]


@pytest.mark.parametrize("value,kind", not_sequence_cases())
def test_commit_edits_type_errors(root, value, kind):
    e = root.replace("z")
    if value == "gen":
        value = (x for x in [e])
    with pytest.raises(TypeError) as info:
        root.commit_edits(value)
    assert getattr(info.value, "__notes__", []) == ["while processing 'edits'"]
    if kind == "None":
        assert str(info.value) == "commit_edits() argument 'edits': 'None' is not an instance of 'Sequence'"
    elif kind in ("dict", "set", "int", "generator"):
        assert str(info.value) == (
            f"commit_edits() argument 'edits': '{kind}' object is not an instance of 'Sequence'")


def test_commit_edits_element_type_error(root):
    with pytest.raises(TypeError) as info:
        root.commit_edits([root.replace("z"), 3])
    assert str(info.value) == "commit_edits() argument 'edits': 'int' object is not an instance of 'Edit'"


def test_iteration_error_propagates(root):
    import collections.abc

    class Bad(collections.abc.Sequence):
        def __len__(self):
            raise RuntimeError("no length")

        def __getitem__(self, i):
            raise LookupError("boom")

    with pytest.raises(LookupError, match="boom"):
        root.commit_edits(Bad())


def test_reported_length_only_sizes_the_work(root):
    import collections.abc
    import sys

    e = root.find(pattern="c").replace("d")

    class Overstated(collections.abc.Sequence):
        def __len__(self):
            return sys.maxsize

        def __getitem__(self, i):
            if i == 0:
                return e
            raise IndexError(i)

    assert root.commit_edits(Overstated()) == SRC.replace("c", "d")


def test_edit_attribute_assignment(root):
    e = root.replace("z")
    e.start_pos = 3
    e.end_pos = 2**64 - 1
    assert (e.start_pos, e.end_pos) == (3, 2**64 - 1)
    for value, exc in [(-1, OverflowError), (2**64, OverflowError), ("1", TypeError), (1.5, TypeError)]:
        with pytest.raises(exc) as info:
            e.start_pos = value
        assert getattr(info.value, "__notes__", []) == ["while processing 'start_pos'"]
    with pytest.raises(TypeError):
        e.inserted_text = b"bytes"
    for attr in ["start_pos", "end_pos", "inserted_text"]:
        with pytest.raises(AttributeError, match="property has no deleter"):
            delattr(e, attr)


def test_replace_argument_and_signatures(root):
    with pytest.raises(TypeError) as info:
        root.replace(1)
    assert getattr(info.value, "__notes__", []) == ["while processing 'text'"]
    assert SgNode.replace.__text_signature__ == "($self, text)"
    assert SgNode.commit_edits.__text_signature__ == "($self, edits)"
    assert Edit.start_pos.__doc__ == "The start position of the edit in character"
    assert Edit.end_pos.__doc__ == "The end position of the edit in character"
    assert Edit.inserted_text.__doc__ == "The text to be inserted"


def test_inserted_text_of_str_subclass_cannot_keep_edit_alive(root):
    # A str subclass instance can point back at the edit; the edit must not
    # keep such an object, or the pair becomes a cycle nothing can collect.
    import gc
    import weakref

    class Text(str):
        pass

    e = root.replace("z")
    t = Text("w")
    t.edit = e
    e.inserted_text = t
    assert type(e.inserted_text) is str and e.inserted_text == "w"
    gone = weakref.ref(t)
    del e, t
    gc.collect()
    assert gone() is None


def test_inserted_text_with_lone_surrogate_is_refused_at_assignment(root):
    e = root.replace("z")
    with pytest.raises(UnicodeEncodeError):
        e.inserted_text = "\ud800"
    assert e.inserted_text == "z"
