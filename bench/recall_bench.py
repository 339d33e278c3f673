#!/usr/bin/python3
"""Recall benchmark: fills one scope of a real hub with 10k, 100k and 1M
messages imported from transcript files, times "recall" and "context_get"
over one kept-alive HTTP connection, and times ripgrep finding the same terms
in the same files.

The transcripts are generated once into WORK/transcripts (seeded, so every
run sees the same corpus) and reused by later runs. Each run imports them into
a fresh state directory of the binary it is given and keeps its figures in
WORK/results-LABEL.json, so two builds can be measured one after the other
and compared side by side:

  bench/recall_bench.py generate --work W
  bench/recall_bench.py run --work W --label before --bin /path/old/vantorel
  bench/recall_bench.py run --work W --label after --bin build-release/vantorel
  bench/recall_bench.py report --work W

Build the binary in Release without sanitizers first:
  cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DVANTOREL_TESTS=OFF
  cmake --build build-release -j2 --target vantorel
"""

import argparse
import glob
import http.client
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import time

MAX_FILE = 16 * 1024 * 1024 - 64 * 1024  # stay under the 16 MiB snapshot limit
SIZES = (10000, 100000, 1000000)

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
SHORT_RARE = "jq"           # two bytes, planted in about 1 of 20,000 messages
# Each planted in about 12% of messages, both together in about 0.01%.
PAIR_A = "wombatcore"
PAIR_B = "yakstream"

# (label, method, query).
QUERIES = [
    ("1 term rare", "recall", RARE),
    ("1 term absent", "recall", ABSENT),
    ("1 term very common (the)", "recall", "the"),
    ("1 term common", "recall", "build"),
    ("2 terms common", "recall", "build error"),
    ("3 terms common", "recall", "the build error"),
    ("2 terms each ~12%, together ~0.01%", "recall", f"{PAIR_A} {PAIR_B}"),
    ("2 terms rare+common", "recall", f"{RARE} build"),
    ("2 terms common+absent", "recall", f"build {ABSENT}"),
    ("1 character", "recall", "q"),
    ("2 characters rare", "recall", SHORT_RARE),
    ("8 terms", "recall", "the build error function file line code run"),
    ("CJK", "recall", "日本語"),
    ("Cyrillic", "recall", "привет"),
    ("Greek", "recall", "ελληνικά"),
    ("emoji", "recall", "🙂"),
    ("İ (folds to i)", "recall", "İSTANBUL"),
    ("ẞ (folds to ß)", "recall", "STRAẞE"),
    ("3 terms non-ASCII", "recall", "straße istanbul привет"),
    ("context_get common", "context_get", "build"),
]


class Hub:
    def __init__(self, binary, state):
        t = time.perf_counter()
        self.proc = subprocess.Popen([binary, "serve", "--dir", state, "--listen", "127.0.0.1:0"],
                                     stderr=subprocess.PIPE, text=True)
        line = self.proc.stderr.readline()
        self.start_seconds = time.perf_counter() - t
        m = re.search(r"http://127\.0\.0\.1:(\d+)", line)
        if not m:
            raise SystemExit(f"hub did not start: {line!r}")
        self.port = int(m.group(1))
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)

    def call(self, method, body, token):
        try:
            return self._call(method, body, token)
        except (BrokenPipeError, ConnectionResetError, http.client.RemoteDisconnected):
            # The hub closes a kept-alive connection after 30 idle seconds.
            self.conn.close()
            self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
            return self._call(method, body, token)

    def _call(self, method, body, token):
        data = json.dumps(body).encode()
        self.conn.request("POST", "/v1/" + method, body=data,
                          headers={"Authorization": "Bearer " + token,
                                   "Content-Type": "application/json"})
        reply = self.conn.getresponse()
        raw = reply.read()
        if reply.status != 200:
            raise SystemExit(f"{method} failed: {reply.status} {raw[:300]!r}")
        return raw

    def rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            fields = dict(line.split(":", 1) for line in f)
        return int(fields["VmRSS"].split()[0]), int(fields["VmHWM"].split()[0])

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=60)


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def sentence(rng, n):
    return " ".join(rng.choices(WORDS, WEIGHTS, k=n))


