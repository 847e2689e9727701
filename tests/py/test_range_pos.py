import pytest

from pelnar_py import SgRoot, Range, Pos



def test_text_forms():
    r = SgRoot("hello", "python").root().range()
    assert str(r.start) == "(0,0)"
    assert str(r) == "(0,0)-(0,5)"
    assert repr(r) == "Range(start=Pos(line=0, col=0, index=0), end=Pos(line=0, col=5, index=5))"
    assert repr(r.end) == "Pos(line=0, col=5, index=5)"


def test_known_hashes():
    r = SgRoot("hello", "python").root().range()
    assert hash(r.start) == -504348149136077492
    assert hash(r) == -7706067052437009861


def test_equality_and_hashing():
    root = SgRoot("ab\nab", "python").root()
    r1 = root.range()
    r2 = root.range()
    assert r1 == r2 and not (r1 != r2) and hash(r1) == hash(r2)
    assert r1.start is not r1.start and r1.start == r1.start
    assert len({r1.start, r2.start}) == 1
    assert len({r1, r2}) == 1
    first, second = [c.range() for c in root.children()]
    assert first.start != second.start  # line, column and index all differ
    assert first.start.column == second.start.column == 0
    assert first != second


@pytest.mark.parametrize("other", [0, "x", (0, 0, 0), None])
def test_unequal_to_other_classes(other):
    r = SgRoot("x", "python").root().range()
    assert not (r.start == other) and r.start != other
    assert not (r == other) and r != other
    assert r.start != r and r != r.start


def test_ordering_and_mutation_refused():
    r = SgRoot("x\ny", "python").root().range()
    with pytest.raises(TypeError):
        sorted([r.end, r.start])
    with pytest.raises(TypeError):
        r < r
    for obj, attr in [(r.start, "line"), (r.start, "column"), (r.start, "index"), (r, "start"), (r, "end")]:
        with pytest.raises(AttributeError):
            setattr(obj, attr, 1)
        with pytest.raises(AttributeError):
            delattr(obj, attr)


def test_docstrings():
    assert Pos.line.__doc__ == "line number starting from 0"
    assert Pos.column.__doc__ == "column number starting from 0"
    assert Pos.index.__doc__ == "char offset of the position"
    assert Range.start.__doc__ == "starting position of the range"
    assert Range.end.__doc__ == "ending position of the range"
