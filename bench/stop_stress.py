#!/usr/bin/python3
"""Graceful stops of the hub under every connection state a stop can meet.

Each iteration starts `vantorel serve` on one prepared state directory, opens
a random mix of connections, sends SIGTERM and times how long the process
takes to exit, then checks the exit status and standard error against what
the open connections allow:

  idle        a kept-alive connection after one answered request (closed at
              once by the stop)
  fresh       accepted, no byte sent, then a whole request after a delay
              (answered, then drained for at most 0.5 s like every reply
              that ends a connection)
  silent      accepted, no byte ever sent (held up to the 5 s header deadline)
  header      half a header, the rest after a delay
  stalled     half a header, never finished (held up to the 5 s header
              deadline)
  body        a header and half the body, the rest after a delay
  reader      pipelined requests whose replies fill the socket buffers of a
              reader that reads nothing until after a delay (the hub is in
              the middle of writing a reply)
  refused     a request answered 403 or 413 and left open, sometimes still
              sending (the hub drains it for at most 0.5 s)
  stuck_body  a header and part of the body, never finished: a request in
              progress for longer than a stop may take, so the stop is forced
              at 10 s, exit status 1 and "context deadline exceeded" (rare)

A stop is a miss when the exit status or standard error is not the expected
one (the graceful stop failed although every request could finish in time)
or when the process does not end at all. A stop is late when it ends well
but takes longer than the slowest connection allows plus a slack (default
3 s: the sanitizer build's exit and the databases' final flush to disk take
their time on a loaded machine); late stops are counted and listed apart.

Usage: bench/stop_stress.py [--bin build-test/vantorel] [--iterations 1000]
       [--seed N] [--slack 3.0] [--jobs 1] [--quiet]
Prints one line per miss and a summary with the distribution of stop times
per kind of bound. Exit status 1 when there was a miss.
"""

import argparse
import hashlib
import http.client
import json
import os
import pathlib
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from hubbench import REPO, key, start_hub
HEADER_DEADLINE = 5.0
STOP_DEADLINE = 10.0
LINGER = 0.5
# Longest delay before a client finishes what it started.
MAX_DELAY = 2.0
# A body whose 16384-byte evidence windows are all "<", each written as a
# six-byte escape: about 100 KB per reply, so a few dozen fill any buffer.
EVIDENCE_CHARS = 300000
READER_REQUESTS = 48


class Hub:
    def __init__(self, binary, state):
        self.proc, self.port = start_hub(binary, state)

    def call(self, method, body, token):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            conn.request("POST", "/v1/" + method, body=json.dumps(body),
                         headers={"Authorization": "Bearer " + token})
            reply = conn.getresponse()
            return reply.status, json.loads(reply.read())
        finally:
            conn.close()


def prepare(binary, work):
    """A state directory with one project, a consumer token and one message
    whose evidence windows make large replies."""
    state = work / "state"
    subprocess.run([binary, "init", "--dir", str(state)], check=True,
                   capture_output=True)
    admin = (state / "admin.token").read_text().strip()
    root = work / "root"
    root.mkdir()
    transcript = work / "t.jsonl"
    text = "<" * EVIDENCE_CHARS
    transcript.write_text(json.dumps(
        {"type": "user", "uuid": "u1", "sessionId": "s", "cwd": str(root),
         "message": {"role": "user", "content": text}}) + "\n")
    hub = Hub(binary, state)
    try:
        scope = {"project": "p", "environment": "e"}
        status, reply = hub.call("project", {**scope, "root": str(root),
                                             "approval": "ok"}, admin)
        assert status == 200, reply
        status, reply = hub.call("grant", {**scope, "consumer": "c",
                                           "approval": "ok"}, admin)
        assert status == 200, reply
        consumer = reply["data"]["token"]
        status, reply = hub.call("import", {**scope, "path": str(transcript),
                                            "session": "s", "generation": "g",
                                            "approval": "ok"}, admin)
        assert status == 200, reply
        message = key(reply["data"]["source"], "u1")
        body_hash = hashlib.sha256(text.encode()).hexdigest()
    finally:
        hub.proc.send_signal(signal.SIGTERM)
        hub.proc.communicate(timeout=60)
    return state, admin, consumer, message, body_hash


def request_bytes(token, body=b"{}", method="health", extra=b""):
    return (b"POST /v1/" + method.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            b"Authorization: Bearer " + token.encode() + b"\r\n" + extra +
            b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)


def read_until_closed(sock, deadline):
    """Reads everything until the peer closes; True when it did in time."""
    try:
        sock.settimeout(max(0.1, deadline - time.monotonic()))
        while sock.recv(65536):
            sock.settimeout(max(0.1, deadline - time.monotonic()))
    except (socket.timeout, TimeoutError):
        return False
    except OSError:
        pass  # reset: closed all the same
    return True