def message_text(rng):
    text = sentence(rng, rng.randint(20, 90))
    if rng.random() < 1 / 20000:
        text += " " + RARE
    if rng.random() < 1 / 20000:
        text += " " + SHORT_RARE
    r = rng.random()
    if r < 0.0001:
        text += f" {PAIR_A} {PAIR_B}"
    elif r < 0.1201:
        text += " " + PAIR_A
    elif r < 0.2401:
        text += " " + PAIR_B
    return text


def generate(work, root):
    """Writes the transcripts of every size step (each step adds files to the
    previous ones) unless they are there already; returns the manifest."""
    files_dir = os.path.join(work, "transcripts")
    manifest_path = os.path.join(work, "manifest.json")
    if os.path.exists(manifest_path):
        with open(manifest_path) as f:
            manifest = json.load(f)
        if manifest.get("root") == root:
            return manifest
    shutil.rmtree(files_dir, ignore_errors=True)
    os.makedirs(files_dir)
    rng = random.Random(20260101)
    n = 0
    steps = []
    n_file = 0
    for target in SIZES:
        t0 = time.perf_counter()
        paths = []
        f = None
        size = 0
        while n < target:
            if f is None or size > MAX_FILE:
                if f:
                    f.close()
                path = os.path.join(files_dir, f"session-{n_file:04d}.jsonl")
                n_file += 1
                paths.append(path)
                f = open(path, "w", encoding="utf-8")
                size = 0
                session = f"bench-{n_file}"
            n += 1
            role = "user" if n % 3 == 0 else "assistant"
            text = message_text(rng)
            if role == "user":
                text = text.capitalize() + "?"
            record = {"type": role, "uuid": f"u{n}", "sessionId": session, "cwd": root,
                      "timestamp": "2026-01-01T00:00:00Z",
                      "message": {"role": role, "content": [{"type": "text", "text": text}]}}
            line = json.dumps(record, ensure_ascii=False) + "\n"
            f.write(line)
            size += len(line.encode())
        f.close()
        steps.append({"messages": target, "files": paths,
                      "seconds": time.perf_counter() - t0})
        print(f"generated {target} messages ({len(paths)} new files) in "
              f"{steps[-1]['seconds']:.1f} s, load {loadavg()}", flush=True)
    manifest = {"root": root, "steps": steps}
    with open(manifest_path, "w") as f:
        json.dump(manifest, f)
    return manifest


def percentile(samples, p):
    s = sorted(samples)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


def time_calls(fn, reps, budget_seconds=20):
    """Median and p99 in ms of up to `reps` calls; slow calls stop after
    `budget_seconds` (at least 3 calls), so p99 is then the maximum."""
    samples = []
    start = time.perf_counter()
    for _ in range(reps):
        t = time.perf_counter()
        fn()
        samples.append((time.perf_counter() - t) * 1000)
        if len(samples) >= 3 and time.perf_counter() - start > budget_seconds:
            break
    return statistics.median(samples), percentile(samples, 99)


def run_rg(query, files):
    terms = query.split()
    first = ["rg", "-i", "-F", "--no-filename", "-e", terms[0], *files]
    rest = [["rg", "-i", "-F", "-e", t] for t in terms[1:]]
    procs = [subprocess.Popen(first, stdout=subprocess.PIPE)]
    for cmd in rest:
        procs.append(subprocess.Popen(cmd, stdin=procs[-1].stdout, stdout=subprocess.PIPE))
        procs[-2].stdout.close()
    out = procs[-1].stdout.read()
    for p in procs:
        p.wait()
    return out.count(b"\n")


def dir_bytes(state, pattern):
    """Bytes of the files matching `pattern`, and of every file below a
    matching directory."""
    total = 0
    for p in glob.glob(os.path.join(state, pattern)):
        if os.path.isdir(p):
            for top, _, names in os.walk(p):
                total += sum(os.path.getsize(os.path.join(top, n)) for n in names)
        else:
            total += os.path.getsize(p)
    return total


