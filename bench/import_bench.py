#!/usr/bin/python3
"""Snapshot import and evidence reading through a real hub.

Generates a realistic transcript of just under 16 MiB (user and assistant
turns with multi-byte text, tool calls, tool results, thinking and progress
records), starts `vantorel serve` on a fresh state directory and measures, in
one run:

  - sha256sum over the snapshot (a floor: every import hashes it whole),
  - the first import of the 16 MiB snapshot,
  - a re-import of the same file (every message replayed),
  - an append of 10%: a 90% prefix imported under another generation, the
    rest appended, and the grown file imported again,
  - evidence_read round trips per second over one kept-alive connection.

Usage: bench/import_bench.py [--bin build-release/vantorel] [--runs 3]
Build the binary as Release without sanitizers for numbers worth recording.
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
import statistics
import subprocess
import tempfile
import time

LIMIT = 16 * 1024 * 1024
SESSION = "bench-session"

WORDS = ("the import keeps only visible text of user and assistant turns "
         "función café naïve über straße 数据库 事务 回放 テスト 確認 "
         "résumé Ελληνικά кириллица 🚀 ✅ 🧪 👩‍💻 refactor tests pass fail "
         "build cmake sqlite hash window offset").split()


def go_quote(text):
    return json.dumps(text, ensure_ascii=False).replace("<", "\\u003c").replace(
        ">", "\\u003e").replace("&", "\\u0026").replace("\u2028", "\\u2028").replace(
        "\u2029", "\\u2029")


def key(*parts):
    return hashlib.sha256(("[" + ",".join(map(go_quote, parts)) + "]").encode()).hexdigest()


def prose(rng, low, high):
    return " ".join(rng.choice(WORDS) for _ in range(rng.randint(low, high)))


def generate(root, target, seed=7):
    """Returns (lines, visible) where lines are the encoded records (each
    with its line feed) and visible maps uuid -> text for the records that
    become messages."""
    rng = random.Random(seed)
    lines, visible, size, n = [], {}, 0, 0

    def record(kind, content, extra=None):
        nonlocal n
        n += 1
        uuid = f"{kind[0]}-{n:08d}"
        rec = {"parentUuid": None, "isSidechain": False, "userType": "external",
               "cwd": root, "sessionId": SESSION, "version": "2.1.3",
               "gitBranch": "main", "type": kind, "uuid": uuid,
               "timestamp": f"2026-01-01T00:{n // 60 % 60:02d}:{n % 60:02d}.000Z",
               "message": {"role": kind, "content": content}}
        if kind == "assistant":
            rec["message"].update({"model": "model-x", "id": f"msg_{n}",
                                   "usage": {"input_tokens": 10, "output_tokens": 20}})
        rec.update(extra or {})
        return uuid, json.dumps(rec, ensure_ascii=False, separators=(",", ":")) + "\n"

    while size < target:
        choice = rng.random()
        if choice < 0.2:
            text = prose(rng, 5, 120)
            uuid, line = record("user", text)
            visible[uuid] = text
        elif choice < 0.45:
            text = prose(rng, 20, 400)
            uuid, line = record("assistant", [{"type": "text", "text": text}])
            visible[uuid] = text
        elif choice < 0.55:
            uuid, line = record("assistant", [{"type": "thinking",
                                               "thinking": prose(rng, 20, 200),
                                               "signature": "x" * 200}])
        elif choice < 0.7:
            uuid, line = record("assistant", [{"type": "tool_use", "id": f"t{n}",
                                               "name": "Bash",
                                               "input": {"command": prose(rng, 3, 20)}}])
        elif choice < 0.9:
            body = "\n".join(prose(rng, 5, 30) for _ in range(rng.randint(1, 60)))
            uuid, line = record("user", [{"type": "tool_result", "tool_use_id": f"t{n}",
                                          "content": body}],
                                {"toolUseResult": {"stdout": body, "stderr": ""}})
        else:
            n += 1
            line = json.dumps({"type": "progress", "uuid": f"p-{n:08d}",
                               "data": {"message": prose(rng, 5, 50)}},
                              ensure_ascii=False, separators=(",", ":")) + "\n"
        data = line.encode()
        if size + len(data) > target:
            break
        lines.append(data)
        size += len(data)
    return lines, visible


class Hub:
    def __init__(self, binary, state):
        subprocess.run([binary, "init", "--dir", state], check=True, capture_output=True)
        self.token = pathlib.Path(state, "admin.token").read_text().strip()
        self.proc = subprocess.Popen([binary, "serve", "--dir", state, "--listen",
                                      "127.0.0.1:0"], stderr=subprocess.PIPE, text=True)
        line = self.proc.stderr.readline()
        match = re.fullmatch(r"vantorel ready at http://127\.0\.0\.1:(\d+)\n", line)
        assert match, line
        self.port = int(match.group(1))
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)

    def call(self, method, body, token=None):
        data = json.dumps(body).encode()
        for attempt in range(2):
            try:
                self.conn.request("POST", "/v1/" + method, body=data,
                                  headers={"Authorization": "Bearer " + (token or self.token)})
                reply = self.conn.getresponse()
                return reply.status, json.loads(reply.read())
            except (http.client.HTTPException, ConnectionError):
                if attempt:
                    raise
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)

    def cpu(self):
        """User plus system CPU seconds the hub has used so far."""
        fields = pathlib.Path(f"/proc/{self.proc.pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        self.conn.close()
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=30)


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def record(rows, name, hub, fn):
    """Times fn() in wall-clock and in hub CPU seconds; returns its result."""
    cpu = hub.cpu()
    t, result = timed(fn)
    rows.setdefault(name, []).append(t)
    rows.setdefault(name + " (hub CPU)", []).append(hub.cpu() - cpu)
    return result


def main():
    parser = argparse.ArgumentParser()
    repo = pathlib.Path(__file__).resolve().parents[1]
    parser.add_argument("--bin", default=os.environ.get(
        "VANTOREL_BIN", str(repo / "build-release" / "vantorel")))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--reads", type=int, default=3000)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.realpath(os.path.join(tmp, "root"))
        os.mkdir(root)
        lines, visible = generate(root, LIMIT - 64)
        full = b"".join(lines)
        snapshot = pathlib.Path(tmp, "full.jsonl")
        snapshot.write_bytes(full)
        cut = len(lines) * 9 // 10
        print(f"snapshot: {len(full)} bytes, {len(lines)} lines, "
              f"{len(visible)} visible messages, "
              f"{sum(len(t.encode()) for t in visible.values())} visible bytes")

        load = open("/proc/loadavg").read().split()[0]
        floor = min(timed(lambda: subprocess.run(["sha256sum", str(snapshot)], check=True,
                                                 capture_output=True))[0]
                    for _ in range(args.runs))
        rows = {"sha256sum (floor)": [floor]}
        for run in range(args.runs):
            hub = Hub(args.bin, os.path.join(tmp, f"state{run}"))
            try:
                status, reply = hub.call("project", {"project": "p", "environment": "e",
                                                     "root": root, "approval": "ok"})
                assert status == 200, reply

                def imp(path, generation):
                    status, reply = hub.call("import", {
                        "project": "p", "environment": "e", "path": str(path),
                        "session": SESSION, "generation": generation, "approval": "ok"})
                    assert status == 200, reply
                    return reply["data"]

                first = record(rows, "first import, 16 MiB", hub, lambda: imp(snapshot, "g1"))
                assert first["accepted"] == len(visible), first
                again = record(rows, "re-import, all replayed", hub,
                               lambda: imp(snapshot, "g1"))
                assert again["replayed"] == len(visible) and again["accepted"] == 0, again

                grow = pathlib.Path(tmp, f"grow{run}.jsonl")
                grow.write_bytes(b"".join(lines[:cut]))
                prefix = record(rows, "first import, 90% prefix", hub, lambda: imp(grow, "g2"))
                with open(grow, "ab") as f:
                    f.write(b"".join(lines[cut:]))
                grown = record(rows, "append of 10%, re-import", hub, lambda: imp(grow, "g2"))
                assert grown["accepted"] + grown["replayed"] == len(visible), grown
                assert grown["replayed"] == prefix["accepted"], (grown, prefix)

                status, reply = hub.call("grant", {"project": "p", "environment": "e",
                                                   "consumer": "bench", "approval": "ok"})
                assert status == 200, reply
                token = reply["data"]["token"]
                rng = random.Random(run)
                uuids = list(visible)
                start = time.perf_counter()
                for _ in range(args.reads):
                    uuid = rng.choice(uuids)
                    text = visible[uuid]
                    status, reply = hub.call("evidence_read", {
                        "id": key(first["source"], uuid),
                        "hash": hashlib.sha256(text.encode()).hexdigest(),
                        "offset": 0, "limit": 4096}, token)
                    assert status == 200, reply
                rate = args.reads / (time.perf_counter() - start)
                rows.setdefault("evidence_read round trips/s", []).append(rate)
            finally:
                hub.stop()

        print(f"load average before the runs: {load}")
        print(f"{'measure':42} {'median':>10} {'min':>10} {'max':>10}")
        for name, values in rows.items():
            unit = "/s" if name.endswith("/s") else "s"
            fmt = (lambda v: f"{v:10.0f}") if unit == "/s" else (lambda v: f"{v:10.3f}")
            print(f"{name:42} {fmt(statistics.median(values))} {fmt(min(values))} "
                  f"{fmt(max(values))}")


if __name__ == "__main__":
    main()
