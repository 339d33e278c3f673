"""Snapshot import through a running hub: real agent transcripts, the table
of refused snapshots, replay and growth."""

import json
import os

import pytest

from transcript_world import (COVERAGE, FIXTURES, MALFORMED, World, key, model,
                              rewrite, sha, world)  # noqa: F401  (fixture)

FIXTURE_NAMES = sorted(p.name for p in FIXTURES.glob("*.jsonl"))


@pytest.fixture(scope="module")
def shared(tmp_path_factory):
    w = World(tmp_path_factory.mktemp("import"))
    yield w
    w.close()


def check_import(w, path, session, generation="g1"):
    """Imports `path` and checks the reply against the model; returns the
    model's answer."""
    data = path.read_bytes()
    expected = model(data, w.root, session)
    before = w.revision()
    status, reply = w.admin("import", w.import_body(path, generation, session))
    if isinstance(expected, str):
        assert (status, reply) == (400, {"error": expected})
        assert w.revision() == before
        return expected
    assert status == 200, reply
    source = key("proj", "env", session, generation)
    assert reply["data"] == {
        "source": source, "accepted": len(expected["visible"]), "replayed": 0,
        "lines": expected["lines"], "skipped": expected["skipped"],
        "snapshot_hash": sha(data), "coverage": COVERAGE}
    data_rev, policy_rev = before.split(":")
    assert reply["revision"] == f"{int(data_rev) + 1}:{policy_rev}"
    return expected


@pytest.mark.parametrize("name", FIXTURE_NAMES)
def test_agent_transcripts(shared, name):
    session = "session-" + name
    path = shared.write(name, rewrite((FIXTURES / name).read_bytes(), shared.root, session))
    expected = check_import(shared, path, session)
    if isinstance(expected, str):
        if expected == MALFORMED:
            # The same records with the final line feed added.
            path.write_bytes(path.read_bytes() + b"\n")
            expected = check_import(shared, path, session, "with-lf")
        return
    source = key("proj", "env", session, "g1")
    for uuid, role, text, line in expected["visible"]:
        message_id = key(source, uuid)
        assert shared.read_message(message_id, sha(text)) == text, (uuid, line)
        status, reply = shared.read("evidence_read", {"id": message_id, "hash": sha(text)})
        assert status == 200
        assert (reply["data"]["role"], reply["data"]["line"], reply["data"]["native_id"]) == (
            role, line, uuid)
    # The same file again: everything replayed.
    status, reply = shared.admin("import", shared.import_body(path, "g1", session))
    assert status == 200, reply
    assert (reply["data"]["accepted"], reply["data"]["replayed"]) == (
        0, len(expected["visible"]))


def test_hostile_transcript_answers_by_the_rules(world):
    """claude-code-log-1 has no final line feed, then a record whose content
    member is misspelled; with those repaired, its non-object lines."""
    path = world.fixture("claude-code-log-1.jsonl")
    assert check_import(world, path, world.session) == MALFORMED
    path.write_bytes(path.read_bytes() + b"\n")
    assert check_import(world, path, world.session) == (
        "unsupported message content at line 10")
    lines = path.read_bytes().split(b"\n")
    lines[9] = lines[9].replace(b'"contenst"', b'"content"')
    path.write_bytes(b"\n".join(lines))
    assert check_import(world, path, world.session) == "invalid JSON at line 11"


def test_growth_accepts_new_and_replays_old(world):
    name = "spotter-3.jsonl"
    total = (FIXTURES / name).read_bytes().count(b"\n")
    path = world.fixture(name, slice(0, 1200))
    first = check_import(world, path, world.session)
    full = rewrite((FIXTURES / name).read_bytes(), world.root, world.session)
    with open(path, "ab") as f:
        f.write(full[len(path.read_bytes()):])
    assert path.read_bytes() == full
    everything = model(full, world.root, world.session)
    status, reply = world.import_file(path)
    assert status == 200, reply
    assert reply["data"]["lines"] == total
    assert reply["data"]["replayed"] == len(first["visible"])
    assert reply["data"]["accepted"] == len(everything["visible"]) - len(first["visible"])
    assert reply["data"]["snapshot_hash"] == sha(full)
    # The first import's messages keep their line numbers; the new ones carry
    # theirs in the grown file.
    source = key("proj", "env", world.session, "g1")
    for uuid, _, text, line in [first["visible"][0], everything["visible"][-1]]:
        status, reply = world.read("evidence_read", {"id": key(source, uuid), "hash": sha(text)})
        assert reply["data"]["line"] == line


