#!/usr/bin/python3
"""The hub at scale: every figure of a heavy user's year, for one binary and
one corpus size, in one run.

The corpus comes from bench/corpus.py (generate it once; hard-link views of
its first N messages are made here as needed):

  bench/corpus.py --out /work/bench-data/corpus --messages 11000000

Then, per binary and size (Release build without sanitizers):

  bench/scale_bench.py run --bin B --label before --messages 1000000
  bench/scale_bench.py run --bin B --label after --messages 10000000
  bench/scale_bench.py report [--labels before,after]

Figures (phases, in this order; `--figures a,b` runs a subset, reusing the
state directory of that size for every phase but "import"):

  snapshot  first import of one 16 MiB session file into a fresh hub, against
            `sha256sum` of it
  import    `vantorel import` of the first N messages' folder into a fresh state
            directory (messages/s), with a recall timed every second meanwhile;
            then the index's catch-up after the import's reply
  start     hub restart: start -> ready line; start -> first reply of each query
            class (one after the other); start -> recall served from the index
            (a second connection repeats the absent term meanwhile)
  queries   per query class, median/p99 over one kept-alive connection, and
            with 16 concurrent keep-alive clients (wrk)
  backup    `cp` of data.sqlite, the "backup" method with a health probe (the
            longest gap between replies), `cp` again
  cold      as start, after `sync; echo 3 > /proc/sys/vm/drop_caches` (root)
  import1m  `vantorel import` of the next 1,000,000 messages into the store
            (for N > 1,000,000; the store then holds N + 1M), and its catch-up
  spot      (with --spot BIN) the spot check of bench/recall_spot.cc (cmake
            -DVANTOREL_BENCH=ON, target recall_spot): random queries through
            the search with the index and with the scan, replies compared
  rg        rg over the same files, per query class

Through every phase the hub's /proc/PID/status is sampled every 100 ms:
RssAnon, RssFile, RssShmem, VmRSS, VmHWM, kept as the maximum per phase. The
load average is recorded before and after each phase. The sizes of
data.sqlite and of every file or directory of the state directory whose name
starts with "recall" or "index" are recorded after each phase.

A recall is "served from the index" when the absent term answers within
--served-ms (20 ms): a scan of the store takes seconds at these sizes.

Results: WORK/results-LABEL-N.json (one per label and size; a later run of a
subset of phases replaces those phases only).
"""

import argparse
import glob
import hashlib
import http.client
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import corpus as corpus_mod  # noqa: E402
from recall_bench import ABSENT, QUERIES  # noqa: E402

PHASES = ("snapshot", "import", "start", "queries", "backup", "cold", "import1m",
          "spot", "rg")
PROJECT, ENVIRONMENT = "bench", "main"


def log(*a):
    print(*a, file=sys.stderr, flush=True)


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def tree_bytes(path):
    if os.path.islink(path) or not os.path.isdir(path):
        try:
            return os.lstat(path).st_blocks * 512
        except FileNotFoundError:
            return 0
    total = 0
    for dirpath, _, names in os.walk(path):
        for n in names:
            try:
                total += os.lstat(os.path.join(dirpath, n)).st_blocks * 512
            except FileNotFoundError:
                pass
    return total


def disk(state):
    """Bytes on disk of data.sqlite, of its -wal and -shm, and of the index's
    files."""
    out = {"data": 0, "data_wal": 0, "index": 0, "index_files": {}}
    for name in sorted(os.listdir(state)):
        p = os.path.join(state, name)
        if name == "data.sqlite":
            out["data"] += tree_bytes(p)
        elif name.startswith("data.sqlite"):
            out["data_wal"] += tree_bytes(p)
        elif name.startswith("recall") or name.startswith("index"):
            b = tree_bytes(p)
            out["index"] += b
            out["index_files"][name] = b
    return out


# ------------------------------------------------------------------ the hub

