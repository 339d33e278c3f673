#!/usr/bin/python3
"""Sustained mixed load on a real hub, then a held-connection probe.

Starts a hub (Release build, no sanitizers, in build-bench/ unless --bin is
given) on a fresh state directory, fills one scope with the transcript
fixtures, and then:

1. Mixed load: --clients concurrent keep-alive connections for --duration
   seconds. Most clients are consumers calling recall, context_get,
   evidence_read, sessions_list and dashboard; --admins of them are the
   administrator calling health, import (a replay of a fixture, or a new
   generation of a small snapshot) and claim. Administrator writes go through
   one lane (the revision is read with health, then the claim quotes it), so
   every request is one that should succeed: any reply other than 200, or a
   connection the hub drops, counts as a failure. The hub's RSS is sampled
   every second. Reported: requests per second and p50/p99 latency per method,
   failures with their first texts, RSS after warm-up and at the end.

2. Held connections: opens connections that stay idle (connected, no byte
   sent) and connections that trickle a request (headers, then the body one
   byte a second), reopening each as the hub closes it, in rising steps; at
   each step a fresh connection sends health and times the reply. Reported:
   the largest step at which the p99 of those replies stayed within --within
   milliseconds.

With --fixed-data, the administrator's writes add nothing: every import is
a replay of a fixture already imported (a full write transaction that raises
the revision and stores no row) and no claims are made, so any growth of RSS
after warm-up is the hub's own, not the data's.

With --seed-claims N and --seed-sources N, N claims and N sources (new
generations of a small snapshot) are made before the mixed load starts: the
replies that list claims and sources (context_get, dashboard,
sessions_list) grow with them, so together with --fixed-data this measures
the hub on a larger, then fixed, data set.

Usage: bench/load.py [--duration 600] [--clients 256] [--admins 16]
                     [--hold-steps 256,1024,4096,8192] [--seed-claims N]
                     [--seed-sources N] [--fixed-data]
                     [--bin PATH]
Writes a Markdown summary on standard output; progress goes to standard error.
"""

import argparse
import asyncio
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIXTURES = os.path.join(REPO, "tests", "fixtures", "transcripts")
CONSUMER_MIX = [("recall", 30), ("context_get", 15), ("evidence_read", 25),
                ("sessions_list", 15), ("dashboard", 15)]
ADMIN_MIX = [("health", 70), ("import", 15), ("claim", 15)]
QUERIES = ["parser", "test", "error", "build", "file", "the", "function",
           "import", "zzzabsent", "json line"]


