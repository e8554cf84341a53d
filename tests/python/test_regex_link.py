# The engine's RE2 and the one inside pyarrow's compute library carry the same
# symbol names. Both must keep working, side by side, in one process.
import os
import subprocess
import sys
import textwrap

import pyarrow as pa
import pyarrow.compute as pc
import pytest

import zarndb._core as core


def arrow_matches():
    texts = pa.array(["aab", "xyz", "café", None])
    return pc.match_substring_regex(texts, pattern="a+b|caf.").to_pylist()


def test_engine_regex_beside_pyarrow_regex():
    assert arrow_matches() == [True, False, True, None]
    assert core._selftest_regex("a+b|caf.", "xx café")
    assert not core._selftest_regex("^a+b$", "xaab")
    assert arrow_matches() == [True, False, True, None]
    assert pc.replace_substring_regex(pa.array(["aab"]), pattern="a+", replacement="-").to_pylist() == ["-b"]


def test_invalid_pattern_raises_value_error():
    with pytest.raises(ValueError, match="missing \\)"):
        core._selftest_regex("(abc", "abc")
    assert arrow_matches() == [True, False, True, None]


def test_module_imported_before_pyarrow_compute():
    # A fresh interpreter that asks for the module first: the binding of
    # Arrow's RE2 must not depend on what the caller imported before.
    script = textwrap.dedent("""
        import zarndb._core as core
        import pyarrow as pa, pyarrow.compute as pc
        assert pc.match_substring_regex(pa.array(["aab", "x"]), pattern="a+b").to_pylist() == [True, False]
        assert core._selftest_regex("a+b", "xaab")
        assert pc.match_substring_regex(pa.array(["aab", "x"]), pattern="a+b").to_pylist() == [True, False]
    """)
    result = subprocess.run([sys.executable, "-c", script], env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
