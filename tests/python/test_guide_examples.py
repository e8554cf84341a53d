"""Every ```python block of docs/guide.md runs as written: each in its own
interpreter, with a fresh temporary directory as its working directory, and
each asserts the results it shows. ```sh blocks are shown, not run."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

import zarndb

GUIDE = pathlib.Path(__file__).resolve().parents[2] / "docs" / "guide.md"
README = GUIDE.parents[1] / "README.md"
PYTHON_DIR = os.path.dirname(os.path.dirname(zarndb.__file__))


def python_blocks(text):
    """(test id, code) of each ```python block, the id made of the heading the
    block lies under (a number added when a heading has several)."""
    blocks, heading, seen = [], "start", {}
    lines = iter(text.splitlines())
    for line in lines:
        if line.startswith("#"):
            heading = re.sub(r"[^a-z0-9]+", "-", line.lstrip("#").strip().lower()).strip("-")
        elif line.strip() == "```python":
            code = []
            for inner in lines:
                if inner.strip() == "```":
                    break
                code.append(inner)
            seen[heading] = seen.get(heading, 0) + 1
            name = heading if seen[heading] == 1 else f"{heading}-{seen[heading]}"
            blocks.append(pytest.param("\n".join(code) + "\n", id=name))
    return blocks


BLOCKS = python_blocks(GUIDE.read_text())


def test_the_guide_has_examples_and_the_readme_links_it():
    assert len(BLOCKS) >= 20
    assert "docs/guide.md" in README.read_text()


@pytest.mark.parametrize("code", BLOCKS)
def test_example_runs_as_written(code, tmp_path):
    assert "assert " in code, "an example asserts the result it shows"
    env = dict(os.environ, PYTHONPATH=PYTHON_DIR)
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, f"stdout:\n{done.stdout}\nstderr:\n{done.stderr}"
