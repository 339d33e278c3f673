"""The hub over real HTTP: admission, limits, envelopes, and the serve process."""

import hashlib
import json
import os
import re
import signal
import socket
import time

import pytest

from conftest import Hub, run

FORBIDDEN = '{"error":"FORBIDDEN"}\n'
HEALTH = ('{"data":{"capture":"explicit snapshots","models":"disabled",'
          '"status":"ready"},"revision":"0:0"}\n')


def assert_reply_headers(headers):
    assert headers["Content-Type"] == "application/json"
    assert headers["Cache-Control"] == "no-store"


def project_body(root):
    return json.dumps({"project": "p", "environment": "e", "root": str(root),
                       "approval": "operator ok"})


def test_health_on_a_fresh_store(hub):
    assert re.fullmatch(r"vantorel ready at http://127\.0\.0\.1:\d+\n", hub.ready_line)
    assert hub.port != 0
    status, headers, body = hub.request("health", body=b"")
    assert (status, body) == (200, HEALTH)
    assert_reply_headers(headers)


def test_keep_alive_serves_several_requests_on_one_connection(hub):
    conn = hub.connection()
    for _ in range(3):
        conn.request("POST", "/v1/health", body=b"{}",
                     headers={"Authorization": "Bearer " + hub.admin})
        reply = conn.getresponse()
        assert (reply.status, reply.read().decode()) == (200, HEALTH)
    conn.close()


@pytest.mark.parametrize("verb,path,headers,status,body", [
    ("GET", "/v1/health", {}, 403, FORBIDDEN),
    ("POST", "/health", {}, 403, FORBIDDEN),
    ("POST", "/v1/health", {"Origin": "http://127.0.0.1:7341"}, 403, FORBIDDEN),
    ("POST", "/v1/health", {"Origin": ""}, 200, HEALTH),
    ("POST", "/v1/health?x=1", {}, 200, HEALTH),
    ("POST", "/v1/%68ealth", {}, 200, HEALTH),
    ("POST", "/v1/", {}, 400, '{"error":"UNKNOWN_METHOD"}\n'),
], ids=["get", "no-prefix", "origin", "empty-origin", "query", "escaped", "empty-method"])
def test_admission(hub, verb, path, headers, status, body):
    got_status, got_headers, got_body = hub.request(None, verb=verb, path=path, headers=headers)
    assert (got_status, got_body) == (status, body)
    assert_reply_headers(got_headers)


def test_any_non_empty_origin_among_several_is_refused(hub):
    def send(*origins):
        with socket.create_connection(("127.0.0.1", hub.port), timeout=60) as sock:
            sock.sendall(b"POST /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         b"Authorization: Bearer " + hub.admin.encode() + b"\r\n" +
                         b"".join(b"Origin: " + o + b"\r\n" for o in origins) +
                         b"Content-Length: 0\r\nConnection: close\r\n\r\n")
            reply = b""
            while chunk := sock.recv(65536):
                reply += chunk
        return reply.split(b"\r\n", 1)[0], reply.split(b"\r\n\r\n", 1)[1].decode()

    assert send(b"", b"http://evil") == (b"HTTP/1.1 403 Forbidden", FORBIDDEN)
    assert send(b"http://evil", b"") == (b"HTTP/1.1 403 Forbidden", FORBIDDEN)
    assert send(b"", b"") == (b"HTTP/1.1 200 OK", HEALTH)


def test_body_limit(hub):
    status, _, body = hub.request("health", body=b" " * 131072)
    assert (status, body) == (200, HEALTH)

    conn = hub.connection()
    conn.request("POST", "/v1/health", body=b" " * 131073,
                 headers={"Authorization": "Bearer " + hub.admin})
    reply = conn.getresponse()
    assert (reply.status, reply.read().decode()) == (413, '{"error":"REQUEST_TOO_LARGE"}\n')
    assert_reply_headers(dict(reply.getheaders()))
    assert reply.getheader("Connection") == "close"
    conn.close()