class Scenario:
    """The connections of one iteration and the bound they put on a stop."""

    def __init__(self, rng, hub, ctx):
        self.rng = rng
        self.hub = hub
        self.ctx = ctx
        self.socks = []
        self.later = []  # actions run after the signal, each in a thread
        self.bound = 0.0  # seconds after the signal the stop may take
        self.reason = "none"
        self.forced = False
        self.kinds = []

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.hub.port), timeout=10)
        self.socks.append(sock)
        return sock

    def allow(self, seconds, why):
        if seconds > self.bound:
            self.bound, self.reason = seconds, why

    def add(self, kind):
        self.kinds.append(kind)
        getattr(self, "open_" + kind)()

    def delay(self):
        return self.rng.uniform(0.0, MAX_DELAY)

    def open_idle(self):
        sock = self.connect()
        sock.sendall(request_bytes(self.ctx["admin"]))
        data = b""
        while b'"revision"' not in data:
            chunk = sock.recv(4096)
            if not chunk:
                raise RuntimeError("idle: connection closed early")
            data += chunk

    def open_fresh(self):
        sock = self.connect()
        d = self.delay()
        self.allow(d + LINGER, "fresh")

        def finish():
            time.sleep(d)
            try:
                sock.sendall(request_bytes(self.ctx["admin"]))
            except OSError:
                pass
        self.later.append(finish)

    def open_silent(self):
        self.connect()
        self.allow(HEADER_DEADLINE, "header deadline")

    def open_header(self):
        sock = self.connect()
        whole = request_bytes(self.ctx["admin"])
        cut = self.rng.randrange(1, whole.index(b"\r\n\r\n"))
        sock.sendall(whole[:cut])
        d = self.delay()
        self.allow(d + LINGER, "header")

        def finish():
            time.sleep(d)
            try:
                sock.sendall(whole[cut:])
            except OSError:
                pass
        self.later.append(finish)

    def open_stalled(self):
        sock = self.connect()
        sock.sendall(b"POST /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        self.allow(HEADER_DEADLINE, "header deadline")

    def open_body(self):
        sock = self.connect()
        body = json.dumps({"pad": "x" * self.rng.randrange(10, 5000)}).encode()
        whole = request_bytes(self.ctx["admin"], body)
        cut = len(whole) - self.rng.randrange(1, len(body))
        sock.sendall(whole[:cut])
        d = self.delay()
        self.allow(d + LINGER, "body")

        def finish():
            time.sleep(d)
            try:
                sock.sendall(whole[cut:])
            except OSError:
                pass
        self.later.append(finish)

    def open_reader(self):
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.settimeout(10)
        sock.connect(("127.0.0.1", self.hub.port))
        self.socks.append(sock)
        body = json.dumps({"id": self.ctx["message"], "hash": self.ctx["hash"],
                           "offset": 0, "limit": 16384}).encode()
        one = request_bytes(self.ctx["consumer"], body, "evidence_read")
        sock.sendall(one * READER_REQUESTS)
        d = self.delay()
        self.allow(d, "reader")

        def finish():
            time.sleep(d)
            read_until_closed(sock, time.monotonic() + 30)
        self.later.append(finish)

    def open_refused(self):
        sock = self.connect()
        if self.rng.random() < 0.5:
            sock.sendall(b"GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            expected = b"403"
        else:
            sock.sendall(b"POST /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         b"Content-Length: 999999\r\n\r\n" + b"x" * 1000)
            expected = b"413"
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(4096)
            if not chunk:
                break
            data += chunk
        if expected not in data.split(b"\r\n", 1)[0]:
            raise RuntimeError("refused: unexpected reply %r" % data[:80])
        self.allow(LINGER, "linger")
        if self.rng.random() < 0.5:
            def trickle():
                try:
                    for _ in range(40):
                        sock.sendall(b"y" * 100)
                        time.sleep(0.05)
                except OSError:
                    pass
            self.later.append(trickle)

    def open_stuck_body(self):
        sock = self.connect()
        sock.sendall(request_bytes(self.ctx["admin"], b"{}" * 10)[:-5])
        self.forced = True
        self.allow(STOP_DEADLINE, "forced")

    def close(self):
        for sock in self.socks:
            try:
                sock.close()
            except OSError:
                pass


KINDS = ["idle", "fresh", "header", "body", "reader", "refused"]


def plan(rng):
    """Which connections to open in one iteration: most kinds, some twice;
    the ones that hold a stop to a deadline only now and then; and in one
    iteration out of ten none at all, to show what a bare stop costs on the
    machine at the time."""
    if rng.random() < 0.1:
        return []
    kinds = []
    for kind in KINDS:
        for _ in range(rng.choice([0, 1, 1, 2])):
            kinds.append(kind)
    if rng.random() < 0.12:
        kinds.append("silent")
    if rng.random() < 0.12:
        kinds.append("stalled")
    if rng.random() < 0.02:
        kinds.append("stuck_body")
    rng.shuffle(kinds)
    return kinds


def iteration(binary, ctx, rng, slack):
    hub = Hub(binary, ctx["state"])
    scenario = Scenario(rng, hub, ctx)
    threads = []
    try:
        for kind in plan(rng):
            scenario.add(kind)
        time.sleep(0.2)  # let the hub take every connection to its state
        started = time.monotonic()
        hub.proc.send_signal(signal.SIGTERM)
        for action in scenario.later:
            t = threading.Thread(target=action, daemon=True)
            t.start()
            threads.append(t)
        try:
            _, err = hub.proc.communicate(timeout=STOP_DEADLINE + 30)
        except subprocess.TimeoutExpired:
            hub.proc.kill()
            _, err = hub.proc.communicate()
            return dict(kinds=scenario.kinds, took=None, code=None, err=err,
                        bound=scenario.bound, reason=scenario.reason,
                        miss="hung: killed after %.0f s" % (STOP_DEADLINE + 30))
        took = time.monotonic() - started
    finally:
        scenario.close()
        if hub.proc.poll() is None:
            hub.proc.kill()
            hub.proc.communicate()
    for t in threads:
        t.join(timeout=5)
    code = hub.proc.returncode
    expected = (1, "context deadline exceeded\n") if scenario.forced else (0, "")
    miss = late = None
    if (code, err) != expected:
        miss = "exit %r %r, expected %r %r" % (code, err, *expected)
    elif took > scenario.bound + slack:
        late = "took %.2f s, allowed %.2f s (%s)" % (took, scenario.bound + slack,
                                                     scenario.reason)
    return dict(kinds=scenario.kinds, took=took, code=code, err=err,
                bound=scenario.bound, reason=scenario.reason, miss=miss,
                late=late)


def percentile(values, p):
    values = sorted(values)
    if not values:
        return float("nan")
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", default=str(REPO / "build-test" / "vantorel"))
    parser.add_argument("--iterations", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--slack", type=float, default=3.0)
    parser.add_argument("--jobs", type=int, default=1,
                        help="hubs stopped side by side, each on its own copy "
                        "of the state directory")
    parser.add_argument("--quiet", action="store_true")
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    work = pathlib.Path(tempfile.mkdtemp(prefix="vantorel-stop-"))
    os.chmod(work, 0o700)
    began = time.monotonic()
    try:
        state, admin, consumer, message, body_hash = prepare(args.bin, work)
        ctx = dict(state=state, admin=admin, consumer=consumer, message=message,
                   hash=body_hash)
        results = []
        lock = threading.Lock()
        counter = iter(range(args.iterations))

        def worker(job):
            own = dict(ctx, state=work / ("state-%d" % job))
            shutil.copytree(ctx["state"], own["state"])
            wrng = random.Random(seed * 1000 + job)
            while True:
                with lock:
                    i = next(counter, None)
                if i is None:
                    return
                r = iteration(args.bin, own, wrng, args.slack)
                with lock:
                    results.append(r)
                    if r["miss"] or r["late"]:
                        print("%s %d: %s; connections %s; load %.1f" % (
                            "MISS" if r["miss"] else "late", i,
                            r["miss"] or r["late"], r["kinds"],
                            os.getloadavg()[0]), flush=True)
                    elif not args.quiet and len(results) % 50 == 0:
                        print("%d stops, %d misses, %.0f s, load %.1f" % (
                            len(results), sum(1 for x in results if x["miss"]),
                            time.monotonic() - began, os.getloadavg()[0]),
                            flush=True)

        workers = [threading.Thread(target=worker, args=(j,))
                   for j in range(args.jobs)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    misses = [r for r in results if r["miss"]]
    late = [r for r in results if r["late"]]
    print("\nseed %d, %d stops, %d misses, %d late, %.0f s in all" % (
        seed, len(results), len(misses), len(late), time.monotonic() - began))
    print("stop time after SIGTERM by the slowest connection's bound "
          "(seconds; bound = what that connection may hold the stop):")
    print("| slowest bound | stops | bound s (max) | min | median | p99 | max |")
    print("|---|---|---|---|---|---|---|")
    groups = {}
    for r in results:
        if r["took"] is not None:
            groups.setdefault(r["reason"], []).append(r)
    for reason in sorted(groups, key=lambda k: max(x["bound"] for x in groups[k])):
        rs = groups[reason]
        took = [x["took"] for x in rs]
        print("| %s | %d | %.2f | %.2f | %.2f | %.2f | %.2f |" % (
            reason, len(rs), max(x["bound"] for x in rs), min(took),
            statistics.median(took), percentile(took, 99), max(took)))
    over = [r["took"] - r["bound"] for r in results if r["took"] is not None]
    print("time beyond the bound: median %.2f s, p99 %.2f s, max %.2f s" % (
        statistics.median(over), percentile(over, 99), max(over)))
    counts = {}
    for r in results:
        for k in r["kinds"]:
            counts[k] = counts.get(k, 0) + 1
    print("connections opened: " + ", ".join(
        "%s %d" % (k, counts[k]) for k in sorted(counts)))
    return 1 if misses else 0


if __name__ == "__main__":
    sys.exit(main())
