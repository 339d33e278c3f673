#!/usr/bin/python3
"""kill -9 at random moments: the state directory always stays usable.

Two phases:

  init   `vantorel init` killed at a random moment, then run again: the
         second init succeeds (or finds the first one complete), and the
         directory then serves with its credential.
  writes a hub killed at a random moment while a client sends a stream of
         imports, claim creations, confirmations and revocations. After each
         kill the hub is started again (the store must open), stopped, and the
         databases are compared with what the client saw: every request that
         got its reply is fully there, the one in flight is fully there or
         fully absent, nothing else is, and each database's revision counts
         exactly the changes it holds.

Usage: bench/crash_stress.py [--bin build-test/vantorel] [--init 20]
       [--iterations 200] [--seed N]
Exit status 1 when any check failed. The end-to-end suite runs a short
version of it.
"""

import argparse
import contextlib
import hashlib
import http.client
import json
import os
import pathlib
import random
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

from hubbench import REPO, key, start_hub
SCOPE = {"project": "p", "environment": "e"}
# Messages per imported snapshot: enough that an import takes a while, so
# that kills land inside its transaction too.
MESSAGES = 600


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


class Hub:
    def __init__(self, binary, state):
        self.proc, self.port = start_hub(binary, state, Failure)
        self.conn = None

    def call(self, method, body, token):
        """(status, reply) or None when the hub went away before replying."""
        try:
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port,
                                                       timeout=60)
            self.conn.request("POST", "/v1/" + method, body=json.dumps(body),
                              headers={"Authorization": "Bearer " + token})
            reply = self.conn.getresponse()
            return reply.status, json.loads(reply.read())
        except (OSError, http.client.HTTPException, json.JSONDecodeError):
            self.conn = None
            return None

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        _, err = self.proc.communicate(timeout=60)
        check((self.proc.returncode, err) == (0, ""),
              "graceful stop: exit %r %r" % (self.proc.returncode, err))

    def kill(self):
        self.proc.kill()
        self.proc.communicate(timeout=60)


