"""Keyword recall and current context through the running hub, over imported
transcripts."""

import pytest

from memory_world import World

KEYWORD_NOTE = ("keyword substring AND baseline; no semantic recall or live capture; "
                "source snapshots may be stale")
LATEST_NOTE = ("latest user text is unverified, may quote or negate older requirements; "
               "no automatic authority promotion")
ESTIMATE = "UTF-8 bytes upper-bound estimate; not a model tokenizer"
BAD_QUERY = "query requires 1..8 terms and at most 128 codepoints"


@pytest.fixture
def world(hub, tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    return World(hub, root)


def ids(result):
    return [item["id"] for item in result["items"]]


def test_request_errors(world, tmp_path):
    world.import_messages([("user", "ж" * 10)], tmp_path)
    cases = [
        # (body, error or None for success)
        ({"query": "x y", "intent": "as-of yesterday"}, "AS_OF_UNAVAILABLE"),
        ({"query": "", "intent": "past"}, "AS_OF_UNAVAILABLE"),
        ({"query": "x", "intent": "Current"}, "AS_OF_UNAVAILABLE"),
        ({"query": "x", "intent": "current"}, None),
        ({"query": " \t\n "}, BAD_QUERY),
        ({}, BAD_QUERY),
        ({"query": "a b c d e f g h i"}, BAD_QUERY),
        ({"query": "a b c d e f g h"}, None),
        ({"query": "x" * 129}, BAD_QUERY),
        ({"query": "ж" * 128}, None),
        ({"query": "ж" * 129}, BAD_QUERY),
        ({"query": "x", "limit": 21}, "limit must be 1..20"),
        ({"query": "x", "limit": -1}, "limit must be 1..20"),
        ({"query": "x", "limit": 20}, None),
        ({"query": "x", "budget": 255}, "budget must be 256..32000"),
        ({"query": "x", "budget": 32001}, "budget must be 256..32000"),
        ({"query": "x", "budget": -5}, "budget must be 256..32000"),
        ({"query": "x", "budget": 256}, None),
        ({"query": "x", "budget": 32000}, None),
    ]
    for method in ("recall", "context_get"):
        for body, error in cases:
            status, reply = world.read(method, body)
            if error is None:
                assert status == 200, (method, body, reply)
                want_budget = body.get("budget", 8000)
                assert reply["data"]["budget"] == want_budget, (method, body)
            else:
                assert (status, reply) == (400, {"error": error}), (method, body)


def test_and_semantics_any_case_and_order(world, tmp_path):
    msgs = world.import_messages([
        ("user", "The Parser CRASHED on Ünïcode input"),
        ("assistant", "the parser is fine"),
        ("assistant", "something crashed elsewhere"),
        ("user", "ПАРСЕР упал: İSTANBUL ẞ"),
    ], tmp_path)
    assert ids(world.recall("crashed PARSER")) == [msgs[0]["id"]]
    assert ids(world.recall("ünÏcode")) == [msgs[0]["id"]]
    assert ids(world.recall("парсер istanbul ß")) == [msgs[3]["id"]]
    assert ids(world.recall("parser")) == [msgs[1]["id"], msgs[0]["id"]]
    assert ids(world.recall("parser nothing-like-this")) == []


def test_percent_and_underscore_are_literal(world, tmp_path):
    msgs = world.import_messages([
        ("user", "coverage is 100% done"),
        ("user", "coverage is 100 done"),
        ("user", "call a_b now"),
        ("user", "call axb now"),
    ], tmp_path)
    assert ids(world.recall("0%")) == [msgs[0]["id"]]
    assert ids(world.recall("a_b")) == [msgs[2]["id"]]
    assert ids(world.recall("%")) == [msgs[0]["id"]]
    assert ids(world.recall("_")) == [msgs[2]["id"]]


def test_plain_recall_shape(world, tmp_path):
    msgs = world.import_messages([("assistant", "zebra crossing")], tmp_path)
    result = world.recall("ZEBRA")
    assert result["gaps"] == [KEYWORD_NOTE]
    assert result["code"] == "OK"
    assert result["budget"] == 8000
    assert result["estimate"] == ESTIMATE
    assert result["revision"] == world.revision()
    assert result["scope"] == {"project": world.project, "environment": "e",
                               "consumer": "reader"}
    assert result["items"] == [{
        "id": msgs[0]["id"], "kind": "evidence", "text": "zebra crossing",
        "conditions": "source scope only; inspect surrounding evidence before applying",
        "authority": "assistant raw text; unverified", "status": "observed",
        "evidence": [{"id": msgs[0]["id"], "hash": msgs[0]["hash"], "start": 0, "end": 14}],
    }]
    assert world.recall("absent")["items"] == []


def test_claims_come_first_and_count_toward_the_limit(world, tmp_path):
    msgs = world.import_messages([("user", f"lemma number {n}") for n in range(8)], tmp_path)
    claims = []
    for n in range(6):
        claims.append(world.create_claim(msgs[n], f"Lemma claim {n}"))
        world.confirm(claims[-1])
    assert ids(world.recall("lemma")) == claims[::-1][:5]
    assert ids(world.recall("lemma", limit=7)) == claims[::-1] + [msgs[7]["id"]]
    # Messages only: default limit 5, newest first.
    assert ids(world.recall("number")) == [m["id"] for m in msgs[::-1][:5]]


def test_context_get_puts_the_newest_user_messages_first(world, tmp_path):
    msgs = world.import_messages([
        ("user", "first request about widgets"),
        ("assistant", "widgets answer"),
        ("user", "second request"),
        ("user", "third request about widgets"),
        ("assistant", "more widgets"),
        ("user", "fourth request"),
    ], tmp_path)
    result = world.context("widgets", limit=3)
    # The three newest user messages, then recall items without repeats; the
    # limit counts only the recall items.
    assert ids(result) == [msgs[5]["id"], msgs[3]["id"], msgs[2]["id"],
                           msgs[4]["id"], msgs[1]["id"], msgs[0]["id"]]
    assert result["gaps"] == [LATEST_NOTE, KEYWORD_NOTE]
    # User excerpts start at the first term when it occurs.
    assert result["items"][1]["evidence"][0]["start"] == 0


def test_context_get_without_user_messages_still_notes(world, tmp_path):
    msgs = world.import_messages([("assistant", "only the assistant spoke")], tmp_path)
    result = world.context("spoke")
    assert ids(result) == [msgs[0]["id"]]
    assert result["gaps"] == [LATEST_NOTE, KEYWORD_NOTE]


def test_excerpt_window_in_multibyte_text(world, tmp_path):
    body = "ж" * 300 + "Needle!" + "€" * 600    # match at byte 600
    body2 = "İ" * 200 + "needle" + "x" * 10     # folded match 200, stored 400
    msgs = world.import_messages([("user", body), ("user", body2)], tmp_path)
    items = world.recall("NEEDLE")["items"]
    raw = body.encode()
    ref = items[1]["evidence"][0]
    assert (ref["start"], ref["end"]) == (440, 1438)   # 1440 is inside a €
    assert items[1]["text"] == raw[440:1438].decode()
    raw2 = body2.encode()
    ref2 = items[0]["evidence"][0]
    assert (ref2["start"], ref2["end"]) == (240, len(raw2))
    assert items[0]["text"] == raw2[240:].decode()
    # The reference reads back exactly the excerpt.
    ev = world.read_ok("evidence_read", {"id": ref["id"], "hash": ref["hash"],
                                         "offset": ref["start"],
                                         "limit": ref["end"] - ref["start"]})
    assert ev["text"] == items[1]["text"]


@pytest.mark.parametrize("text,size", [("abc", 422), ("a<b", 427)])
def test_estimate_is_the_exact_encoded_size(world, tmp_path, text, size):
    msgs = world.import_messages([("user", text)], tmp_path)
    term = text[:1]
    fits = world.recall(term, budget=size)
    assert (fits["code"], fits["estimated_tokens"]) == ("OK", size)
    assert fits["items"][0]["text"] == text
    assert fits["gaps"] == [KEYWORD_NOTE]

    over = world.recall(term, budget=size - 1)
    assert (over["code"], over["estimated_tokens"]) == ("BUDGET_TOO_SMALL", size)
    assert over["gaps"] == [KEYWORD_NOTE, f"need at least {size} conservative tokens; "
                                          "read references or increase budget"]
    item = over["items"][0]
    assert item["text"] == ""
    assert item["evidence"] == [{"id": msgs[0]["id"], "hash": msgs[0]["hash"],
                                 "start": 0, "end": 3}]


def test_budget_too_small_withholds_claim_texts_too(world, tmp_path):
    msgs = world.import_messages([("user", "quartz " * 40)], tmp_path)
    claim_id = world.create_claim(msgs[0], "Quartz is used")
    world.confirm(claim_id, note="read the log")
    result = world.recall("quartz", budget=256)
    assert result["code"] == "BUDGET_TOO_SMALL"
    memory, evidence = result["items"]
    assert memory["id"] == claim_id and memory["text"] == "" and "verification" not in memory
    assert memory["dependencies"] == [msgs[0]["id"]]
    assert evidence["text"] == ""
    full = world.recall("quartz", budget=32000)
    assert full["estimated_tokens"] == result["estimated_tokens"]


def test_revoked_message_is_left_out(world, tmp_path):
    msgs = world.import_messages([("user", "ocelot one"), ("user", "ocelot two")], tmp_path)
    world.admin_ok("revoke", {"kind": "message", "id": msgs[1]["id"], "reason": "private",
                              "expected": world.revision()})
    assert ids(world.recall("ocelot")) == [msgs[0]["id"]]
    assert ids(world.context("ocelot")) == [msgs[0]["id"]]
