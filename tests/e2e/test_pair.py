"""`vantorel pair`: one exchange of a pairing code for a device credential
with a real HTTPS web application (see cloud_peer), stored in a new private
connection directory."""

import json
import os
import stat

import pytest

from cloud_peer import DEVICE_TOKEN, PAIRING_CODE, WebApp, app, certs  # noqa: F401 (fixtures)
from conftest import run
from hubs import free_endpoint

PAIRED = ("Device paired. Start relay with this --dir and an explicitly "
          "authorized local --token-file.\n")
TRANSPORT_FAILED = "pairing transport failed; generate a new code before retrying\n"
REFUSED = "pairing refused or expired; generate a new code before retrying\n"
INVALID_RESPONSE = "invalid pairing response\n"
INVALID_CODE = "invalid pairing code\n"
ORIGIN_REFUSED = ("cloud origin must be https://HOST with no path, credentials, "
                  "query or fragment\n")


def pair(certs, origin, directory, code=PAIRING_CODE + "\n", *flags):
    return run("pair", "--cloud", origin, "--dir", directory, *flags,
               input=code, env=certs.env)


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def test_pair_stores_origin_and_credential(certs, app, tmp_path):
    directory = tmp_path / "conn"
    result = pair(certs, app.origin, directory)
    assert (result.returncode, result.stdout, result.stderr) == (0, PAIRED, "")

    # Exactly one request, carrying the code and no credential.
    [(headers, body)] = app.pair_requests
    assert body == ('{"code":"%s"}' % PAIRING_CODE).encode()
    assert headers["Content-Type"] == "application/json"
    assert "Authorization" not in headers

    connection = directory / "connection.json"
    assert connection.read_bytes() == (
        '{\n  "origin": "%s",\n  "token": "%s"\n}' % (app.origin, DEVICE_TOKEN)).encode()
    assert mode(directory) == 0o700
    assert mode(connection) == 0o600
    # The credential is never shown.
    assert DEVICE_TOKEN not in result.stdout + result.stderr


def test_pair_reads_code_from_file_and_accepts_extra_reply_keys(certs, app, tmp_path):
    code_file = tmp_path / "code"
    code_file.write_text(PAIRING_CODE)
    app.pair_reply = (200, {"device": "laptop", "token": DEVICE_TOKEN, "n": 1})
    result = pair(certs, app.origin, tmp_path / "conn", "", "--input", code_file)
    assert (result.returncode, result.stdout) == (0, PAIRED), result.stderr
    assert json.loads((tmp_path / "conn" / "connection.json").read_text())["token"] == DEVICE_TOKEN


@pytest.mark.parametrize("reply, error", [
    ((403, {"error": "expired"}), REFUSED),
    ((500, "oops"), REFUSED),
    ((200, "not json"), INVALID_RESPONSE),
    ((200, {"token": "c" * 129}), INVALID_RESPONSE),              # no dot
    ((200, {"token": "C" * 64 + "." + "d" * 64}), INVALID_RESPONSE),  # upper case
    ((200, {"token": 12}), INVALID_RESPONSE),
    ((200, {"other": DEVICE_TOKEN}), INVALID_RESPONSE),
    ((200, "[" * 3000), INVALID_RESPONSE),                         # over 2048 bytes
    ((302, "", {"Location": "https://localhost/device/pair"}), TRANSPORT_FAILED),
    ((307, "", {"Location": "/elsewhere"}), TRANSPORT_FAILED),
], ids=["403", "500", "not-json", "no-dot", "upper-case", "number", "no-token",
        "too-long", "redirect-302", "redirect-307"])
def test_failed_pairing_leaves_an_empty_directory(certs, app, tmp_path, reply, error):
    app.pair_reply = reply
    directory = tmp_path / "conn"
    result = pair(certs, app.origin, directory)
    assert (result.returncode, result.stdout, result.stderr) == (1, "", error)
    assert len(app.pair_requests) == 1
    assert list(directory.iterdir()) == []
    assert mode(directory) == 0o700


@pytest.mark.parametrize("certificate", ["other", "rogue"])
def test_certificate_for_another_host_or_untrusted_is_refused(certs, tmp_path, certificate):
    app = WebApp(getattr(certs, certificate))
    try:
        result = pair(certs, app.origin, tmp_path / "conn")
        assert (result.returncode, result.stderr) == (1, TRANSPORT_FAILED)
        assert app.pair_requests == []
    finally:
        app.close()


