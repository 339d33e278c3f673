#!/usr/bin/python3
"""Import throughput through `vantorel import`, with recall served meanwhile.

Starts `vantorel serve` on a state directory, registers the project root of a
corpus made by bench/corpus.py (the --root it was generated with) and then,
per figure:

  folder    imports a whole corpus folder with `vantorel import` (one request
            per file, as an operator runs it) and reports visible messages
            per second, while a second connection sends a "recall" every
            --recall-every seconds (their latencies are reported) and the
            hub's anonymous memory (RssAnon) is sampled every 100 ms;
  snapshot  imports one snapshot file (bench/corpus.py --snapshot) with the
            "import" method into a fresh store, --runs times, against
            `sha256sum` of the same file.

Load average (1 min) is printed before and after every figure.

  bench/import_folder.py --bin build-release/vantorel folder --corpus DIR \
      [--state DIR] [--root R] [--keep]
  bench/import_folder.py --bin build-release/vantorel snapshot --file F \
      [--runs 5] [--root R]

The state directory is created fresh (default: a temporary directory beside
the corpus) and removed at the end unless --keep is given, so a later backup
benchmark can use it.
"""

import argparse
import http.client
import json
import os
import pathlib
import re
import shutil
import signal
import statistics
import subprocess
import tempfile
import threading
import time

DEFAULT_ROOT = "/work/bench-data/root"


def load():
    return open("/proc/loadavg").read().split()[0]


def rss_anon(pid):
    try:
        for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("RssAnon:"):
                return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


class Hub:
    def __init__(self, binary, state):
        self.binary = binary
        self.state = state
        if not os.path.exists(os.path.join(state, "data.sqlite")):
            subprocess.run([binary, "init", "--dir", state], check=True,
                           capture_output=True)
        self.token_file = os.path.join(state, "admin.token")
        self.token = pathlib.Path(self.token_file).read_text().strip()
        self.proc = subprocess.Popen([binary, "serve", "--dir", state, "--listen",
                                      "127.0.0.1:0"], stderr=subprocess.PIPE,
                                     text=True)
        line = self.proc.stderr.readline()
        match = re.fullmatch(r"vantorel ready at (http://127\.0\.0\.1:(\d+))\n", line)
        assert match, line
        # Anything else the hub writes is passed on (and never fills the pipe).
        threading.Thread(target=lambda: [print(l, end="", flush=True) for l in
                                         self.proc.stderr], daemon=True).start()
        self.endpoint = match.group(1)
        self.port = int(match.group(2))

    def connect(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)

    def call(self, method, body, token=None, conn=None):
        own = conn is None
        conn = conn or self.connect()
        try:
            conn.request("POST", "/v1/" + method, body=json.dumps(body).encode(),
                         headers={"Authorization": "Bearer " + (token or self.token)})
            reply = conn.getresponse()
            return reply.status, json.loads(reply.read())
        finally:
            if own:
                conn.close()

    def register(self, root):
        status, reply = self.call("project", {"project": "bench", "environment": "env",
                                              "root": root, "approval": "bench"})
        assert status == 200, reply
        status, reply = self.call("grant", {"project": "bench", "environment": "env",
                                            "consumer": "bench", "approval": "bench"})
        assert status == 200, reply
        return reply["data"]["token"]

    def cpu(self):
        fields = pathlib.Path(f"/proc/{self.proc.pid}/stat").read_text().rsplit(
            ")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        # The hub may take a while to write derived data on its way out.
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=600)


