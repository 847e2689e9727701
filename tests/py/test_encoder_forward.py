"""The code encoder against an independent NumPy forward pass.

A tiny model directory (random weights written with the `safetensors`
package, a small WordPiece vocabulary) is opened by the `encoder_probe` tool,
which prints token ids and embedding rows as JSON. The reference below is
written from the model's equations in float64.
"""
import json
import os
import re
import subprocess
from pathlib import Path

import pytest

np = pytest.importorskip("numpy")
safetensors_numpy = pytest.importorskip("safetensors.numpy")

ROOT = Path(__file__).resolve().parents[2]

VOCAB = [
    "[PAD]", "[UNK]", "[CLS]", "[SEP]", "represent", "this", "query", "for", "searching",
    "relevant", "code", ":", "def", "parse", "##r", "_", "json", "(", ")", "return",
    "un", "##aff", "##able", "hello", "world", ",", "!", "a", "b", "c", "e", "x", "y", "=", "+",
]
D, H, INNER, LAYERS, MAX_POS = 16, 4, 24, 2, 12
EPS, BASE = 1e-12, 1000.0


def find_probe():
    env = os.environ.get("PELNAR_ENCODER_PROBE")
    if env:
        return Path(env)
    for cand in sorted(ROOT.glob("build/*/tools/encoder_probe")):
        return cand
    return None


PROBE = find_probe()
pytestmark = pytest.mark.skipif(PROBE is None or not PROBE.exists(), reason="encoder_probe is not built")


def make_model(directory: Path, seed: int = 0, vocab=VOCAB, max_pos=MAX_POS):
    rng = np.random.default_rng(seed)

    def rnd(*shape):
        return (rng.standard_normal(shape) * 0.5).astype(np.float32)

    t = {
        "embeddings.word_embeddings.weight": rnd(len(vocab), D),
        "embeddings.token_type_embeddings.weight": rnd(2, D),
        "emb_ln.weight": (1.0 + rnd(D) * 0.1).astype(np.float32),
        "emb_ln.bias": rnd(D) * 0.1,
    }
    for layer in range(LAYERS):
        p = f"encoder.layers.{layer}."
        t[p + "attn.Wqkv.weight"] = rnd(3 * D, D)
        t[p + "attn.out_proj.weight"] = rnd(D, D)
        t[p + "norm1.weight"] = (1.0 + rnd(D) * 0.1).astype(np.float32)
        t[p + "norm1.bias"] = rnd(D) * 0.1
        t[p + "norm2.weight"] = (1.0 + rnd(D) * 0.1).astype(np.float32)
        t[p + "norm2.bias"] = rnd(D) * 0.1
        t[p + "mlp.fc11.weight"] = rnd(INNER, D)
        t[p + "mlp.fc12.weight"] = rnd(INNER, D)
        t[p + "mlp.fc2.weight"] = rnd(D, INNER)
    safetensors_numpy.save_file(t, str(directory / "model.safetensors"), metadata={"format": "pt"})
    config = {
        "model_type": "nomic_bert", "activation_function": "swiglu", "rotary_emb_fraction": 1.0,
        "n_embd": D, "n_head": H, "n_layer": LAYERS, "n_inner": INNER, "vocab_size": len(vocab),
        "max_trained_positions": max_pos, "layer_norm_epsilon": EPS, "rotary_emb_base": BASE,
        "prenorm": False, "causal": False, "qkv_proj_bias": False,
    }
    (directory / "config.json").write_text(json.dumps(config, indent=2))
    tokenizer = {
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": {tok: i for i, tok in enumerate(vocab)}},
        "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                       "strip_accents": None, "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "added_tokens": [], "post_processor": None, "decoder": None,
    }
    (directory / "tokenizer.json").write_text(json.dumps(tokenizer))
    return {k: v.astype(np.float64) for k, v in t.items()}


def layer_norm(x, w, b):
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return b + w * ((x - mean) / np.sqrt(var + EPS))