def log(*args):
    print(*args, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- hub process

def build_binary():
    build = os.path.join(REPO, "build-bench")
    subprocess.run(["cmake", "-S", REPO, "-B", build,
                    "-DCMAKE_BUILD_TYPE=Release", "-DVANTOREL_TESTS=OFF",
                    "-DVANTOREL_SANITIZE=OFF"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "-j2", "--target", "vantorel"],
                   check=True, stdout=subprocess.DEVNULL)
    return os.path.join(build, "vantorel")


class Hub:
    def __init__(self, binary, work):
        self.work = work
        state = os.path.join(work, "state")
        subprocess.run([binary, "init", "--dir", state], check=True,
                       stdout=subprocess.DEVNULL)
        with open(os.path.join(state, "admin.token")) as f:
            self.admin = f.read().strip()
        self.err = open(os.path.join(work, "serve.err"), "w+")
        self.proc = subprocess.Popen(
            [binary, "serve", "--dir", state, "--listen", "127.0.0.1:0"],
            stdout=subprocess.DEVNULL, stderr=self.err)
        deadline = time.time() + 30
        self.port = None
        while time.time() < deadline and self.port is None:
            time.sleep(0.05)
            with open(self.err.name) as f:
                m = re.search(r"ready at http://127\.0\.0\.1:(\d+)", f.read())
            if m:
                self.port = int(m.group(1))
            if self.proc.poll() is not None:
                break
        if self.port is None:
            raise SystemExit("hub did not start: " + open(self.err.name).read())

    def rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


# ---------------------------------------------------------------- HTTP client

class Conn:
    """One keep-alive HTTP/1.1 connection to the hub."""

    # The hub closes a kept-alive connection after 30 s without a request; a
    # connection unused for longer than this is replaced before it is used.
    IDLE_REUSE = 20.0

    def __init__(self, port):
        self.port = port
        self.reader = self.writer = None
        self.last_used = 0.0

    async def open(self):
        self.reader, self.writer = await asyncio.open_connection(
            "127.0.0.1", self.port)

    def close(self):
        if self.writer is not None:
            self.writer.close()
        self.reader = self.writer = None

    async def call(self, method, token, body):
        """Returns (status, parsed JSON body)."""
        if self.writer is not None and \
                time.monotonic() - self.last_used > self.IDLE_REUSE:
            self.close()
        if self.writer is None:
            await self.open()
        data = body.encode()
        self.writer.write(
            (f"POST /v1/{method} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
             f"Authorization: Bearer {token}\r\n"
             f"Content-Type: application/json\r\n"
             f"Content-Length: {len(data)}\r\n\r\n").encode() + data)
        await self.writer.drain()
        head = await self.reader.readuntil(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        length = None
        close = False
        for line in lines[1:]:
            name, _, value = line.partition(":")
            name = name.strip().lower()
            if name == "content-length":
                length = int(value.strip())
            elif name == "connection" and value.strip().lower() == "close":
                close = True
        if length is None:
            raise RuntimeError("reply without Content-Length")
        payload = await self.reader.readexactly(length)
        self.last_used = time.monotonic()
        if close:
            self.close()
        return status, json.loads(payload)


# ---------------------------------------------------------------- the world

def write_snapshot(path, session, n, tag):
    with open(path, "w") as f:
        for i in range(n):
            kind = "user" if i % 2 == 0 else "assistant"
            f.write(json.dumps({
                "type": kind, "uuid": f"{tag}-{i}", "sessionId": session,
                "cwd": "/", "timestamp": "2026-01-01T00:00:00Z",
                "message": {"role": kind,
                            "content": f"{tag} message {i} about the parser"},
            }) + "\n")


def localized_fixtures(work):
    """The fixtures rewritten into sessions of project root "/"."""
    out = []
    for name in sorted(os.listdir(FIXTURES)):
        if not name.endswith(".jsonl"):
            continue
        session = "fixture-" + name[:-6]
        with open(os.path.join(FIXTURES, name), encoding="utf-8") as f:
            text = f.read()
        text = re.sub(r'"sessionId":"[^"]*"', f'"sessionId":"{session}"', text)
        text = re.sub(r'"cwd":"[^"]*"', '"cwd":"/"', text)
        path = os.path.join(work, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        out.append((path, session))
    return out


def claim_body(ref, text, revision):
    return {"project": "p", "environment": "e", "text": text,
            "conditions": "load test", "dependencies": [ref["id"]],
            "supports": [{"id": ref["id"], "hash": ref["hash"],
                          "start": ref["start"], "end": ref["end"]}],
            "expected": revision}


async def prepare(hub, work, seed_claims, seed_sources):
    conn = Conn(hub.port)
    async def must(method, token, body):
        status, reply = await conn.call(method, token, json.dumps(body))
        if status != 200:
            raise SystemExit(f"{method}: {status} {reply}")
        return reply.get("data")
    await must("project", hub.admin, {"project": "p", "environment": "e",
                                      "root": "/", "approval": "load"})
    grant = await must("grant", hub.admin, {"project": "p", "environment": "e",
                                            "consumer": "load",
                                            "approval": "load"})
    fixtures = localized_fixtures(work)
    imported = []
    for path, session in fixtures:
        status, reply = await conn.call("import", hub.admin, json.dumps({
            "project": "p", "environment": "e", "path": path,
            "session": session, "generation": "g1", "approval": "load"}))
        if status == 200:
            imported.append((path, session))
        else:
            log(f"fixture {os.path.basename(path)} not imported: {reply}")
    refs = []
    for q in QUERIES:
        data = await must("recall", grant["token"], {"query": q, "limit": 20})
        for item in data["items"]:
            refs.extend(item.get("evidence") or [])
    if not refs:
        raise SystemExit("no evidence to read after the imports")
    for i in range(seed_sources):
        path = os.path.join(work, "seed.jsonl")
        write_snapshot(path, "seed", 6, f"seed{i}")
        await must("import", hub.admin, {
            "project": "p", "environment": "e", "path": path,
            "session": "seed", "generation": f"seed{i}", "approval": "load"})
    for i in range(seed_claims):
        status, health = await conn.call("health", hub.admin, "{}")
        if status != 200:
            raise SystemExit(f"health: {status} {health}")
        await must("claim", hub.admin,
                   claim_body(random.choice(refs), f"seed claim {i}",
                              health["revision"]))
    conn.close()
    return grant["token"], imported, refs


# ---------------------------------------------------------------- mixed load

class Stats:
    def __init__(self):
        self.latency = {}
        self.failures = {}
        self.samples = []

    def ok(self, method, seconds):
        self.latency.setdefault(method, []).append(seconds)

    def fail(self, method, what):
        entry = self.failures.setdefault(method, [0, []])
        entry[0] += 1
        if len(entry[1]) < 3:
            entry[1].append(what)


async def consumer(port, token, refs, stop, stats):
    conn = Conn(port)
    methods = [m for m, w in CONSUMER_MIX for _ in range(w)]
    while not stop.is_set():
        method = random.choice(methods)
        if method in ("recall", "context_get"):
            body = {"query": random.choice(QUERIES),
                    "limit": random.randint(1, 8),
                    "budget": random.choice([2000, 8000, 32000])}
        elif method == "evidence_read":
            ref = random.choice(refs)
            body = {"id": ref["id"], "hash": ref["hash"],
                    "offset": ref["start"], "limit": 4096}
        else:
            body = {}
        await timed(conn, method, token, body, stats)


async def timed(conn, method, token, body, stats, label=None):
    start = time.perf_counter()
    try:
        status, reply = await conn.call(method, token, json.dumps(body))
    except (OSError, asyncio.IncompleteReadError, RuntimeError,
            ValueError) as e:
        conn.close()
        stats.fail(label or method, f"{type(e).__name__}: {e}")
        return None
    if status != 200:
        stats.fail(label or method, f"{status} {reply.get('error')}")
        return None
    stats.ok(label or method, time.perf_counter() - start)
    return reply


class AdminLane:
    """The administrator's writes, one at a time, so claims quote a current
    revision and nothing competes with them."""

    def __init__(self, hub, work, imported, refs, fixed_data):
        self.hub = hub
        self.fixed_data = fixed_data
        self.work = work
        self.imported = imported
        self.refs = refs
        self.lock = asyncio.Lock()
        self.generation = 0

    async def run(self, conn, method, stats):
        admin = self.hub.admin
        if method == "health":
            await timed(conn, "health", admin, {}, stats)
            return
        if self.fixed_data and method == "claim":
            method = "import"
        async with self.lock:
            if method == "import":
                self.generation += 1
                if not self.fixed_data and (self.generation % 4 == 0 or
                                            not self.imported):
                    # A new generation of a small snapshot: new messages.
                    path = os.path.join(self.work, "fresh.jsonl")
                    write_snapshot(path, "fresh", 6, f"g{self.generation}")
                    body = {"project": "p", "environment": "e", "path": path,
                            "session": "fresh",
                            "generation": f"g{self.generation}",
                            "approval": "load"}
                else:
                    # A replay of a fixture already imported.
                    path, session = random.choice(self.imported)
                    body = {"project": "p", "environment": "e", "path": path,
                            "session": session, "generation": "g1",
                            "approval": "load"}
                await timed(conn, "import", admin, body, stats)
                return
            reply = await timed(conn, "health", admin, {}, stats)
            if reply is None:
                return
            body = claim_body(random.choice(self.refs),
                              f"claim {self.generation} {random.random()}",
                              reply["revision"])
            await timed(conn, "claim", admin, body, stats)


async def administrator(port, lane, stop, stats):
    conn = Conn(port)
    methods = [m for m, w in ADMIN_MIX for _ in range(w)]
    while not stop.is_set():
        await lane.run(conn, random.choice(methods), stats)


async def sample_rss(hub, stop, stats, start):
    while not stop.is_set():
        stats.samples.append((time.time() - start, hub.rss_kib()))
        try:
            await asyncio.wait_for(stop.wait(), 1)
        except asyncio.TimeoutError:
            pass


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


async def mixed_load(hub, work, args):
    token, imported, refs = await prepare(hub, work, args.seed_claims,
                                           args.seed_sources)
    stats = Stats()
    stop = asyncio.Event()
    lane = AdminLane(hub, work, imported, refs, args.fixed_data)
    start = time.time()
    tasks = [asyncio.create_task(sample_rss(hub, stop, stats, start))]
    for i in range(args.clients):
        if i < args.admins:
            tasks.append(asyncio.create_task(
                administrator(hub.port, lane, stop, stats)))
        else:
            tasks.append(asyncio.create_task(
                consumer(hub.port, token, refs, stop, stats)))
    cpu0 = os.times()
    next_report = start + 60
    while time.time() - start < args.duration:
        await asyncio.sleep(1)
        if time.time() >= next_report:
            next_report += 60
            done = sum(len(v) for v in stats.latency.values())
            failed = sum(v[0] for v in stats.failures.values())
            log(f"  {time.time() - start:.0f}s: {done} ok, {failed} failed, "
                f"RSS {stats.samples[-1][1] // 1024} MiB")
            for method, (count, texts) in sorted(stats.failures.items()):
                log(f"    {method}: {count} failed, first {texts}")
    stop.set()
    await asyncio.gather(*tasks)
    elapsed = time.time() - start
    cpu1 = os.times()
    return stats, elapsed, (cpu1.user + cpu1.system) - (cpu0.user + cpu0.system)


# ---------------------------------------------------------------- held conns

async def holder(port, mode, stop, counter):
    """One connection held open in `mode`, reopened whenever the hub ends
    it."""
    while not stop.is_set():
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
        except OSError:
            await asyncio.sleep(0.5)
            continue
        counter[0] += 1
        try:
            if mode == "trickle":
                writer.write(b"POST /v1/health HTTP/1.1\r\nHost: x\r\n"
                             b"Content-Length: 100000\r\n\r\n")
                await writer.drain()
            while not stop.is_set():
                if mode == "trickle":
                    writer.write(b" ")
                    await writer.drain()
                try:
                    data = await asyncio.wait_for(reader.read(4096), 1)
                except asyncio.TimeoutError:
                    continue
                if not data:
                    break  # the hub closed it
        except OSError:
            pass
        finally:
            counter[0] -= 1
            writer.close()


async def probe(port, admin, samples):
    times = []
    failures = 0
    for _ in range(samples):
        conn = Conn(port)
        start = time.perf_counter()
        try:
            status, _ = await asyncio.wait_for(
                conn.call("health", admin, "{}"), 10)
            if status != 200:
                failures += 1
            times.append(time.perf_counter() - start)
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
            failures += 1
            times.append(10.0)
        conn.close()
        await asyncio.sleep(0.1)
    return times, failures


async def held_connections(hub, args):
    rows = []
    for step in args.hold_steps:
        stop = asyncio.Event()
        counter = [0]
        tasks = [asyncio.create_task(
            holder(hub.port, "idle" if i % 2 == 0 else "trickle", stop,
                   counter)) for i in range(step)]
        # Let the connections open before timing.
        for _ in range(100):
            if counter[0] >= step * 0.95:
                break
            await asyncio.sleep(0.1)
        held = counter[0]
        times, failures = await probe(hub.port, hub.admin, args.probes)
        held = min(held, counter[0])
        stop.set()
        await asyncio.gather(*tasks)
        p99 = percentile(times, 0.99) * 1000
        rows.append((step, held, percentile(times, 0.5) * 1000, p99, failures,
                     hub.rss_kib()))
        log(f"  held {held}/{step}: health p50 {rows[-1][2]:.1f} ms, "
            f"p99 {p99:.1f} ms, {failures} failed")
        await asyncio.sleep(1)
    return rows


# ---------------------------------------------------------------- report

def report(args, stats, elapsed, client_cpu, rows, load_before, load_after):
    out = []
    out.append(f"Mixed load: {args.clients} keep-alive clients "
               f"({args.admins} administrator) for {elapsed:.0f} s; load "
               f"average before {load_before}, after {load_after}; load "
               f"client CPU {client_cpu:.0f} s.")
    out.append("")
    out.append("| method | requests | req/s | p50 ms | p99 ms | failed |")
    out.append("|---|---|---|---|---|---|")
    total = failed = 0
    for method in sorted(set(stats.latency) | set(stats.failures)):
        lat = stats.latency.get(method, [])
        bad = stats.failures.get(method, [0, []])[0]
        total += len(lat)
        failed += bad
        p50 = f"{percentile(lat, 0.5) * 1000:.1f}" if lat else "-"
        p99 = f"{percentile(lat, 0.99) * 1000:.1f}" if lat else "-"
        out.append(f"| {method} | {len(lat)} | {len(lat) / elapsed:.1f} | "
                   f"{p50} | {p99} | {bad} |")
    out.append(f"| all | {total} | {total / elapsed:.1f} | | | {failed} |")
    out.append("")
    for method, (count, texts) in sorted(stats.failures.items()):
        out.append(f"- failures of {method}: {count}, first: {texts}")
    warm = [kib for t, kib in stats.samples if t >= args.warmup]
    if warm:
        out.append(f"Hub RSS: {warm[0] / 1024:.1f} MiB after the {args.warmup} s "
                   f"warm-up, {warm[-1] / 1024:.1f} MiB at the end, "
                   f"{max(warm) / 1024:.1f} MiB at most after warm-up "
                   f"({stats.samples[0][1] / 1024:.1f} MiB at the start).")
        minutes = [f"{kib / 1024:.1f}" for t, kib in stats.samples
                   if t >= args.warmup and int(t - args.warmup) % 60 == 0]
        out.append(f"Hub RSS (MiB) at the warm-up's end and each minute "
                   f"after: {', '.join(minutes)}.")
    return "\n".join(out)


def report_held(args, rows):
    out = []
    if rows:
        out.append("")
        out.append(f"Held connections (half idle, half trickling a body one "
                   f"byte a second; {args.probes} fresh health requests per "
                   f"step):")
        out.append("")
        out.append("| target | held | health p50 ms | health p99 ms | "
                   "failed | hub RSS MiB |")
        out.append("|---|---|---|---|---|---|")
        best = 0
        for step, held, p50, p99, failures, rss in rows:
            out.append(f"| {step} | {held} | {p50:.1f} | {p99:.1f} | "
                       f"{failures} | {rss / 1024:.1f} |")
            if p99 <= args.within and failures == 0:
                best = max(best, held)
        out.append("")
        out.append(f"Largest number held with every new request answered "
                   f"within {args.within} ms (p99): {best}.")
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--duration", type=float, default=600)
    parser.add_argument("--warmup", type=float, default=30)
    parser.add_argument("--clients", type=int, default=256)
    parser.add_argument("--admins", type=int, default=16)
    parser.add_argument("--hold-steps", default="256,1024,4096,8192",
                        help="comma-separated; empty to skip")
    parser.add_argument("--probes", type=int, default=50)
    parser.add_argument("--within", type=float, default=100)
    parser.add_argument("--seed-claims", type=int, default=0)
    parser.add_argument("--seed-sources", type=int, default=0)
    parser.add_argument("--fixed-data", action="store_true")
    parser.add_argument("--bin", default=None)
    args = parser.parse_args()
    args.hold_steps = [int(s) for s in args.hold_steps.split(",") if s]

    binary = args.bin or build_binary()
    work = tempfile.mkdtemp(prefix="vantorel-load-")
    hub = None
    try:
        hub = Hub(binary, work)
        load_before = open("/proc/loadavg").read().split()[0]
        log(f"mixed load for {args.duration:.0f} s ...")
        stats, elapsed, client_cpu = asyncio.run(mixed_load(hub, work, args))
        load_after = open("/proc/loadavg").read().split()[0]
        # The mixed-load figures first, so that they survive a held-connection
        # phase that is cut short.
        print(report(args, stats, elapsed, client_cpu, [], load_before,
                     load_after), flush=True)
        rows = []
        if args.hold_steps:
            log("held connections ...")
            rows = asyncio.run(held_connections(hub, args))
            print(report_held(args, rows))
        failed = sum(v[0] for v in stats.failures.values())
        return 1 if failed else 0
    finally:
        if hub is not None:
            hub.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
