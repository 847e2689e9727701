"""The rule readers on Python objects, through the test-only extension
`_pelnar_readers_test` (built with the C++ tests into <build>/tests/py).

Run with the rest of tests/py after building build/dev, or point
PELNAR_TEST_EXT_DIR at another build's <build>/tests/py.
"""

import collections.abc
import dataclasses
import os
import pathlib
import sys

import pytest

_ext_dir = os.environ.get("PELNAR_TEST_EXT_DIR")
if _ext_dir is None:
    _default = pathlib.Path(__file__).resolve().parents[2] / "build" / "dev" / "tests" / "py"
    if not _default.is_dir():
        pytest.skip("build the tests first (see the module docstring)", allow_module_level=True)
    _ext_dir = str(_default)
sys.path.insert(0, _ext_dir)
import _pelnar_readers_test as rt  # noqa: E402

KEYS13 = ("`pattern`, `kind`, `regex`, `nthChild`, `range`, `inside`, `has`, "
          "`precedes`, `follows`, `all`, `any`, `not`, `matches`")


def outcome(fn, arg):
    try:
        return fn(arg)
    except BaseException as e:  # noqa: BLE001
        return (type(e), str(e))


@dataclasses.dataclass(frozen=True)
class PK:
    pattern: str
    kind: str


@dataclasses.dataclass
class PKNone:
    pattern: str
    kind: object = None


@dataclasses.dataclass
class PKExtra:
    pattern: str
    colour: str


@dataclasses.dataclass
class ClassLevel:
    kind: str = "k"


class ListMapping(collections.abc.Mapping):
    """A mapping whose keys() may repeat a key or lie about its length."""

    def __init__(self, items, length=None):
        self._items = items
        self._length = length

    def __getitem__(self, k):
        for key, v in self._items:
            if key == k:
                return v
        raise KeyError(k)

    def __iter__(self):
        return iter([k for k, _ in self._items])

    def __len__(self):
        return len(self._items) if self._length is None else self._length

    def keys(self):
        return [k for k, _ in self._items]

    def values(self):
        return [v for _, v in self._items]


class BadKeys(ListMapping):
    def keys(self):
        raise LookupError("keys failed")


class LazyKeysBadValues(ListMapping):
    """keys() yields lazily and fails part-way; values() fails at once."""

    def keys(self):
        yield "kind"
        raise LookupError("keys iteration failed")

    def values(self):
        raise KeyError("values")


def class_level():
    obj = ClassLevel()
    del obj.__dict__["kind"]
    return obj


