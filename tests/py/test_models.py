# The model functions: the variant is checked before any path is formed,
# the shipped artifact table never installs anything unverified, and the
# global selection is removed with a report of whether one was set.
# (Installs over HTTPS against a local server are covered by the C++ tests,
# which give the install steps their own artifact table.)
import asyncio
import json
import struct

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


@pytest.mark.parametrize("fn", [p.semantic_install, p.semantic_enable, p.install, p.enable])
@pytest.mark.parametrize("root", ["", "models\0x"])
def test_an_unusable_root_is_refused_before_anything_is_created(fn, root, tmp_path, home, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match="^root must not"):
        fn("semantic-f32", root)
    with pytest.raises(ValueError, match="^root must not"):
        fn("semantic-f32", root=root)
    assert sorted(tmp_path.iterdir()) == []


def test_unpinned_artifacts_are_refused_and_selection_unchanged(tmp_path, home, capfd):
    home.mkdir()
    (home / "encoder.dir").write_text("/somewhere/else\n")
    with pytest.raises(RuntimeError) as e:
        p.semantic_enable("semantic-f32", str(tmp_path))
    assert e.value.args == ("model.safetensors: no pinned download address \u2014 refusing to install",)
    assert sorted(tmp_path.iterdir()) == [home]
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


def write_model(model, n_layer):
    """A model directory that opens up to its layer count: config, a
    one-word tokenizer and a one-tensor safetensors file."""
    model.mkdir(parents=True)
    config = {"model_type": "nomic_bert", "activation_function": "swiglu", "rotary_emb_fraction": 1.0,
              "n_embd": 8, "n_head": 2, "n_layer": n_layer, "n_inner": 16, "vocab_size": 4,
              "max_trained_positions": 16, "layer_norm_epsilon": 1e-12, "rotary_emb_base": 1000}
    (model / "config.json").write_text(json.dumps(config))
    tokenizer = {"model": {"type": "WordPiece", "vocab": {"[UNK]": 0, "[CLS]": 1, "[SEP]": 2, "x": 3}, "unk_token": "[UNK]"},
                 "normalizer": {"type": "BertNormalizer", "lowercase": True},
                 "pre_tokenizer": {"type": "BertPreTokenizer"}}
    (model / "tokenizer.json").write_text(json.dumps(tokenizer))
    header = json.dumps({"x": {"dtype": "F32", "shape": [1], "data_offsets": [0, 4]}}).encode()
    header += b" " * (-len(header) % 8)
    (model / "model.safetensors").write_bytes(struct.pack("<Q", len(header)) + header + b"\0" * 4)


@pytest.mark.parametrize("n_layer, why", [
    (18446744073709551615, "cannot hold 18446744073709551615 layers"),
    (None, "config.json"),
])
def test_a_selected_encoder_that_cannot_open_leaves_search_working(tmp_path, home, n_layer, why):
    # A globally selected model whose sizes no allocation can hold, or whose
    # files are missing: the encoder is disabled, the status says why and
    # every search still answers.
    model = tmp_path / "model"
    if n_layer is not None:
        write_model(model, n_layer)
    home.mkdir()
    (home / "encoder.dir").write_text(str(model) + "\n")
    src = tmp_path / "src"
    (src / "pkg").mkdir(parents=True)
    (src / "pkg" / "a.py").write_text("def load_config():\n    return 1\n")
    p.index_build(str(src))
    index_dir = str(src / ".pelnar" / "index")
    assert "load_config" in p.index_search(index_dir, "load_config")
    answer = p.index_search_ranked(index_dir, "load_config")
    assert answer["reranked"] is None
    assert answer["encoderStatus"].startswith("encoder disabled: ")
    assert why in answer["encoderStatus"]
    assert str(model) in answer["encoderStatus"]
    assert [h["name"] for h in answer["fused"]][:1] == ["load_config"]
    assert [h["name"] for h in p.Index.open(index_dir).search("load_config")][:1] == ["load_config"]


