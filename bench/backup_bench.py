#!/usr/bin/python3
"""Online backup and offline restore of a large data database.

Fills the data database of a fresh state directory with --messages generated
messages (default 1,000,000, about 1 GiB; written straight into the database
with the schema's own columns, since backup and restore only copy whole files),
then, against a real hub:

  - times one "backup" call, and records the hub's peak resident memory
    (VmHWM) before and after it,
  - measures how long the hub answers nothing while that backup runs: a
    second connection sends "health" back to back, and the longest gap between
    two replies is reported,
  - stops the hub and times `vantorel restore` of that backup, with the
    restore process's peak resident memory (from wait4).

Usage: bench/backup_bench.py [--bin build-release/vantorel] [--messages N]
Build the binary as Release without sanitizers for numbers worth recording.
Needs about four times the store's size in free disk space.
"""

import argparse
import hashlib
import http.client
import json
import os
import pathlib
import random
import re
import signal
import sqlite3
import subprocess
import tempfile
import threading
import time

WORDS = ("the import keeps only visible text of user and assistant turns "
         "función café naïve über straße 数据库 事务 回放 テスト 確認 "
         "résumé Ελληνικά кириллица refactor tests pass fail "
         "build cmake sqlite hash window offset").split()
PER_SOURCE = 1000


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def fill(data_path, messages, body_chars):
    """Writes `messages` messages in sources of PER_SOURCE into the data
    database and raises its revision by one (one import's worth)."""
    rng = random.Random(7)
    db = sqlite3.connect(data_path)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=OFF")
    for s in range(0, messages, PER_SOURCE):
        source = sha(f"source-{s}")
        db.execute("INSERT INTO sources(id,project,environment,session,generation,"
                   "path_hash,snapshot_hash,line_count) VALUES(?,?,?,?,?,?,?,?)",
                   (source, "bench", "env", f"session-{s}", "g1", sha("p"), sha(str(s)),
                    PER_SOURCE))
        rows = []
        for n in range(s, min(s + PER_SOURCE, messages)):
            words, size = [], 0
            while size < body_chars:
                w = rng.choice(WORDS)
                words.append(w)
                size += len(w) + 1
            body = " ".join(words)
            rows.append((sha(f"{source}/{n}"), source, f"u-{n}", n - s + 1,
                         "user" if n % 3 == 0 else "assistant", body, sha(body),
                         "2026-01-01T00:00:00Z", body.lower()))
        db.executemany("INSERT INTO messages VALUES(?,?,?,?,?,?,?,?,?)", rows)
        db.commit()
    db.execute("UPDATE meta SET revision=revision+1")
    db.commit()
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()


def load():
    return " ".join(pathlib.Path("/proc/loadavg").read_text().split()[:3])


def status_kib(pid, field):
    text = pathlib.Path(f"/proc/{pid}/status").read_text()
    return int(re.search(rf"^{field}:\s+(\d+) kB", text, re.M).group(1))


class Hub:
    def __init__(self, binary, state):
        self.token = pathlib.Path(state, "admin.token").read_text().strip()
        self.proc = subprocess.Popen([binary, "serve", "--dir", state, "--listen",
                                      "127.0.0.1:0"], stderr=subprocess.PIPE, text=True)
        line = self.proc.stderr.readline()
        match = re.fullmatch(r"vantorel ready at http://127\.0\.0\.1:(\d+)\n", line)
        assert match, line
        self.port = int(match.group(1))

    def connection(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=3600)

    def call(self, conn, method, body):
        conn.request("POST", "/v1/" + method, body=json.dumps(body).encode(),
                     headers={"Authorization": "Bearer " + self.token})
        reply = conn.getresponse()
        return reply.status, json.loads(reply.read())

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=60)


def main():
    parser = argparse.ArgumentParser()
    repo = pathlib.Path(__file__).resolve().parents[1]
    parser.add_argument("--bin", default=str(repo / "build-release" / "vantorel"))
    parser.add_argument("--messages", type=int, default=1_000_000)
    parser.add_argument("--body", type=int, default=250, help="characters per message")
    parser.add_argument("--tmp", default=None, help="where to put the state directory")
    args = parser.parse_args()

    load_start = load()
    with tempfile.TemporaryDirectory(dir=args.tmp) as tmp:
        state = os.path.join(tmp, "state")
        subprocess.run([args.bin, "init", "--dir", state], check=True, capture_output=True)
        start = time.perf_counter()
        fill(os.path.join(state, "data.sqlite"), args.messages, args.body)
        size = os.path.getsize(os.path.join(state, "data.sqlite"))
        print(f"filled {args.messages} messages, {size / 2**20:.0f} MiB "
              f"in {time.perf_counter() - start:.1f} s")

        hub = Hub(args.bin, state)
        conn = hub.connection()
        assert hub.call(conn, "health", {})[0] == 200
        hwm_before = status_kib(hub.proc.pid, "VmHWM")

        gaps, done = [], threading.Event()

        def prober():
            probe = hub.connection()
            last = time.perf_counter()
            while not done.is_set():
                hub.call(probe, "health", {})
                now = time.perf_counter()
                gaps.append(now - last)
                last = now
            probe.close()

        thread = threading.Thread(target=prober)
        thread.start()
        time.sleep(0.5)
        start = time.perf_counter()
        status, reply = hub.call(conn, "backup", {})
        backup_s = time.perf_counter() - start
        time.sleep(0.5)
        done.set()
        thread.join()
        assert status == 200, reply
        hwm_after = status_kib(hub.proc.pid, "VmHWM")
        conn.close()
        hub.stop()
        backup = reply["data"]["backup"]
        copy_size = os.path.getsize(os.path.join(backup, "data.sqlite"))

        start = time.perf_counter()
        proc = subprocess.Popen([args.bin, "restore", "--dir", state, "--backup", backup],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        _, status_word, usage = os.wait4(proc.pid, 0)
        restore_s = time.perf_counter() - start
        err = proc.stderr.read().decode()
        assert os.waitstatus_to_exitcode(status_word) == 0, err

        print(f"load average at the start: {load_start}; at the end: {load()}")
        print(f"| store | backup copy | backup s | hub peak RSS before | hub peak RSS after "
              f"| longest gap between health replies | restore s | restore peak RSS |")
        print(f"| {size / 2**20:.0f} MiB, {args.messages} messages | {copy_size / 2**20:.0f} MiB "
              f"| {backup_s:.1f} | {hwm_before / 1024:.1f} MiB | {hwm_after / 1024:.1f} MiB "
              f"| {max(gaps):.1f} s | {restore_s:.1f} | {usage.ru_maxrss / 1024:.1f} MiB |")


if __name__ == "__main__":
    main()