# (object read directly as a rule, expected dump or (exception class, text))
DIRECT = [
    ({"pattern": "foo"}, 'Rule{pattern: "foo"}'),
    ({"kind": None}, (Exception, "Maybe field cannot be null.")),
    ({"colour": 1}, (Exception, "unknown field `colour`, expected one of " + KEYS13)),
    ({"colour": 1, "kind": None}, (Exception, "unknown field `colour`, expected one of " + KEYS13)),
    ({"kind": None, "colour": 1}, (Exception, "Maybe field cannot be null.")),
    ({"kind": 5}, (TypeError, "unexpected type: 'int' object is not an instance of 'str'")),
    ({"inside": {"kind": 5}}, (Exception, "invalid type: integer `5`, expected a string")),
    ({"all": {"kind": "a"}}, (TypeError, "unexpected type: 'dict' object is not an instance of 'Sequence'")),
    ({"all": ("ab",)}, (TypeError, "unexpected type: 'str' object is not an instance of 'Mapping'")),
    ({"all": "ab"}, (TypeError, "unexpected type: 'str' object is not an instance of 'Mapping'")),
    ({"all": [None]}, (TypeError, "unexpected type: 'None' is not an instance of 'Mapping'")),
    ({"inside": {"all": [None]}}, (Exception, "invalid type: unit value, expected struct SerializableRule")),
    ({"all": frozenset([PK("a", "b")])}, 'Rule{all: [Rule{pattern: "a", kind: "b"}]}'),
    ({1: "x"}, (TypeError, "dict keys must have type str")),
    ({"nthChild": {"position": 1, "ofRule": {1: "x"}}},
     'Rule{nthChild: NthChild{position: 1, ofRule: Rule{kind: "x"}, reverse: false}}'),
    ({"nthChild": {"position": 1, "ofRule": {13: "x"}}},
     (Exception, "data did not match any variant of untagged enum SerializableNthChild")),
    ({"inside": {"pattern": "p", "extra": 1}}, 'Rule{inside: Relation{rule: Rule{pattern: "p"}, stopBy: neighbor}}'),
    ({"inside": {"pattern": "p", "extra": object()}}, (TypeError, "unsupported type object")),
    ({"inside": {"pattern": "p", 5: "x"}}, (TypeError, "dict keys must have type str")),
    ({"inside": {"kind": "a", "field": 3}}, (TypeError, "unexpected type: 'int' object is not an instance of 'str'")),
    ({"inside": {"kind": "a", "field": None}}, 'Rule{inside: Relation{rule: Rule{kind: "a"}, stopBy: neighbor}}'),
    (PK("a", "b"), 'Rule{pattern: "a", kind: "b"}'),
    (PKNone("a"), (Exception, "Maybe field cannot be null.")),
    (PKExtra("a", "red"), (Exception, "unknown field `colour`, expected one of " + KEYS13)),
    (class_level(), (KeyError, "'kind'")),
    ({"range": {"start": {"line": True}, "end": {"line": 2, "column": None}}},
     "Rule{range: Range{start: Pos{line: 1}, end: Pos{line: 2}}}"),
    ({"inside": {"range": {"start": {"line": True}, "end": {"line": 2}}}},
     (Exception, "invalid type: boolean `true`, expected usize")),
    ({"range": {"start": {"line": -1}, "end": {"line": 2}}},
     (OverflowError, "can't convert negative int to unsigned")),
    ({"inside": {"range": {"start": {"line": -1}, "end": {"line": 2}}}},
     (Exception, "invalid value: integer `-1`, expected usize")),
    ({"range": {"start": {"line": 1.0}, "end": {"line": 2}}},
     (TypeError, "'float' object cannot be interpreted as an integer")),
    ({"range": [[1, 2], [3, 4]]}, (TypeError, "unexpected type: 'list' object is not an instance of 'Mapping'")),
    ({"inside": {"range": [[1, 2], [3, 4]]}},
     'Rule{inside: Relation{rule: Rule{range: Range{start: Pos{line: 1, column: 2}, end: Pos{line: 3, column: 4}}}, '
     'stopBy: neighbor}}'),
    ({"range": {"end": {"line": 1}}}, (Exception, "missing field `start`")),
    ({"range": {"start": {"column": 1}, "end": {"line": 1}}}, (Exception, "missing field `line`")),
    ({"pattern": b"foo"}, 'Rule{pattern: "foo"}'),
    ({"kind": b"foo"}, (TypeError, "unexpected type: 'bytes' object is not an instance of 'str'")),
    ({"pattern": 2**64}, (Exception, "invalid type: integer `18446744073709551616` as u128, expected any value")),
    ({"pattern": -(2**64)}, (Exception, "invalid type: integer `-18446744073709551616` as i128, expected any value")),
    ({"pattern": 2**200}, (OverflowError, "int too big to convert")),
    ({"inside": {"not": ["p"]}}, 'Rule{inside: Relation{rule: Rule{not: Rule{pattern: "p"}}, stopBy: neighbor}}'),
    ({"not": ["p"]}, (TypeError, "unexpected type: 'list' object is not an instance of 'Mapping'")),
    ({"pattern": 1j}, (TypeError, "unsupported type complex")),
    ({"pattern": 2.0}, (Exception, "data did not match any variant of untagged enum PatternStyle")),
    ({"pattern": {"context": "a", "strictness": "relaxed"}}, 'Rule{pattern: Contextual{context: "a", strictness: relaxed}}'),
    ({"matches": "u"}, 'Rule{matches: "u"}'),
    ({"matches": {"f": {"A": {"kind": "x"}}}}, 'Rule{matches: Call{"f": {"A": Rule{kind: "x"}}}}'),
    ({"matches": {"f": {"A": object()}}}, (TypeError, "unsupported type object")),
    ({"matches": 3}, (Exception, "data did not match any variant of untagged enum SerializableMatches")),
    ({"nthChild": "2n+1"}, 'Rule{nthChild: "2n+1"}'),
    ({"nthChild": True}, (Exception, "data did not match any variant of untagged enum SerializableNthChild")),
    (ListMapping([("kind", "a"), ("kind", "b")]), (Exception, "duplicate field `kind`")),
    (BadKeys([("kind", "a")]), (LookupError, "keys failed")),
    (LazyKeysBadValues([("kind", "a")]), (LookupError, "keys iteration failed")),
    (["p"], (TypeError, "unexpected type: 'list' object is not an instance of 'Mapping'")),
    (None, (TypeError, "unexpected type: 'None' is not an instance of 'Mapping'")),
    # stopBy, read directly
    ({"inside": {"stopBy": None}}, (Exception, "invalid type: unit value, expected `neighbor`, `end` or a rule object")),
    ({"inside": {"stopBy": True}}, (Exception, "invalid type: boolean `true`, expected `neighbor`, `end` or a rule object")),
    ({"inside": {"stopBy": 3}}, (Exception, "invalid type: integer `3`, expected `neighbor`, `end` or a rule object")),
    ({"inside": {"stopBy": 2**70}},
     (Exception, "invalid type: integer `1180591620717411303424` as u128, expected `neighbor`, `end` or a rule object")),
    ({"inside": {"stopBy": 1.5}}, (Exception, "invalid type: floating point `1.5`, expected `neighbor`, `end` or a rule object")),
    ({"inside": {"stopBy": ["end"]}}, (Exception, "invalid type: sequence, expected `neighbor`, `end` or a rule object")),
    ({"inside": {"stopBy": b"end"}}, (Exception, "invalid type: byte array, expected `neighbor`, `end` or a rule object")),
    ({"inside": {"stopBy": "End"}}, (Exception, "unknown variant `End`, expected `neighbor`, `end` or a rule object")),
    ({"inside": {"stopBy": "end"}}, 'Rule{inside: Relation{rule: Rule{}, stopBy: end}}'),
    ({"inside": {"stopBy": {"kind": "block"}}}, 'Rule{inside: Relation{rule: Rule{}, stopBy: Rule{kind: "block"}}}'),
    ({"inside": {"stopBy": PK("a", "b")}}, 'Rule{inside: Relation{rule: Rule{}, stopBy: Rule{pattern: "a", kind: "b"}}}'),
    ({"inside": {"stopBy": {1: "x"}}}, (TypeError, "dict keys must have type str")),
    ({"inside": {"stopBy": {"field": "x"}}}, (Exception, "unknown field `field`, expected one of " + KEYS13)),
    ({"inside": {"stopBy": object()}}, (TypeError, "unsupported type object")),
    ({"inside": {"pattern": 1, "stopBy": 1}},
     (Exception, "invalid type: integer `1`, expected `neighbor`, `end` or a rule object")),
]