class Sampler:
    """Samples /proc/PID/status of the current hub every 100 ms and keeps
    the maxima per phase."""

    FIELDS = ("RssAnon", "RssFile", "RssShmem", "VmRSS", "VmHWM")

    def __init__(self):
        self.pid = None
        self.phase = None
        self.max = {}
        self.lock = threading.Lock()
        self.stop_ = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def sample(self):
        pid = self.pid
        if pid is None:
            return
        try:
            with open(f"/proc/{pid}/status") as f:
                text = f.read()
        except OSError:
            return
        values = {}
        for field in self.FIELDS:
            m = re.search(rf"^{field}:\s+(\d+) kB", text, re.M)
            if m:
                values[field] = int(m.group(1))
        with self.lock:
            if self.phase is None:
                return
            slot = self.max.setdefault(self.phase, {"samples": 0})
            slot["samples"] += 1
            for k, v in values.items():
                slot[k] = max(slot.get(k, 0), v)

    def run(self):
        while not self.stop_.wait(0.1):
            self.sample()

    def begin(self, phase):
        with self.lock:
            self.phase = phase
            self.max.pop(phase, None)

    def end(self):
        self.sample()
        with self.lock:
            phase, self.phase = self.phase, None
            return self.max.get(phase, {})


class Hub:
    def __init__(self, binary, state, sampler=None):
        self.binary, self.state = binary, state
        self.t0 = time.perf_counter()
        self.proc = subprocess.Popen([binary, "serve", "--dir", state, "--listen",
                                      "127.0.0.1:0"], stderr=subprocess.PIPE, text=True)
        if sampler:
            sampler.pid = self.proc.pid
        line = self.proc.stderr.readline()
        self.ready_seconds = time.perf_counter() - self.t0
        m = re.search(r"ready at http://127\.0\.0\.1:(\d+)", line)
        if not m:
            raise SystemExit(f"hub did not start: {line!r}")
        self.port = int(m.group(1))
        self.endpoint = f"http://127.0.0.1:{self.port}"
        self.conn = self.connect()
        with open(os.path.join(state, "admin.token")) as f:
            self.admin = f.read().strip()

    def since_start(self):
        return time.perf_counter() - self.t0

    def connect(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=3600)

    def call(self, method, body, token, conn=None):
        own = conn is None
        conn = conn or self.conn
        data = json.dumps(body).encode()
        for attempt in range(2):
            try:
                conn.request("POST", "/v1/" + method, body=data,
                             headers={"Authorization": "Bearer " + token,
                                      "Content-Type": "application/json"})
                reply = conn.getresponse()
                raw = reply.read()
                break
            except (http.client.HTTPException, ConnectionError):
                # The hub closes a kept-alive connection after 30 idle s.
                if attempt:
                    raise
                conn.close()
                if own:
                    self.conn = conn = self.connect()
                else:
                    conn.close()
                    conn.connect()
        if reply.status != 200:
            raise RuntimeError(f"{method} failed: {reply.status} {raw[:300]!r}")
        return raw

    def timed(self, method, body, token, conn=None):
        t = time.perf_counter()
        raw = self.call(method, body, token, conn)
        return time.perf_counter() - t, raw

    def stop(self):
        self.conn.close()
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def import_folder(binary, hub, path):
    """`vantorel import` of `path`; returns (seconds, new messages, last line)."""
    plan = json.dumps({"project": PROJECT, "environment": ENVIRONMENT, "path": path,
                       "approval": "bench"})
    token_file = os.path.join(hub.state, "admin.token")
    t = time.perf_counter()
    p = subprocess.run([binary, "import", "--endpoint", hub.endpoint, "--token-file",
                        token_file], input=plan, capture_output=True, text=True)
    seconds = time.perf_counter() - t
    lines = p.stdout.strip().splitlines()
    # The summary line; a warning about the scope's sources may follow it.
    summary = [ln for ln in lines if re.search(r"; \d+ new messages", ln)]
    last = summary[-1] if summary else (lines[-1] if lines else "")
    if p.returncode != 0:
        raise SystemExit(f"import failed ({p.returncode}): {last} {p.stderr[-500:]}")
    m = re.search(r"; (\d+) new messages", last)
    return seconds, int(m.group(1)) if m else 0, last


def wait_served(hub, token, limit, served_ms, conn=None):
    """Repeats the absent-term recall until it answers within served_ms;
    returns (seconds waited, calls, slowest call in s)."""
    t0 = time.perf_counter()
    calls, slowest = 0, 0.0
    while True:
        dt, _ = hub.timed("recall", {"query": ABSENT}, token, conn)
        calls += 1
        slowest = max(slowest, dt)
        if dt * 1000 < served_ms:
            break
        if time.perf_counter() - t0 > limit:
            return None, calls, slowest
        time.sleep(0.05)
    return time.perf_counter() - t0, calls, slowest


# ------------------------------------------------------------------ figures

def percentile(samples, p):
    s = sorted(samples)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


