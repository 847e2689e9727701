import pytest

from pelnar_py import SgRoot, SgNode, Range, Pos, Edit


@pytest.mark.parametrize("name", ["python", "Python", "PYTHON", "py"])
def test_language_aliases_ignore_ascii_case(name):
    assert SgRoot("x = 1\n", name).root().kind() == "module"


@pytest.mark.parametrize("name", ["klingon", "", "pyth\U0001F600n", "python\0rest", "python "])
def test_unknown_language_is_value_error(name):
    with pytest.raises(ValueError) as e:
        SgRoot("x", name)
    # The whole given name, whatever characters it holds.
    assert str(e.value) == f"unknown language `{name}`."


@pytest.mark.parametrize("args,kwargs,name", [
    ((1, "python"), {}, "src"),
    (("x", None), {}, "lang"),
])
def test_argument_types(args, kwargs, name):
    with pytest.raises(TypeError) as e:
        SgRoot(*args, **kwargs)
    notes = getattr(e.value, "__notes__", [])
    assert notes == [f"while processing '{name}'"]


def test_missing_or_twice_given_arguments():
    with pytest.raises(TypeError, match="lang"):
        SgRoot("x")
    with pytest.raises(TypeError, match="src"):
        SgRoot(lang="python")
    assert SgRoot(src="x", lang="python").root().text() == "x"


def test_argument_given_twice_is_named():
    root = SgRoot("f(a)", "python").root()
    node = root.find(kind="identifier")
    for call, name in [
        (lambda: SgRoot("x", "python", lang="python"), "lang"),
        (lambda: SgRoot("x", "python", src="y"), "src"),
        (lambda: root.child(0, nth=0), "nth"),
        (lambda: root.field("a", name="b"), "name"),
        (lambda: root.field_children("a", name="b"), "name"),
        (lambda: node.replace("y", text="z"), "text"),
        (lambda: root.commit_edits([], edits=[]), "edits"),
        (lambda: root.find({"rule": {"kind": "call"}}, config={}), "config"),
    ]:
        with pytest.raises(TypeError, match=f"'{name}'"):
            call()


def test_lone_surrogate_is_encode_error():
    with pytest.raises(UnicodeEncodeError):
        SgRoot("x = '\ud800'", "python")


def test_filename_and_root_objects():
    r = SgRoot("", "python")
    assert r.filename() == "anonymous"
    a, b = r.root(), r.root()
    assert a is not b and a == b and hash(a) == hash(b)
    assert a.kind() == "module" and a.text() == ""
    assert a.get_root() is r


def test_text_signatures():
    assert SgRoot.__text_signature__ == "(src, lang)"
    assert SgRoot.root.__text_signature__ == "($self)"
    assert SgRoot.filename.__text_signature__ == "($self)"


@pytest.mark.parametrize("cls", [SgNode, Range, Pos, Edit])
def test_system_made_classes_cannot_be_constructed(cls):
    with pytest.raises(TypeError) as e:
        cls()
    assert str(e.value) == f"cannot create 'pelnar_py.{cls.__name__}' instances"


def positions(src, lang="python"):
    """(text, start Pos, end Pos) of every leaf of the tree."""
    out = []
    stack = [SgRoot(src, lang).root()]
    while stack:
        n = stack.pop()
        if n.is_leaf():
            r = n.range()
            out.append((n.text(), r.start, r.end))
        stack.extend(reversed(n.children()))
    return out


def test_ascii_positions_equal_byte_offsets():
    src = "ab = 1\ncd = ab\n"
    for text, start, end in positions(src):
        assert src[start.index:end.index] == text
        line_start = src.rfind("\n", 0, start.index) + 1
        assert start.column == start.index - line_start


def test_positions_count_characters_not_bytes():
    src = "s = 'é😀'\nt = 'αβ' + x\n"
    leaves = {t: (s, e) for t, s, e in positions(src)}
    # Every reported index slices the Python string back to the leaf text.
    for text, (s, e) in leaves.items():
        assert src[s.index:e.index] == text
    s, e = leaves["x"]
    assert (s.line, s.column, s.index) == (1, 11, 20)
    assert (e.line, e.column, e.index) == (1, 12, 21)
    s, e = leaves["'αβ'"] if "'αβ'" in leaves else leaves["αβ"]
    assert e.column - s.column == e.index - s.index


def test_column_after_two_greek_letters_is_two():
    root = SgRoot("x = 1\nαβ = 2\n", "python").root()
    ident = root.find(pattern="αβ")
    r = ident.range()
    assert (r.end.line, r.end.column, r.end.index) == (1, 2, 8)


def test_huge_single_line_source_stays_fast():
    # Positions come from a line index and binary searches, not line scans.
    src = "x = [" + ", ".join(["'é'"] * 60000) + "]"
    root = SgRoot(src, "python").root()
    elems = root.find_all(pattern="'é'")
    assert len(elems) == 60000
    last = elems[-1].range()
    assert last.start.column == last.start.index == len(src) - 4


def test_type_error_names_a_type_whose_name_is_not_a_str():
    # A metaclass may answer anything for __name__; the message must still
    # be built from a real text.
    class Meta(type):
        @property
        def __name__(cls):
            return 12345

    class Odd(metaclass=Meta):
        pass

    with pytest.raises(TypeError, match=r"^SgRoot\(\) argument 'src': '12345' object is not an instance of 'str'"):
        SgRoot(Odd(), "python")