def rotate(x, pos):
    # x: [tokens, D]; pairs (j, j + half) inside each head.
    hd = D // H
    half = hd // 2
    inv = 1.0 / BASE ** (np.arange(half) * 2.0 / hd)
    ang = pos[:, None] * inv[None, :]
    c, s = np.cos(ang), np.sin(ang)
    out = x.copy()
    for h in range(H):
        a = x[:, h * hd:h * hd + half]
        b = x[:, h * hd + half:(h + 1) * hd]
        out[:, h * hd:h * hd + half] = c * a - s * b
        out[:, h * hd + half:(h + 1) * hd] = s * a + c * b
    return out


def reference_forward(t, ids):
    ids = np.asarray(ids)
    x = t["embeddings.word_embeddings.weight"][ids] + t["embeddings.token_type_embeddings.weight"][0]
    x = layer_norm(x, t["emb_ln.weight"], t["emb_ln.bias"])
    pos = np.arange(len(ids), dtype=np.float64)
    hd = D // H
    for layer in range(LAYERS):
        p = f"encoder.layers.{layer}."
        qkv = x @ t[p + "attn.Wqkv.weight"].T
        q, k, v = rotate(qkv[:, :D], pos), rotate(qkv[:, D:2 * D], pos), qkv[:, 2 * D:]
        ctx = np.zeros_like(x)
        for h in range(H):
            sl = slice(h * hd, (h + 1) * hd)
            scores = q[:, sl] @ k[:, sl].T / np.sqrt(hd)
            scores = np.exp(scores - scores.max(axis=1, keepdims=True))
            ctx[:, sl] = (scores / scores.sum(axis=1, keepdims=True)) @ v[:, sl]
        x = layer_norm(ctx @ t[p + "attn.out_proj.weight"].T + x, t[p + "norm1.weight"], t[p + "norm1.bias"])
        value = x @ t[p + "mlp.fc11.weight"].T
        gate = x @ t[p + "mlp.fc12.weight"].T
        mlp = (gate / (np.exp(-gate) + 1.0) * value) @ t[p + "mlp.fc2.weight"].T
        x = layer_norm(mlp + x, t[p + "norm2.weight"], t[p + "norm2.bias"])
    return x[0]


TEXTS = [
    "def parser(json): return x",
    "hello, world!",
    "unaffable",
    "a",
    "x = y + c " * 6,  # longer than the position budget: cut
    "Ünaffable ÇODE",
]


def run_probe(model_dir, *args, env=None):
    proc = subprocess.run(
        [str(PROBE), str(model_dir), *args], input=json.dumps(TEXTS), capture_output=True, text=True,
        env=env, timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout), proc.stdout, proc.stderr


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    directory = tmp_path_factory.mktemp("encoder-model")
    weights = make_model(directory)
    return directory, weights


def test_tokens_and_cut(model):
    directory, _ = model
    out, _, _ = run_probe(directory)
    idx = {tok: i for i, tok in enumerate(VOCAB)}
    assert out["ids"][0] == [idx[t] for t in
                             ["[CLS]", "def", "parse", "##r", "(", "json", ")", ":", "return", "x", "[SEP]"]]
    assert out["ids"][2] == [idx["[CLS]"], idx["un"], idx["##aff"], idx["##able"], idx["[SEP]"]]
    assert out["ids"][5][1:4] == [idx["un"], idx["##aff"], idx["##able"]]
    # strip_accents null follows lowercase: "ÇODE" becomes "code".
    assert out["ids"][5][4] == idx["code"]
    long_ids = out["ids"][4]
    assert len(long_ids) == MAX_POS and long_ids[-1] == idx["[SEP]"] and long_ids[0] == idx["[CLS]"]


