"""Claims through the running hub: filing, confirming, correcting, and their
disappearance when the evidence they rest on is revoked."""

import pytest

from memory_world import World

MEMORY_AUTHORITY = "operator_reviewed; not an automatic user decision"


@pytest.fixture
def world(hub, tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    return World(hub, root)


@pytest.fixture
def msgs(world, tmp_path):
    return world.import_messages(
        [("user", "Please build with ninja, not make."),
         ("assistant", "Switched the build to ninja; café ☕ noted."),
         ("user", "Other environment detail")], tmp_path)


def test_claim_creation_is_validated_in_order(world, msgs):
    m0, m1 = msgs[0], msgs[1]
    cafe = m1["body"].encode().index("é".encode())
    good_support = {"id": m0["id"], "hash": m0["hash"], "start": 0, "end": 5}
    cases = [
        # (name, changes to a valid body, status, error)
        ("stale revision wins over bad text", {"expected": "0:0", "text": " "},
         409, "REVISION_CONFLICT"),
        ("empty revision", {"expected": ""}, 409, "REVISION_CONFLICT"),
        ("blank text", {"text": "   "}, 400,
         "text (1..8192 bytes) and conditions (1..4096 bytes) required"),
        ("text over 8192 bytes", {"text": "é" * 4096 + "x"}, 400,
         "text (1..8192 bytes) and conditions (1..4096 bytes) required"),
        ("conditions over 4096 bytes", {"conditions": "c" * 4097}, 400,
         "text (1..8192 bytes) and conditions (1..4096 bytes) required"),
        ("empty conditions", {"conditions": ""}, 400,
         "text (1..8192 bytes) and conditions (1..4096 bytes) required"),
        ("no supports", {"supports": []}, 400, "1..64 dependencies and supports required"),
        ("65 dependencies", {"dependencies": [m0["id"]] * 65}, 400,
         "1..64 dependencies and supports required"),
        ("duplicate dependency", {"dependencies": [m0["id"], m0["id"]]}, 400,
         "duplicate dependency"),
        ("unknown dependency", {"dependencies": ["f" * 64]}, 404, "UNAVAILABLE"),
        ("support inside a character",
         {"dependencies": [m1["id"]],
          "supports": [{"id": m1["id"], "hash": m1["hash"], "start": cafe + 1, "end": cafe + 2}]},
         400, "invalid support range/version or undeclared dependency"),
        ("support with a stale hash",
         {"supports": [dict(good_support, hash="0" * 64)]}, 400,
         "invalid support range/version or undeclared dependency"),
        ("support of an undeclared message",
         {"supports": [good_support, {"id": m1["id"], "hash": m1["hash"], "start": 0, "end": 1}]},
         400, "invalid support range/version or undeclared dependency"),
        ("correction of an unknown claim", {"replaces": "a" * 48, "reason": "r"}, 404,
         "UNAVAILABLE"),
        ("unknown member", {"extra": 1}, 400, 'json: unknown field "extra"'),
    ]
    for name, changes, status, error in cases:
        before = world.revision()
        body = world.claim_body(m0)
        body.update(changes)
        got_status, reply = world.admin("claim", body)
        assert (got_status, reply) == (status, {"error": error}), name
        assert world.revision() == before, name


def test_limits_are_inclusive(world, msgs):
    text = "é" * 4096  # exactly 8192 bytes
    claim_id = world.create_claim(msgs[0], text=text, conditions="c" * 4096)
    assert len(claim_id) == 48 and all(c in "0123456789abcdef" for c in claim_id)


def test_create_confirm_and_confirm_again(world, msgs):
    before = world.revision()
    reply = world.admin_ok("claim", world.claim_body(msgs[0], "Builds use NINJA"))
    data_before, policy_before = map(int, before.split(":"))
    assert reply["revision"] == f"{data_before + 1}:{policy_before}"
    assert list(reply["data"]) == ["id", "status"]
    assert reply["data"]["status"] == "candidate"
    claim_id = reply["data"]["id"]

    # Candidates are never recalled.
    assert [i["kind"] for i in world.recall("ninja")["items"]] == ["evidence", "evidence"]

    world.confirm(claim_id, note="Verified <in> CI & locally")
    items = world.recall("ninja builds")["items"]
    assert items[0] == {
        "id": claim_id, "kind": "memory", "text": "Builds use NINJA",
        "conditions": "on linux", "authority": MEMORY_AUTHORITY, "status": "active",
        "evidence": [{"id": msgs[0]["id"], "hash": msgs[0]["hash"], "start": 0,
                      "end": len(msgs[0]["body"].encode())}],
        "dependencies": [msgs[0]["id"]],
        "verification": "Verified <in> CI & locally",
    }

    before = world.revision()
    status, reply = world.admin("confirm", {"id": claim_id, "expected": before,
                                            "verification": "again"})
    assert (status, reply) == (400, {"error": "claim is not a candidate"})
    assert world.revision() == before


def test_confirm_errors(world, msgs):
    claim_id = world.create_claim(msgs[0])
    rev = world.revision()
    cases = [
        ("stale revision", {"id": claim_id, "expected": "0:0", "verification": " "},
         409, "REVISION_CONFLICT"),
        ("blank note", {"id": claim_id, "expected": rev, "verification": " \t"}, 400,
         "explicit verification (max 4096 bytes) required"),
        ("note over 4096 bytes", {"id": claim_id, "expected": rev, "verification": "v" * 4097},
         400, "explicit verification (max 4096 bytes) required"),
        ("unknown id is the database's no-row error, not 404",
         {"id": "nope", "expected": rev, "verification": "ok"}, 400,
         "sql: no rows in result set"),
    ]
    for name, body, status, error in cases:
        assert world.admin("confirm", body) == (status, {"error": error}), name
        assert world.revision() == rev, name
    # A 4096-byte note is accepted.
    world.admin_ok("confirm", {"id": claim_id, "expected": rev, "verification": "v" * 4096})


def test_correction_revokes_the_replaced_claim(world, msgs, tmp_path):
    first = world.create_claim(msgs[0], "Builds use ninja")
    world.confirm(first)
    assert [i["id"] for i in world.recall("ninja")["items"]][0] == first

    before = world.revision()
    body = world.claim_body(msgs[1], "Builds use ninja via cmake", replaces=first)
    body["reason"] = ""
    assert world.admin("claim", body) == (400, {"error": "correction requires reason"})
    assert world.revision() == before

    body["reason"] = "cmake generates the ninja files"
    reply = world.admin_ok("claim", body)
    second = reply["data"]["id"]
    data_before, policy_before = map(int, before.split(":"))
    assert reply["revision"] == f"{data_before + 1}:{policy_before + 1}"
    assert reply["data"]["status"] == "candidate"

    ids = [i["id"] for i in world.recall("ninja")["items"]]
    assert first not in ids and second not in ids
    # The replaced claim can be neither confirmed nor corrected again.
    rev = world.revision()
    assert world.admin("confirm", {"id": first, "expected": rev, "verification": "x"}) == \
        (404, {"error": "UNAVAILABLE"})
    world.confirm(second)
    assert world.recall("cmake")["items"][0]["id"] == second


def test_correction_across_environments_revokes_nothing(world, hub, msgs, tmp_path):
    root2 = tmp_path / "root2"
    root2.mkdir()
    other = World(hub, root2, project=world.project, environment="e2")
    other_msgs = other.import_messages([("user", "ninja elsewhere")], tmp_path)
    foreign = other.create_claim(other_msgs[0], "Builds use ninja elsewhere")
    other.confirm(foreign)

    before = world.revision()
    body = world.claim_body(msgs[0], replaces=foreign, reason="wrong")
    assert world.admin("claim", body) == (404, {"error": "UNAVAILABLE"})
    assert world.revision() == before
    assert other.recall("elsewhere")["items"][0]["id"] == foreign


def test_claims_vanish_when_a_dependency_is_revoked(world, msgs):
    active = world.create_claim(msgs[0], "Builds use ninja")
    world.confirm(active)
    candidate = world.create_claim(msgs[0], "Ninja is required")
    assert world.recall("ninja")["items"][0]["id"] == active

    world.admin_ok("revoke", {"kind": "message", "id": msgs[0]["id"], "reason": "wrong",
                              "expected": world.revision()})
    items = world.recall("ninja")["items"]
    assert [i["id"] for i in items] == [msgs[1]["id"]]
    rev = world.revision()
    assert world.admin("confirm", {"id": candidate, "expected": rev, "verification": "x"}) == \
        (404, {"error": "UNAVAILABLE"})
    assert world.admin("claim", world.claim_body(msgs[0])) == (404, {"error": "UNAVAILABLE"})