def test_address_origin_is_checked_against_the_certificate(certs, app, tmp_path):
    # The server certificate names 127.0.0.1 as well; "other" does not.
    result = pair(certs, f"https://127.0.0.1:{app.port}", tmp_path / "conn")
    assert result.returncode == 0, result.stderr
    other = WebApp(certs.other)
    try:
        result = pair(certs, f"https://127.0.0.1:{other.port}", tmp_path / "conn2")
        assert (result.returncode, result.stderr) == (1, TRANSPORT_FAILED)
    finally:
        other.close()


def test_system_trust_store_does_not_know_the_test_ca(app, tmp_path):
    env = {k: v for k, v in os.environ.items() if k not in ("SSL_CERT_FILE", "SSL_CERT_DIR")}
    result = run("pair", "--cloud", app.origin, "--dir", tmp_path / "conn",
                 input=PAIRING_CODE, env=env)
    assert (result.returncode, result.stderr) == (1, TRANSPORT_FAILED)


def test_nothing_listening(certs, tmp_path):
    origin = free_endpoint().replace("http://127.0.0.1", "https://localhost")
    result = pair(certs, origin, tmp_path / "conn")
    assert (result.returncode, result.stderr) == (1, TRANSPORT_FAILED)
    assert list((tmp_path / "conn").iterdir()) == []


def test_plain_http_peer_is_a_transport_failure(certs, tmp_path):
    app = WebApp(None, tls=False)
    try:
        result = pair(certs, app.origin, tmp_path / "conn")
        assert (result.returncode, result.stderr) == (1, TRANSPORT_FAILED)
    finally:
        app.close()


@pytest.mark.parametrize("code", [
    "",
    PAIRING_CODE.upper(),
    "a" * 63 + "." + "b" * 64,
    PAIRING_CODE + "x",
    PAIRING_CODE + " " + PAIRING_CODE,
    "\n" * 1024 + PAIRING_CODE,  # the code lies beyond the bytes that are read
], ids=["empty", "upper-case", "63-digits", "trailing-x", "two-codes", "beyond-limit"])
def test_bad_code_creates_nothing_and_sends_nothing(certs, app, tmp_path, code):
    result = pair(certs, app.origin, tmp_path / "conn", code)
    assert (result.returncode, result.stdout, result.stderr) == (1, "", INVALID_CODE)
    assert not (tmp_path / "conn").exists()
    assert app.pair_requests == []


def test_code_may_be_surrounded_by_white_space(certs, app, tmp_path):
    result = pair(certs, app.origin, tmp_path / "conn", "\n\t " + PAIRING_CODE + " \r\n")
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize("origin", [
    "http://localhost:1",
    "https://localhost:1/",
    "https://localhost:1/x",
    "https://localhost:1?",
    "https://localhost:1?a=b",
    "https://localhost:1#f",
    "https://user@localhost:1",
    "https://",
    "localhost:1",
    "",
])
def test_bad_origin_is_refused_first(certs, tmp_path, origin):
    result = pair(certs, origin, tmp_path / "conn", "bad code")
    assert (result.returncode, result.stderr) == (1, ORIGIN_REFUSED)
    assert not (tmp_path / "conn").exists()


@pytest.mark.parametrize("make", ["existing-empty", "missing-parent", "file"])
def test_directory_must_be_new_with_an_existing_parent(certs, app, tmp_path, make):
    directory = tmp_path / "conn"
    if make == "existing-empty":
        directory.mkdir(mode=0o700)
    elif make == "missing-parent":
        directory = tmp_path / "missing" / "conn"
    else:
        directory.write_text("")
    result = pair(certs, app.origin, directory)
    assert (result.returncode, result.stderr) == (
        1, "pair directory must be new, with an existing private parent\n")
    assert app.pair_requests == []


def test_dir_is_required(certs, app):
    result = run("pair", "--cloud", app.origin, input=PAIRING_CODE, env=certs.env)
    assert (result.returncode, result.stderr) == (
        1, "--dir is required (new connection directory)\n")


def test_missing_input_file(certs, app, tmp_path):
    result = pair(certs, app.origin, tmp_path / "conn", "", "--input", tmp_path / "nope")
    assert (result.returncode, result.stderr) == (
        1, f"open {tmp_path}/nope: no such file or directory\n")
