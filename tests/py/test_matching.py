import pytest

from pelnar_py import SgRoot, SgNode

SRC = "x = a + b\ndef f(p, q):\n    return g(p, q) + 1\n"


@pytest.fixture
def root():
    return SgRoot(SRC, "python").root()


def test_pattern_captures(root):
    m = root.find(pattern="$A + $B")
    assert m.text() == "a + b"
    assert m["A"].text() == "a" and m.get_match("B").text() == "b"
    assert m["A"] == m.field("left")
    # Returned captures carry no environment of their own.
    assert m["A"].get_match("A") is None
    with pytest.raises(KeyError) as e:
        m["C"]
    assert e.value.args == ("C",)


def test_multiple_matches(root):
    m = root.find(pattern="g($$$ARGS)")
    assert [n.text() for n in m.get_multiple_matches("ARGS")] == ["p", ",", "q"]
    single = root.find(pattern="$A + $B")
    assert single.get_multiple_matches("A") == []
    assert single.get_multiple_matches("NOPE") == []
    assert single.get_transformed("A") is None


def test_find_all_outer_before_inner():
    root = SgRoot("a + b + c", "python").root()
    found = root.find_all(kind="binary_operator")
    assert [n.text() for n in found] == ["a + b + c", "a + b"]
    assert root.find_all(pattern="zzz") == []


def test_find_all_lists_each_node_once():
    # Every child of the argument list answers `inside` with the same
    # arguments node; it is listed once, with the first candidate's bindings.
    root = SgRoot("f(a, b)", "javascript").root()
    found = root.find_all(inside={"kind": "arguments"})
    assert [n.text() for n in found] == ["(a, b)"]
    found = root.find_all(has={"kind": "identifier"})
    assert [n.text() for n in found] == ["f", "a"]


def test_find_on_own_kind_returns_node_itself(root):
    call = root.find(pattern="g($$$)")
    again = call.find(kind="call")
    assert again == call and again is not call
    assert not call.has(kind="call")


@pytest.mark.parametrize("method,kwargs,expected", [
    ("matches", {"kind": "call"}, True),
    ("matches", {"pattern": "g($$$)"}, True),
    ("matches", {"kind": "identifier"}, False),
    ("inside", {"kind": "function_definition"}, True),
    ("inside", {"kind": "call"}, False),
    ("has", {"pattern": "q"}, True),
    ("has", {"kind": "integer"}, False),
    ("precedes", {"kind": "integer"}, True),
    ("precedes", {"kind": "identifier"}, False),
    ("follows", {"kind": "integer"}, False),
])
def test_relations_table(root, method, kwargs, expected):
    call = root.find(pattern="g($$$)")
    assert getattr(call, method)(**kwargs) is expected


def test_relations_on_root():
    root = SgRoot("a\nb\nc\n", "python").root()
    assert not root.inside(kind="module")
    assert not root.follows(kind="expression_statement")
    # The root has no siblings, whatever its children are.
    assert not root.precedes(kind="expression_statement")


def test_rule_keys_and_config(root):
    n = root.find(kind="binary_operator", inside={"kind": "return_statement"})
    assert n.text() == "g(p, q) + 1"
    n = root.find(config={"rule": {"pattern": "$A + $B"}, "constraints": {"B": {"kind": "integer"}}})
    assert n.text() == "g(p, q) + 1" and n["B"].text() == "1"
    # config wins; the keyword rule is not even read.
    n = root.find({"rule": {"kind": "call"}}, kind="not a kind")
    assert n.kind() == "call"
    n = root.find(config={"rule": {"kind": "integer"}, "fix": "ignored"})
    assert n.text() == "1"
    n = root.find(config={"rule": {"matches": "num"}, "utils": {"num": {"kind": "integer"}}})
    assert n.text() == "1"
    assert root.find(config=None, kind="integer").text() == "1"
    assert root.find(**{"any": [{"kind": "integer"}, {"kind": "call"}]}).kind() == "call"


def test_non_ascii_match_positions():
    src = "s = '😀é'\nt = f(éαx)\n"
    root = SgRoot(src, "python").root()
    m = root.find(pattern="f($X)")
    r = m["X"].range()
    assert src[r.start.index:r.end.index] == m["X"].text() == "éαx"
    assert r.start.column == 6


@pytest.mark.parametrize("call", [
    lambda n: n.find(),
    lambda n: n.find(config=None),
    lambda n: n.find_all(),
    lambda n: n.matches(),
    lambda n: n.has(),
])
def test_empty_rule(root, call):
    with pytest.raises(ValueError) as e:
        call(root)
    assert str(e.value) == "rule must not be empty"


def test_reader_errors_are_base_exception(root):
    with pytest.raises(Exception) as e:
        root.find(config={})
    assert type(e.value) is Exception and "missing field `rule`" in str(e.value)
    with pytest.raises(Exception) as e:
        root.find(patern="x")
    assert type(e.value) is Exception and "patern" in str(e.value)