def test_matches_numpy_reference(model):
    directory, weights = model
    out, _, _ = run_probe(directory)
    for ids, raw, passage in zip(out["ids"], out["raw"], out["passages"]):
        want = reference_forward(weights, ids)
        np.testing.assert_allclose(np.array(raw), want, rtol=1e-5, atol=1e-5)
        unit = want / np.linalg.norm(want)
        np.testing.assert_allclose(np.array(passage), unit, rtol=1e-5, atol=1e-5)
    for text, query in zip(TEXTS, out["queries"]):
        assert abs(np.linalg.norm(query) - 1.0) < 1e-5
    assert out["n_embd"] == D and len(out["model_id"]) == 32


def test_bit_identical_alone_batched_and_across_threads(model):
    directory, _ = model
    many, many_text, _ = run_probe(directory, "--alone")
    one, _, _ = run_probe(directory, "--threads", "1", "--alone")
    assert many["alone"] == many["passages"]  # printed with round-trip precision
    assert one["passages"] == many["passages"]
    assert one["queries"] == many["queries"]
    assert one["raw"] == many["raw"]


def test_trace_lines(model):
    directory, _ = model
    env = dict(os.environ, PELNAR_ENCODER_TRACE="")
    out, _, err = run_probe(directory, env=env)
    lines = err.splitlines()
    pattern = re.compile(
        r"^encoder trace \(fixed-order, (\d+) tokens\): gemm \d+\.\d{3}s attention \d+\.\d{3}s "
        r"gate \d+\.\d{3}s norm \d+\.\d{3}s other \d+\.\d{3}s = \d+\.\d{3}s$")
    assert len(lines) == 2 + len(TEXTS)  # raw pass, passage pass, one per query
    assert all(pattern.match(line) for line in lines), lines
    total = sum(len(ids) for ids in out["ids"])
    assert int(pattern.match(lines[0]).group(1)) == total
    env.pop("PELNAR_ENCODER_TRACE")
    _, _, quiet = run_probe(directory, env=env)
    assert quiet == ""


AGREEMENT_TEXTS = [
    "Héllo, Wörld! naïve café",
    "İstanbul ΣΑΣ σας",
    "中文字 test 㐀x",
    "a\u00a0b a\u0085b a\u3000b tab\tnew\nline",
    "x$y+z<w>=v^u`t|s~r © don't",
    "snake_case_name(arg1, arg2) -> None",
    "ﬁne Ǆ ŉ ß ẞ",
    # Only control characters are dropped here; the reference package also drops
    # format characters such as U+200B, so none appear in these texts.
    "e\u0301 a\u0300\u0301 \u0000\ufffd\u0007",
    "unaffable " + "b" * 101,
]


def test_wordpiece_agrees_with_the_tokenizers_package(tmp_path):
    tokenizers = pytest.importorskip("tokenizers")
    letters = [chr(c) for c in range(ord("a"), ord("z") + 1)] + [str(d) for d in range(10)]
    punct = list("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~")
    extra = ["σ", "α", "ς", "中", "文", "字", "㐀", "©", "ﬁ", "ǆ", "ß", "ŉ", "ʼ", "\u0307", "i\u0307", "-", ">"]
    vocab = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "un", "##aff", "##able", "hello", "snake"]
    vocab += letters + ["##" + c for c in letters + extra] + punct + extra
    vocab = list(dict.fromkeys(vocab))
    make_model(tmp_path, vocab=vocab, max_pos=512)
    reference = tokenizers.Tokenizer.from_file(str(tmp_path / "tokenizer.json"))
    proc = subprocess.run([str(PROBE), str(tmp_path)], input=json.dumps(AGREEMENT_TEXTS), capture_output=True,
                          text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    ours = json.loads(proc.stdout)["ids"]
    cls, sep = vocab.index("[CLS]"), vocab.index("[SEP]")
    for text, ids in zip(AGREEMENT_TEXTS, ours):
        want = reference.encode(text, add_special_tokens=False).ids
        assert ids == [cls] + want + [sep], (text, [vocab[i] for i in ids], [vocab[i] for i in want])
