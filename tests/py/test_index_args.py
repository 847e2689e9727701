# The one argument parser of the index entry points: binding messages,
# conversions with the note naming the parameter, and failures as plain
# RuntimeErrors carrying exactly the failure text.
import pathlib

import pytest

import pelnar_py as p

MISSING_DIR = "/nonexistent/pelnar-index"


@pytest.mark.parametrize("call, message", [
    (lambda: p.index_node(MISSING_DIR),
     "index_node() missing 1 required positional argument: 'id'"),
    (lambda: p.index_node(),
     "index_node() missing 2 required positional arguments: 'index_dir' and 'id'"),
    (lambda: p.index_graph(),
     "index_graph() missing 3 required positional arguments: 'index_dir', 'verb', and 'name'"),
    (lambda: p.index_graph(MISSING_DIR, name="f"),
     "index_graph() missing 1 required positional argument: 'verb'"),
    (lambda: p.index_node(MISSING_DIR, 1, 2),
     "index_node() takes 2 positional arguments but 3 were given"),
    (lambda: p.Index.open("a", "b"),
     "Index.open() takes 1 positional arguments but 2 were given"),
    (lambda: p.index_graph(MISSING_DIR, "calls", "f", None, None, None, False, False, 9),
     "index_graph() takes from 3 to 8 positional arguments but 9 were given"),
    (lambda: p.index_node(index_dir=MISSING_DIR, id=1, ident=2),
     "index_node() got an unexpected keyword argument 'ident'"),
    (lambda: p.index_node(MISSING_DIR, 1, index_dir=MISSING_DIR),
     "index_node() got multiple values for argument 'index_dir'"),
    (lambda: p.Index.open(),
     "Index.open() missing 1 required positional argument: 'index_dir'"),
])
def test_binding_messages(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


class Indexable:
    def __index__(self):
        return 3


# A NumPy boolean is recognised by its type's name; NumPy itself is never
# imported by the module.
FakeNumpyBool = type("bool_", (), {"__module__": "numpy", "__bool__": lambda self: True})


@pytest.mark.parametrize("kwargs, exc, param", [
    (dict(index_dir=b"idx", id=1), TypeError, "index_dir"),
    (dict(index_dir=pathlib.Path("idx"), id=1), TypeError, "index_dir"),
    (dict(index_dir=None, id=1), TypeError, "index_dir"),
    (dict(index_dir=MISSING_DIR, id=-1), OverflowError, "id"),
    (dict(index_dir=MISSING_DIR, id=2**64), OverflowError, "id"),
    (dict(index_dir=MISSING_DIR, id="1"), TypeError, "id"),
    (dict(index_dir=MISSING_DIR, id=1.0), TypeError, "id"),
    # The first failing parameter is the one reported.
    (dict(index_dir=b"idx", id=-1), TypeError, "index_dir"),
])
def test_index_node_conversions(kwargs, exc, param):
    with pytest.raises(exc) as info:
        p.index_node(**kwargs)
    assert type(info.value) is exc
    assert info.value.__notes__ == [f"while processing '{param}'"]


@pytest.mark.parametrize("kwargs, exc, param", [
    (dict(all=1), TypeError, "all"),
    (dict(ids=0), TypeError, "ids"),
    (dict(ids="yes"), TypeError, "ids"),
    (dict(path=b"a.py"), TypeError, "path"),
    (dict(id=-5), OverflowError, "id"),
])
def test_index_graph_conversions(kwargs, exc, param):
    with pytest.raises(exc) as info:
        p.index_graph(MISSING_DIR, "calls", "f", **kwargs)
    assert type(info.value) is exc
    assert info.value.__notes__ == [f"while processing '{param}'"]


@pytest.mark.parametrize("call", [
    # Accepted values reach the work, which then fails to load the index.
    lambda: p.index_node(MISSING_DIR, Indexable()),
    lambda: p.index_node(MISSING_DIR, True),
    lambda: p.index_node(MISSING_DIR, 2**64 - 1),
    lambda: p.index_graph(MISSING_DIR, "calls", "f", None, None, None, True, False),
    lambda: p.index_graph(MISSING_DIR, "calls", "f", all=FakeNumpyBool()),
    lambda: p.index_graph(index_dir=MISSING_DIR, verb="calls", name="f", path=None, kind=None, id=7),
    lambda: p.Index.open(index_dir=MISSING_DIR),
])
def test_accepted_values_reach_the_work(call):
    with pytest.raises(RuntimeError) as info:
        call()
    assert type(info.value) is RuntimeError
    # Exactly the failure text: one str argument, no cause, no note.
    assert len(info.value.args) == 1 and isinstance(info.value.args[0], str)
    assert "No such file or directory" in info.value.args[0]
    assert info.value.__cause__ is None and info.value.__context__ is None
    assert not hasattr(info.value, "__notes__")


def test_real_numpy_bool_is_a_flag():
    np = pytest.importorskip("numpy")
    with pytest.raises(RuntimeError):
        p.index_graph(MISSING_DIR, "calls", "f", all=np.bool_(True))
    with pytest.raises(TypeError):
        p.index_graph(MISSING_DIR, "calls", "f", all=np.int64(1))