@pytest.mark.parametrize("kwargs,causes", [
    # Several causes: numbered from 0, right-aligned in five columns.
    ({"pattern": "a b c d"}, [
        "    0: `rule` is not configured correctly.",
        "    1: Rule contains invalid pattern matcher.",
        "    2: Multiple AST nodes are detected. Please check the pattern source `a b c d`."]),
    ({"kind": "nokind"}, [
        "    0: `rule` is not configured correctly.",
        "    1: Rule contains invalid kind matcher.",
        "    2: Invalid Kind",
        "    3: Kind `nokind` is invalid."]),
    ({"pattern": {"context": "a", "selector": "integer"}}, [
        "    0: `rule` is not configured correctly.",
        "    1: Rule contains invalid pattern matcher.",
        "    2: Fails to create Contextual pattern: selector `integer` matches no node in the context `a`."]),
    # One cause: four blanks and no number.
    ({"config": {"rule": {"pattern": "$A"}, "constraints": {"B": {"kind": "integer"}}}}, [
        "    Undefined meta var `B` used in `constraints`."]),
    ({"config": {"rule": {"pattern": "$A"}, "transform": {"T": {"substring": {"source": "$Z"}}}}}, [
        "    Undefined meta var `Z` used in `transform`."]),
])
def test_compile_errors_render_the_cause_chain(root, kwargs, causes):
    with pytest.raises(RuntimeError) as e:
        root.find(**kwargs)
    assert type(e.value) is RuntimeError
    assert str(e.value) == "cannot get matcher\n\nCaused by:\n" + "\n".join(causes)


def test_empty_pattern_cannot_compile(root):
    with pytest.raises(RuntimeError) as e:
        root.find(pattern="")
    assert "No AST root is detected" in str(e.value)


def test_rule_with_only_a_not_part_compiles(root):
    # `not` counts as a positive matcher for the rule compiler, so the rule
    # matches every node that its inner rule does not.
    found = root.find(**{"not": {"kind": root.kind()}})
    assert found is not None and found.kind() != root.kind()


def test_argument_type_errors(root):
    for call, name in [
        (lambda: root.find(config=[1]), "config"),
        (lambda: root.get_match(1), "meta_var"),
        (lambda: root.get_multiple_matches(None), "meta_var"),
        (lambda: root[1], "key"),
    ]:
        with pytest.raises(TypeError) as e:
            call()
        assert getattr(e.value, "__notes__", []) == [f"while processing '{name}'"]


def test_converter_errors(root):
    with pytest.raises(TypeError):
        root.find(kind=object())
    with pytest.raises(TypeError, match="dict keys must have type str"):
        root.find(inside={1: "x"})


@pytest.mark.parametrize("regex, expected", [
    (r"^\w+$", ["日本", "café", "x1", "٣٤"]),
    (r"^\d+$", ["٣٤"]),
    (r"\b本", []),
    (r"本\b", ["日本"]),
    (r"^[^\W\d]+$", ["日本", "café"]),
])
def test_regex_classes_follow_unicode(regex, expected):
    root = SgRoot("日本 = café + x1 + '٣٤'\n", "python").root()
    found = root.find_all(any=[{"kind": "identifier"}, {"kind": "string_content"}], regex=regex)
    assert [n.text() for n in found] == expected


def test_replace_transform_uses_unicode_classes():
    root = SgRoot("f('東京 大阪　٣')\n", "python").root()
    m = root.find(config={
        "rule": {"kind": "string_content", "pattern": "$S"},
        "transform": {
            "WORDS": {"replace": {"source": "$S", "replace": r"\b\w", "by": "<$0"}},
            "DIGITS": {"replace": {"source": "$S", "replace": r"\d", "by": "#"}},
            "SPACES": {"replace": {"source": "$S", "replace": r"\s+", "by": "_"}},
        },
    })
    assert m is not None
    assert m.get_transformed("WORDS") == "<東京 <大阪　<٣"
    assert m.get_transformed("DIGITS") == "東京 大阪　#"
    assert m.get_transformed("SPACES") == "東京_大阪_٣"


def test_transforms_through_config():
    root = SgRoot("value = first_name + last_name\n", "python").root()
    m = root.find(config={
        "rule": {"pattern": "$A + $B"},
        "transform": {
            "UP": {"convert": {"source": "$A", "toCase": "upperCase"}},
            "HEAD": {"substring": {"source": "$UP", "endChar": 5}},
            "TAIL": "replace($B, replace='_name', by='')",
        },
    })
    assert m is not None
    assert m.get_transformed("UP") == "FIRST_NAME"
    assert m.get_transformed("HEAD") == "FIRST"
    assert m.get_transformed("TAIL") == "last"
    assert m.get_transformed("NOPE") is None


def test_rewrite_without_rewriters_cannot_compile(root):
    with pytest.raises(RuntimeError) as e:
        root.find(config={"rule": {"pattern": "$A + $B"},
                          "transform": {"T": {"rewrite": {"source": "$A", "rewriters": ["r1"]}}}})
    assert str(e.value).startswith("cannot get matcher\n\nCaused by:\n")
    assert "Undefined rewriter `r1` used in transform." in str(e.value)


def test_text_signatures():
    assert SgNode.find.__text_signature__ == "($self, config=None, **rule)"
    assert SgNode.find_all.__text_signature__ == "($self, config=None, **rule)"
    assert SgNode.matches.__text_signature__ == "($self, **kwargs)"
    assert SgNode.get_match.__text_signature__ == "($self, meta_var)"