def test_oversized_header_block_is_refused_by_the_server(hub):
    status, _, _ = hub.request("health", headers={"X-Padding": "a" * 9000})
    assert status == 431


@pytest.mark.parametrize("authorization,status,body", [
    ("{admin}", 200, HEALTH),
    ("Bearer {admin}", 200, HEALTH),
    ("bearer {admin}", 401, '{"error":"UNAUTHORIZED"}\n'),
    ("", 401, '{"error":"UNAUTHORIZED"}\n'),
])
def test_authorization_forms(hub, authorization, status, body):
    header = {"Authorization": authorization.format(admin=hub.admin)}
    got_status, _, got_body = hub.request("health", token="", headers=header)
    assert (got_status, got_body) == (status, body)


def test_register_and_grant(hub, tmp_path):
    status, _, body = hub.request("project", body=project_body(tmp_path))
    assert (status, body) == (200, '{"revision":"0:1"}\n')

    # The same pair again is refused and changes nothing.
    status, _, body = hub.request("project", body=project_body(tmp_path))
    assert status == 400 and "revision" not in body

    grant = {"project": "p", "environment": "e", "consumer": "agent", "approval": "yes"}
    status, _, body = hub.request("grant", body=json.dumps(grant))
    assert status == 200
    reply = json.loads(body)
    assert list(reply) == ["data", "revision"] and reply["revision"] == "0:2"
    assert list(reply["data"]) == ["id", "token"]
    token = reply["data"]["token"]
    assert re.fullmatch(r"[0-9a-f]{48}", token)
    assert reply["data"]["id"] == hashlib.sha256(token.encode()).hexdigest()

    # The consumer token is no administrator credential.
    status, _, body = hub.request("health", token=token)
    assert (status, body) == (401, '{"error":"UNAUTHORIZED"}\n')
    status, _, body = hub.request("grant", token=token, body=json.dumps(grant))
    assert (status, body) == (401, '{"error":"UNAUTHORIZED"}\n')

    status, _, body = hub.request("project", body="{}{}")
    assert (status, body) == (400, '{"error":"exactly one JSON object required"}\n')


def test_second_serve_is_refused_while_the_hub_runs(hub):
    result = run("serve", "--dir", hub.dir, "--listen", "127.0.0.1:0")
    assert (result.returncode, result.stderr) == (1, "authority is in use; stop the hub first\n")
    status, _, _ = hub.request("health")
    assert status == 200


@pytest.mark.parametrize("listen", ["localhost:7341", "[::1]:7341", ":7341", "127.0.0.1"])
def test_listen_must_be_loopback_ipv4(initialized, listen):
    result = run("serve", "--dir", initialized, "--listen", listen)
    assert (result.returncode, result.stderr) == (1, "listen must use 127.0.0.1\n")
    # The store was opened and closed again: the directory is not locked.
    result = run("init", "--dir", initialized)
    assert (result.returncode, result.stderr) == (1, "state already exists\n")


@pytest.mark.parametrize("content,ok", [
    (None, True),              # as written by init
    ("{token}\n", True),       # white space around the token is trimmed
    ("  {token}\t\n", True),
    ("{short}", False),
    ("", False),
])
def test_admin_credential_length(initialized, content, ok):
    path = initialized / "admin.token"
    token = path.read_text()
    if content is not None:
        path.write_text(content.format(token=token, short=token[:47]))
    if ok:
        hub = Hub(initialized)
        assert hub.request("health", token=token)[0] == 200
        assert hub.stop()[0] == 0
    else:
        result = run("serve", "--dir", initialized, "--listen", "127.0.0.1:0")
        assert (result.returncode, result.stderr) == (1, "invalid admin credential\n")


def test_project_root_with_nul_is_refused(hub, tmp_path):
    status, _, body = hub.request("project", json.dumps(
        {"project": "p", "environment": "e", "root": f"{tmp_path}\0zzz",
         "approval": "ok"}))
    assert (status, json.loads(body)) == (
        400, {"error": f"lstat {tmp_path}\0zzz: invalid argument"})
    assert hub.request("health")[2] == HEALTH  # nothing registered