def wait_for_index(hub, token, limit_seconds):
    """Repeats the absent-term recall until it answers in under 20 ms (the
    index has caught up) or the limit passes; returns the seconds waited."""
    t0 = time.perf_counter()
    while time.perf_counter() - t0 < limit_seconds:
        t = time.perf_counter()
        hub.call("recall", {"query": ABSENT}, token)
        if time.perf_counter() - t < 0.020:
            break
        time.sleep(0.2)
    return time.perf_counter() - t0


def run(args):
    work = os.path.abspath(args.work)
    root = os.path.join(work, "root")
    os.makedirs(root, exist_ok=True)
    manifest = generate(work, root)
    binary = os.path.abspath(args.bin)
    state = os.path.join(work, f"state-{args.label}")
    shutil.rmtree(state, ignore_errors=True)
    subprocess.run([binary, "init", "--dir", state], check=True, stdout=subprocess.DEVNULL)
    admin = open(os.path.join(state, "admin.token")).read().strip()
    hub = Hub(binary, state)
    hub.call("project", {"project": "bench", "environment": "main", "root": root,
                         "approval": "bench"}, admin)
    token = json.loads(hub.call("grant", {"project": "bench", "environment": "main",
                                          "consumer": "bench", "approval": "bench"},
                                admin))["data"]["token"]
    sizes = [int(s) for s in args.sizes.split(",")]
    results = {"label": args.label, "bin": binary, "steps": []}
    files = []
    try:
        for step in manifest["steps"]:
            if step["messages"] > max(sizes):
                break
            t0 = time.perf_counter()
            import_load = loadavg()
            for path in step["files"]:
                with open(path) as f:
                    session = json.loads(f.readline())["sessionId"]
                hub.call("import", {"project": "bench", "environment": "main", "path": path,
                                    "session": session, "generation": "g1",
                                    "approval": "bench"}, admin)
            import_seconds = time.perf_counter() - t0
            files += step["files"]
            if step["messages"] not in sizes:
                continue
            # A restart: the start time, then the wait until the index serves.
            hub.stop()
            hub = Hub(binary, state)
            index_wait = wait_for_index(hub, token, 600) if args.wait_index else 0.0
            row = {"messages": step["messages"], "files": len(files),
                   "import_seconds": import_seconds, "import_load": import_load,
                   "start_seconds": hub.start_seconds, "index_wait_seconds": index_wait,
                   "data_bytes": dir_bytes(state, "data.sqlite*"),
                   "index_bytes": dir_bytes(state, "recall.index*"),
                   "load_before": loadavg(), "queries": []}
            reps = args.reps if step["messages"] <= 100000 else max(10, args.reps // 2)
            med, p99 = time_calls(lambda: hub.call("health", {}, admin), reps)
            row["health"] = [med, p99]
            for label, method, query in QUERIES:
                body = {"query": query, "budget": 32000}
                reply = hub.call(method, body, token)
                items = len(json.loads(reply)["data"]["items"])
                med, p99 = time_calls(lambda: hub.call(method, body, token), reps)
                if args.rg:
                    rg_lines = run_rg(query, files)
                    rg_med, rg_p99 = time_calls(lambda: run_rg(query, files),
                                                max(3, reps // 5))
                else:
                    rg_lines, rg_med, rg_p99 = 0, float("nan"), float("nan")
                row["queries"].append({"label": label, "method": method, "query": query,
                                       "items": items, "median": med, "p99": p99,
                                       "rg_lines": rg_lines, "rg_median": rg_med,
                                       "rg_p99": rg_p99, "load": loadavg(),
                                       "reply": reply.decode()})
                print(f"{args.label} {step['messages']} {label}: {items} items, "
                      f"{med:.1f}/{p99:.1f} ms, rg {rg_med:.1f} ms, load {loadavg()}",
                      flush=True)
            row["rss_kib"], row["hwm_kib"] = hub.rss_kib()
            row["load_after"] = loadavg()
            results["steps"].append(row)
            print(f"{args.label} {step['messages']}: import {import_seconds:.1f} s, start "
                  f"{hub.start_seconds:.2f} s, index ready after {index_wait:.1f} s, data "
                  f"{row['data_bytes'] / 2**20:.0f} MiB, index {row['index_bytes'] / 2**20:.0f} "
                  f"MiB, RSS {row['rss_kib'] / 1024:.0f} MiB", flush=True)
            with open(os.path.join(work, f"results-{args.label}.json"), "w") as f:
                json.dump(results, f, indent=1)
    finally:
        hub.stop()


def report(args):
    work = os.path.abspath(args.work)
    runs = {}
    for path in sorted(glob.glob(os.path.join(work, "results-*.json"))):
        with open(path) as f:
            r = json.load(f)
        runs[r["label"]] = {s["messages"]: s for s in r["steps"]}
    labels = sorted(runs, key=lambda l: (l != "before", l))
    print("| messages | query | " + " | ".join(
        f"{l} items | {l} median ms | {l} p99 ms" for l in labels) +
        " | rg lines | rg median ms | same reply |")
    print("|---|---|" + "---|" * (3 * len(labels) + 3))
    sizes = sorted({m for r in runs.values() for m in r})
    for m in sizes:
        steps = [runs[l].get(m) for l in labels]
        present = [s for s in steps if s]
        for i, q in enumerate(present[0]["queries"]):
            cells = []
            replies = set()
            for s in steps:
                if not s:
                    cells.append("- | - | -")
                    continue
                qq = s["queries"][i]
                cells.append(f"{qq['items']} | {qq['median']:.1f} | {qq['p99']:.1f}")
                # The revision differs between runs; the rest must not.
                replies.add(re.sub(r'"revision":"[0-9:]+"', "", qq["reply"]))
            same = "yes" if len(replies) == 1 else "NO"
            # rg from the last run that timed it (a run may skip it), so that
            # a quiet re-run shows rg on the same quiet machine.
            rg = next((s["queries"][i] for s in reversed(present)
                       if s["queries"][i]["rg_median"] == s["queries"][i]["rg_median"]), q)
            print(f"| {m} | {q['label']} | " + " | ".join(cells) +
                  f" | {rg['rg_lines']} | {rg['rg_median']:.1f} | {same} |")
    print()
    print("| messages | run | import s (load) | start s | index ready s | data MiB | "
          "index MiB | RSS MiB | peak RSS MiB | health median ms | load |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for m in sizes:
        for l in labels:
            s = runs[l].get(m)
            if not s:
                continue
            print(f"| {m} | {l} | {s['import_seconds']:.1f} ({s['import_load']}) | "
                  f"{s['start_seconds']:.2f} | {s['index_wait_seconds']:.1f} | "
                  f"{s['data_bytes'] / 2**20:.0f} | {s['index_bytes'] / 2**20:.0f} | "
                  f"{s['rss_kib'] / 1024:.0f} | {s['hwm_kib'] / 1024:.0f} | "
                  f"{s['health'][0]:.2f} | {s['load_before']} -> {s['load_after']} |")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=("generate", "run", "report"))
    ap.add_argument("--bin", default="build-release/vantorel")
    ap.add_argument("--label", default="after")
    ap.add_argument("--sizes", default=",".join(str(s) for s in SIZES))
    ap.add_argument("--work", default="/tmp/vantorel-recall-bench")
    ap.add_argument("--reps", type=int, default=30)
    ap.add_argument("--no-rg", dest="rg", action="store_false",
                    help="skip the rg side (when another run of the same corpus has it)")
    ap.add_argument("--no-wait-index", dest="wait_index", action="store_false",
                    help="a build without the recall index: do not wait for it after a start")
    args = ap.parse_args()
    if args.mode == "generate":
        root = os.path.join(os.path.abspath(args.work), "root")
        os.makedirs(root, exist_ok=True)
        generate(os.path.abspath(args.work), root)
    elif args.mode == "run":
        run(args)
    else:
        report(args)


if __name__ == "__main__":
    sys.exit(main())
