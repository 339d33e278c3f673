"""`vantorel import`: a folder of real agent transcripts into a running hub,
one "import" call per file, and again (nothing changes), growth and rotation
of a file, and the errors that stop a run."""

import json
import os
import pathlib
import re
import subprocess

import pytest

from conftest import binary, run
from hubs import HUB_UNAVAILABLE, free_endpoint, write_token
from transcript_world import FIXTURES, World, model

# Laid out as a coding agent keeps one project's sessions: one file per
# session, sub-agent files beside it or under <session>/subagents/.
LAYOUT = {
    "c45af7b1-cb7c-4e51-93db-8cbb250a877a.jsonl": "cchooks-1.jsonl",
    "agent-af1ff21.jsonl": "cchooks-2.jsonl",  # side chain only
    "5da894cf-39f2-4285-8dad-323adb2d00ef.jsonl": "cchooks-3.jsonl",  # other cwd
    "d6e0bada-1959-4eec-a9d2-0bfade768d8f.jsonl": "spotter-1.jsonl",
    "491e126e-1e71-469c-ade2-fcc8af567c74.jsonl": "spotter-2.jsonl",
    "ae4a77f8-aedd-4bc1-888f-c94edc91af04.jsonl": "spotter-3.jsonl",
    "ae4a77f8-aedd-4bc1-888f-c94edc91af04/subagents/agent-aac57f5.jsonl": "spotter-4.jsonl",
    "ae4a77f8-aedd-4bc1-888f-c94edc91af04/subagents/agent-acompact-946d2b.jsonl":
        "spotter-5.jsonl",
    "edge-cases.jsonl": "claude-code-log-1.jsonl",  # no final line feed
}
KEEP_CWD = {"cchooks-3.jsonl"}
SESSION = re.compile(rb'"sessionId":"([^"]+)"')
CWD = re.compile(rb'"cwd":"([^"]*)"')


def agent_folder(tmp, root):
    """The fixtures under their agent names, each "cwd" pointed at `root`
    (the recorded ones name other machines), except in KEEP_CWD."""
    folder = tmp / "agent" / "projects" / "-root"
    for name, fixture in LAYOUT.items():
        data = (FIXTURES / fixture).read_bytes()
        if fixture not in KEEP_CWD:
            data = CWD.sub(b'"cwd":"' + root.encode() + b'"', data)
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    return folder


def expected_line(name, data, root):
    """The outcome and details the first import of one file reports."""
    session = SESSION.search(data).group(1).decode()
    answer = model(data, root, session)
    if isinstance(answer, str):
        if answer == "no visible messages; nothing imported":
            return f"skipped    {name}: {answer}"
        if answer.startswith("SOURCE_OWNERSHIP_MISMATCH"):
            line = int(answer.rsplit(" ", 1)[1])
            cwd = json.loads(data.splitlines()[line - 1])["cwd"]
            answer += f': its cwd "{cwd}" is not the project\'s root directory'
        return f"refused    {name}: {answer}"
    generation = pathlib.Path(name).name[: -len(".jsonl")]
    return (f"imported   {name}: {len(answer['visible'])} messages, "
            f"{answer['skipped']} records or parts skipped "
            f'(session "{session}", generation "{generation}")')


def import_plan(world, path, **extra):
    plan = {"project": "proj", "environment": "env", "path": str(path),
            "approval": "operator: import my agent's sessions", **extra}
    return json.dumps(plan)


def run_import(world, plan, token_file=None, endpoint=None, prefix=(), **kwargs):
    """`vantorel import`; `prefix` is a command that runs it (e.g. setpriv)."""
    args = ["import", "--endpoint", endpoint or f"http://127.0.0.1:{world.hub.served.port}",
            "--token-file", token_file or world.hub.dir / "admin.token"]
    if prefix:
        return subprocess.run([*prefix, binary(), *map(str, args)], input=plan,
                              capture_output=True, text=True, timeout=60, check=False,
                              **kwargs)
    return run(*args, input=plan, **kwargs)


