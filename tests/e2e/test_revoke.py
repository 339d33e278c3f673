"""Revocation through a running hub: each kind, its derived denial, and its
effect on reads and later imports."""

import json

from transcript_world import key, sha, world  # noqa: F401  (fixture)


def user(w, uuid, text):
    return ('{"type":"user","uuid":%s,"sessionId":%s,"cwd":%s,"message":'
            '{"role":"user","content":%s}}\n') % (json.dumps(uuid), json.dumps(w.session),
                                                  json.dumps(w.root), json.dumps(text))


FILE = [("u1", "first message"), ("u2", "second message")]


def setup_two_generations(w):
    """The same two records imported as generations g1 and g2."""
    data = "".join(user(w, u, t) for u, t in FILE)
    sources = []
    for generation in ("g1", "g2"):
        path = w.write(generation + ".jsonl", data)
        status, reply = w.import_file(path, generation)
        assert status == 200, reply
        sources.append(reply["data"]["source"])
    return sources


def revoke(w, kind, item_id, reason="withdrawn", expected=None):
    return w.admin("revoke", {"kind": kind, "id": item_id, "reason": reason,
                              "expected": w.revision() if expected is None else expected})


def evidence(w, source, uuid, token=None):
    text = dict(FILE)[uuid]
    return w.read("evidence_read", {"id": key(source, uuid), "hash": sha(text)}, token)[0]


def listed(w):
    status, reply = w.read("sessions_list", {})
    assert status == 200, reply
    return [entry["id"] for entry in reply["data"]]


def test_refused_revocations(world):
    w = world
    current = w.revision()
    cases = [
        ({"kind": "bogus", "id": "", "reason": "", "expected": ""}, 409, "REVISION_CONFLICT"),
        ({"kind": "claim", "id": "c", "reason": "r", "expected": current + " "}, 409,
         "REVISION_CONFLICT"),
        ({"kind": "claim", "id": "", "reason": "r", "expected": current}, 400,
         "id and reason required"),
        ({"kind": "session", "id": "x", "reason": "r", "expected": current}, 400,
         "invalid revocation kind"),
        ({"kind": "Source", "id": "x", "reason": "r", "expected": current}, 400,
         "invalid revocation kind"),
        ({"kind": "source", "id": "x", "reason": "r", "expected": current}, 404, "UNAVAILABLE"),
        ({"kind": "message", "id": "x", "reason": "r", "expected": current}, 404,
         "UNAVAILABLE"),
    ]
    for body, status, error in cases:
        assert w.admin("revoke", body) == (status, {"error": error}), body
    assert w.revision() == current


def test_message_revocation_follows_the_record(world):
    w = world
    g1, g2 = setup_two_generations(w)
    before = w.revision()
    status, reply = revoke(w, "message", key(g1, "u1"))
    data_rev, policy_rev = before.split(":")
    assert (status, reply) == (200, {"revision": f"{data_rev}:{int(policy_rev) + 1}"})
    # Hidden in both generations through the derived native denial.
    assert evidence(w, g1, "u1") == 404
    assert evidence(w, g2, "u1") == 404
    assert evidence(w, g1, "u2") == 200
    # Any import that still holds the record fails as a whole.
    assert w.import_file(w.tmp / "g1.jsonl", "g1") == (404, {"error": "UNAVAILABLE"})
    path = w.write("g3.jsonl", "".join(user(w, u, t) for u, t in FILE))
    assert w.import_file(path, "g3") == (404, {"error": "UNAVAILABLE"})
    path = w.write("g4.jsonl", user(w, "u2", "second message"))
    assert w.import_file(path, "g4")[0] == 200
    # Twice: accepted, and the policy revision still rises.
    again = w.revision()
    status, reply = revoke(w, "message", key(g1, "u1"), "another reason")
    assert status == 200 and reply["revision"] != again


def test_source_revocation_hides_the_session(world):
    w = world
    g1, g2 = setup_two_generations(w)
    assert set(listed(w)) == {g1, g2}
    assert revoke(w, "source", g1)[0] == 200
    assert listed(w) == []
    assert evidence(w, g2, "u2") == 404
    path = w.write("g5.jsonl", user(w, "u9", "new"))
    assert w.import_file(path, "g5") == (404, {"error": "UNAVAILABLE"})


def test_token_and_claim_revocations(world):
    w = world
    setup_two_generations(w)
    second_token, second_grant = w.new_token("second")
    assert w.read("sessions_list", {}, second_token)[0] == 200
    # Naming the token itself instead of its grant identifier changes nothing.
    assert revoke(w, "token", second_token)[0] == 200
    assert w.read("sessions_list", {}, second_token)[0] == 200
    assert revoke(w, "token", second_grant)[0] == 200
    assert w.read("sessions_list", {}, second_token) == (404, {"error": "UNAVAILABLE"})
    assert w.read("sessions_list", {})[0] == 200
    # A claim identifier that names nothing is accepted.
    assert revoke(w, "claim", "no-such-claim")[0] == 200