def record(w, kind, uuid, content='"hi"', extra="", cwd=None, session=None):
    return ('{"type":%s,"uuid":%s,"sessionId":%s,"cwd":%s%s,"message":{"role":%s,'
            '"content":%s}}\n') % (json.dumps(kind), json.dumps(uuid),
                                   json.dumps(session or w.session),
                                   json.dumps(w.root if cwd is None else cwd), extra,
                                   json.dumps(kind), content)


def test_refused_snapshots(world):
    w = world
    u = lambda uuid, **kw: record(w, "user", uuid, **kw)  # noqa: E731
    cases = [
        ("empty", "", MALFORMED),
        ("no final line feed", u("a").rstrip("\n"), MALFORMED),
        ("blank line", u("a") + "  \n" + u("b"), "invalid blank record at line 2"),
        ("invalid JSON", '{"type":"progress"}\n{"type":\n', "invalid JSON at line 2"),
        ("number line", "42\n" + u("a"), "invalid JSON at line 1"),
        ("other directory", u("a") + u("b", cwd=w.root + "/sub"),
         "SOURCE_OWNERSHIP_MISMATCH at line 2"),
        ("other session", u("a", session="x"), "SOURCE_OWNERSHIP_MISMATCH at line 1"),
        ("duplicate id", u("a") + record(w, "assistant", "a"),
         "missing/duplicate native id at line 2"),
        ("role mismatch", u("a").replace('"role":"user"', '"role":"assistant"'),
         "role mismatch at line 1"),
        ("unsupported content", u("a", content='{"text":"x"}'),
         "unsupported message content at line 1"),
        ("too large", u("a", content=json.dumps("x" * 1048577)),
         "MESSAGE_TOO_LARGE at line 1; entire snapshot rejected"),
        ("no visible messages", '{"type":"summary"}\n' + u("a", content='""'),
         "no visible messages; nothing imported"),
    ]
    before = w.revision()
    for name, data, error in cases:
        path = w.write("case.jsonl", data)
        assert model(path.read_bytes(), w.root, w.session) == error, name
        status, reply = w.import_file(path)
        assert (status, reply) == (400, {"error": error}), name
    assert w.revision() == before

    path = w.write("t.jsonl", u("a"))
    os.symlink(path, w.tmp / "link.jsonl")
    status, reply = w.import_file(w.tmp / "link.jsonl")
    assert (status, reply) == (400, {"error": "snapshot must be a regular file of at most 16 MiB"})
    status, reply = w.import_file(w.tmp / "missing.jsonl")
    assert (status, reply) == (400, {"error": f"lstat {w.tmp}/missing.jsonl: no such file or directory"})
    # A NUL can name no file: the path is refused, not cut short at it.
    status, reply = w.admin("import", {**w.import_body(path), "path": f"{path}\0junk"})
    assert (status, reply) == (400, {"error": f"lstat {path}\0junk: invalid argument"})
    status, reply = w.admin("import", {**w.import_body(path), "approval": ""})
    assert (status, reply) == (400, {"error": "explicit approval, session and generation required"})
    status, reply = w.admin("import", {**w.import_body(path), "environment": "other"})
    assert (status, reply) == (400, {"error": "scope not registered"})
    status, reply = w.admin("import", {**w.import_body(path), "extra": 1})
    assert (status, reply) == (400, {"error": 'json: unknown field "extra"'})
    assert w.revision() == before

    # Through a linked directory the file is the same regular file.
    os.symlink(w.tmp, w.tmp / "via")
    status, reply = w.import_file(w.tmp / "via" / "t.jsonl")
    assert status == 200 and reply["data"]["accepted"] == 1, reply


def test_source_conflicts(world):
    w = world
    u = lambda uuid, text="hi": record(w, "user", uuid, content=json.dumps(text))  # noqa: E731
    path = w.write("t.jsonl", u("a") + u("b"))
    assert w.import_file(path)[0] == 200
    revision = w.revision()
    cases = [
        ("changed earlier record", u("a", "Hi") + u("b") + u("c"),
         "SOURCE_CONFLICT: existing prefix changed"),
        ("truncated", u("a"), "SOURCE_CONFLICT: path/rotation/truncation requires a new generation"),
    ]
    for name, data, error in cases:
        w.write("t.jsonl", data)
        assert w.import_file(path) == (400, {"error": error}), name
    copy = w.write("copy.jsonl", u("a") + u("b") + u("c"))
    assert w.import_file(copy) == (400, {"error": "SOURCE_CONFLICT: path/rotation/truncation requires a new generation"})
    assert w.revision() == revision
    status, reply = w.import_file(copy, "g2")
    assert status == 200 and reply["data"]["accepted"] == 3, reply
