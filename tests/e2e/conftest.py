"""Shared fixtures for the end-to-end tests, which drive the built binary.

The binary is the one named by the environment variable VANTOREL_BIN, by
default build/vantorel in the repository. A missing binary fails every test
that needs it with a message saying how to build it; nothing is skipped.

    from conftest import run

    def test_something(initialized):
        result = run("serve", "--dir", initialized, "--listen", "127.0.0.1:0")

`run` returns the subprocess.CompletedProcess (stdout and stderr as text,
unless `input` is bytes). Extra keyword arguments go to subprocess.run, for
example `preexec_fn` or `env`.
"""

import os
import pathlib
import subprocess

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
# Generous, because sanitizer builds start slowly; tests never rely on timing.
DEFAULT_TIMEOUT = 60


def binary():
    """The path of the binary under test; fails the test when it is missing."""
    path = pathlib.Path(os.environ.get("VANTOREL_BIN") or REPO / "build" / "vantorel")
    if not (path.is_file() and os.access(path, os.X_OK)):
        pytest.fail(
            f"vantorel binary not found at {path}: build it "
            "(cmake -S . -B build && cmake --build build) or set VANTOREL_BIN",
            pytrace=False,
        )
    return str(path)


def run(*args, input=None, timeout=DEFAULT_TIMEOUT, **kwargs):
    """Runs `vantorel ARGS...` to completion and returns the CompletedProcess."""
    return subprocess.run(
        [binary(), *map(str, args)],
        input=input,
        capture_output=True,
        text=not isinstance(input, bytes),
        timeout=timeout,
        check=False,
        **kwargs,
    )


@pytest.fixture(scope="session")
def vantorel():
    """The path of the binary under test."""
    return binary()


@pytest.fixture
def state_dir(tmp_path):
    """A fresh state-directory path (not created) in a private temporary directory."""
    return tmp_path / "state"


@pytest.fixture
def initialized(state_dir):
    """A state directory on which `init` has succeeded."""
    result = run("init", "--dir", state_dir)
    assert result.returncode == 0, result.stderr
    return state_dir
