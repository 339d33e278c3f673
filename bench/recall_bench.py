#!/usr/bin/python3
"""Recall benchmark: fills one scope of a real hub with 10k, 100k and 1M
messages imported from transcript files, times "recall" and "context_get"
over HTTP, and times ripgrep finding the same terms in the same files.

Usage: bench/recall_bench.py [--bin build-release/vantorel] [--sizes 10000,100000,1000000]
       [--work /tmp/vantorel-bench] [--reps 30]

Build the binary in Release without sanitizers first:
  cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DVANTOREL_TESTS=OFF
  cmake --build build-release -j2 --target vantorel
"""

import argparse
import http.client
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MAX_FILE = 16 * 1024 * 1024 - 64 * 1024  # stay under the 16 MiB snapshot limit

# Vocabulary of a coding session; drawn with a Zipf-like weight so a few
# words are everywhere and most are rare.
WORDS = ("the a to of and in is for that it on with this be as you are we can not "
         "build test fails error function file line code run change fix update "
         "module import return value type string list map config path directory "
         "compile link warning null pointer crash stack trace thread lock mutex "
         "request response server client socket timeout retry cache index query "
         "database table column row transaction commit rollback schema migration "
         "parser token lexer grammar unicode byte offset buffer stream reader writer "
         "json encode decode field record struct class method interface template "
         "vector array slice iterator range loop branch merge rebase conflict diff "
         "patch review comment approve deploy release version tag changelog docs "
         "benchmark latency throughput memory allocation leak profile flame graph "
         "kernel syscall signal process fork exec pipe descriptor permission owner "
         "résumé naïve café Straße İstanbul Ελληνικά Привет 日本語 テスト 🙂").split()
WEIGHTS = [1.0 / (i + 1) ** 0.9 for i in range(len(WORDS))]
RARE = "quokkafix"          # planted in about 1 of 20,000 messages
ABSENT = "xylophonezz"      # never written
# (label, query) pairs: one, two and three terms; rare, common and absent.
QUERIES = [
    ("1 term rare", RARE),
    ("1 term common", "build"),
    ("1 term absent", ABSENT),
    ("2 terms common+common", "build error"),
    ("2 terms rare+common", f"{RARE} build"),
    ("2 terms common+absent", f"build {ABSENT}"),
    ("3 terms common", "the build error"),
    ("3 terms rare+common+common", f"{RARE} the error"),
    ("3 terms non-ASCII", "straße istanbul привет"),
]


class Hub:
    def __init__(self, binary, state):
        self.proc = subprocess.Popen([binary, "serve", "--dir", state, "--listen", "127.0.0.1:0"],
                                     stderr=subprocess.PIPE, text=True)
        line = self.proc.stderr.readline()
        m = re.search(r"http://127\.0\.0\.1:(\d+)", line)
        if not m:
            raise SystemExit(f"hub did not start: {line!r}")
        self.port = int(m.group(1))
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)

    def call(self, method, body, token):
        try:
            return self._call(method, body, token)
        except (BrokenPipeError, ConnectionResetError, http.client.RemoteDisconnected):
            # The hub closes a kept-alive connection after 30 idle seconds
            # (while the next batch of transcripts is being written).
            self.conn.close()
            self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
            return self._call(method, body, token)

    def _call(self, method, body, token):
        data = json.dumps(body).encode()
        self.conn.request("POST", "/v1/" + method, body=data,
                          headers={"Authorization": "Bearer " + token,
                                   "Content-Type": "application/json"})
        reply = self.conn.getresponse()
        payload = json.loads(reply.read())
        if reply.status != 200:
            raise SystemExit(f"{method} failed: {reply.status} {payload}")
        return payload

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


def sentence(rng, n):
    return " ".join(rng.choices(WORDS, WEIGHTS, k=n))


def write_transcripts(rng, root, out_dir, first_file, count, state):
    """Writes `count` messages into new transcript files of at most MAX_FILE
    bytes; returns their paths."""
    paths = []
    written = 0
    f = None
    size = 0
    n_file = first_file
    while written < count:
        if f is None or size > MAX_FILE:
            if f:
                f.close()
            path = os.path.join(out_dir, f"session-{n_file:04d}.jsonl")
            n_file += 1
            paths.append(path)
            f = open(path, "w", encoding="utf-8")
            size = 0
            session = f"bench-{n_file}"
        state["n"] += 1
        role = "user" if state["n"] % 3 == 0 else "assistant"
        text = sentence(rng, rng.randint(20, 90))
        if rng.random() < 1 / 20000:
            text += " " + RARE
        if role == "user":
            text = text.capitalize() + "?"
        record = {"type": role, "uuid": f"u{state['n']}", "sessionId": session, "cwd": root,
                  "timestamp": "2026-01-01T00:00:00Z",
                  "message": {"role": role, "content": [{"type": "text", "text": text}]}}
        line = json.dumps(record, ensure_ascii=False) + "\n"
        f.write(line)
        size += len(line.encode())
        written += 1
    f.close()
    return paths


