"""The operator's overview: the administrator's read methods and `vantorel
status`, on a seeded hub; the table says what the methods return."""

import json
import re

import pytest

from conftest import run
from hubs import write_token
from transcript_world import World

READ_METHODS = {
    "overview": {},
    "sources_list": {"project": "proj", "environment": "env"},
    "claims_list": {"project": "proj", "environment": "env"},
    "grants_list": {},
    "denials_list": {},
    "message_read": {"id": "0" * 48},
}


def claim_on(world, message, quote, text):
    start = message["body"].encode().index(quote.encode())
    status, reply = world.admin("claim", {
        "project": "proj", "environment": "env", "text": text, "conditions": "always",
        "dependencies": [message["id"]],
        "supports": [{"id": message["id"], "hash": message["hash"], "start": start,
                      "end": start + len(quote.encode())}],
        "expected": world.revision()})
    assert status == 200, reply
    return reply["data"]["id"]


@pytest.fixture
def seeded(tmp_path):
    """proj/env with one imported transcript, a candidate, an active and a
    revoked claim, two live grants of "agent" and one revoked of "web"; and
    other/prod, registered and empty."""
    world = World(tmp_path)
    status, reply = world.import_file(world.fixture("spotter-1.jsonl"))
    assert status == 200, reply
    status, reply = world.read("recall", {"query": "phoenix background"})
    assert status == 200, reply
    message_id = next(i["evidence"][0]["id"] for i in reply["data"]["items"]
                      if i["kind"] == "evidence")
    status, reply = world.admin("message_read", {"id": message_id})
    assert status == 200, reply
    message = reply["data"]
    claim_on(world, message, "Phoenix server", "candidate claim")
    active = claim_on(world, message, "in the background", "active claim")
    status, reply = world.admin("confirm", {"id": active, "expected": world.revision(),
                                            "verification": "checked"})
    assert status == 200, reply
    revoked = claim_on(world, message, "starting", "revoked claim")
    status, reply = world.admin("revoke", {"kind": "claim", "id": revoked,
                                           "reason": "wrong", "expected": world.revision()})
    assert status == 200, reply
    world.new_token("agent")
    _, web = world.new_token("web")
    status, reply = world.admin("revoke", {"kind": "token", "id": web,
                                           "reason": "laptop lost", "expected": world.revision()})
    assert status == 200, reply
    other = tmp_path / "other"
    other.mkdir()
    status, reply = world.admin("project", {"project": "other", "environment": "prod",
                                            "root": str(other), "approval": "second"})
    assert status == 200, reply
    world.admin_file = write_token(tmp_path / "admin.token", world.hub.admin_token)
    world.endpoint = f"http://127.0.0.1:{world.hub.served.port}"
    world.message = message
    yield world
    world.close()


def table(text):
    """The rows of the status table as dicts keyed by the header's columns."""
    lines = text.splitlines()
    header = next(i for i, line in enumerate(lines) if line.startswith("PROJECT"))
    names = re.findall(r"\S+(?: \S+)*", lines[header])
    starts = [lines[header].index(n) for n in names]
    rows = []
    for line in lines[header + 1:]:
        if not line or line.startswith("("):
            break
        cells = [line[s:e].strip() for s, e in zip(starts, starts[1:] + [None])]
        rows.append(dict(zip(names, cells)))
    return rows


def test_status_table_says_what_the_methods_return(seeded):
    world = seeded
    status, reply = world.admin("overview", {})
    assert status == 200, reply
    view = reply["data"]
    assert [(p["project"], p["environment"]) for p in view["projects"]] == [
        ("other", "prod"), ("proj", "env")]  # newest registration first
    proj = view["projects"][1]
    assert proj["root"] == world.root and proj["approval"] == "ok"
    assert proj["claims"] == {"candidate": 1, "active": 1, "revoked": 1}
    assert proj["grants"] == {"live": {"agent": 2}, "revoked": 1}

    # The counts agree with what a consumer of the scope reads.
    status, listed = world.read("sessions_list", {})
    assert status == 200, listed
    assert proj["sources"] == len(listed["data"]) == 1
    assert proj["sessions"] == len({s["session"] for s in listed["data"]})
    assert proj["last_import"] == listed["data"][0]["imported_at"]
    status, sources = world.admin("sources_list", {"project": "proj", "environment": "env"})
    assert status == 200, sources
    assert proj["messages"] == sum(s["messages"] for s in sources["data"]["sources"]) > 0

    result = run("status", "--token-file", world.admin_file, "--endpoint", world.endpoint)
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    assert f"revision {world.revision()}\n" in result.stdout
    assert "Last backup: none" in result.stdout
    rows = table(result.stdout)
    assert rows == [
        {"PROJECT": "other", "ENVIRONMENT": "prod", "SESSIONS": "0", "MESSAGES": "0",
         "LAST IMPORT (UTC)": "-", "CLAIMS C/A/R": "0/0/0", "LIVE GRANTS": "-"},
        {"PROJECT": "proj", "ENVIRONMENT": "env", "SESSIONS": str(proj["sessions"]),
         "MESSAGES": str(proj["messages"]), "LAST IMPORT (UTC)": proj["last_import"],
         "CLAIMS C/A/R": "1/1/1", "LIVE GRANTS": "agent x2 (1 revoked)"},
    ]

    # The index line and the backup line follow the hub.
    status, backup = world.admin("backup", {})
    assert status == 200, backup
    result = run("status", "--token-file", world.admin_file, "--endpoint", world.endpoint)
    assert f"Last backup: {backup['data']['backup']} (written " in result.stdout
    index = re.search(r"^Recall index: (.*)$", result.stdout, re.MULTILINE).group(1)
    assert index.startswith(view["recall_index"]["state"]), index

    # --json is the method's reply.
    result = run("status", "--json", "--token-file", world.admin_file,
                 "--endpoint", world.endpoint)
    assert result.returncode == 0, result.stderr
    as_json = json.loads(result.stdout)
    assert as_json["data"]["projects"] == view["projects"]


