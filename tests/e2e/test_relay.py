"""`vantorel relay`: the device socket to a real TLS WebSocket web application
(see cloud_peer), answering its read requests through the local hub."""

import json
import queue
import signal
import socket
import subprocess
import threading
import time

import pytest
from websockets.frames import Frame, Opcode

from cloud_peer import (DEVICE_TOKEN, TIMEOUT, RawSocketPeer, WebApp, app,  # noqa: F401
                        certs, query, write_connection)
from conftest import binary, run
from hubs import RecordingHub, consumer_token, endpoint_of, free_endpoint, write_token

CONNECTED = "cloud relay connected (scoped read-only)"
DISCONNECTED = "cloud relay disconnected; retrying with bounded backoff"
REVOKED = "device authorization revoked; pair again"
REPLACED = "device replaced or revoked; pair again"

READ_ONLY = '{"error":"READ_ONLY"}'
INVALID_REQUEST = '{"error":"INVALID_REQUEST"}'
UNAVAILABLE = '{"error":"LOCAL_READ_UNAVAILABLE"}'
PERMITTED = ["recall", "dashboard", "context_get", "evidence_read", "sessions_list"]

ID = "0123456789abcdef" * 4


class Relay:
    """A running `vantorel relay`; its status lines are collected as they come."""

    def __init__(self, certs, connection_dir, endpoint, token_file):
        self.proc = subprocess.Popen(
            [binary(), "relay", "--dir", str(connection_dir), "--endpoint", endpoint,
             "--token-file", str(token_file)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, env=certs.env)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stderr:
            self.lines.put(line)
        self.lines.put(None)

    def line(self, timeout=TIMEOUT):
        """The next status line (with its line feed); None at the end."""
        return self.lines.get(timeout=timeout)

    def wait(self, timeout=TIMEOUT):
        """Waits for the relay to end by itself; returns (status, stdout, rest of stderr)."""
        out = self.proc.stdout.read()
        self.proc.wait(timeout)
        self.reader.join(timeout)
        rest = []
        while (line := self.lines.get_nowait()) is not None:
            rest.append(line)
        return self.proc.returncode, out, "".join(rest)

    def stop(self, timeout=TIMEOUT):
        """SIGTERM, then as wait()."""
        self.proc.send_signal(signal.SIGTERM)
        return self.wait(timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(TIMEOUT)


@pytest.fixture
def recording():
    hub = RecordingHub(body=b'{ "data" : [1, 2],\n  "revision":"1:1" }\n')
    yield hub
    hub.close()


@pytest.fixture
def start_relay(certs, tmp_path):
    """start_relay(origin, endpoint) runs a relay paired with `origin`."""
    started = []
    token_file = write_token(tmp_path / "consumer.token", "e" * 48)

    def start(origin, endpoint, token=None):
        connection = write_connection(tmp_path / f"conn{len(started)}", origin)
        relay = Relay(certs, connection, endpoint, token or token_file)
        started.append(relay)
        return relay

    yield start
    for relay in started:
        relay.kill()


def connect(app, relay):
    """Waits for the device socket and the relay's connected line."""
    sock = app.accept()
    assert relay.line() == CONNECTED + "\n"
    return sock


def test_fixed_answers_and_forwarded_calls(app, recording, start_relay):
    relay = start_relay(app.origin, recording.endpoint)
    sock = connect(app, relay)
    assert sock.headers["Authorization"] == "Bearer " + DEVICE_TOKEN
    assert sock.ws.subprotocol is None
    assert "Sec-WebSocket-Extensions" not in sock.headers

    # Refused without a hub call, and the session goes on.
    for method, params in [("claim", {}), ("backup", {}), ("Recall", {}), ("", {}),
                           ("health", None), ("recall", None), ("dashboard", None)]:
        sock.send(query(method, params, id_=ID))
        expected = INVALID_REQUEST if method in PERMITTED else READ_ONLY
        assert sock.recv() == '{"id":"%s","result":%s}' % (ID, expected), method
    assert recording.requests == []

    # Permitted: params forwarded unchanged (null and {} included); the hub's
    # envelope comes back without its white space and trailing line feed.
    for params in ["{}", "null", '{ "query" : "a b" }']:
        text = '{"id":"%s","method":"recall","params":%s}' % (ID, params)
        sock.send(text)
        assert sock.recv() == '{"id":"%s","result":{"data":[1,2],"revision":"1:1"}}' % ID
        request = recording.requests.pop()
        assert (request["path"], request["body"]) == ("/v1/recall", params.encode())
        assert request["headers"]["Authorization"] == "Bearer " + "e" * 48

    # Only the first JSON value of a frame counts.
    sock.send(query("dashboard", {}, id_=ID) + " trailing")
    assert json.loads(sock.recv())["id"] == ID
    assert recording.requests.pop()["path"] == "/v1/dashboard"

    status, out, rest = relay.stop()
    assert (status, out, rest) == (0, "", "")


def test_hub_errors_are_never_relayed(app, start_relay):
    hub = RecordingHub(status=401, body=b'{"error":"UNAUTHORIZED"}\n')
    try:
        relay = start_relay(app.origin, hub.endpoint)
        sock = connect(app, relay)
        sock.send(query("sessions_list", {}, id_=ID))
        assert sock.recv() == '{"id":"%s","result":%s}' % (ID, UNAVAILABLE)
    finally:
        hub.close()


def test_reads_through_the_real_hub(app, hub, start_relay, tmp_path):
    token_file = consumer_token(hub, tmp_path)
    relay = start_relay(app.origin, endpoint_of(hub), token_file)
    sock = connect(app, relay)

    # "dashboard" is relayed although no MCP tool offers it.
    status, _, direct = hub.request("dashboard", "{}", token=token_file.read_text().strip())
    assert status == 200
    sock.send(query("dashboard", {}, id_=ID))
    assert sock.recv() == '{"id":"%s","result":%s}' % (ID, direct.rstrip("\n"))

    # With the hub stopped, every permitted read gets the fixed answer.
    hub.stop()
    for method in PERMITTED:
        sock.send(query(method, {}, id_=ID))
        assert sock.recv() == '{"id":"%s","result":%s}' % (ID, UNAVAILABLE), method
    relay.stop()


@pytest.mark.parametrize("frame", [
    query("recall", {}, id_=ID.upper()),
    query("recall", {}, id_=ID[:-1]),
    query("recall", {}, id_=ID, extra=1),
    json.dumps({"id": 7, "method": "recall", "params": {}}),
    "not json",
    "[]",
    b'{"id":"%s","method":"recall","params":{}}' % ID.encode(),   # binary
], ids=["upper-case-id", "short-id", "extra-key", "number-id", "not-json", "array", "binary"])
def test_bad_frame_ends_the_session_and_backoff_applies(app, recording, start_relay, frame):
    relay = start_relay(app.origin, recording.endpoint)
    sock = connect(app, relay)
    sock.send(frame)
    # The device drops the connection without a reply or a close frame.
    assert sock.wait_closed() == 1006
    assert relay.line() == DISCONNECTED + "\n"
    connect(app, relay)
    first, second = app.handshakes[0][0], app.handshakes[1][0]
    # The first wait is 1 to 1.5 s (plus the time to connect again).
    assert 1.0 <= second - first < 1.5 + 3.0
    assert recording.requests == []


def test_oversized_message_is_closed_with_1009(app, recording, start_relay):
    relay = start_relay(app.origin, recording.endpoint)
    sock = connect(app, relay)
    sock.send(query("recall", {"q": "x" * 131072}, id_=ID))
    assert sock.wait_closed() == 1009
    assert relay.line() == DISCONNECTED + "\n"
    connect(app, relay)


def test_message_of_exactly_the_limit_is_read(app, recording, start_relay):
    relay = start_relay(app.origin, recording.endpoint)
    sock = connect(app, relay)
    frame = query("recall", {"q": ""}, id_=ID)
    frame = frame.replace('"q": ""', '"q": "%s"' % ("x" * (131072 - len(frame))))
    assert len(frame) == 131072
    sock.send(frame)
    assert json.loads(sock.recv())["id"] == ID


@pytest.mark.parametrize("status", [401, 403])
def test_refused_handshake_is_final(app, recording, start_relay, status):
    app.handshake_statuses = [status]
    relay = start_relay(app.origin, recording.endpoint)
    assert relay.wait() == (0, "", REVOKED + "\n")
    assert len(app.handshakes) == 1


def test_server_error_on_handshake_is_retried(app, recording, start_relay):
    app.handshake_statuses = [500]
    relay = start_relay(app.origin, recording.endpoint)
    assert relay.line() == DISCONNECTED + "\n"
    connect(app, relay)
    assert len(app.handshakes) == 2


def test_close_4001_is_final(app, recording, start_relay):
    relay = start_relay(app.origin, recording.endpoint)
    sock = connect(app, relay)
    sock.close(4001, "replaced")
    assert relay.wait() == (0, "", REPLACED + "\n")


# How real servers and proxies end a connection after the close frame: the
# relay decides on the close code it received, whatever the TLS teardown did.
RAW_ENDINGS = {
    # The close frame, then a TCP reset.
    "reset": lambda conn: conn.reset(),
    # The close frame, the device's answering close frame, then FIN without
    # TLS close_notify.
    "fin-after-reply": lambda conn: (conn.recv_frame(), conn.fin()),
    # The close frame and FIN at once, without waiting for the device.
    "immediate-fin": lambda conn: conn.fin(),
}


@pytest.mark.parametrize("code", [4001, 1000])
@pytest.mark.parametrize("ending", RAW_ENDINGS)
def test_close_code_decides_however_the_connection_ends(certs, recording, start_relay,
                                                         ending, code):
    peer = RawSocketPeer(certs.server)
    try:
        relay = start_relay(peer.origin, recording.endpoint)
        conn = peer.accept()
        assert relay.line() == CONNECTED + "\n"
        conn.send_close(code)
        RAW_ENDINGS[ending](conn)
        if code == 4001:
            assert relay.line() == REPLACED + "\n"
            assert relay.wait() == (0, "", "")
        else:
            assert relay.line() == DISCONNECTED + "\n"
            peer.accept()
            assert relay.line() == CONNECTED + "\n"
        conn.close()
    finally:
        peer.close()


@pytest.mark.parametrize("ending", ["reset", "immediate-fin"])
def test_close_4001_while_a_query_is_answered(certs, start_relay, ending):
    slow = RecordingHub(delay=5)
    peer = RawSocketPeer(certs.server)
    try:
        relay = start_relay(peer.origin, slow.endpoint)
        conn = peer.accept()
        assert relay.line() == CONNECTED + "\n"
        conn.send(query("recall", {}, id_=ID))
        while not slow.requests:
            time.sleep(0.05)
        conn.send_close(4001)
        RAW_ENDINGS[ending](conn)
        assert relay.line() == REPLACED + "\n"
        assert relay.wait() == (0, "", "")
        conn.close()
    finally:
        peer.close()
        slow.close()


def test_other_close_codes_are_retried(app, recording, start_relay):
    relay = start_relay(app.origin, recording.endpoint)
    sock = connect(app, relay)
    sock.close(1000)
    assert relay.line() == DISCONNECTED + "\n"
    connect(app, relay).close(4000)
    assert relay.line() == DISCONNECTED + "\n"


def test_untrusted_or_misnamed_certificate_is_never_connected(certs, recording, start_relay):
    for certificate in (certs.other, certs.rogue):
        app = WebApp(certificate)
        try:
            relay = start_relay(app.origin, recording.endpoint)
            assert relay.line() == DISCONNECTED + "\n"
            assert app.handshakes == []
            relay.stop()
        finally:
            app.close()


def test_signal_while_connected(app, recording, start_relay):
    relay = start_relay(app.origin, recording.endpoint)
    sock = connect(app, relay)
    assert relay.stop() == (0, "", "")
    assert sock.wait_closed() == 1006


def test_signal_while_waiting_to_reconnect(recording, start_relay):
    relay = start_relay(free_endpoint().replace("http://127.0.0.1", "https://localhost"),
                        recording.endpoint)
    assert relay.line() == DISCONNECTED + "\n"
    started = time.monotonic()
    assert relay.stop() == (0, "", "")
    assert time.monotonic() - started < 5


def test_signal_in_the_middle_of_a_handshake(recording, start_relay):
    # A peer that accepts the connection and then says nothing at all.
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen()
        silent.settimeout(TIMEOUT)
        relay = start_relay(f"https://localhost:{silent.getsockname()[1]}", recording.endpoint)
        conn, _ = silent.accept()
        started = time.monotonic()
        assert relay.stop() == (0, "", "")
        assert time.monotonic() - started < 5
        conn.close()


def test_bad_connection_directory_or_token_file(app, tmp_path):
    connection = write_connection(tmp_path / "conn", app.origin)
    connection.chmod(0o750)
    result = run("relay", "--dir", connection, "--token-file", tmp_path / "none")
    assert (result.returncode, result.stderr) == (
        1, "connection directory must be private (0700), not a symlink\n")
    connection.chmod(0o700)
    result = run("relay", "--dir", connection, "--token-file", tmp_path / "none")
    assert (result.returncode, result.stderr) == (
        1, f"lstat {tmp_path}/none: no such file or directory\n")