@pytest.mark.parametrize("obj,expected", DIRECT, ids=range(len(DIRECT)))
def test_direct_rule(obj, expected):
    got = outcome(rt.read_rule, obj)
    assert got == expected


# Buffered keys: integer keys name a rule key only when they come out 8 or 64
# bits wide.
BUFFERED = [
    ({1: "x"}, 'Rule{kind: "x"}'),
    ({13: "x"}, (Exception, "invalid value: integer `13`, expected field index 0 <= i < 13")),
    ({300: "x"}, (Exception, "invalid type: integer `300`, expected field identifier")),
    ({2**32: "x"}, (Exception, "invalid value: integer `4294967296`, expected field index 0 <= i < 13")),
    ({b"kind": "x"}, 'Rule{kind: "x"}'),
    ({"kind": b"x"}, 'Rule{kind: "x"}'),
    ({"kind": b"\xff"}, (Exception, "invalid value: byte array, expected a string")),
    (["p", "k"], 'Rule{pattern: "p", kind: "k"}'),
    ({"kind": "a", 1: "b"}, (Exception, "duplicate field `kind`")),
]


@pytest.mark.parametrize("obj,expected", BUFFERED, ids=range(len(BUFFERED)))
def test_buffered_rule(obj, expected):
    assert outcome(rt.read_buffered_rule, obj) == expected


