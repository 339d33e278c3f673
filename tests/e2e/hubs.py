"""Hubs for the client tests: a recording stand-in and the real `serve`.

`RecordingHub` is a loopback HTTP server that answers every request with one
fixed reply and keeps what it received, so a test can check the exact bytes a
command sent. `ServedHub` runs `vantorel serve` on a fresh state directory.
"""

import http.server
import json
import os
import pathlib
import signal
import socket
import subprocess
import threading

from conftest import binary, run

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
    def __init__(self, status=200, body=b'{"revision":"1:1"}\n'):
        self.requests = []
        hub = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                hub.requests.append(
                    {"path": self.path, "headers": dict(self.headers),
                     "body": self.rfile.read(length)})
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


class ServedHub:
    """`vantorel serve` on `state_dir` (already initialized), on a system-chosen port."""

    def __init__(self, state_dir, work_dir):
        self.dir = pathlib.Path(state_dir)
        self.work = pathlib.Path(work_dir)
        self.proc = subprocess.Popen(
            [binary(), "serve", "--dir", str(self.dir), "--listen", "127.0.0.1:0"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE, text=True)
        line = self.proc.stderr.readline()
        prefix = "vantorel ready at "
        if not line.startswith(prefix):
            self.proc.kill()
            raise AssertionError(f"serve did not start: {line!r} {self.proc.stderr.read()!r}")
        self.endpoint = line[len(prefix):].strip()
        self.admin_token = self.dir / "admin.token"

    def request(self, method, body, token_file=None):
        """Runs `vantorel request` against this hub; returns the CompletedProcess."""
        return run("request", "--endpoint", self.endpoint,
                   "--token-file", token_file or self.admin_token,
                   "--method", method, input=body)

    def consumer_token(self, consumer="agent"):
        """Registers a project and grants `consumer`; returns its token file."""
        root = self.work / "root"
        root.mkdir(exist_ok=True)
        project = {"project": "p", "environment": "e", "root": str(root),
                   "approval": "operator approved"}
        self.request("project", json.dumps(project))  # a second one may exist
        grant = {"project": "p", "environment": "e", "consumer": consumer,
                 "approval": "operator approved"}
        result = self.request("grant", json.dumps(grant))
        assert result.returncode == 0, result.stderr
        token = json.loads(result.stdout)["data"]["token"]
        return write_token(self.work / f"{consumer}.token", token)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(30)
        self.proc.stderr.close()
