"""The `request` command: one hub call from the command line."""

import json
import os
import subprocess

import pytest

from conftest import run
from hubs import HUB_UNAVAILABLE, RecordingHub, endpoint_of, free_endpoint, write_token

TOKEN = "0123456789abcdef" * 3
REPLY = b'{"data":{"ok":true},"revision":"1:1"}\n'


@pytest.fixture
def token_file(tmp_path):
    return write_token(tmp_path / "token", TOKEN)


@pytest.fixture
def recording():
    hub = RecordingHub(body=REPLY)
    yield hub
    hub.close()


def request(endpoint, token_file, *args, input=None):
    return run("request", "--endpoint", endpoint, "--token-file", token_file, *args,
               input=input)


@pytest.mark.parametrize(
    "body, sent",
    [
        (b"", b"{}"),
        (b" \n\t\n", b"{}"),
        (b'{"query": "x"}\n', b'{"query": "x"}\n'),  # unchanged, white space kept
        (b"[1,2]", b"[1,2]"),  # any JSON value passes the local check
        (b'"' + b"a" * 131070 + b'"', b'"' + b"a" * 131070 + b'"'),  # exactly 131072
    ],
    ids=["empty", "blank", "object", "array", "at-limit"],
)
def test_sends_input_unchanged(recording, token_file, tmp_path, body, sent):
    # From standard input and from a file alike.
    path = tmp_path / "input.json"
    path.write_bytes(body)
    for extra, stdin in (([], body), (["--input", path], None)):
        result = request(recording.endpoint, token_file, "--method", "recall", *extra,
                         input=stdin if stdin is not None else b"")
        assert (result.returncode, result.stdout, result.stderr) == (0, REPLY + b"\n", b"")
    assert [r["body"] for r in recording.requests] == [sent, sent]
    for r in recording.requests:
        assert r["path"] == "/v1/recall"
        assert r["headers"]["Authorization"] == "Bearer " + TOKEN
        assert r["headers"]["Content-Type"] == "application/json"
        assert "Origin" not in r["headers"]


@pytest.mark.parametrize(
    "body, error",
    [
        (b'"' + b"a" * 131071 + b'"', "input too large\n"),  # 131073 bytes
        (b" " * 200000, "input too large\n"),  # even blank
        (b"{", "input must be JSON\n"),
        (b"{} {}", "input must be JSON\n"),
        (b"hello", "input must be JSON\n"),
    ],
    ids=["over-limit", "blank-over-limit", "truncated", "two-values", "text"],
)
def test_refuses_input_before_sending(recording, token_file, body, error):
    result = request(recording.endpoint, token_file, input=body)
    assert (result.returncode, result.stdout, result.stderr.decode()) == (1, b"", error)
    assert recording.requests == []


def test_missing_input_file(recording, token_file, tmp_path):
    missing = tmp_path / "missing.json"
    result = request(recording.endpoint, token_file, "--input", missing)
    assert result.returncode == 1
    assert result.stderr == f"open {missing}: no such file or directory\n"


def test_default_method_is_health(recording, token_file):
    result = request(recording.endpoint, token_file, input="")
    assert result.returncode == 0, result.stderr
    assert recording.requests[0]["path"] == "/v1/health"


@pytest.mark.parametrize(
    "args, error",
    [
        (["--method", "recall/x"], "invalid method"),
        (["--method", "a.b"], "invalid method"),
        (["--endpoint", "http://localhost:7341"], "endpoint must be http://127.0.0.1:PORT"),
        (["--endpoint", "https://127.0.0.1:7341"], "endpoint must be http://127.0.0.1:PORT"),
        (["--endpoint", "http://127.0.0.1:7341/"], "endpoint must be http://127.0.0.1:PORT"),
    ],
)
def test_refused_without_network(token_file, args, error):
    result = run("request", "--token-file", token_file, *args, input="{}")
    assert (result.returncode, result.stdout, result.stderr) == (1, "", error + "\n")


def test_token_file_checks(tmp_path):
    loose = write_token(tmp_path / "loose", TOKEN)
    os.chmod(loose, 0o640)
    link = tmp_path / "link"
    link.symlink_to(write_token(tmp_path / "target", TOKEN))
    short = write_token(tmp_path / "short", TOKEN[:47])
    for path, error in (
        (loose, "token file must be private (0600), regular, not symlink"),
        (link, "token file must be private (0600), regular, not symlink"),
        (short, "invalid token file"),
        (tmp_path / "none", f"lstat {tmp_path / 'none'}: no such file or directory"),
    ):
        result = run("request", "--token-file", path, input="{}")
        assert (result.returncode, result.stderr) == (1, error + "\n"), path


def test_no_hub(token_file):
    result = request(free_endpoint(), token_file, input="{}")
    assert (result.returncode, result.stdout, result.stderr) == (1, "", HUB_UNAVAILABLE + "\n")


def test_against_the_hub(hub, tmp_path):
    admin = hub.dir / "admin.token"
    endpoint = endpoint_of(hub)
    health = request(endpoint, admin, input="")
    assert (health.returncode, health.stderr) == (0, "")
    assert health.stdout.endswith("\n\n")  # the hub's line feed, then ours
    reply = json.loads(health.stdout)
    assert reply["data"] == {"capture": "explicit snapshots", "models": "disabled",
                             "status": "ready"}
    assert ":" in reply["revision"]

    # An array passes the local check; the hub refuses it, and its text is ours.
    status, _, body = hub.request("backup", "[1]")
    assert status == 400
    array = request(endpoint, admin, "--method", "backup", input="[1]")
    assert (array.returncode, array.stdout) == (1, "")
    assert array.stderr == json.loads(body)["error"] + "\n"

    unknown = request(endpoint, admin, "--method", "nonsense", input="{}")
    assert (unknown.returncode, unknown.stderr) == (1, "UNKNOWN_METHOD\n")
    stranger = write_token(tmp_path / "stranger", "f" * 48)
    denied = request(endpoint, stranger, "--method", "recall", input='{"query":"x"}')
    assert (denied.returncode, denied.stderr) == (1, "UNAUTHORIZED\n")


SQUATTER = """
import socket, sys
listener = socket.create_server(("127.0.0.1", 0))
print(listener.getsockname()[1], flush=True)
conn, _ = listener.accept()
conn.settimeout(10)
data = b""
try:
    while chunk := conn.recv(65536):
        data += chunk
except OSError:
    pass
print(repr(data), flush=True)
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="starting another user's listener needs root")
def test_another_users_listener_never_gets_the_credential(token_file):
    """A process of another user listening on the hub's port first: the
    token is never sent to it, for request as for every command."""
    def become_nobody():
        os.setgid(65534)
        os.setuid(65534)

    squatter = subprocess.Popen(["/usr/bin/python3", "-c", SQUATTER], stdout=subprocess.PIPE,
                                text=True, preexec_fn=become_nobody)
    try:
        port = int(squatter.stdout.readline())
        result = request(f"http://127.0.0.1:{port}", token_file, "--method", "health")
        assert (result.returncode, result.stdout, result.stderr) == (
            1, "", "refusing to send the credential: the listener on "
                   f"127.0.0.1:{port} belongs to another user, uid 65534\n")
        received = squatter.communicate(timeout=30)[0]
        assert TOKEN not in received and received.strip() == "b''"
    finally:
        if squatter.poll() is None:
            squatter.kill()
            squatter.wait()
