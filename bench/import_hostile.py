#!/usr/bin/python3
"""Hostile snapshots of up to 16 MiB: time and memory of one import each.

Each shape is written as a snapshot just under 16 MiB, imported once through
the real "import" method of a fresh hub, and measured:

  - the import's wall time (the whole request, as the operator sees it),
  - the hub's peak resident memory during the import, above what it held
    just before (the kernel's high-water mark is reset before each import),
    and that peak as a multiple of the file size,
  - how long a "health" request sent 50 ms into the import waited (every
    request waits for the store while an import holds it),
  - what the import answered.

Usage: bench/import_hostile.py [--bin build-release/vantorel] [--only NAME]
Build without sanitizers (Release) for figures worth recording. Needs to run
as a user allowed to write /proc/PID/clear_refs of the hub (its owner).
"""

import argparse
import http.client
import json
import os
import pathlib
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import uuid

REPO = pathlib.Path(__file__).resolve().parents[1]
READY = "vantorel ready at http://127.0.0.1:"
LIMIT = 16 * 1024 * 1024
SESSION = "s"


def head(root, uuid, content_prefix):
    return ('{"type":"user","uuid":"%s","sessionId":"%s","cwd":%s,'
            '"message":{"role":"user","content":%s' % (
                uuid, SESSION, json.dumps(str(root)), content_prefix))


def one_line(root, prefix, unit, suffix, unknown=False):
    """One record whose content (or an unknown member) is `prefix` + as many
    `unit`s as fit + `suffix`."""
    if unknown:
        start = ('{"type":"user","uuid":"u","sessionId":"%s","cwd":%s,'
                 '"junk":%s' % (SESSION, json.dumps(str(root)), prefix))
        end = suffix + ',"message":{"role":"user","content":"ok"}}\n'
    else:
        start = head(root, "u", prefix)
        end = suffix + "}}\n"
    room = LIMIT - len(start.encode()) - len(end.encode()) - 16
    n = room // len(unit)
    body = (unit * n).rstrip(",")
    return (start + body + end).encode()


