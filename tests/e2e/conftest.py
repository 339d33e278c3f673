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

import http.client
import os
import pathlib
import signal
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


class Hub:
    """A running `vantorel serve` on a port chosen by the system."""

    READY = "vantorel ready at http://127.0.0.1:"

    def __init__(self, state_dir):
        self.dir = pathlib.Path(state_dir)
        self.admin = (self.dir / "admin.token").read_text().strip()
        self.proc = subprocess.Popen(
            [binary(), "serve", "--dir", str(self.dir), "--listen", "127.0.0.1:0"],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        line = self.proc.stderr.readline()
        if not line.startswith(self.READY):
            self.proc.kill()
            rest = self.proc.communicate(timeout=DEFAULT_TIMEOUT)[1]
            pytest.fail(f"serve did not start: {line}{rest}", pytrace=False)
        self.ready_line = line
        self.port = int(line[len(self.READY):].strip())

    def connection(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=DEFAULT_TIMEOUT)

    def request(self, method, body=b"{}", token=None, headers=None, verb="POST", path=None):
        """Sends one request on a new connection; returns (status, headers, body text).

        `token` defaults to the administrator credential and is sent as
        "Bearer TOKEN"; pass headers={"Authorization": ...} to send another form.
        """
        all_headers = {}
        if token is None:
            token = self.admin
        if token != "":
            all_headers["Authorization"] = "Bearer " + token
        all_headers.update(headers or {})
        if isinstance(body, str):
            body = body.encode()
        conn = self.connection()
        try:
            conn.request(verb, path or "/v1/" + method, body=body, headers=all_headers)
            reply = conn.getresponse()
            return reply.status, dict(reply.getheaders()), reply.read().decode()
        finally:
            conn.close()

    def stop(self, sig=None):
        """Sends SIGTERM (or `sig`) and returns (exit status, rest of stderr)."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig or signal.SIGTERM)
        _, err = self.proc.communicate(timeout=DEFAULT_TIMEOUT)
        return self.proc.returncode, err


@pytest.fixture
def hub(initialized):
    """A hub serving a freshly initialised state directory; stopped afterwards."""
    running = Hub(initialized)
    yield running
    if running.proc.poll() is None:
        running.proc.kill()
        running.proc.communicate(timeout=DEFAULT_TIMEOUT)