class Run:
    def __init__(self, args):
        self.args = args
        self.work = os.path.abspath(args.work)
        os.makedirs(self.work, exist_ok=True)
        self.binary = os.path.abspath(args.bin)
        self.corpus = os.path.abspath(args.corpus)
        self.manifest = corpus_mod.load_manifest(self.corpus)
        self.root = self.manifest["root"]
        self.n = args.messages
        self.state = os.path.join(self.work, f"state-{self.n}")
        self.path = os.path.join(self.work, f"results-{args.label}-{self.n}.json")
        self.results = {"label": args.label, "bin": self.binary, "messages": self.n,
                        "corpus": self.corpus, "phases": {}}
        if os.path.exists(self.path):
            with open(self.path) as f:
                old = json.load(f)
            self.results["phases"] = old.get("phases", {})
        self.sampler = Sampler()
        self.hub = None
        self.token = None

    # -- bookkeeping

    def view(self, messages, after=0):
        name = f"view-{messages}" + (f"-after-{after}" if after else "")
        path = os.path.join(self.work, name)
        if not os.path.exists(os.path.join(path, "manifest.json")):
            shutil.rmtree(path, ignore_errors=True)
            corpus_mod.view(argparse.Namespace(corpus=self.corpus, messages=messages,
                                               out=path, after=after))
        return path

    def files_of(self, view):
        with open(os.path.join(view, "manifest.json")) as f:
            m = json.load(f)
        return [os.path.join(view, name) for row in m["sessions"] for name in row["files"]]

    def save(self):
        with open(self.path, "w") as f:
            json.dump(self.results, f, indent=1, ensure_ascii=False)

    def phase(self, name, fn):
        log(f"== {name} (load {loadavg()})")
        row = {"load_before": loadavg(), "started": time.strftime("%Y-%m-%d %H:%M:%S")}
        self.sampler.begin(name)
        t = time.perf_counter()
        try:
            row.update(fn() or {})
        except (Exception, SystemExit) as e:  # noqa: BLE001 - recorded; the next phase runs
            row["error"] = f"{type(e).__name__}: {e}"
            log(f"   {name} failed: {row['error']}")
            self.stop_hub()
        finally:
            row["memory_kib"] = self.sampler.end()
            row["seconds"] = time.perf_counter() - t
            row["load_after"] = loadavg()
            if os.path.isdir(self.state):
                row["disk"] = disk(self.state)
            row["store_messages"] = self.store_messages()
            self.results["phases"][name] = row
            self.save()
        log(f"   {name}: {json.dumps({k: v for k, v in row.items() if k not in ('classes', 'first_recalls', 'during_import')}, ensure_ascii=False)[:900]}")

    # What the run knows of its state directory (kept beside it, not in it).
    def meta(self):
        try:
            with open(self.state + ".bench.json") as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def set_meta(self, **kv):
        m = self.meta()
        m.update(kv)
        with open(self.state + ".bench.json", "w") as f:
            json.dump(m, f)

    def store_messages(self):
        return self.meta().get("messages")

    def add_messages(self, n):
        self.set_meta(messages=(self.store_messages() or 0) + n)

    def start_hub(self):
        self.hub = Hub(self.binary, self.state, self.sampler)
        if self.token is None:
            self.token = self.meta()["token"]
        return self.hub

    def stop_hub(self):
        if self.hub:
            self.hub.stop()
            self.hub = None
            self.sampler.pid = None

    # -- phases

    def snapshot(self):
        snap = os.path.join(self.work, "snapshot-16MiB.jsonl")
        if not os.path.exists(snap):
            corpus_mod.snapshot(argparse.Namespace(root=self.root, seed=self.manifest["seed"],
                                                   snapshot=snap))
        sha = []
        for _ in range(3):
            t = time.perf_counter()
            subprocess.run(["sha256sum", snap], check=True, capture_output=True)
            sha.append(time.perf_counter() - t)
        with open(snap, encoding="utf-8") as f:
            session = json.loads(next(line for line in f if '"sessionId"' in line))["sessionId"]
        times = []
        for run in range(self.args.snapshot_runs):
            with tempfile.TemporaryDirectory(dir=self.work) as tmp:
                state = os.path.join(tmp, "state")
                subprocess.run([self.binary, "init", "--dir", state], check=True,
                               capture_output=True)
                hub = Hub(self.binary, state)
                try:
                    hub.call("project", {"project": PROJECT, "environment": ENVIRONMENT,
                                         "root": self.root, "approval": "bench"}, hub.admin)
                    dt, raw = hub.timed("import", {
                        "project": PROJECT, "environment": ENVIRONMENT, "path": snap,
                        "session": session, "generation": "g1", "approval": "bench"}, hub.admin)
                    times.append(dt)
                    accepted = json.loads(raw)["data"]["accepted"]
                finally:
                    hub.stop()
        return {"bytes": os.path.getsize(snap), "accepted": accepted,
                "import_seconds": times, "import_median": statistics.median(times),
                "sha256sum_seconds": min(sha),
                "ratio_to_sha256sum": statistics.median(times) / min(sha)}

    def fresh_state(self):
        self.stop_hub()
        # At most one state directory of each size; the largest first.
        shutil.rmtree(self.state, ignore_errors=True)
        if os.path.exists(self.state + ".bench.json"):
            os.remove(self.state + ".bench.json")
        subprocess.run([self.binary, "init", "--dir", self.state], check=True,
                       capture_output=True)
        hub = self.start_hub_plain()
        hub.call("project", {"project": PROJECT, "environment": ENVIRONMENT,
                             "root": self.root, "approval": "bench"}, hub.admin)
        token = json.loads(hub.call("grant", {"project": PROJECT, "environment": ENVIRONMENT,
                                              "consumer": "bench", "approval": "bench"},
                                    hub.admin))["data"]["token"]
        self.token = token
        self.set_meta(token=token, messages=0, label=self.args.label, bin=self.binary)
        return hub

    def start_hub_plain(self):
        self.hub = Hub(self.binary, self.state, self.sampler)
        return self.hub

    def import_with_recalls(self, view, expect):
        """Imports `view`; meanwhile a second connection times a recall every
        second. Then waits for the index to catch up."""
        hub = self.hub
        during, done = [], threading.Event()
        probes = [q for q in QUERIES if q[0] in ("1 term rare", "2 terms common",
                                                   "1 term absent")]

        def prober():
            conn = hub.connect()
            i = 0
            while not done.wait(1.0):
                label, method, query = probes[i % len(probes)]
                i += 1
                t = time.perf_counter()
                try:
                    hub.call(method, {"query": query, "budget": 32000}, self.token, conn)
                except Exception as e:  # noqa: BLE001 - recorded, not fatal
                    during.append({"label": label, "error": str(e)[:200]})
                    continue
                during.append({"label": label, "ms": (time.perf_counter() - t) * 1000})
            conn.close()

        thread = threading.Thread(target=prober)
        thread.start()
        try:
            seconds, new, last = import_folder(self.binary, hub, view)
        finally:
            done.set()
            thread.join()
        self.add_messages(new)
        caught, calls, slowest = wait_served(hub, self.token, self.args.limit,
                                             self.args.served_ms)
        ms = [d["ms"] for d in during if "ms" in d]
        return {"import_seconds": seconds, "new_messages": new, "expected": expect,
                "messages_per_second": new / seconds, "import_summary": last,
                "during_import": during,
                "recall_during_import_ms": {
                    "count": len(ms), "median": statistics.median(ms) if ms else None,
                    "max": max(ms) if ms else None,
                    "errors": sum(1 for d in during if "error" in d)},
                "catch_up_seconds": caught, "catch_up_calls": calls,
                "catch_up_slowest_call_s": slowest}

    def import_(self):
        view = self.view(self.n)
        with open(os.path.join(view, "manifest.json")) as f:
            m = json.load(f)
        expect = m["cumulative"][-1]
        self.fresh_state()
        jsonl = sum(r["bytes"] for r in m["sessions"])
        row = self.import_with_recalls(view, expect)
        row["jsonl_bytes"] = jsonl
        row["files"] = sum(len(r["files"]) for r in m["sessions"])
        return row

    def import1m(self):
        if self.n <= self.args.next_messages and not self.args.force_import1m:
            return {"skipped": "the 1M import is the import phase at this size"}
        view = self.view(self.args.next_messages, after=self.n)
        with open(os.path.join(view, "manifest.json")) as f:
            expect = json.load(f)["cumulative"][-1]
        if not self.hub:
            self.start_hub()
            wait_served(self.hub, self.token, self.args.limit, self.args.served_ms)
        return self.import_with_recalls(view, expect)

    def first_recalls(self, hub):
        """Each query class once, one after the other, from the ready line
        on; meanwhile a second connection repeats the absent-term recall until
        the index serves it."""
        served = {}

        def prober():
            conn = hub.connect()
            waited, calls, _ = wait_served(hub, self.token, self.args.limit,
                                           self.args.served_ms, conn)
            served["at"] = hub.since_start() if waited is not None else None
            served["calls"] = calls
            conn.close()

        thread = threading.Thread(target=prober)
        thread.start()
        rows = []
        for label, method, query in QUERIES:
            sent = hub.since_start()
            dt, raw = hub.timed(method, {"query": query, "budget": 32000}, self.token)
            rows.append({"label": label, "sent_s": sent, "reply_s": dt,
                         "answered_s": hub.since_start(),
                         "items": len(json.loads(raw)["data"]["items"])})
        first_done = hub.since_start()
        thread.join()
        return {"ready_seconds": hub.ready_seconds, "first_recalls": rows,
                "first_recall_s": rows[0]["answered_s"],
                "all_classes_answered_s": first_done,
                "slowest_first_reply_s": max(r["reply_s"] for r in rows),
                "served_from_index_s": served.get("at"),
                "served_wait_calls": served.get("calls")}

    def start(self):
        self.stop_hub()
        return self.first_recalls(self.start_hub())

    def cold(self):
        self.stop_hub()
        subprocess.run(["sync"], check=True)
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
        row = self.first_recalls(self.start_hub())
        row["caches_dropped"] = True
        return row

    def ensure_hub(self):
        if not self.hub:
            self.start_hub()
        waited, _, _ = wait_served(self.hub, self.token, self.args.limit, self.args.served_ms)
        return waited

    def queries(self):
        waited = self.ensure_hub()
        hub = self.hub
        classes = []
        wrk_script = os.path.join(self.work, "wrk-post.lua")
        for label, method, query in QUERIES:
            body = {"query": query, "budget": 32000}
            raw = hub.call(method, body, self.token)
            samples = []
            t0 = time.perf_counter()
            while len(samples) < self.args.reps:
                dt, _ = hub.timed(method, body, self.token)
                samples.append(dt * 1000)
                if len(samples) >= 3 and time.perf_counter() - t0 > 30:
                    break
            row = {"label": label, "method": method, "query": query,
                   "items": len(json.loads(raw)["data"]["items"]),
                   "median_ms": statistics.median(samples),
                   "p99_ms": percentile(samples, 99), "calls": len(samples),
                   "reply_sha256": hashlib.sha256(
                       re.sub(rb'"revision":"[0-9:]+"', b"", raw)).hexdigest(),
                   "load": loadavg()}
            if self.args.wrk_seconds > 0:
                row["wrk"] = self.wrk(hub, method, body, wrk_script)
            classes.append(row)
            log(f"   {label}: {row['items']} items, {row['median_ms']:.1f}/{row['p99_ms']:.1f} ms"
                + (f", wrk {row['wrk'].get('rps', 0):.0f} req/s p50 {row['wrk'].get('p50_ms')} "
                   f"p99 {row['wrk'].get('p99_ms')}" if "wrk" in row else ""))
        health = []
        for _ in range(self.args.reps):
            dt, _ = hub.timed("health", {}, hub.admin)
            health.append(dt * 1000)
        return {"classes": classes, "waited_for_index_s": waited,
                "health_median_ms": statistics.median(health)}

    def wrk(self, hub, method, body, script):
        with open(script, "w") as f:
            f.write('wrk.method = "POST"\n'
                    f"wrk.body = {json.dumps(json.dumps(body, ensure_ascii=False), ensure_ascii=False)}\n"
                    'wrk.headers["Content-Type"] = "application/json"\n'
                    f'wrk.headers["Authorization"] = "Bearer {self.token}"\n')
        p = subprocess.run(["wrk", "-t2", "-c16", f"-d{self.args.wrk_seconds}s", "--latency",
                            "-s", script, f"{hub.endpoint}/v1/{method}"],
                           capture_output=True, text=True)
        out = p.stdout
        res = {"load": loadavg()}
        m = re.search(r"Requests/sec:\s+([\d.]+)", out)
        res["rps"] = float(m.group(1)) if m else None

        def ms(tag):
            m = re.search(rf"^\s+{tag}%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
            if not m:
                return None
            v = float(m.group(1))
            return {"us": v / 1000, "ms": v, "s": v * 1000}[m.group(2)]

        res["p50_ms"], res["p99_ms"] = ms(50), ms(99)
        m = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
        res["non_2xx"] = int(m.group(1)) if m else 0
        m = re.search(r"Socket errors:.*", out)
        res["socket_errors"] = m.group(0) if m else ""
        return res

    def backup(self):
        self.ensure_hub()
        hub = self.hub
        data = os.path.join(self.state, "data.sqlite")
        need = os.path.getsize(data) * 1.05 + 2**30
        free = shutil.disk_usage(self.work).free
        if free < need:
            # A copy of a 10,000,000-message store does not fit beside it and
            # the corpus on this machine's disk: say so rather than fill it.
            return {"skipped": f"not enough disk for a copy of data.sqlite "
                               f"({free / 2**30:.1f} GiB free, {need / 2**30:.1f} GiB needed)"}

        def cp():
            dst = os.path.join(self.work, "cp-of-data.sqlite")
            t = time.perf_counter()
            subprocess.run(["cp", data, dst], check=True)
            copy = time.perf_counter() - t
            subprocess.run(["sync", dst], check=True)
            synced = time.perf_counter() - t
            os.remove(dst)
            return copy, synced

        cp1 = cp()
        gaps, done = [], threading.Event()

        def prober():
            conn = hub.connect()
            last = time.perf_counter()
            while not done.is_set():
                hub.call("health", {}, hub.admin, conn)
                now = time.perf_counter()
                gaps.append(now - last)
                last = now
            conn.close()

        thread = threading.Thread(target=prober)
        thread.start()
        time.sleep(0.5)
        dt, raw = hub.timed("backup", {}, hub.admin)
        time.sleep(0.5)
        done.set()
        thread.join()
        path = json.loads(raw)["data"]["backup"]
        size = tree_bytes(path)
        shutil.rmtree(path)
        cp2 = cp()
        return {"backup_seconds": dt, "backup_bytes": size, "data_bytes": os.path.getsize(data),
                "cp_seconds": [cp1[0], cp2[0]], "cp_sync_seconds": [cp1[1], cp2[1]],
                "ratio_to_cp": dt / min(cp1[0], cp2[0]),
                "ratio_to_cp_sync": dt / min(cp1[1], cp2[1]),
                "longest_health_gap_s": max(gaps) if gaps else None}

    def spot(self):
        if not self.args.spot:
            return {"skipped": "no --spot binary"}
        self.stop_hub()
        cmd = [os.path.abspath(self.args.spot), "--dir", self.state,
               "--queries", str(self.args.spot_queries), "--seed", "1",
               "--project", PROJECT, "--environment", ENVIRONMENT,
               "--scan-seconds", str(self.args.spot_scan_seconds)]
        t = time.perf_counter()
        p = subprocess.run(cmd, capture_output=True, text=True)
        seconds = time.perf_counter() - t
        log(p.stdout[-2000:], p.stderr[-2000:])
        summary = p.stdout.strip().splitlines()[-1] if p.stdout.strip() else ""
        return {"exit": p.returncode, "summary": summary, "seconds": seconds,
                "stderr": p.stderr[-1000:]}

    def rg(self):
        self.stop_hub()
        view = self.view(self.n)
        files = self.files_of(view)
        rows = []
        for label, method, query in QUERIES:
            times, lines = [], 0
            for _ in range(self.args.rg_reps):
                t = time.perf_counter()
                lines = run_rg(query, view)
                times.append(time.perf_counter() - t)
            rows.append({"label": label, "query": query, "lines": lines,
                         "median_ms": statistics.median(times) * 1000, "load": loadavg()})
            log(f"   rg {label}: {lines} lines, {rows[-1]['median_ms']:.0f} ms")
        return {"classes": rows, "files": len(files)}

    def run(self):
        wanted = self.args.figures.split(",") if self.args.figures else list(PHASES)
        for p in wanted:
            if p not in PHASES:
                raise SystemExit(f"unknown figure {p!r}; one of {', '.join(PHASES)}")
        if "import" not in wanted and not os.path.isdir(self.state):
            raise SystemExit(f"{self.state} does not exist: run the import figure first")
        try:
            for p in PHASES:
                if p in wanted:
                    self.phase(p, getattr(self, p if p != "import" else "import_"))
        finally:
            self.stop_hub()
        self.results["machine"] = {"cpus": os.cpu_count(), "uname": " ".join(os.uname())}
        self.save()
        log(f"results in {self.path}")


def run_rg(query, folder):
    """Lines of the folder's files holding every term (case-insensitive,
    fixed strings), as a pipeline of rg per term."""
    terms = query.split()
    first = ["rg", "-i", "-F", "--no-filename", "-g", "*.jsonl", "-e", terms[0], folder]
    procs = [subprocess.Popen(first, stdout=subprocess.PIPE)]
    for t in terms[1:]:
        procs.append(subprocess.Popen(["rg", "-i", "-F", "-e", t], stdin=procs[-1].stdout,
                                      stdout=subprocess.PIPE))
        procs[-2].stdout.close()
    n = 0
    for chunk in iter(lambda: procs[-1].stdout.read(1 << 20), b""):
        n += chunk.count(b"\n")
    for p in procs:
        p.wait()
    return n


# ------------------------------------------------------------------ report

def fmt(v, form=".1f"):
    if v is None:
        return "-"
    if isinstance(v, (int, float)):
        return format(v, form)
    return str(v)


def mib(kib_or_bytes, kib=False):
    if kib_or_bytes is None:
        return "-"
    return f"{kib_or_bytes / 1024:.0f}" if kib else f"{kib_or_bytes / 2**20:.0f}"


def report(args):
    work = os.path.abspath(args.work)
    runs = {}
    for path in sorted(glob.glob(os.path.join(work, "results-*.json"))):
        with open(path) as f:
            r = json.load(f)
        runs[(r["label"], r["messages"])] = r
    labels = args.labels.split(",") if args.labels else sorted(
        {l for l, _ in runs}, key=lambda l: (l != "before", l))
    sizes = sorted({n for _, n in runs})
    for n in sizes:
        cols = [(l, runs.get((l, n))) for l in labels if (l, n) in runs]
        if not cols:
            continue
        print(f"\n### {n:,} messages\n")
        print("| figure | " + " | ".join(l for l, _ in cols) + " |")
        print("|---|" + "---|" * len(cols))

        def line(name, get):
            cells = []
            for _, r in cols:
                try:
                    cells.append(get(r["phases"]))
                except (KeyError, TypeError, ValueError, ZeroDivisionError):
                    cells.append("-")
            print(f"| {name} | " + " | ".join(cells) + " |")

        def ld(p):
            return f" (load {p['load_before'].split()[0]}->{p['load_after'].split()[0]})"

        line("import of the folder: s (messages/s)", lambda p: (
            f"{p['import']['import_seconds']:.1f} ({p['import']['messages_per_second']:,.0f})"
            + ld(p["import"])))
        line("JSONL / files / new messages", lambda p: (
            f"{p['import']['jsonl_bytes'] / 1e9:.2f} GB / {p['import']['files']} / "
            f"{p['import']['new_messages']:,}"))
        line("recall during the import: median / max ms (count)", lambda p: (
            f"{fmt(p['import']['recall_during_import_ms']['median'])} / "
            f"{fmt(p['import']['recall_during_import_ms']['max'])} "
            f"({p['import']['recall_during_import_ms']['count']})"))
        line("index catch-up after the import's reply, s", lambda p: fmt(
            p["import"]["catch_up_seconds"], ".2f"))
        line("first import of the 16 MiB snapshot, s (x sha256sum)", lambda p: (
            f"{p['snapshot']['import_median']:.3f} ({p['snapshot']['ratio_to_sha256sum']:.1f}x; "
            f"{p['snapshot']['accepted']:,} messages)" + ld(p["snapshot"])))
        for ph, name in (("start", "start"), ("cold", "after dropping the page cache")):
            line(f"{name}: start -> ready line, s", lambda p, ph=ph: fmt(
                p[ph]["ready_seconds"], ".2f"))
            line(f"{name}: start -> first recall answered, s", lambda p, ph=ph: fmt(
                p[ph]["first_recall_s"], ".2f") + ld(p[ph]))
            line(f"{name}: slowest first reply of a class, s", lambda p, ph=ph: fmt(
                p[ph]["slowest_first_reply_s"], ".2f"))
            line(f"{name}: start -> every class answered once, s", lambda p, ph=ph: fmt(
                p[ph]["all_classes_answered_s"], ".2f"))
            line(f"{name}: start -> recall served from the index, s", lambda p, ph=ph: fmt(
                p[ph]["served_from_index_s"], ".2f"))
        for ph in ("start", "cold", "import", "import1m", "backup", "queries"):
            line(f"max RssAnon / RssFile / VmHWM MiB: {ph}", lambda p, ph=ph: (
                "skipped" if "skipped" in p[ph] or "error" in p[ph] else
                f"{mib(p[ph]['memory_kib']['RssAnon'], True)} / "
                f"{mib(p[ph]['memory_kib']['RssFile'], True)} / "
                f"{mib(p[ph]['memory_kib']['VmHWM'], True)}"))
        line("data.sqlite / index files MiB", lambda p: (
            f"{mib(p['queries']['disk']['data'])} / {mib(p['queries']['disk']['index'])} "
            f"({', '.join(p['queries']['disk']['index_files'])})"))
        line("backup s / cp s / cp+sync s", lambda p: p["backup"].get("skipped") or (
            f"{p['backup']['backup_seconds']:.1f} / {min(p['backup']['cp_seconds']):.1f} / "
            f"{min(p['backup']['cp_sync_seconds']):.1f}" + ld(p["backup"])))
        line("backup: longest gap between health replies, s", lambda p: fmt(
            p["backup"]["longest_health_gap_s"], ".2f"))
        line("1M import into the store: s (messages/s), catch-up s", lambda p: (
            p["import1m"].get("skipped") or p["import1m"].get("error") or
            f"{p['import1m']['import_seconds']:.1f} ({p['import1m']['messages_per_second']:,.0f}), "
            f"{fmt(p['import1m']['catch_up_seconds'], '.2f')}" + ld(p["import1m"])))
        line("spot check", lambda p: p["spot"].get("summary") or p["spot"].get("skipped")
             or p["spot"].get("error"))

        print(f"\n| query class (median / p99 ms; wrk 16 clients req/s, p50/p99 ms) | "
              + " | ".join(l for l, _ in cols) + " | rg ms (lines) | same reply |")
        print("|---|" + "---|" * (len(cols) + 2))
        first = next(r for _, r in cols if "queries" in r["phases"])
        for i, q in enumerate(first["phases"]["queries"]["classes"]):
            cells, hashes = [], set()
            for _, r in cols:
                try:
                    c = r["phases"]["queries"]["classes"][i]
                except (KeyError, IndexError):
                    cells.append("-")
                    continue
                w = c.get("wrk") or {}
                cells.append(f"{c['median_ms']:.1f} / {c['p99_ms']:.1f}; "
                             f"{fmt(w.get('rps'), '.0f')}, {fmt(w.get('p50_ms'))}/"
                             f"{fmt(w.get('p99_ms'))}")
                hashes.add(c["reply_sha256"])
            rg = "-"
            for _, r in reversed(cols):
                if "rg" in r["phases"] and "classes" in r["phases"]["rg"]:
                    g = r["phases"]["rg"]["classes"][i]
                    rg = f"{g['median_ms']:.0f} ({g['lines']:,})"
                    break
            same = "yes" if len(hashes) == 1 else "NO"
            print(f"| {q['label']} ({q['items']} items) | " + " | ".join(cells)
                  + f" | {rg} | {same} |")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog=__doc__.split("\n\n", 1)[1])
    ap.add_argument("mode", choices=("run", "report"))
    ap.add_argument("--bin", default=os.path.join(os.path.dirname(HERE), "build-release",
                                                  "vantorel"))
    ap.add_argument("--label", default="after")
    ap.add_argument("--labels", help="report: labels in column order")
    ap.add_argument("--messages", type=int, default=1000000)
    ap.add_argument("--corpus", default="/work/bench-data/corpus")
    ap.add_argument("--work", default="/work/bench-data/scale")
    ap.add_argument("--figures", help=f"comma-separated subset of {','.join(PHASES)}")
    ap.add_argument("--reps", type=int, default=50, help="calls per class (30 s at most)")
    ap.add_argument("--wrk-seconds", type=int, default=10, help="0 skips wrk")
    ap.add_argument("--rg-reps", type=int, default=3)
    ap.add_argument("--snapshot-runs", type=int, default=5)
    ap.add_argument("--served-ms", type=float, default=20.0)
    ap.add_argument("--limit", type=float, default=3600, help="longest wait for the index, s")
    ap.add_argument("--spot", help="the spot-check binary (bench/recall_spot.cc)")
    ap.add_argument("--spot-queries", type=int, default=300)
    ap.add_argument("--spot-scan-seconds", type=float, default=0,
                    help="bound on the spot check's scan side (0: none; the scan of a rare "
                         "term takes seconds per million messages)")
    ap.add_argument("--next-messages", type=int, default=1000000,
                    help="import1m: messages imported into the store of --messages")
    ap.add_argument("--force-import1m", action="store_true",
                    help="run the 1M import figure also at 1M messages (the store grows to 2M)")
    args = ap.parse_args()
    if args.mode == "report":
        report(args)
    else:
        Run(args).run()


if __name__ == "__main__":
    main()
