"""A stand-in web application for the pairing and relay tests.

`WebApp` is a real TLS server (Debian's python3-websockets) on 127.0.0.1 that
answers the pairing exchange ("POST /device/pair") and the device socket
("GET /device/socket", WebSocket) on the same port, like the web application
an operator pairs with. It runs on its own event loop in a background thread;
tests drive it synchronously:

    app = WebApp(certs.server)
    app.pair_reply = (200, {"token": DEVICE_TOKEN})
    ...
    socket = app.accept()          # the next device socket that connected
    socket.send(query("recall", {}))
    reply = socket.recv()

`Certificates` makes a throw-away CA and server certificates with the
`openssl` command; vantorel is pointed at the CA with OpenSSL's standard
SSL_CERT_FILE variable (`certs.env`).
"""

import asyncio
import base64
import hashlib
import http
import json
import os
import pathlib
import queue
import re
import socket
import ssl
import struct
import subprocess
import threading
import time

import pytest
import websockets
from websockets.datastructures import Headers
from websockets.exceptions import AbortHandshake
from websockets.legacy.http import read_headers, read_line
from websockets.legacy.server import WebSocketServerProtocol

# Generous, because sanitizer builds start slowly.
TIMEOUT = 30

PAIRING_CODE = "a" * 64 + "." + "b" * 64
DEVICE_TOKEN = "c" * 64 + "." + "d" * 64


class Certificates:
    """A CA trusted through SSL_CERT_FILE and server certificates:

    server   for localhost and 127.0.0.1, signed by the CA
    other    for other.invalid only, signed by the CA
    rogue    for localhost, signed by a CA that nobody trusts
    """

    def __init__(self, directory):
        self.dir = pathlib.Path(directory)
        self.ca = self._authority("ca")
        rogue_ca = self._authority("rogue-ca")
        self.server = self._leaf("server", self.ca, "DNS:localhost,IP:127.0.0.1")
        self.other = self._leaf("other", self.ca, "DNS:other.invalid")
        self.rogue = self._leaf("rogue", rogue_ca, "DNS:localhost,IP:127.0.0.1")
        self.env = dict(os.environ, SSL_CERT_FILE=str(self.ca[0]),
                        SSL_CERT_DIR=str(self.dir / "no-such-dir"))

    def _openssl(self, *args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)

    def _authority(self, name):
        cert, key = self.dir / f"{name}.pem", self.dir / f"{name}.key"
        self._openssl(
            "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", f"/CN={name}",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        return cert, key

    def _leaf(self, name, authority, names):
        cert, key, csr = (self.dir / f"{name}.pem", self.dir / f"{name}.key",
                          self.dir / f"{name}.csr")
        ext = self.dir / f"{name}.ext"
        ext.write_text(f"subjectAltName={names}\nextendedKeyUsage=serverAuth\n")
        self._openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                      "-nodes", "-keyout", key, "-out", csr, "-subj", f"/CN={name}")
        self._openssl("x509", "-req", "-in", csr, "-CA", authority[0],
                      "-CAkey", authority[1], "-CAcreateserial", "-out", cert,
                      "-days", "2", "-extfile", ext)
        return cert, key


class Socket:
    """One device socket as the web application sees it (synchronous)."""

    def __init__(self, app, ws):
        self.app = app
        self.ws = ws
        self.headers = ws.request_headers

    def _run(self, coro, timeout=TIMEOUT):
        return asyncio.run_coroutine_threadsafe(coro, self.app.loop).result(timeout)

    def send(self, message):
        """Sends a text message (str) or a binary message (bytes)."""
        self._run(self.ws.send(message))

    def send_frame(self, frame):
        """Sends one raw frame (websockets.frames.Frame) as it is."""
        self._run(self.ws.write_frame(frame.fin, frame.opcode, frame.data))

    def recv(self, timeout=TIMEOUT):
        return self._run(self.ws.recv(), timeout)

    def close(self, code=1000, reason=""):
        self._run(self.ws.close(code, reason))

    def wait_closed(self, timeout=TIMEOUT):
        """Waits until the connection is gone; returns the device's close
        code (1006 when it closed the connection without a close frame)."""
        self._run(self.ws.wait_closed(), timeout)
        return self.ws.close_code