def percentile(samples, p):
    s = sorted(samples)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


def time_calls(fn, reps):
    samples = []
    for _ in range(reps):
        t = time.perf_counter()
        fn()
        samples.append((time.perf_counter() - t) * 1000)
    return statistics.median(samples), percentile(samples, 99)


def rg_command(query, files):
    terms = query.split()
    first = ["rg", "-i", "-F", "--no-filename", "-e", terms[0], *files]
    rest = [["rg", "-i", "-F", "-e", t] for t in terms[1:]]
    return first, rest


def run_rg(query, files):
    first, rest = rg_command(query, files)
    procs = [subprocess.Popen(first, stdout=subprocess.PIPE)]
    for cmd in rest:
        procs.append(subprocess.Popen(cmd, stdin=procs[-1].stdout, stdout=subprocess.PIPE))
        procs[-2].stdout.close()
    out = procs[-1].stdout.read()
    for p in procs:
        p.wait()
    return out.count(b"\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default="build-release/vantorel")
    ap.add_argument("--sizes", default="10000,100000,1000000")
    ap.add_argument("--work", default=None)
    ap.add_argument("--reps", type=int, default=30)
    args = ap.parse_args()
    binary = os.path.abspath(args.bin)
    work = args.work or tempfile.mkdtemp(prefix="vantorel-bench-")
    os.makedirs(work, exist_ok=True)
    state = os.path.join(work, "state")
    root = os.path.join(work, "root")
    files_dir = os.path.join(work, "transcripts")
    for d in (state, root, files_dir):
        shutil.rmtree(d, ignore_errors=True)
    os.mkdir(root)
    os.mkdir(files_dir)
    subprocess.run([binary, "init", "--dir", state], check=True, stdout=subprocess.DEVNULL)
    admin = open(os.path.join(state, "admin.token")).read().strip()
    hub = Hub(binary, state)
    hub.call("project", {"project": "bench", "environment": "main", "root": root,
                         "approval": "bench"}, admin)
    token = hub.call("grant", {"project": "bench", "environment": "main", "consumer": "bench",
                               "approval": "bench"}, admin)["data"]["token"]

    rng = random.Random(20260101)
    gen = {"n": 0}
    files = []
    rows = []
    try:
        for target in [int(s) for s in args.sizes.split(",")]:
            t0 = time.perf_counter()
            new = write_transcripts(rng, root, files_dir, len(files), target - gen["n"], gen)
            t1 = time.perf_counter()
            for path in new:
                hub.call("import", {"project": "bench", "environment": "main", "path": path,
                                    "session": json.loads(open(path).readline())["sessionId"],
                                    "generation": "g1", "approval": "bench"}, admin)
            t2 = time.perf_counter()
            files += new
            mib = sum(os.path.getsize(p) for p in files) / 2**20
            print(f"## {target} messages: {len(files)} files, {mib:.0f} MiB; "
                  f"generated in {t1 - t0:.1f} s, {len(new)} new files imported in "
                  f"{t2 - t1:.1f} s", flush=True)
            reps = args.reps if target <= 100000 else max(5, args.reps // 3)
            # The fixed cost of one hub round trip, for reading the rows below.
            med, p99 = time_calls(lambda: hub.call("health", {}, admin), reps)
            rows.append((target, "health", "round trip only", 0, med, p99, 0, float("nan"),
                         float("nan")))
            print(f"| {target} | health | round trip only | - | {med:.1f} | {p99:.1f} |", flush=True)
            for label, query in QUERIES + [("context_get common", "build")]:
                method = "context_get" if label.startswith("context_get") else "recall"
                body = {"query": query, "budget": 32000}
                found = len(hub.call(method, body, token)["data"]["items"])
                med, p99 = time_calls(lambda: hub.call(method, body, token), reps)
                rg_lines = run_rg(query, files)
                rg_med, rg_p99 = time_calls(lambda: run_rg(query, files), max(3, reps // 3))
                rows.append((target, method, label, found, med, p99, rg_lines, rg_med, rg_p99))
                print(f"| {target} | {method} | {label} | {found} | {med:.1f} | {p99:.1f} | "
                      f"{rg_lines} | {rg_med:.1f} | {rg_p99:.1f} | {med / rg_med:.2f} |",
                      flush=True)
    finally:
        hub.stop()
    print()
    print("| messages | method | query | items | hub median ms | hub p99 ms | "
          "rg lines | rg median ms | rg p99 ms | hub/rg |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        print(f"| {r[0]} | {r[1]} | {r[2]} | {r[3]} | {r[4]:.1f} | {r[5]:.1f} | {r[6]} | "
              f"{r[7]:.1f} | {r[8]:.1f} | {r[4] / r[7]:.2f} |")


if __name__ == "__main__":
    sys.exit(main())
