"""Helpers for the client tests: a recording stand-in hub, token files.

`RecordingHub` is a loopback HTTP server that answers every request with one
fixed reply (after `delay` seconds) and keeps what it received, so a test can check the exact bytes a
command sent. The real hub is the `hub` fixture of conftest.
"""

import http.server
import json
import os
import pathlib
import socket
import threading
import time

HUB_UNAVAILABLE = "hub unavailable (no automatic start or remote fallback)"


def write_token(path, token):
    """Writes a token file of mode 0600 and returns its path."""
    path = pathlib.Path(path)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(token + "\n")
    return path


def free_endpoint():
    """An endpoint on which nothing listens (the port was just released)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"http://127.0.0.1:{port}"


class RecordingHub:
    def __init__(self, status=200, body=b'{"revision":"1:1"}\n', delay=0):
        self.requests = []
        hub = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                hub.requests.append(
                    {"path": self.path, "headers": dict(self.headers),
                     "body": self.rfile.read(length)})
                time.sleep(delay)
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.endpoint = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def consumer_token(hub, work_dir, consumer="agent"):
    """Registers a project on `hub` (the conftest Hub) and grants `consumer`;
    returns the token file."""
    root = pathlib.Path(work_dir) / "root"
    root.mkdir(exist_ok=True)
    status, _, body = hub.request("project", json.dumps(
        {"project": "p", "environment": "e", "root": str(root), "approval": "approved"}))
    assert status == 200, body
    status, _, body = hub.request("grant", json.dumps(
        {"project": "p", "environment": "e", "consumer": consumer, "approval": "approved"}))
    assert status == 200, body
    token = json.loads(body)["data"]["token"]
    return write_token(pathlib.Path(work_dir) / f"{consumer}.token", token)


def endpoint_of(hub):
    return f"http://127.0.0.1:{hub.port}"
