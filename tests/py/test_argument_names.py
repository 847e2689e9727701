# A wrong argument names its parameter in the message, for every function,
# method and settable attribute the stub lists: each parameter is given each
# wrong value of its kind (a wrong type, and for integers a value out of
# range), all other arguments being good, and the exception must be of the
# conversion's own class, with a message that names the call and the
# parameter and the note naming the parameter.
import ast
import pathlib

import pytest

import pelnar_py as p

STUB = pathlib.Path(__file__).resolve().parents[2] / "src" / "python" / "pelnar_py.pyi"

# Per annotation: a good value, then the wrong ones with the class each raises.
NOT_TEXT = [(5, TypeError), (b"x", TypeError), (pathlib.Path("x"), TypeError)]
NOT_INT = [("1", TypeError), (1.5, TypeError), (-1, OverflowError), (2**64, OverflowError)]
NOT_FLAG = [(1, TypeError), ("yes", TypeError)]
NOT_TEXTS = [("abc", TypeError), (5, TypeError), (["a", b"x"], TypeError)]
KINDS = {
    "str": ("x", NOT_TEXT + [(None, TypeError)]),
    "Optional[str]": (None, NOT_TEXT),
    "int": (1, NOT_INT + [(None, TypeError)]),
    "Optional[int]": (None, NOT_INT),
    "bool": (False, NOT_FLAG + [(None, TypeError)]),
    "Sequence[str]": (["q"], NOT_TEXTS),
    "Optional[Sequence[str]]": (None, NOT_TEXTS),
    "Sequence[Tuple[str, Optional[str]]]": (
        [("q", None)], [("abc", TypeError), (5, TypeError), ([("q",)], TypeError), ([(5, None)], TypeError)]),
    "Optional[dict]": (None, [(5, TypeError), ("x", TypeError)]),
    "Dict[str, Any]": ({}, [(5, TypeError), ([], TypeError)]),
    "Sequence[Edit]": ([], [("abc", TypeError), (5, TypeError), ([5], TypeError)]),
}


def _stub():
    tree = ast.parse(STUB.read_text())
    functions = [n for n in tree.body if isinstance(n, ast.FunctionDef)]
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    return functions, classes


def _params(fn):
    args = fn.args.args
    if args and args[0].arg == "self":
        args = args[1:]
    return [(a.arg, ast.unparse(a.annotation)) for a in args]


def _calls():
    """(id, owner, name, where, params): every callable of the stub that takes arguments."""
    functions, classes = _stub()
    out = []
    for fn in functions:
        out.append((fn.name, None, fn.name, f"{fn.name}()", _params(fn)))
    for cls in classes.values():
        for fn in cls.body:
            if not isinstance(fn, ast.FunctionDef) or fn.name in ("__eq__", "__hash__"):
                continue
            params = _params(fn)
            if not params:
                continue
            where = {"Index": f"Index.{fn.name}()", "SgRoot": "SgRoot()"}.get(cls.name, f"{fn.name}()")
            out.append((f"{cls.name}.{fn.name}", cls.name, fn.name, where, params))
    return out


CALLS = [pytest.param(owner, name, where, params, id=ident) for ident, owner, name, where, params in _calls()]


@pytest.fixture(scope="module")
def owners(tmp_path_factory):
    src = tmp_path_factory.mktemp("src")
    (src / "a.py").write_text("def helper():\n    return 1\n")
    out = tmp_path_factory.mktemp("idx") / "index"
    p.index_build(str(src), str(out))
    node = p.SgRoot("x = 1", "python").root()
    return {"Index": p.Index.open(str(out)), "SgNode": node, "SgRoot": p.SgRoot}


@pytest.mark.parametrize("owner, name, where, params", CALLS)
def test_a_wrong_argument_names_its_parameter(owners, owner, name, where, params):
    if owner is None:
        call = getattr(p, name)
    elif name == "__init__":
        call = owners[owner]
    elif name == "__getitem__":
        node = owners[owner]
        call = lambda meta_var: node[meta_var]  # noqa: E731
    elif name == "open":
        call = p.Index.open
        where = "Index.open()"
    else:
        call = getattr(owners[owner], name)
    wrong = []
    for bad, kind in params:
        for value, exc in KINDS[kind][1]:
            kwargs = {n: (value if n == bad else KINDS[k][0]) for n, k in params}
            # A subscript's argument has no name of its own.
            named = ("__getitem__()", "key") if name == "__getitem__" else (where, bad)
            try:
                call(**kwargs)
            except Exception as e:  # noqa: BLE001
                message, notes = str(e), getattr(e, "__notes__", None)
                ok = type(e) is exc and message.startswith("{} argument '{}'".format(*named))
                # The interpreter's own form (register_dynamic_language) has no note.
                ok = ok and (name == "register_dynamic_language" or notes == [f"while processing '{named[1]}'"])
                if not ok:
                    wrong.append((bad, value, type(e).__name__, message, notes))
            else:
                wrong.append((bad, value, "no exception"))
    assert wrong == []


@pytest.mark.parametrize("attr, value, exc", [
    ("start_pos", "1", TypeError), ("start_pos", -1, OverflowError), ("start_pos", 2**64, OverflowError),
    ("end_pos", None, TypeError), ("end_pos", 1.5, TypeError), ("end_pos", -1, OverflowError),
    ("inserted_text", 5, TypeError), ("inserted_text", b"x", TypeError),
])
def test_a_wrong_attribute_value_names_the_attribute(attr, value, exc):
    _, classes = _stub()
    stubbed = {m.target.id for m in classes["Edit"].body if isinstance(m, ast.AnnAssign)}
    assert attr in stubbed
    edit = p.SgRoot("x = 1", "python").root().replace("y")
    with pytest.raises(exc) as info:
        setattr(edit, attr, value)
    assert type(info.value) is exc
    assert str(info.value).startswith(f"Edit.{attr}: "), str(info.value)
    assert info.value.__notes__ == [f"while processing '{attr}'"]