def many_lines(root, text, uuid="%08d", flags=""):
    line = (head(root, uuid, json.dumps(text)) + "}" + flags + "}\n")
    size = len((line % 0).encode())
    return "".join(line % i for i in range(LIMIT // size - 1)).encode()


def many_random_ids(root, text):
    """Like many_lines with 36-character identifiers, but random ones as
    agents write them (version 4 UUIDs): each insert then lands on a random
    page of both identifier indexes, not at their ends."""
    rng = random.Random(42)
    line = head(root, "%s", json.dumps(text)) + "}}\n"
    size = len((line % str(uuid.UUID(int=0))).encode())
    return "".join(line % uuid.UUID(int=rng.getrandbits(128), version=4)
                   for _ in range(LIMIT // size - 1)).encode()


def shapes(root):
    deep = 9000  # under the reader's nesting limit
    return {
        "empty objects in content": one_line(root, "[", "{},", "]"),
        "numbers in content": one_line(root, "[", "1,", "]"),
        "null parts in content": one_line(root, "[", "null,", "]"),
        "empty text parts in content": one_line(
            root, "[", '{"type":"text","text":""},', "]"),
        "tool parts in content": one_line(
            root, "[", '{"type":"tool_use","id":"x","input":{"a":[1,2]}},', "]"),
        "empty arrays in an unknown member": one_line(root, "[", "[],", "]",
                                                      unknown=True),
        "one long string in an unknown member": one_line(root, '"', "x", '"',
                                                         unknown=True),
        "one long escaped string in content": one_line(root, '"', "\\u00e9",
                                                       '"'),
        "deep nesting, repeated": b"".join(
            [(head(root, "d%d" % i, "[" * deep + "]" * deep) + "}}\n").encode()
             for i in range(LIMIT // (2 * deep + 200) - 1)]),
        "many small messages": many_lines(root, "hello world"),
        # Identifiers of the length agents write (36 characters) and one-byte
        # texts: the most turns, and the most identifiers to keep, per byte.
        "many one-byte messages, 36-character ids": many_lines(
            root, "x", uuid="%036d"),
        "many one-byte messages, random UUIDs": many_random_ids(root, "x"),
        "many side-chain records, 36-character ids": many_lines(
            root, "x", uuid="%036d", flags=',"isSidechain":true'),
    }


class Hub:
    def __init__(self, binary, state):
        self.proc = subprocess.Popen(
            [binary, "serve", "--dir", str(state), "--listen", "127.0.0.1:0"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        line = self.proc.stderr.readline()
        if not line.startswith(READY):
            raise SystemExit("serve did not start: " + line)
        self.port = int(line[len(READY):])

    def call(self, method, body, token):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        try:
            conn.request("POST", "/v1/" + method, body=json.dumps(body),
                         headers={"Authorization": "Bearer " + token})
            reply = conn.getresponse()
            return reply.status, json.loads(reply.read())
        finally:
            conn.close()

    def status(self, field):
        for line in open("/proc/%d/status" % self.proc.pid):
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
        raise KeyError(field)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.communicate(timeout=60)


def measure(binary, work, name, data):
    state = work / "state"
    shutil.rmtree(state, ignore_errors=True)
    subprocess.run([binary, "init", "--dir", str(state)], check=True,
                   capture_output=True)
    admin = (state / "admin.token").read_text()
    root = work / "root"
    path = work / "snapshot.jsonl"
    path.write_bytes(data)
    hub = Hub(binary, state)
    try:
        hub.call("project", {"project": "p", "environment": "e",
                             "root": str(root), "approval": "ok"}, admin)
        hub.call("health", {}, admin)
        before = hub.status("VmRSS")
        with open("/proc/%d/clear_refs" % hub.proc.pid, "w") as f:
            f.write("5")  # resets the peak to the current size
        waited = {}

        def health():
            time.sleep(0.05)
            t = time.monotonic()
            hub.call("health", {}, admin)
            waited["s"] = time.monotonic() - t
        t = threading.Thread(target=health)
        started = time.monotonic()
        t.start()
        status, reply = hub.call("import", {
            "project": "p", "environment": "e", "path": str(path),
            "session": SESSION, "generation": "g", "approval": "ok"}, admin)
        took = time.monotonic() - started
        t.join()
        peak = hub.status("VmHWM")
    finally:
        hub.stop()
    if status == 200:
        d = reply["data"]
        outcome = "imported: %d accepted, %d skipped" % (d["accepted"],
                                                          d["skipped"])
    else:
        outcome = "refused: " + reply["error"]
    growth = peak - before
    return dict(name=name, size=len(data), took=took, growth=growth,
                ratio=growth / len(data), health=waited.get("s", float("nan")),
                outcome=outcome)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", default=str(REPO / "build-release" / "vantorel"))
    parser.add_argument("--only", default=None)
    args = parser.parse_args()
    work = pathlib.Path(tempfile.mkdtemp(prefix="vantorel-hostile-"))
    os.chmod(work, 0o700)
    (work / "root").mkdir()
    print("load average before: %s" % open("/proc/loadavg").read().strip())
    print("| shape | file MiB | import s | health waited s | peak RSS growth MiB "
          "| x file | answer |")
    print("|---|---|---|---|---|---|---|")
    try:
        for name, data in shapes(work / "root").items():
            if args.only and args.only not in name:
                continue
            r = measure(args.bin, work, name, data)
            print("| %s | %.1f | %.3f | %.3f | %.1f | %.2f | %s |" % (
                r["name"], r["size"] / 2**20, r["took"], r["health"],
                r["growth"] / 2**20, r["ratio"], r["outcome"]), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("load average after: %s" % open("/proc/loadavg").read().strip())
    return 0


if __name__ == "__main__":
    sys.exit(main())
