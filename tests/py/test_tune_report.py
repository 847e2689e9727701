"""The tune report dict, through the test-only extension
`_pelnar_readers_test` (built with the C++ tests into <build>/tests/py).
"""

import os
import pathlib
import sys

import pytest

_ext_dir = os.environ.get("PELNAR_TEST_EXT_DIR")
if _ext_dir is None:
    _default = pathlib.Path(__file__).resolve().parents[2] / "build" / "dev" / "tests" / "py"
    if not _default.is_dir():
        pytest.skip("build the tests first", allow_module_level=True)
    _ext_dir = str(_default)
sys.path.insert(0, _ext_dir)
import _pelnar_readers_test as rt  # noqa: E402

TOP = ["labelled", "encoderPresent", "reranker", "bm25", "dense", "densePresent",
       "wroteEncoder", "wroteBm25", "wroteDense"]
TALLY = ["queries", "meanOff", "meanOn", "wins", "losses", "verdict"]


def test_key_order_nested_included():
    for which in (0, 1):
        d = rt.tune_report_dict(which)
        assert list(d) == TOP
        for feature in ("reranker", "bm25", "dense"):
            assert list(d[feature]) == TALLY


def test_without_encoder_and_without_apply():
    d = rt.tune_report_dict(0)
    assert d["labelled"] == 7 and type(d["labelled"]) is int
    assert d["encoderPresent"] is False and d["densePresent"] is False
    assert d["reranker"] == {"queries": 0, "meanOff": 0.0, "meanOn": 0.0, "wins": 0,
                             "losses": 0, "verdict": None}
    assert d["wroteEncoder"] is None and d["wroteBm25"] is None and d["wroteDense"] is None
    # Equal means with equal wins and losses: no verdict; a higher mean with
    # more losses than wins: off.
    assert d["bm25"]["verdict"] is None
    assert d["dense"]["verdict"] is False
    assert type(d["dense"]["meanOn"]) is float and d["dense"]["meanOn"] == 0.5


def test_applying_run_with_encoder():
    d = rt.tune_report_dict(1)
    assert d["encoderPresent"] is True and d["densePresent"] is True
    assert d["reranker"]["verdict"] is True and d["reranker"]["wins"] == 4
    assert d["wroteEncoder"] == "semantic-f16"
    assert d["wroteBm25"] is False and d["wroteDense"] is True