def sources(world):
    status, reply = world.read("sessions_list", {})
    assert status == 200, reply
    return sorted(reply["data"], key=lambda s: s["id"])


@pytest.fixture
def world(tmp_path):
    w = World(tmp_path)
    yield w
    w.close()


def test_agent_folder_imports_and_a_second_run_changes_nothing(world, tmp_path):
    folder = agent_folder(tmp_path, world.root)
    names = sorted(LAYOUT)
    # Given relative to the caller's directory, which is not the hub's.
    first = run_import(world, import_plan(world, "agent/projects/-root"), cwd=tmp_path)
    assert first.returncode == 1, first.stderr
    assert first.stderr == "2 of 9 files refused\n"
    lines = first.stdout.splitlines()
    assert lines[0] == f"Importing 9 transcript files from {folder} into proj/env"
    expected = [expected_line(name, (folder / name).read_bytes(), world.root)
                for name in names]
    assert [re.sub(r"^\[\s*\d+/9\] ", "", line) for line in lines[1:-1]] == expected
    assert [line[:5] for line in lines[1:-1]] == [f"[{i}/9]" for i in range(1, 10)]
    new = sum(int(re.search(r": (\d+) messages", line).group(1))
              for line in expected if line.startswith("imported"))
    assert lines[-1] == f"9 files: 4 imported, 0 appended, 0 unchanged, 3 skipped, 2 refused; {new} new messages"
    listed = sources(world)
    assert sorted(s["generation"] for s in listed) == sorted(
        name[: -len(".jsonl")] for name in names if expected_line(
            name, (folder / name).read_bytes(), world.root).startswith("imported"))

    # The same folder again: every imported file is unchanged, no source moves.
    second = run_import(world, import_plan(world, folder))
    assert second.returncode == 1, second.stderr
    again = second.stdout.splitlines()
    for before, after in zip(lines[1:-1], again[1:-1]):
        if " imported " in before:
            count = re.search(r": (\d+) messages", before).group(1)
            assert re.search(rf"\] unchanged  \S+: {count} messages already stored \(generation \"[^\"]+\"\)$", after), after
        else:
            assert after == before
    assert again[-1] == "9 files: 0 imported, 0 appended, 4 unchanged, 3 skipped, 2 refused; 0 new messages"
    assert sources(world) == listed


def test_grown_file_is_appended_and_a_rotated_one_gets_a_new_generation(world, tmp_path):
    path = tmp_path / "session.jsonl"
    data = world.fixture("spotter-1.jsonl").read_bytes()  # its session is the world's
    records = data.splitlines(keepends=True)
    path.write_bytes(b"".join(records[:20]))
    first = run_import(world, import_plan(world, path))
    assert first.returncode == 0, first.stderr
    assert f"[1/1] imported   {path}: " in first.stdout

    path.write_bytes(data)  # the agent wrote more
    grown = run_import(world, import_plan(world, path))
    assert grown.returncode == 0, grown.stderr
    assert re.search(rf"\[1/1\] appended   {path}: \d+ new messages, \d+ already stored "
                     r'\(generation "session"\)\n', grown.stdout), grown.stdout

    path.write_bytes(b"".join(records[20:]))  # rotated: begins afresh
    rotated = run_import(world, import_plan(world, path))
    assert rotated.returncode == 0, rotated.stderr
    assert (f'(session "{world.session}", generation "session~2"); a new generation, as the '
            "file no longer continues the earlier one (SOURCE_CONFLICT: path/rotation/"
            "truncation requires a new generation)\n") in rotated.stdout
    again = run_import(world, import_plan(world, path))
    assert re.search(r'\] unchanged  .*\(generation "session~2"\)\n', again.stdout), again.stdout
    assert sorted(s["generation"] for s in sources(world)) == ["session", "session~2"]


