"""Reading evidence windows through a running hub."""

import json
import sqlite3

from transcript_world import key, model, sha, world  # noqa: F401  (fixture)


def user(w, uuid, text):
    return ('{"type":"user","uuid":%s,"sessionId":%s,"cwd":%s,"message":'
            '{"role":"user","content":%s}}\n') % (json.dumps(uuid), json.dumps(w.session),
                                                  json.dumps(w.root), json.dumps(text))


def imported(w, *texts):
    """Imports one user message per text; returns their (id, hash) pairs."""
    path = w.write("t.jsonl", "".join(user(w, f"u{i}", t) for i, t in enumerate(texts)))
    status, reply = w.import_file(path)
    assert status == 200, reply
    return [(key(reply["data"]["source"], f"u{i}"), sha(t)) for i, t in enumerate(texts)]


def test_windows_never_split_a_character(world):
    [(mid, h)] = imported(world, "abcé")
    cases = [
        # offset, limit -> text, end, next_offset
        (0, 4, "abc", 3, 3),
        (3, 4, "é", 5, None),
        (5, 4, "", 5, None),
        (0, 0, "abcé", 5, None),
    ]
    for offset, limit, text, end, next_offset in cases:
        status, reply = world.read("evidence_read",
                                   {"id": mid, "hash": h, "offset": offset, "limit": limit})
        assert status == 200, reply
        data = reply["data"]
        assert list(data) == ["id", "hash", "start", "end", "source", "native_id", "line",
                              "role", "text", "total_bytes", "next_offset", "coverage"]
        assert (data["id"], data["hash"], data["start"], data["end"]) == (mid, h, offset, end)
        assert (data["text"], data["next_offset"], data["total_bytes"]) == (text, next_offset, 5)
        assert data["coverage"] == "normalized visible text; byte offsets refer to this version"


def test_real_message_read_in_small_windows(world):
    path = world.fixture("spotter-2.jsonl")  # emoji with joiners
    expected = model(path.read_bytes(), world.root, world.session)
    status, reply = world.import_file(path)
    assert status == 200, reply
    source = reply["data"]["source"]
    uuid, _, text, _ = max(expected["visible"],
                           key=lambda v: len(v[2].encode()) - len(v[2]))
    assert len(text.encode()) > len(text)  # it holds multi-byte characters
    for limit in (4, 5, 7):
        assert world.read_message(key(source, uuid), sha(text), limit) == text


def test_errors_and_their_order(world):
    [(mid, h)] = imported(world, "abcé")
    other_token, _ = world.new_token("other")
    cases = [
        ({"id": "nope", "hash": h}, 404, "UNAVAILABLE"),
        ({"id": mid, "offset": 4, "limit": 3}, 400, "EVIDENCE_VERSION_MISMATCH"),
        ({"id": mid, "hash": sha("abc"), "offset": 0}, 400, "EVIDENCE_VERSION_MISMATCH"),
        ({"id": mid, "hash": h, "offset": 4, "limit": 3}, 400, "INVALID_UTF8_OFFSET"),
        ({"id": mid, "hash": h, "offset": 6}, 400, "INVALID_UTF8_OFFSET"),
        ({"id": mid, "hash": h, "offset": -1}, 400, "INVALID_UTF8_OFFSET"),
        ({"id": mid, "hash": h, "limit": 3}, 400, "limit must be 4..16384 bytes"),
        ({"id": mid, "hash": h, "limit": 16385}, 400, "limit must be 4..16384 bytes"),
        ({"id": mid, "hash": h, "limit": -1}, 400, "limit must be 4..16384 bytes"),
    ]
    for body, status, error in cases:
        assert world.read("evidence_read", body) == (status, {"error": error}), body
    assert world.read("evidence_read", {"id": mid, "hash": h, "limit": 16384})[0] == 200
    assert world.read("evidence_read", {"id": mid, "hash": h}, other_token)[0] == 200

    # A message of another environment answers exactly as an unknown one.
    other_root = world.tmp / "other"
    other_root.mkdir()
    assert world.admin("project", {"project": "proj", "environment": "env2",
                                   "root": str(other_root), "approval": "ok"})[0] == 200
    status, reply = world.admin("grant", {"project": "proj", "environment": "env2",
                                          "consumer": "c", "approval": "ok"})
    assert world.read("evidence_read", {"id": mid, "hash": h},
                      reply["data"]["token"]) == (404, {"error": "UNAVAILABLE"})


def test_body_changed_behind_the_hubs_back(world):
    [(mid, h), (other, other_hash)] = imported(world, "original text", "untouched")
    world.hub.stop()
    with sqlite3.connect(world.hub.dir / "data.sqlite") as db:
        db.execute("UPDATE messages SET body='forged text' WHERE id=?", (mid,))
    world.hub.start()
    assert world.read("evidence_read", {"id": mid, "hash": h}) == (
        400, {"error": "EVIDENCE_CORRUPT"})
    assert world.read("evidence_read", {"id": other, "hash": other_hash})[0] == 200
