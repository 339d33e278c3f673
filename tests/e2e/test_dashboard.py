"""The dashboard and explicit activity reports through a running hub."""

import datetime
import json
import re

import pytest

from conftest import Hub
from memory_world import World

NOTES = [
    "最近 50 个来源快照，每个最多 3 条获准原文预览；完整内容可按证据分页回读。",
    "未收到显式活动上报时状态未知；超过 60 秒未上报标记陈旧，不推断完成。工具参数、结果和 thinking 未采集。",
    "慢记忆按最近 50 个候选/已确认记录检查全部依赖；人工确认不等于用户决策。",
]
CARD_KEYS = ["source", "recent", "phase", "lifecycle", "freshness"]
REPORT_REQUIRED = "sequence and explicit status capture approval required"


@pytest.fixture
def world(hub, tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    return World(hub, root)


def report(world, source, sequence, phase="running", lifecycle="open", approval="operator ok"):
    return world.admin("activity_report", {"source": source, "sequence": sequence,
                                           "phase": phase, "lifecycle": lifecycle,
                                           "approval": approval})


def test_overview_of_a_scope(world, tmp_path):
    assert world.read_ok("dashboard", {}) == {
        "scope": {"project": world.project, "environment": "e", "consumer": "reader"},
        "fast": [], "slow": [], "gaps": NOTES}

    msgs = world.import_messages([("user", "first question"), ("assistant", "first answer"),
                                  ("user", "x" * 1500), ("assistant", "withdrawn answer")],
                                 tmp_path)
    newer = world.import_messages([("user", "other session")], tmp_path)
    candidate = world.create_claim(msgs[0], text="candidate claim")
    active = world.create_claim(msgs[1], text="reviewed claim")
    world.confirm(active)
    revoked = world.create_claim(msgs[1], text="revoked claim")
    world.admin_ok("revoke", {"kind": "claim", "id": revoked, "reason": "wrong",
                              "expected": world.revision()})
    world.admin_ok("revoke", {"kind": "message", "id": msgs[3]["id"], "reason": "private",
                              "expected": world.revision()})

    status, _, text = world.hub.request("dashboard", "null", token=world.token)
    assert status == 200, text
    reply = json.loads(text)
    assert list(reply) == ["data", "revision"]
    board = reply["data"]
    assert list(board) == ["scope", "fast", "slow", "gaps"]
    assert board["gaps"] == NOTES

    # Cards follow the source listing (newest first) and carry its entries as they are.
    assert [card["source"] for card in board["fast"]] == world.read_ok("sessions_list", {})
    cards = {card["source"]["session"]: card for card in board["fast"]}
    for card in board["fast"]:
        assert list(card) == CARD_KEYS
        assert (card["phase"], card["lifecycle"], card["freshness"]) == ("unknown",) * 3

    # Newest readable messages first; the revoked one is skipped, bodies cut at 1000 bytes.
    recent = cards["session-1"]["recent"]
    assert [item["id"] for item in recent] == [msgs[2]["id"], msgs[1]["id"], msgs[0]["id"]]
    assert [item["text"] for item in recent] == ["x" * 1000, "first answer", "first question"]
    assert recent[0]["kind"] == "evidence"
    assert recent[0]["evidence"] == [{"id": msgs[2]["id"], "hash": msgs[2]["hash"],
                                      "start": 0, "end": 1000}]
    assert [item["id"] for item in cards["session-2"]["recent"]] == [newer[0]["id"]]

    # Slow memory: newest first, candidates marked as such, the revoked claim absent.
    slow = board["slow"]
    assert [(c["id"], c["kind"], c["status"], c["authority"]) for c in slow] == [
        (active, "memory", "active", "operator_reviewed; not an automatic user decision"),
        (candidate, "memory", "candidate", "candidate")]

    status, reply = world.read("dashboard", {"fast": []})
    assert (status, reply["error"]) == (400, 'json: unknown field "fast"')


def test_activity_reports(world, hub, tmp_path):
    world.import_messages([("user", "hello")], tmp_path)
    source = world.read_ok("sessions_list", {})[0]["id"]
    revision = world.revision()

    cases = [
        # (name, changes to a valid report, status, error)
        ("sequence 0 before the phase", {"sequence": 0, "phase": "Bogus"}, 400, REPORT_REQUIRED),
        ("empty approval", {"approval": ""}, 400, REPORT_REQUIRED),
        ("approval over 1024 bytes", {"approval": "é" * 512 + "x"}, 400, REPORT_REQUIRED),
        ("capitalised phase", {"phase": "Running", "lifecycle": "x"}, 400, "invalid phase"),
        ("unknown lifecycle", {"lifecycle": "closed", "source": "none"}, 400,
         "invalid lifecycle"),
        ("unknown source", {"source": "f" * 64}, 404, "UNAVAILABLE"),
        ("unknown key", {"extra": 1}, 400, 'json: unknown field "extra"'),
    ]
    for name, changes, want_status, want_error in cases:
        body = dict(source=source, sequence=5, phase="running", lifecycle="open",
                    approval="operator ok")
        body.update(changes)
        status, reply = world.admin("activity_report", body)
        assert (status, reply.get("error")) == (want_status, want_error), name

    # Only the administrator reports.
    status, reply = world.read("activity_report", {"source": source, "sequence": 1,
                                                   "phase": "idle", "lifecycle": "open",
                                                   "approval": "ok"})
    assert (status, reply["error"]) == (401, "UNAUTHORIZED")

    before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    assert report(world, source, 5, "waiting_answer") == (200, {"revision": revision})
    after = datetime.datetime.now(datetime.timezone.utc)
    for sequence in (5, 4):
        assert report(world, source, sequence, "idle") == (
            400, {"error": "ACTIVITY_OUT_OF_ORDER"})

    card = world.read_ok("dashboard", {})["fast"][0]
    assert list(card) == CARD_KEYS + ["observed_at"]
    assert (card["phase"], card["lifecycle"], card["freshness"]) == (
        "waiting_answer", "open", "fresh")
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", card["observed_at"])
    seen = datetime.datetime.strptime(card["observed_at"], "%Y-%m-%dT%H:%M:%S%z")
    assert before <= seen <= after

    assert report(world, source, 6, "completed", "ended")[0] == 200
    card = world.read_ok("dashboard", {})["fast"][0]
    assert (card["phase"], card["lifecycle"]) == ("completed", "ended")
    assert world.revision() == revision

    # A source of another project may be reported too: the method is administrative.
    other_root = tmp_path / "other"
    other_root.mkdir()
    other = World(hub, other_root)
    other.import_messages([("user", "elsewhere")], tmp_path)
    other_source = other.read_ok("sessions_list", {})[0]["id"]
    assert report(world, other_source, 1)[0] == 200

    # A revoked source can no longer be reported.
    world.admin_ok("revoke", {"kind": "source", "id": source, "reason": "gone",
                              "expected": world.revision()})
    assert report(world, source, 7) == (404, {"error": "UNAVAILABLE"})


def test_restart_forgets_activity(world, hub, tmp_path):
    world.import_messages([("user", "hello")], tmp_path)
    source = world.read_ok("sessions_list", {})[0]["id"]
    assert report(world, source, 9)[0] == 200
    assert hub.stop()[0] == 0

    world.hub = Hub(hub.dir)
    try:
        card = world.read_ok("dashboard", {})["fast"][0]
        assert (card["phase"], card["lifecycle"], card["freshness"]) == ("unknown",) * 3
        assert "observed_at" not in card
        assert report(world, source, 1)[0] == 200
    finally:
        world.hub.stop()