def test_conversion_kinds_and_widths():
    assert rt.buffer([None, True, 0, 255, 256, -1, -129, 1.5, "s", b"b", bytearray(b"c"), (1,)]) == \
        '[null, true, 0, 255, 256, -1, -129, 1.5, "s", b"b", b"c", [1]]'
    assert rt.buffer(PK("a", "b")) == '{"pattern": "a", "kind": "b"}'
    assert rt.buffer(PKNone("a")) == '{"pattern": "a", "kind": null}'
    assert rt.buffer({(1, 2): {"x"}}) == '{[1, 2]: ["x"]}'
    assert outcome(rt.buffer, "\ud800") [0] is UnicodeEncodeError


SAME = [
    ("pattern: foo", {"pattern": "foo"}),
    ("inside: {kind: a, stopBy: end, field: body}\nhas: {pattern: x, Pattern: y}",
     {"inside": {"kind": "a", "stopBy": "end", "field": "body"}, "has": {"pattern": "x", "Pattern": "y"}}),
    ("any: [{kind: a}, {not: {regex: b}}]\nnthChild: {position: 2n, ofRule: {kind: c}}",
     {"any": [{"kind": "a"}, {"not": {"regex": "b"}}], "nthChild": {"position": "2n", "ofRule": {"kind": "c"}}}),
    ("range: {start: {line: 1, column: 2}, end: {line: 3}}\nmatches: {f: {A: {kind: x}}}",
     {"range": {"start": {"line": 1, "column": 2}, "end": {"line": 3}}, "matches": {"f": {"A": {"kind": "x"}}}}),
    ("pattern: {context: a, selector: b, strictness: ast}",
     {"pattern": {"context": "a", "selector": "b", "strictness": "ast"}}),
    ("pattern: {context: a, extra: 1}", {"pattern": {"context": "a", "extra": 1}}),
    ("kind: ~", {"kind": None}),
]


@pytest.mark.parametrize("yaml,obj", SAME, ids=range(len(SAME)))
def test_yaml_and_dict_read_alike(yaml, obj):
    assert outcome(rt.read_yaml, yaml) == outcome(rt.read_rule, obj)


def test_keyword_arguments_and_config_read_alike():
    def kwargs(**kw):
        return kw
    assert rt.read_rule(kwargs(pattern="foo")) == \
        rt.read_rule_core({"rule": {"pattern": "foo"}}).removeprefix("Core{rule: ").removesuffix("}")


CORE = [
    ({"rule": {"kind": "a"}, "constraints": None, "utils": None, "transform": None}, 'Core{rule: Rule{kind: "a"}}'),
    ({"rule": {"kind": "a"}, "constraint": {"A": {"kind": "x"}}, 1: object()}, (TypeError, "dict keys must have type str")),
    ({"rule": {"kind": "a"}, "constraint": {"A": {"kind": "x"}}, "other": object()}, 'Core{rule: Rule{kind: "a"}}'),
    ({"constraints": {}}, (Exception, "missing field `rule`")),
    ({"rule": None}, (TypeError, "unexpected type: 'None' is not an instance of 'Mapping'")),
    ({"rule": {"kind": "a"}, "constraints": {1: {"kind": "x"}}},
     (TypeError, "unexpected type: 'int' object is not an instance of 'str'")),
    ({"rule": {"kind": "a"}, "utils": {"u": {"kind": 5}}},
     (TypeError, "unexpected type: 'int' object is not an instance of 'str'")),
    ({"rule": {"kind": "a"}, "utils": {"u": {"all": [{"kind": "x"}]}}, "constraints": {"A": {"regex": "^a"}}},
     'Core{rule: Rule{kind: "a"}, constraints: {"A": Rule{regex: "^a"}}, utils: {"u": Rule{all: [Rule{kind: "x"}]}}}'),
    ({"rule": {"kind": "a"}, "transform": {"B": "convert($A, toCase=upperCase)", "C": {"substring": {"source": "$A"}}}},
     'Core{rule: Rule{kind: "a"}, transform: {"B": "convert($A, toCase=upperCase)", "C": substring{"source": "$A"}}}'),
    ({"rule": {"kind": "a"}, "transform": {"B": {"substring": {}, "replace": {}}}},
     (Exception, "data did not match any variant of untagged enum Transformation")),
    ({"rule": {"kind": "a"}, "transform": {"B": {"replace": {"source": "$A", "replace": "(", "by": "x"}}}},
     (Exception, "data did not match any variant of untagged enum Transformation")),
    ({"rule": {"kind": "a"}, "transform": {"B": {"convert": {"source": "$A", "toCase": "shoutCase"}}}},
     (Exception, "data did not match any variant of untagged enum Transformation")),
]


