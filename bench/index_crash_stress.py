#!/usr/bin/python3
"""Kills the hub with SIGKILL at random moments while its recall index is
being built, written and merged, restarts it, and checks that every reply is
the one the first, undisturbed hub gave and that, once the restarted hub has
stopped, the index directory holds only what its manifest names (while it
runs, the segment it is writing is not named yet).

  bench/index_crash_stress.py --bin build-release/vantorel --state DIR \
      [--rounds 200] [--max-delay 8] [--fresh-every 5] \
      [--project bench --environment main]

DIR is a state directory with data (for example one that bench/scale_bench.py
made); it is copied once into a working directory beside it and never
changed. Every --fresh-every rounds the index directory is deleted first, so
that kills fall into a build from nothing as well as into catching up and
merging. Prints one line per round and a summary; exits 1 on a difference.
"""

import argparse
import http.client
import json
import os
import random
import re
import shutil
import subprocess
import sys
import time

QUERIES = ["the", "build error", "quokkafix", "xylophonezz", "q", "jq", "日本語",
           "привет", "İSTANBUL", "STRAẞE", "wombatcore yakstream"]
INDEX_DIR = "recall.index.d"


def start(binary, state):
    proc = subprocess.Popen([binary, "serve", "--dir", state, "--listen", "127.0.0.1:0"],
                            stderr=subprocess.PIPE, text=True)
    line = proc.stderr.readline()
    m = re.search(r"http://127\.0\.0\.1:(\d+)", line)
    if not m:
        raise SystemExit(f"hub did not start: {line!r}")
    return proc, int(m.group(1))


def call(port, method, body, token):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    conn.request("POST", "/v1/" + method, body=json.dumps(body),
                 headers={"Authorization": "Bearer " + token})
    reply = conn.getresponse()
    raw = reply.read()
    conn.close()
    return reply.status, raw


def replies(port, token):
    return [call(port, "recall", {"query": q, "limit": 20}, token) for q in QUERIES]


def listed_only(state):
    """The index directory holds the manifest and the segments it names."""
    d = os.path.join(state, INDEX_DIR)
    names = set(os.listdir(d))
    manifest = open(os.path.join(d, "MANIFEST")).read().splitlines()
    want = {"MANIFEST"} | {"%016x.seg" % int(l.split()[1]) for l in manifest if l.startswith("segment ")}
    return names == want, sorted(names ^ want)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--state", required=True)
    ap.add_argument("--rounds", type=int, default=200)
    ap.add_argument("--max-delay", type=float, default=8.0)
    ap.add_argument("--fresh-every", type=int, default=5)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--project", default="bench")
    ap.add_argument("--environment", default="main")
    args = ap.parse_args()
    rng = random.Random(args.seed)
    work = args.state.rstrip("/") + ".crash"
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work, mode=0o700)
    for name in ("data.sqlite", "policy.sqlite", "admin.token"):
        shutil.copy2(os.path.join(args.state, name), os.path.join(work, name))
    admin = open(os.path.join(work, "admin.token")).read().strip()

    # The reference: an undisturbed hub, its index built in full.
    proc, port = start(args.bin, work)
    status, raw = call(port, "grant", {"project": args.project, "environment": args.environment,
                                       "consumer": "crash", "approval": "crash stress"}, admin)
    if status != 200:
        raise SystemExit(f"grant failed: {raw!r}")
    token = json.loads(raw)["data"]["token"]
    # Served from the index once the absent term answers within 20 ms.
    deadline = time.time() + 3600
    while time.time() < deadline:
        t0 = time.perf_counter()
        call(port, "recall", {"query": "xylophonezz"}, token)
        if time.perf_counter() - t0 < 0.02:
            break
        time.sleep(0.5)
    want = replies(port, token)
    proc.terminate()
    proc.wait()

    failures = 0
    for round_ in range(1, args.rounds + 1):
        if args.fresh_every and round_ % args.fresh_every == 0:
            shutil.rmtree(os.path.join(work, INDEX_DIR), ignore_errors=True)
        proc, port = start(args.bin, work)
        delay = rng.uniform(0, args.max_delay)
        time.sleep(delay)
        proc.kill()
        proc.wait()
        proc, port = start(args.bin, work)
        got_at_start = replies(port, token)
        # While the hub runs, a segment it is writing is not named yet.
        _, writing = listed_only(work)
        time.sleep(rng.uniform(0, 1))
        got = replies(port, token)
        proc.terminate()
        proc.wait()
        # Stopped, nothing is in flight: what the killed process left
        # half-done was removed when the index was loaded again.
        ok_files, stray = listed_only(work)
        same = got_at_start == want and got == want
        if not same or not ok_files:
            failures += 1
        print(f"round {round_}: killed after {delay:.2f} s; replies "
              f"{'same' if same else 'DIFFERENT'}; files {'listed only' if ok_files else stray}"
              + (f" (while running, not yet named: {writing})" if writing else ""),
              flush=True)
    print(f"{args.rounds} rounds, {failures} with a difference")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