def test_errors_that_concern_every_file_stop_the_run(world, tmp_path):
    path = world.fixture("spotter-1.jsonl")
    consumer = write_token(tmp_path / "consumer.token", world.token)
    cases = [
        ({}, {"endpoint": free_endpoint()}, HUB_UNAVAILABLE),
        ({}, {"token_file": consumer}, "UNAUTHORIZED"),
        ({"environment": "prod"}, {}, "scope not registered"),
    ]
    for plan_change, options, error in cases:
        plan = json.loads(import_plan(world, path))
        plan.update(plan_change)
        result = run_import(world, json.dumps(plan), **options)
        assert (result.returncode, result.stderr) == (1, error + "\n"), error
        assert "[1/1]" not in result.stdout
    assert sources(world) == []


def test_plan_errors(world, tmp_path):
    cases = [
        ('{"project":"proj","environment":"env","path":"x","approval":"a","session":"s"}',
         'import plan: json: unknown field "session"'),
        ('{"project":"proj","environment":"env","path":"x"}',
         'import plan needs "project", "environment", "path" and "approval"'),
        ("", "import plan: EOF"),
        (import_plan(world, tmp_path / "missing"),
         f"stat {tmp_path / 'missing'}: no such file or directory"),
        (import_plan(world, tmp_path), f"no transcript files (*.jsonl) in {tmp_path}"),
    ]
    for plan, error in cases:
        result = run_import(world, plan)
        assert (result.returncode, result.stderr) == (1, error + "\n"), plan


def test_hostile_paths_never_hang_or_stop_the_run(world, tmp_path):
    """A FIFO or a device given as the file is refused at once; in a folder,
    a name that is not UTF-8 is refused by name, a name with a line feed is
    shown quoted on its one line, and a subfolder that cannot be read gets a
    line of its own while the rest is imported."""
    data = world.fixture("spotter-1.jsonl").read_bytes()
    os.mkfifo(tmp_path / "fifo.jsonl", 0o600)
    for path in (tmp_path / "fifo.jsonl", "/dev/zero"):
        result = run_import(world, import_plan(world, path))
        assert (result.returncode, result.stderr) == (1, "1 of 1 files refused\n"), path
        assert result.stdout.splitlines()[1] == (
            f"[1/1] refused    {path}: snapshot must be a regular file of at most 16 MiB")

    folder = tmp_path / "agent"
    (folder / "locked").mkdir(parents=True)
    (folder / "locked" / "hidden.jsonl").write_bytes(data)
    (folder / "locked").chmod(0)
    (folder / os.fsdecode(b"bad\xff")).mkdir()
    (folder / os.fsdecode(b"bad\xff") / "x.jsonl").write_bytes(data)
    (folder / "new\nline.jsonl").write_bytes(data)
    # Without the capabilities that let root read any folder.
    result = run_import(world, import_plan(world, folder), prefix=[
        "setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--"])
    (folder / "locked").chmod(0o700)
    assert (result.returncode, result.stderr) == (
        1, "1 of 2 files refused; unreadable folders: 1\n")
    answer = model(data, world.root, world.session)
    count, skipped = len(answer["visible"]), answer["skipped"]
    assert result.stdout.splitlines() == [
        f"Importing 2 transcript files from {folder} into proj/env",
        f"unreadable folder, not imported: readdir {folder}/locked: permission denied",
        '[1/2] refused    "bad\\xff/x.jsonl": its path is not valid UTF-8 and cannot be '
        "sent to the hub; rename it to import it",
        f'[2/2] imported   "new\\nline.jsonl": {count} messages, {skipped} records or parts '
        f'skipped (session "{world.session}", generation "new\\nline")',
        f"2 files: 1 imported, 0 appended, 0 unchanged, 0 skipped, 1 refused; {count} new "
        "messages; unreadable folders: 1",
    ]