@pytest.mark.parametrize("obj,expected", CORE, ids=range(len(CORE)))
def test_rule_core(obj, expected):
    assert outcome(rt.read_rule_core, obj) == expected


def test_core_from_yaml_and_dict_read_alike():
    yaml = "rule: {kind: a}\nconstraints: {A: {regex: x}}\ntransform: {B: {convert: {source: $A, toCase: upperCase}}}"
    obj = {"rule": {"kind": "a"}, "constraints": {"A": {"regex": "x"}},
           "transform": {"B": {"convert": {"source": "$A", "toCase": "upperCase"}}}}
    assert rt.read_yaml_rule_core(yaml) == rt.read_rule_core(obj)


# ---- hostile input ---------------------------------------------------------

def test_cyclic_input_raises_recursion_error():
    d = {}
    d["not"] = d
    with pytest.raises(RecursionError):
        rt.read_rule(d)
    r = {}
    r["inside"] = {"has": r}
    with pytest.raises(RecursionError):
        rt.read_rule(r)
    lst = []
    lst.append(lst)
    with pytest.raises(RecursionError):
        rt.read_rule({"pattern": lst})
    with pytest.raises(RecursionError):
        rt.buffer(lst)


def test_deep_input_raises_recursion_error_even_with_a_high_limit():
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(1_000_000)
    try:
        deep = {"kind": "a"}
        for _ in range(100_000):
            deep = {"not": deep}
        with pytest.raises(RecursionError):
            rt.read_rule(deep)
        nested = []
        for _ in range(100_000):
            nested = [nested]
        with pytest.raises(RecursionError):
            rt.read_rule({"pattern": nested})
    finally:
        sys.setrecursionlimit(old)
    shallow = {"kind": "a"}
    for _ in range(50):
        shallow = {"not": shallow}
    assert rt.read_rule(shallow).count("not:") == 50


def test_mapping_whose_length_disagrees_with_its_keys_raises():
    for lying in (ListMapping([("kind", "a")], length=5), ListMapping([("kind", "a"), ("regex", "b")], length=1)):
        with pytest.raises(ValueError, match="inconsistent mapping"):
            rt.read_rule(lying)
        with pytest.raises(ValueError, match="inconsistent mapping"):
            rt.buffer(lying)


def test_yaml_alias_bomb_and_deep_nesting_raise():
    bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n" + "".join(
        f"a{i}: &a{i} [" + ", ".join([f"*a{i - 1}"] * 10) + "]\n" for i in range(1, 10))
    with pytest.raises(Exception, match="aliases expand to more than"):
        rt.read_yaml(bomb)
    with pytest.raises(Exception, match="YAML nesting deeper than"):
        rt.read_yaml("[" * 100_000)


def test_failing_instance_test_is_unraisable_and_counts_as_no_mapping():
    class Weird:
        @property
        def __class__(self):
            raise RuntimeError("boom")

    seen = []
    old = sys.unraisablehook
    sys.unraisablehook = lambda u: seen.append(u.exc_type)
    try:
        got = outcome(rt.read_rule, Weird())
    finally:
        sys.unraisablehook = old
    assert got == (TypeError, "unexpected type: 'Weird' object is not an instance of 'Mapping'")
    assert seen == [RuntimeError]