ADMIN_NOT_PRIVATE = "admin credential must be a private regular file (0600), not a symlink\n"


@pytest.mark.parametrize("plant,stderr", [
    (lambda p, o: (o.write_text("a" * 48), o.chmod(0o600), p.symlink_to(o)), ADMIN_NOT_PRIVATE),
    (lambda p, o: (p.write_text("a" * 48), p.chmod(0o644)), ADMIN_NOT_PRIVATE),
    (lambda p, o: os.mkfifo(p, 0o600), ADMIN_NOT_PRIVATE),  # must not block
], ids=["symlink", "0644", "fifo"])
def test_admin_credential_must_be_a_private_regular_file(initialized, tmp_path, plant, stderr):
    token = initialized / "admin.token"
    token.unlink()
    plant(token, tmp_path / "outside")
    result = run("serve", "--dir", initialized, "--listen", "127.0.0.1:0", timeout=30)
    assert (result.returncode, result.stderr) == (1, stderr)
    result = run("serve", "--dir", initialized, "--listen", "localhost:1")
    assert result.stderr == "listen must use 127.0.0.1\n"  # the lock was released


def test_lock_planted_as_a_link_is_refused(initialized, tmp_path):
    lock = initialized / "lock"
    lock.unlink()
    lock.symlink_to(tmp_path / "elsewhere")
    result = run("serve", "--dir", initialized, "--listen", "127.0.0.1:0")
    assert (result.returncode, result.stderr) == (1, "lock must be a regular file, not a symlink\n")
    assert not (tmp_path / "elsewhere").exists()


def test_sigterm_stops_promptly_and_releases_the_lock(hub):
    assert hub.request("health")[0] == 200
    idle = hub.connection()  # a kept-alive connection waiting for its next request
    idle.request("POST", "/v1/health", headers={"Authorization": "Bearer " + hub.admin})
    idle.getresponse().read()
    returncode, err = hub.stop(signal.SIGTERM)
    assert (returncode, err) == (0, "")
    idle.close()
    result = run("serve", "--dir", hub.dir, "--listen", "localhost:1")
    assert result.stderr == "listen must use 127.0.0.1\n"  # it could lock the directory


def test_slow_header_client_is_cut_off(hub):
    with socket.create_connection(("127.0.0.1", hub.port), timeout=60) as sock:
        sock.sendall(b"POST /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        started = time.monotonic()
        assert sock.recv(1024) == b""
        # Closed by the header deadline, not at once.
        assert time.monotonic() - started > 3
    assert hub.request("health")[0] == 200


def test_listener_failure_is_reported(initialized, hub_port_in_use):
    result = run("serve", "--dir", initialized, "--listen", f"127.0.0.1:{hub_port_in_use}")
    assert result.returncode == 1
    assert result.stderr == (f"listen tcp 127.0.0.1:{hub_port_in_use}: bind: "
                             "address already in use\n")


@pytest.fixture
def hub_port_in_use():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        sock.listen(1)
        yield sock.getsockname()[1]


def test_serve_requires_dir():
    result = run("serve", "--listen", "127.0.0.1:0")
    assert (result.returncode, result.stderr) == (1, "--dir is required\n")


def test_stop_waits_for_a_request_in_progress_then_gives_up(hub):
    # A request whose body never arrives stays in progress for the whole
    # read deadline, longer than a graceful stop may take.
    with socket.create_connection(("127.0.0.1", hub.port), timeout=60) as sock:
        sock.sendall(b"POST /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     b"Content-Length: 10\r\n\r\n{")
        time.sleep(0.5)  # let the hub read the header
        returncode, err = hub.stop(signal.SIGTERM)
        assert (returncode, err) == (1, "context deadline exceeded\n")
    result = run("serve", "--dir", hub.dir, "--listen", "localhost:1")
    assert result.stderr == "listen must use 127.0.0.1\n"
