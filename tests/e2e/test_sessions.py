"""The source listing through a running hub."""

import json
import sqlite3

from transcript_world import key, sha, world  # noqa: F401  (fixture)

KEYS = ["coverage", "generation", "id", "imported_at", "lines", "session", "snapshot_hash"]


def user(w, uuid, text, session):
    return ('{"type":"user","uuid":%s,"sessionId":%s,"cwd":%s,"message":'
            '{"role":"user","content":%s}}\n') % (json.dumps(uuid), json.dumps(session),
                                                  json.dumps(w.root), json.dumps(text))


def listing(w):
    status, reply = w.read("sessions_list", {})
    assert status == 200, reply
    return reply


def test_listing_order_keys_and_growth(world):
    w = world
    assert listing(w)["data"] == []
    paths = {}
    for session in ("older", "newer"):
        paths[session] = w.write(session + ".jsonl", user(w, "u1", "hello", session))
        status, reply = w.admin("import", w.import_body(paths[session], "g1", session))
        assert status == 200, reply
    # Both imports may fall in the same second; make the order certain.
    w.hub.stop()
    with sqlite3.connect(w.hub.dir / "data.sqlite") as db:
        db.execute("UPDATE sources SET imported_at='2020-01-01 00:00:00' WHERE session='older'")
    w.hub.start()

    with open(paths["older"], "a") as f:
        f.write(user(w, "u2", "more", "older"))
    status, reply = w.admin("import", w.import_body(paths["older"], "g1", "older"))
    assert status == 200 and reply["data"]["accepted"] == 1, reply

    entries = listing(w)["data"]
    assert [e["session"] for e in entries] == ["newer", "older"]
    for e in entries:
        assert list(e) == KEYS
        assert e["coverage"] == "visible-text snapshot only"
        assert e["generation"] == "g1"
        assert e["id"] == key("proj", "env", e["session"], "g1")
    older = entries[1]
    assert older["imported_at"] == "2020-01-01 00:00:00"
    assert older["lines"] == 2
    assert older["snapshot_hash"] == sha(paths["older"].read_bytes())
    assert entries[0]["lines"] == 1
    assert len(entries[0]["imported_at"]) == 19


def test_revoked_sources_are_absent(world):
    w = world
    ids = []
    for session in ("keep", "drop"):
        path = w.write(session + ".jsonl", user(w, "u1", "hello", session))
        status, reply = w.admin("import", w.import_body(path, "g1", session))
        assert status == 200, reply
        ids.append(reply["data"]["source"])
    status, reply = w.admin("revoke", {"kind": "source", "id": ids[1], "reason": "r",
                                       "expected": w.revision()})
    assert status == 200, reply
    assert [e["id"] for e in listing(w)["data"]] == [ids[0]]