def crash_init(binary, work, rng, iterations):
    """init killed at a random moment, then run again."""
    durations = []
    for i in range(iterations):
        state = work / ("init-%d" % i)
        started = time.monotonic()
        if durations:
            delay = rng.uniform(0, max(durations) * 1.2)
        else:
            delay = None  # the first run measures how long an init takes
        proc = subprocess.Popen([binary, "init", "--dir", str(state)],
                                stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        if delay is None:
            proc.wait()
            durations.append(time.monotonic() - started)
        else:
            try:
                proc.wait(timeout=delay)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        again = subprocess.run([binary, "init", "--dir", str(state)],
                               capture_output=True, text=True)
        # A kill after the init had finished its work leaves a whole state
        # directory, which the second init then finds.
        check(again.returncode == 0 or again.stderr == "state already exists\n",
              "init %d: killed with %r after %.3f s, then init: %r %r" % (
                  i, proc.returncode, delay or 0, again.returncode, again.stderr))
        admin = (state / "admin.token").read_text()
        hub = Hub(binary, state)
        try:
            reply = hub.call("health", {}, admin)
            check(reply is not None and reply[0] == 200,
                  "init %d: health after re-init: %r" % (i, reply))
        finally:
            hub.stop()
        # The hub's recall index keeps its own directory.
        leftovers = sorted(set(os.listdir(state)) - {
            "lock", "data.sqlite", "policy.sqlite", "admin.token",
            "recall.index.d"})
        check(not leftovers, "init %d: left behind %s" % (i, leftovers))
        shutil.rmtree(state)


class Model:
    """What the client knows the store holds."""

    def __init__(self):
        self.imports = {}  # source id -> (message ids, snapshot hash)
        self.messages = []  # (id, hash, text) usable as claim evidence
        self.claims = {}  # id -> status
        self.denials = set()  # (kind, id)
        self.sessions = {}  # source id -> session, for derived denials
        self.data_revision = 0
        self.policy_revision = 0


def snapshot(work, root, session, n):
    texts = ["message %d of %s: the import keeps visible text" % (i, session)
             for i in range(n)]
    lines = "".join(json.dumps(
        {"type": "user", "uuid": "u%d" % i, "sessionId": session,
         "cwd": str(root), "message": {"role": "user", "content": t}}) + "\n"
        for i, t in enumerate(texts))
    path = work / ("%s.jsonl" % session)
    path.write_text(lines)
    return path, texts, sha(lines)


class Writer:
    """Sends random writes until the hub dies; records what was answered."""

    def __init__(self, hub, ctx, model, rng, counter):
        self.hub = hub
        self.ctx = ctx
        self.model = model
        self.rng = rng
        self.counter = counter
        self.in_flight = None
        self.unexpected = None
        self.answered = []  # (op, id) of each answered request, in order
        self.revision = "%d:%d" % (model.data_revision, model.policy_revision)

    def next_op(self):
        m = self.model
        choices = ["import", "revoke_token"]
        if m.messages:
            choices += ["claim", "claim", "revoke_message"]
        if any(s == "candidate" for s in m.claims.values()):
            choices += ["confirm", "confirm"]
        op = self.rng.choice(choices)
        self.counter[0] += 1
        n = self.counter[0]
        if op == "import":
            session = "s%d" % n
            path, texts, digest = snapshot(self.ctx["work"], self.ctx["root"],
                                           session, MESSAGES)
            source = key("p", "e", session, "g")
            m.sessions[source] = session
            body = dict(SCOPE, path=str(path), session=session, generation="g",
                        approval="ok")
            return dict(op=op, method="import", body=body, source=source,
                        texts=texts, digest=digest)
        if op == "claim":
            mid, h, text = self.rng.choice(m.messages)
            body = dict(SCOPE, text="claim %d" % n, conditions="always",
                        dependencies=[mid],
                        supports=[{"id": mid, "hash": h, "start": 0, "end": 7}],
                        expected=self.revision)
            return dict(op=op, method="claim", body=body, text="claim %d" % n)
        if op == "confirm":
            cid = self.rng.choice(
                [c for c, s in m.claims.items() if s == "candidate"])
            return dict(op=op, method="confirm", id=cid,
                        body={"id": cid, "expected": self.revision,
                              "verification": "checked %d" % n})
        if op == "revoke_message":
            # Only the last message of each import is revoked; claims rest on
            # the others.
            source = self.rng.choice(list(m.imports))
            mid = m.imports[source][0][-1]
            return dict(op=op, method="revoke", kind="message", id=mid,
                        body={"kind": "message", "id": mid, "reason": "r",
                              "expected": self.revision})
        tid = hashlib.sha256(b"token %d" % n).hexdigest()
        return dict(op=op, method="revoke", kind="token", id=tid,
                    body={"kind": "token", "id": tid, "reason": "r",
                          "expected": self.revision})

    def apply(self, op, data):
        """Adds an answered (or found committed) operation to the model."""
        m = self.model
        if op["op"] == "import":
            ids = [key(op["source"], "u%d" % i) for i in range(len(op["texts"]))]
            m.imports[op["source"]] = (ids, op["digest"])
            m.messages += [(mid, sha(t), t) for mid, t in
                           zip(ids[:-1], op["texts"][:-1])]
            m.data_revision += 1
        elif op["op"] == "claim":
            m.claims[data["id"]] = "candidate"
            m.data_revision += 1
        elif op["op"] == "confirm":
            m.claims[op["id"]] = "active"
            m.data_revision += 1
        else:
            m.denials.add((op["kind"], op["id"]))
            if op["kind"] == "message":
                source = next(s for s, (ids, _) in m.imports.items()
                              if op["id"] in ids)
                m.denials.add(("native", key("p", "e", m.sessions[source],
                                             "u%d" % (MESSAGES - 1))))
            m.policy_revision += 1

    def run(self):
        while True:
            op = self.next_op()
            if op["op"] == "revoke_message" and ("message", op["id"]) in \
                    self.model.denials:
                continue
            self.in_flight = op
            reply = self.hub.call(op["method"], op["body"], self.ctx["admin"])
            if reply is None:
                return  # the hub is gone; `in_flight` may or may not be done
            status, body = reply
            if status != 200:
                self.unexpected = "%s answered %d %r" % (op["op"], status, body)
                return
            self.in_flight = None
            self.answered.append((op["op"], op.get("id")))
            self.apply(op, body.get("data"))
            self.revision = body["revision"]


def read_only(path):
    """A read-only connection that is closed when the block ends.

    sqlite3's own context manager only ends the transaction, and a connection
    sits in a reference cycle (its statement cache), so without an explicit
    close it stays open until the garbage collector runs, holding its locks
    on the database and its -shm file. While another process has the file
    open that way, the next hub to open it does not rebuild the WAL index
    from the log: a commit whose writer was killed between writing its
    commit frame and publishing it in the index then reads as absent, and
    comes back at a later start, once this process has let go. The check
    must not hold the files while a hub opens them.
    """
    return contextlib.closing(
        sqlite3.connect("file:%s?mode=ro" % path, uri=True))


def database_state(state):
    """What the two databases hold, read directly."""
    out = {}
    with read_only(state / "data.sqlite") as db:
        check(db.execute("PRAGMA integrity_check").fetchone()[0] == "ok",
              "data.sqlite integrity_check failed")
        out["data_revision"] = db.execute("SELECT revision FROM meta").fetchone()[0]
        out["sources"] = {r[0]: (r[1], r[2]) for r in db.execute(
            "SELECT id,snapshot_hash,line_count FROM sources")}
        out["messages"] = {}
        for source, count in db.execute(
                "SELECT source,count(*) FROM messages GROUP BY source"):
            out["messages"][source] = count
        out["claims"] = {r[0]: r[1] for r in db.execute(
            "SELECT id,status FROM claims")}
    with read_only(state / "policy.sqlite") as db:
        check(db.execute("PRAGMA integrity_check").fetchone()[0] == "ok",
              "policy.sqlite integrity_check failed")
        out["policy_revision"] = db.execute(
            "SELECT revision FROM meta").fetchone()[0]
        out["denials"] = set(db.execute("SELECT kind,id FROM denials"))
    return out


def expected_state(model):
    return {
        "data_revision": model.data_revision,
        "policy_revision": model.policy_revision,
        "sources": {s: (d, MESSAGES) for s, (ids, d) in model.imports.items()},
        "messages": {s: MESSAGES for s in model.imports},
        "claims": dict(model.claims),
        "denials": set(model.denials),
    }


def crash_writes(binary, work, rng, iterations):
    state = work / "state"
    subprocess.run([binary, "init", "--dir", str(state)], check=True,
                   capture_output=True)
    admin = (state / "admin.token").read_text()
    root = work / "root"
    root.mkdir()
    hub = Hub(binary, state)
    reply = hub.call("project", dict(SCOPE, root=str(root), approval="ok"), admin)
    check(reply and reply[0] == 200, "project: %r" % (reply,))
    hub.stop()
    model = Model()
    model.policy_revision = 1
    ctx = dict(work=work, root=root, admin=admin)
    counter = [0]
    outcomes = {"done": 0, "absent": 0, "none": 0}
    for i in range(iterations):
        hub = Hub(binary, state)
        # The writer draws from a generator of its own, so that the kill
        # delays drawn here meanwhile do not change its choices.
        writer = Writer(hub, ctx, model, random.Random(rng.random()), counter)
        thread = threading.Thread(target=writer.run, daemon=True)
        thread.start()
        time.sleep(rng.uniform(0.02, 1.5))
        hub.proc.send_signal(signal.SIGKILL)
        hub.proc.communicate(timeout=60)
        thread.join(timeout=60)
        check(not thread.is_alive(), "iteration %d: client did not notice" % i)
        check(writer.unexpected is None,
              "iteration %d: %s" % (i, writer.unexpected))

        # The store must open again; then the files are read at rest.
        again = Hub(binary, state)
        health = again.call("health", {}, admin)
        check(health is not None and health[0] == 200,
              "iteration %d: health after restart: %r" % (i, health))
        again.stop()
        got = database_state(state)
        want = expected_state(model)
        op = writer.in_flight
        if op is None:
            outcomes["none"] += 1
            check(got == want, "iteration %d: store differs from the replies:"
                  "\n %s\n ops answered this run: %s" % (
                      i, difference(got, want), writer.answered))
            continue
        if got == want:
            outcomes["absent"] += 1
            continue
        # Otherwise the request in flight must be there whole.
        data = None
        if op["op"] == "claim":
            new = [c for c in got["claims"] if c not in model.claims]
            check(len(new) == 1, "iteration %d: claim in flight: %d new claims"
                  % (i, len(new)))
            data = {"id": new[0]}
        writer.apply(op, data)
        want = expected_state(model)
        check(got == want, "iteration %d: %s in flight is there only in part:"
              "\n %s\n ops answered this run: %s" % (
                  i, op["op"], difference(got, want), writer.answered))
        outcomes["done"] += 1
    return outcomes


def summary(state):
    return {k: (len(v) if isinstance(v, (dict, set)) else v)
            for k, v in state.items()}


def difference(got, want):
    """What differs between two states, item by item."""
    out = []
    for k in want:
        g, w = got[k], want[k]
        if g == w:
            continue
        if isinstance(w, set):
            out.append("%s: only in store %r, only in replies %r" % (
                k, sorted(g - w), sorted(w - g)))
        elif isinstance(w, dict):
            out.append("%s: store %r, replies %r" % (
                k, {i: g.get(i) for i in set(g) | set(w) if g.get(i) != w.get(i)},
                {i: w.get(i) for i in set(g) | set(w) if g.get(i) != w.get(i)}))
        else:
            out.append("%s: store %r, replies %r" % (k, g, w))
    return "\n ".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", default=str(REPO / "build-test" / "vantorel"))
    parser.add_argument("--init", type=int, default=20)
    parser.add_argument("--iterations", type=int, default=200)
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    work = pathlib.Path(tempfile.mkdtemp(prefix="vantorel-crash-"))
    os.chmod(work, 0o700)
    began = time.monotonic()
    try:
        crash_init(args.bin, work, rng, args.init)
        print("seed %d: %d interrupted inits completed, %.0f s" % (
            seed, args.init, time.monotonic() - began), flush=True)
        outcomes = crash_writes(args.bin, work, rng, args.iterations)
        print("seed %d: %d kills during writes: request in flight found whole "
              "%d, absent %d, none in flight %d; %.0f s in all" % (
                  seed, args.iterations, outcomes["done"], outcomes["absent"],
                  outcomes["none"], time.monotonic() - began))
    except Failure as e:
        print("seed %d: FAILED: %s" % (seed, e))
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