class Sampler(threading.Thread):
    """RssAnon of `pid` every 100 ms until stopped."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.done = pid, 0.0, threading.Event()

    def run(self):
        while not self.done.is_set():
            self.peak = max(self.peak, rss_anon(self.pid))
            time.sleep(0.1)


class Recaller(threading.Thread):
    """A recall every `every` seconds on a connection of its own."""

    def __init__(self, hub, token, every, queries=("wombatcore", "quokkafix", "the")):
        super().__init__(daemon=True)
        self.hub, self.token, self.every, self.queries = hub, token, every, queries
        self.times, self.done = [], threading.Event()

    def run(self):
        conn = self.hub.connect()
        i = 0
        while not self.done.wait(self.every):
            start = time.perf_counter()
            status, reply = self.hub.call(
                "recall", {"query": self.queries[i % len(self.queries)], "limit": 5},
                token=self.token, conn=conn)
            assert status == 200, reply
            self.times.append(time.perf_counter() - start)
            i += 1


def folder(args):
    corpus = os.path.abspath(args.corpus)
    state = args.state or tempfile.mkdtemp(prefix="state-",
                                          dir=os.path.dirname(corpus))
    hub = Hub(args.bin, state)
    try:
        token = hub.register(args.root)
        sampler = Sampler(hub.proc.pid)
        recaller = Recaller(hub, token, args.recall_every)
        plan = json.dumps({"project": "bench", "environment": "env", "path": corpus,
                           "approval": "bench"})
        before = load()
        cpu = hub.cpu()
        sampler.start()
        recaller.start()
        perf = None
        if args.perf:
            perf = subprocess.Popen(["perf", "record", "-F", "499", "-o", args.perf,
                                     "-p", str(hub.proc.pid)] +
                                    (["--call-graph", "dwarf,16384"] if args.perf_calls
                                     else []),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1)
        start = time.perf_counter()
        run = subprocess.run([args.bin, "import", "--endpoint", hub.endpoint,
                              "--token-file", hub.token_file], input=plan,
                             capture_output=True, text=True)
        elapsed = time.perf_counter() - start
        if perf:
            perf.send_signal(signal.SIGINT)
            perf.wait()
        recaller.done.set()
        sampler.done.set()
        recaller.join()
        sampler.join()
        after = load()
        lines = run.stdout.strip().splitlines()
        assert run.returncode == 0, (run.stderr, lines[-3:])
        # The summary line; a warning about the scope's sources may follow it.
        summary = [ln for ln in lines if re.search(r"; \d+ new messages$", ln)]
        assert summary, lines[-3:]
        match = re.search(r"; (\d+) new messages$", summary[-1])
        messages = int(match.group(1))
        r = sorted(recaller.times) or [0.0]
        print("\n".join(lines[lines.index(summary[-1]):]))
        print(f"import of {corpus}: {messages} messages in {elapsed:.1f} s = "
              f"{messages / elapsed:,.0f} messages/s; hub CPU {hub.cpu() - cpu:.1f} s; "
              f"peak RssAnon {sampler.peak:.1f} MiB; {len(recaller.times)} recalls "
              f"meanwhile, median {statistics.median(r) * 1000:.0f} ms, max "
              f"{r[-1] * 1000:.0f} ms; load {before} -> {after}")
    finally:
        hub.stop()
        if not args.keep and not args.state:
            shutil.rmtree(state)
    if args.keep or args.state:
        print(f"state kept in {state}")


def snapshot(args):
    path = os.path.abspath(args.file)
    session = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            record = json.loads(line)
            if record.get("type") in ("user", "assistant") and record.get("sessionId"):
                session = record["sessionId"]
                break
    before = load()
    floor = []
    for _ in range(args.runs):
        start = time.perf_counter()
        subprocess.run(["sha256sum", path], check=True, capture_output=True)
        floor.append(time.perf_counter() - start)
    times, cpus, accepted = [], [], 0
    for _ in range(args.runs):
        with tempfile.TemporaryDirectory(dir=os.path.dirname(path)) as tmp:
            state = os.path.join(tmp, "state")
            hub = Hub(args.bin, state)
            try:
                hub.register(args.root)
                perf = None
                if args.perf:
                    perf = subprocess.Popen(
                        ["perf", "record", "-F", "2999", "-o", args.perf, "-p",
                         str(hub.proc.pid), "--call-graph", "dwarf,32768"],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    time.sleep(1)
                cpu = hub.cpu()
                start = time.perf_counter()
                status, reply = hub.call("import", {
                    "project": "bench", "environment": "env", "path": path,
                    "session": session, "generation": "g1", "approval": "bench"})
                times.append(time.perf_counter() - start)
                cpus.append(hub.cpu() - cpu)
                if perf:
                    perf.send_signal(signal.SIGINT)
                    perf.wait()
                assert status == 200, reply
                accepted = reply["data"]["accepted"]
            finally:
                hub.stop()
    after = load()
    print(f"snapshot {path}: {os.path.getsize(path)} bytes, {accepted} messages")
    print(f"first import: median {statistics.median(times):.3f} s (min {min(times):.3f}, "
          f"max {max(times):.3f}), hub CPU median {statistics.median(cpus):.2f} s; "
          f"sha256sum median {statistics.median(floor):.3f} s = "
          f"{statistics.median(times) / statistics.median(floor):.1f}x; "
          f"load {before} -> {after}")


def copy_time(state, target_dir):
    target = os.path.join(target_dir, "cp-data.sqlite")
    start = time.perf_counter()
    subprocess.run(["cp", os.path.join(state, "data.sqlite"), target], check=True)
    elapsed = time.perf_counter() - start
    os.unlink(target)
    return elapsed


def backup(args):
    state = os.path.abspath(args.state)
    size = os.path.getsize(os.path.join(state, "data.sqlite"))
    before = load()
    cp_before = copy_time(state, os.path.dirname(state))
    hub = Hub(args.bin, state)
    try:
        time.sleep(args.settle)
        sampler = Sampler(hub.proc.pid)
        sampler.start()
        gaps, done = [], threading.Event()

        def probe():
            conn = hub.connect()
            last = time.perf_counter()
            while not done.is_set():
                status, _ = hub.call("health", {}, conn=conn)
                now = time.perf_counter()
                gaps.append(now - last)
                last = now
                time.sleep(0.01)

        prober = threading.Thread(target=probe, daemon=True)
        prober.start()
        perf = None
        if args.perf:
            perf = subprocess.Popen(["perf", "record", "-F", "499", "-o", args.perf,
                                     "-p", str(hub.proc.pid), "-g"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1)
        cpu = hub.cpu()
        start = time.perf_counter()
        status, reply = hub.call("backup", {})
        elapsed = time.perf_counter() - start
        cpu = hub.cpu() - cpu
        if perf:
            perf.send_signal(signal.SIGINT)
            perf.wait()
        done.set()
        prober.join()
        sampler.done.set()
        sampler.join()
        assert status == 200, reply
        print(f"backup call {elapsed:.1f} s, hub CPU {cpu:.1f} s", flush=True)
    finally:
        hub.stop()
    cp_after = copy_time(state, os.path.dirname(state))
    after = load()
    copy = reply["data"]["backup"]
    copy_size = os.path.getsize(os.path.join(copy, "data.sqlite"))
    if not args.keep:
        shutil.rmtree(copy)
    print(f"backup of {size / 2**30:.2f} GiB data.sqlite (copy {copy_size / 2**30:.2f} "
          f"GiB): {elapsed:.1f} s, hub CPU {cpu:.1f} s; cp before {cp_before:.1f} s, "
          f"after {cp_after:.1f} s = {elapsed / ((cp_before + cp_after) / 2):.2f}x; "
          f"longest gap between health replies {max(gaps):.1f} s; peak RssAnon "
          f"{sampler.peak:.1f} MiB; load {before} -> {after}")


def main():
    repo = pathlib.Path(__file__).resolve().parents[1]
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=str(repo / "build-release" / "vantorel"))
    parser.add_argument("--root", default=DEFAULT_ROOT,
                        help="project root the corpus was generated with")
    sub = parser.add_subparsers(dest="figure", required=True)
    f = sub.add_parser("folder")
    f.add_argument("--corpus", required=True)
    f.add_argument("--state")
    f.add_argument("--keep", action="store_true")
    f.add_argument("--recall-every", type=float, default=1.0)
    f.add_argument("--perf", help="record the hub with perf into this file")
    f.add_argument("--perf-calls", action="store_true", help="with call graphs")
    s = sub.add_parser("snapshot")
    s.add_argument("--file", required=True)
    s.add_argument("--runs", type=int, default=5)
    s.add_argument("--perf", help="record the hub with perf (call graphs) into this file")
    b = sub.add_parser("backup")
    b.add_argument("--state", required=True, help="a state directory (folder --keep)")
    b.add_argument("--settle", type=float, default=5.0,
                   help="seconds between the hub's start and the backup")
    b.add_argument("--keep", action="store_true", help="keep the backup directory")
    b.add_argument("--perf", help="record the hub with perf into this file")
    args = parser.parse_args()
    args.bin = os.path.abspath(args.bin)
    args.root = os.path.realpath(args.root)
    {"folder": folder, "snapshot": snapshot, "backup": backup}[args.figure](args)


if __name__ == "__main__":
    main()
