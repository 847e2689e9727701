# The model functions: the variant is checked before any path is formed,
# the shipped artifact table never installs anything unverified, and the
# global selection is removed with a report of whether one was set.
# (Installs over HTTPS against a local server are covered by the C++ tests,
# which give the install steps their own artifact table.)
import pytest

import pelnar_py as p

VARIANT_MESSAGE = "unknown variant '{}': expected semantic-f32 or semantic-f16"


@pytest.fixture
def home(tmp_path, monkeypatch):
    h = tmp_path / "home"
    monkeypatch.setenv("PELNAR_HOME", str(h))
    monkeypatch.delenv("PELNAR_MODELS_DIR", raising=False)
    return h


@pytest.mark.parametrize("fn", [p.semantic_install, p.semantic_enable])
@pytest.mark.parametrize("variant", ["semantic-f8", "SEMANTIC-F32", " semantic-f16", ""])
def test_unknown_variant_is_refused_and_creates_nothing(fn, variant, tmp_path, home):
    with pytest.raises(RuntimeError) as e:
        fn(variant, root=str(tmp_path / "models"))
    assert e.value.args == (VARIANT_MESSAGE.format(variant),)
    with pytest.raises(RuntimeError):
        fn(variant)
    assert sorted(tmp_path.iterdir()) == []


def test_unpinned_artifacts_are_refused_and_selection_unchanged(tmp_path, home, capfd):
    home.mkdir()
    (home / "encoder.dir").write_text("/somewhere/else\n")
    with pytest.raises(RuntimeError) as e:
        p.semantic_enable("semantic-f32", str(tmp_path))
    assert e.value.args == ("model.safetensors: no pinned download address \u2014 refusing to install",)
    assert list((tmp_path / "coderankembed-f32").iterdir()) == []
    assert (home / "encoder.dir").read_text() == "/somewhere/else\n"


def test_disable_reports_whether_a_selection_existed(home, monkeypatch):
    assert p.semantic_disable() is False
    home.mkdir()
    (home / "encoder.dir").write_text("/m\n")
    assert p.semantic_disable() is True
    assert not (home / "encoder.dir").exists()
    assert p.semantic_disable() is False

    (home / "encoder.dir").mkdir()
    with pytest.raises(RuntimeError) as e:
        p.semantic_disable()
    assert e.value.args[0].startswith("removing {}: ".format(home / "encoder.dir"))

    monkeypatch.delenv("PELNAR_HOME")
    monkeypatch.delenv("HOME", raising=False)
    with pytest.raises(RuntimeError) as e:
        p.semantic_disable()
    assert e.value.args == ("no home directory (set PELNAR_HOME)",)


@pytest.mark.parametrize("call, error, message", [
    (lambda: p.semantic_install(), TypeError,
     "semantic_install() missing 1 required positional argument: 'variant'"),
    (lambda: p.semantic_enable("semantic-f32", None, 1), TypeError,
     "semantic_enable() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: p.semantic_disable(1), TypeError,
     "semantic_disable() takes 0 positional arguments but 1 was given"),
])
def test_binding_errors(call, error, message):
    with pytest.raises(error) as e:
        call()
    assert str(e.value) == message


def test_text_signatures():
    assert p.semantic_install.__text_signature__ == "(variant, root=None)"
    assert p.semantic_enable.__text_signature__ == "(variant, root=None)"
    assert p.semantic_disable.__text_signature__ == "()"
    assert p.semantic_disable.__doc__ == "Remove the global enable; returns whether anything was enabled."