class WebApp:
    """The web application: pairing over HTTPS and the device socket.

    Settings (change them before the device connects):
      pair_reply          (status, body) for POST /device/pair; a dict body is
                          sent as JSON; headers may follow as a third item
      handshake_statuses  statuses for the next socket handshakes, one each,
                          in order (e.g. [500, 403]); empty: accept
    Records:
      pair_requests       (headers, body bytes) of each pairing request
      handshakes          (time, headers) of each socket handshake attempt
    """

    def __init__(self, certificate, tls=True):
        self.pair_reply = (200, {"token": DEVICE_TOKEN})
        self.handshake_statuses = []
        self.pair_requests = []
        self.handshakes = []
        self.sockets = queue.Queue()
        self.loop = asyncio.new_event_loop()
        context = None
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(certificate[0], certificate[1])
        started = threading.Event()
        self.thread = threading.Thread(target=self._serve, args=(context, started),
                                       daemon=True)
        self.thread.start()
        if not started.wait(TIMEOUT):
            raise RuntimeError("web application did not start")
        self.origin = f"https://localhost:{self.port}"

    def _serve(self, context, started):
        asyncio.set_event_loop(self.loop)
        app = self

        class Protocol(WebSocketServerProtocol):
            async def read_http_request(self):
                line = await read_line(self.reader)
                method, path, _ = line.decode().split(" ", 2)
                headers = await read_headers(self.reader)
                if method == "POST" and path == "/device/pair":
                    length = int(headers.get("Content-Length", "0"))
                    body = await self.reader.readexactly(length)
                    app.pair_requests.append((headers, body))
                    raise AbortHandshake(*app._pair_response())
                if method != "GET":
                    raise AbortHandshake(http.HTTPStatus.METHOD_NOT_ALLOWED, Headers(), b"")
                self.path = path
                self.request_headers = headers
                return path, headers

            async def process_request(self, path, headers):
                app.handshakes.append((time.monotonic(), headers))
                if path != "/device/socket":
                    return http.HTTPStatus.NOT_FOUND, [], b"not found\n"
                if app.handshake_statuses:
                    status = app.handshake_statuses.pop(0)
                    return http.HTTPStatus(status), [], b"refused\n"
                return None

        async def handler(ws, path):
            app.sockets.put(ws)
            await ws.wait_closed()

        async def main():
            server = await websockets.serve(
                handler, "127.0.0.1", 0, ssl=context, create_protocol=Protocol,
                ping_interval=None, max_size=None)
            self.port = server.sockets[0].getsockname()[1]
            self._stop = asyncio.Event()
            started.set()
            await self._stop.wait()
            server.close()
            await server.wait_closed()

        self.loop.run_until_complete(main())
        self.loop.close()

    def _pair_response(self):
        status, body, *extra = self.pair_reply
        headers = Headers(extra[0] if extra else {})
        if isinstance(body, dict):
            body = json.dumps(body).encode()
            headers.setdefault("Content-Type", "application/json")
        elif isinstance(body, str):
            body = body.encode()
        return http.HTTPStatus(status), headers, body

    def accept(self, timeout=TIMEOUT):
        """The next device socket that completed its handshake."""
        return Socket(self, self.sockets.get(timeout=timeout))

    def close(self):
        self.loop.call_soon_threadsafe(self._stop.set)
        self.thread.join(TIMEOUT)


class RawSocketPeer:
    """A device socket served by hand on a plain TLS socket, so that a test
    can end the connection the ways real servers and proxies do (a reset, a
    FIN without TLS close_notify), which a WebSocket library never does.

        peer = RawSocketPeer(certs.server)
        conn = peer.accept()            # TLS and the opening handshake done
        conn.send_close(4001)
        conn.reset()
    """

    GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

    def __init__(self, certificate):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(certificate[0], certificate[1])
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(TIMEOUT)
        self.origin = f"https://localhost:{self.listener.getsockname()[1]}"

    def accept(self):
        raw, _ = self.listener.accept()
        raw.settimeout(TIMEOUT)
        tls = self.context.wrap_socket(raw, server_side=True)
        request = b""
        while b"\r\n\r\n" not in request:
            chunk = tls.recv(4096)
            assert chunk, "the device closed during the opening handshake"
            request += chunk
        key = re.search(rb"(?im)^sec-websocket-key:\s*(\S+)", request).group(1)
        accept = base64.b64encode(hashlib.sha1(key + self.GUID).digest())
        tls.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                    b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        return RawConnection(tls)

    def close(self):
        self.listener.close()


class RawConnection:
    """One device socket of RawSocketPeer: frames written and read by hand."""

    def __init__(self, tls):
        self.tls = tls

    def _send_frame(self, opcode, payload):
        header = bytes([0x80 | opcode])
        if len(payload) < 126:
            header += bytes([len(payload)])
        elif len(payload) < 65536:
            header += bytes([126]) + struct.pack("!H", len(payload))
        else:
            header += bytes([127]) + struct.pack("!Q", len(payload))
        self.tls.sendall(header + payload)

    def send(self, text):
        self._send_frame(0x1, text.encode())

    def send_close(self, code):
        self._send_frame(0x8, struct.pack("!H", code))

    def _read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.tls.recv(n - len(data))
            assert chunk, "the device closed the connection"
            data += chunk
        return data

    def recv_frame(self):
        """(opcode, payload) of the device's next frame, unmasked."""
        first, second = self._read(2)
        length = second & 0x7F
        if length == 126:
            length = struct.unpack("!H", self._read(2))[0]
        elif length == 127:
            length = struct.unpack("!Q", self._read(8))[0]
        mask = self._read(4) if second & 0x80 else b"\0\0\0\0"
        payload = self._read(length)
        return first & 0x0F, bytes(b ^ mask[i % 4] for i, b in enumerate(payload))

    def reset(self):
        """Ends the TCP connection with a reset."""
        self.tls.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.tls.close()

    def fin(self):
        """Sends FIN without TLS close_notify (the socket stays open to read)."""
        self.tls.shutdown(socket.SHUT_WR)

    def close(self):
        self.tls.close()


def query(method, params=None, id_="0" * 63 + "1", **extra):
    """The text of one query frame; params None leaves the key out."""
    frame = {"id": id_, "method": method}
    if params is not None:
        frame["params"] = params
    frame.update(extra)
    return json.dumps(frame)


def write_connection(directory, origin, token=DEVICE_TOKEN):
    """A connection directory as `pair` leaves it, without pairing."""
    directory = pathlib.Path(directory)
    directory.mkdir(mode=0o700)
    path = directory / "connection.json"
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(json.dumps({"origin": origin, "token": token}, indent=2))
    return directory


@pytest.fixture(scope="session")
def certs(tmp_path_factory):
    """Certificates for the whole test session."""
    return Certificates(tmp_path_factory.mktemp("certs"))


@pytest.fixture
def app(certs):
    """A web application with a certificate for localhost; closed afterwards."""
    web_app = WebApp(certs.server)
    yield web_app
    web_app.close()