def test_lists_grants_denials_claims_and_one_message(seeded):
    world = seeded
    status, reply = world.admin("grants_list", {"project": "proj", "environment": "env"})
    assert status == 200, reply
    grants = reply["data"]["grants"]
    assert [(g["consumer"], g["state"]) for g in grants] == [
        ("web", "revoked"), ("agent", "live"), ("agent", "live")]  # newest first
    assert grants[0]["reason"] == "laptop lost" and grants[0]["revoked_at"]
    assert grants[2]["id"] == world.grant and grants[2]["revoked_at"] == ""
    assert world.token not in json.dumps(reply)  # never a token
    status, reply = world.admin("grants_list", {"project": "other", "environment": "prod"})
    assert (status, reply["data"]["grants"]) == (200, [])

    status, reply = world.admin("denials_list", {})
    assert status == 200, reply
    assert [(d["kind"], d["reason"]) for d in reply["data"]["denials"]] == [
        ("token", "laptop lost"), ("claim", "wrong")]

    status, reply = world.admin("claims_list", {"project": "proj", "environment": "env",
                                                "status": "candidate"})
    assert status == 200, reply
    [candidate] = reply["data"]["claims"]
    assert candidate["text"] == "candidate claim"
    assert [s["excerpt"] for s in candidate["supports"]] == ["Phoenix server"]
    status, reply = world.admin("claims_list", {"project": "proj", "environment": "env"})
    assert [c["text"] for c in reply["data"]["claims"]] == ["active claim", "candidate claim"]
    assert reply["data"]["claims"][0]["verification"] == "checked"

    # One message, in windows that fit together, the same as the evidence.
    message = world.message
    assert message["body"] == world.read_message(message["id"], message["hash"])
    assert (message["project"], message["environment"], message["role"]) == (
        "proj", "env", "assistant")
    text, offset = "", 0
    while offset is not None:
        status, reply = world.admin("message_read", {"id": message["id"], "offset": offset,
                                                     "limit": 7})
        assert status == 200, reply
        assert reply["data"]["offset"] == offset
        text += reply["data"]["body"]
        offset = reply["data"]["next_offset"]
    assert text == message["body"]


@pytest.mark.parametrize("method,body,error", [
    ("sources_list", {"project": "proj"}, "project and environment required"),
    ("claims_list", {"project": "proj", "environment": "env", "status": "revoked"},
     'status must be "candidate", "active" or empty (both)'),
    ("message_read", {"id": "0" * 48}, "UNAVAILABLE"),
    ("message_read", {"id": "x", "limit": 3}, "UNAVAILABLE"),
    ("overview", {"extra": 1}, 'json: unknown field "extra"'),
])
def test_bad_requests(seeded, method, body, error):
    status, reply = seeded.admin(method, body)
    assert reply == {"error": error}, (method, body)
    assert status in (400, 404)


def test_message_read_window_and_offset_errors(seeded):
    message_id = seeded.message["id"]
    for body, error in [({"limit": 3}, "limit must be 0 (the largest window) or 4..262144 bytes"),
                        ({"limit": 262145}, "limit must be 0 (the largest window) or 4..262144 bytes"),
                        ({"offset": -1}, "INVALID_UTF8_OFFSET"),
                        ({"offset": 1 << 20}, "INVALID_UTF8_OFFSET")]:
        status, reply = seeded.admin("message_read", {"id": message_id, **body})
        assert (status, reply) == (400, {"error": error}), body


def test_consumer_tokens_cannot_read_the_overview(seeded):
    for method, body in READ_METHODS.items():
        status, reply = seeded.read(method, body)
        assert (status, reply) == (401, {"error": "UNAUTHORIZED"}), method
    result = run("status", "--token-file", write_token(seeded.tmp / "agent.token", seeded.token),
                 "--endpoint", seeded.endpoint)
    assert (result.returncode, result.stderr) == (1, "UNAUTHORIZED\n")


def test_revoked_sources_leave_the_lists_and_the_counts(seeded):
    world = seeded
    status, reply = world.admin("sources_list", {"project": "proj", "environment": "env"})
    [source] = reply["data"]["sources"]
    status, reply = world.admin("revoke", {"kind": "source", "id": source["id"],
                                           "reason": "gone", "expected": world.revision()})
    assert status == 200, reply
    status, reply = world.admin("sources_list", {"project": "proj", "environment": "env"})
    assert (status, reply["data"]) == (200, {"sources": [], "gaps": []})
    status, reply = world.admin("overview", {})
    proj = reply["data"]["projects"][1]
    assert (proj["sources"], proj["sessions"], proj["messages"], proj["last_import"]) == (
        0, 0, 0, "")
    status, reply = world.admin("message_read", {"id": world.message["id"]})
    assert (status, reply) == (404, {"error": "UNAVAILABLE"})


def test_denials_list_is_bounded_and_says_so(seeded):
    world = seeded
    for _ in range(500):
        _, grant = world.new_token("bulk")
        status, reply = world.admin("revoke", {"kind": "token", "id": grant, "reason": "bulk",
                                               "expected": world.revision()})
        assert status == 200, reply
    status, reply = world.admin("denials_list", {})
    assert status == 200, reply
    assert len(reply["data"]["denials"]) == 500
    assert reply["data"]["gaps"] == [
        "DENIAL_LIST_LIMIT: newest 500 denials listed; older ones omitted"]
    assert reply["data"]["denials"][-1]["reason"] == "bulk"  # the oldest ones left out