# Empty roots from the environment. The install's base is `root`, else
# PELNAR_MODELS_DIR when set (the home is not read then), else the home's
# "models"; the home (read by an enable, which writes there, and by
# semantic_disable) is PELNAR_HOME when set, else HOME's ".pelnar". The
# variable in effect set to the empty text raises ValueError naming it, as an
# empty root argument does, before anything is created; one that is not in
# effect is never read. An enable checks the base first, then the home.
# Otherwise the shipped table refuses the install, still creating nothing.
# Columns: PELNAR_MODELS_DIR, PELNAR_HOME, HOME (None: unset; a name: a
# folder outside the working directory), root, and the variable each of
# install, enable and disable refuses (None: not refused).
@pytest.mark.parametrize("models_dir, pelnar_home, home, root, install, enable, disable", [
    ("", "h", "u", None, "PELNAR_MODELS_DIR", "PELNAR_MODELS_DIR", None),
    (None, "", "u", None, "PELNAR_HOME", "PELNAR_HOME", "PELNAR_HOME"),
    (None, None, "", None, "HOME", "HOME", "HOME"),
    ("m", "", "u", None, None, "PELNAR_HOME", "PELNAR_HOME"),
    ("m", None, "", None, None, "HOME", "HOME"),
    (None, "h", "", None, None, None, None),
    ("", "", "", None, "PELNAR_MODELS_DIR", "PELNAR_MODELS_DIR", "PELNAR_HOME"),
    ("", "h", "u", "r", None, None, None),
    ("", "", "u", "r", None, "PELNAR_HOME", "PELNAR_HOME"),
])
def test_an_empty_root_from_the_environment_is_refused(models_dir, pelnar_home, home, root, install, enable,
                                                       disable, tmp_path, monkeypatch):
    cwd, elsewhere = tmp_path / "cwd", tmp_path / "elsewhere"
    cwd.mkdir()
    elsewhere.mkdir()
    monkeypatch.chdir(cwd)
    for name, value in [("PELNAR_MODELS_DIR", models_dir), ("PELNAR_HOME", pelnar_home), ("HOME", home)]:
        if value is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, str(elsewhere / value) if value else "")
    args = ("semantic-f32",) if root is None else ("semantic-f32", str(elsewhere / root))

    async def awaited(fn):
        return await fn(*args)

    calls = [(lambda: p.semantic_install(*args), install), (lambda: p.semantic_enable(*args), enable),
             (lambda: asyncio.run(awaited(p.install)), install), (lambda: asyncio.run(awaited(p.enable)), enable),
             (p.semantic_disable, disable)]
    for call, refused in calls:
        if refused is not None:
            with pytest.raises(ValueError) as e:
                call()
            assert e.value.args == (f"{refused} must not be empty",)
        elif call is p.semantic_disable:
            assert call() is False
        else:
            with pytest.raises(RuntimeError, match="no pinned download address"):
                call()
        assert sorted(cwd.iterdir()) == []
        assert sorted(elsewhere.iterdir()) == []


# Model caches keep each file of a model as a symbolic link to the blob
# they store: such a link reads as the file itself. A link to anything else
# (a FIFO, a folder, nothing) is refused at once, naming the file, and only
# turns the encoder off.
@pytest.mark.parametrize("config_link, refused", [
    ("file", None),
    ("fifo", "config.json: is a symbolic link to a FIFO"),
    ("folder", "config.json: is a symbolic link to a directory"),
    ("nothing", "config.json: is a symbolic link to nothing"),
])
def test_model_files_behind_links(tmp_path, home, config_link, refused):
    import os

    plain, blobs, cached = tmp_path / "plain", tmp_path / "blobs", tmp_path / "cached"
    write_model(plain, 1)
    write_model(blobs, 1)
    cached.mkdir()
    for name in ["config.json", "tokenizer.json", "model.safetensors"]:
        os.symlink(blobs / name, cached / name)
    target = {"file": blobs / "config.json", "fifo": blobs / "fifo", "folder": blobs, "nothing": blobs / "gone"}
    if config_link == "fifo":
        os.mkfifo(blobs / "fifo")
    (cached / "config.json").unlink()
    os.symlink(target[config_link], cached / "config.json")

    src = tmp_path / "src"
    (src / "pkg").mkdir(parents=True)
    (src / "pkg" / "a.py").write_text("def load_config():\n    return 1\n")
    p.index_build(str(src))
    index_dir = src / ".pelnar" / "index"
    statuses = {}
    for model in [plain, cached]:
        (index_dir / "encoder.dir").write_text(str(model) + "\n")
        answer = p.index_search_ranked(str(index_dir), "load_config")
        assert [h["name"] for h in answer["fused"]][:1] == ["load_config"]
        statuses[model] = answer["encoderStatus"].replace(str(model), "<model>")
    if refused is None:
        # Every file read through its link, as the plain copy is read.
        assert statuses[cached] == statuses[plain]
        assert "symbolic link" not in statuses[cached]
    else:
        assert refused in statuses[cached], statuses[cached]
