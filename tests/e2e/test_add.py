"""`vantorel add` as a new operator uses it: a folder of real agent
transcripts in, an agent configuration out, which the official MCP SDK
client starts as an agent would and recalls through. Also `vantorel import
FOLDER` with plain arguments."""

import json
import os
import pathlib
import re
import subprocess

import pytest

from conftest import Hub, binary, run
from hubs import write_token
from test_mcp_registration import sdk  # noqa: F401  (fixture)
from transcript_world import FIXTURES

# An agent's folder: sessions, and a sub-agent's side chain.
TRANSCRIPTS = {
    "c45af7b1-cb7c-4e51-93db-8cbb250a877a.jsonl": "cchooks-1.jsonl",
    "d6e0bada-1959-4eec-a9d2-0bfade768d8f.jsonl": "spotter-1.jsonl",
    "491e126e-1e71-469c-ade2-fcc8af567c74.jsonl": "spotter-2.jsonl",
    "ae4a77f8-aedd-4bc1-888f-c94edc91af04/subagents/agent-aac57f5.jsonl": "spotter-4.jsonl",
}
CWD = re.compile(rb'"cwd":"[^"]*"')
CONFIG_START = "Add this to the agent's MCP configuration"


def agent_folder(tmp_path, root):
    """The agent's transcript folder, its records written in `root`."""
    folder = tmp_path / "transcripts"
    for name, fixture in TRANSCRIPTS.items():
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        data = (FIXTURES / fixture).read_bytes()
        path.write_bytes(CWD.sub(b'"cwd":"' + str(root).encode() + b'"', data))
    return folder


@pytest.fixture
def served(initialized, tmp_path):
    hub = Hub(initialized)
    yield hub, initialized / "admin.token", f"http://127.0.0.1:{hub.port}"
    hub.stop()


def add(folder, admin, endpoint, *options, home):
    return run("add", folder, "--token-file", admin, "--endpoint", endpoint, *options,
               env={**os.environ, "HOME": str(home)})


def configuration(out):
    """The "mcpServers" block that `add` printed."""
    block = out[out.index(CONFIG_START):].split("\n", 1)[1]
    return json.loads(block[:block.index("\nor, for Claude Code")])


def test_add_gives_an_agent_that_recalls_through_the_sdk(served, tmp_path, sdk):  # noqa: F811
    hub, admin, endpoint = served
    home = tmp_path / "home"
    root = (home / "src" / "spotter").resolve()
    root.mkdir(parents=True)
    folder = agent_folder(tmp_path, root)

    first = add(folder, admin, endpoint, home=home)
    assert first.returncode == 0, first.stderr
    token_file = home / ".config" / "vantorel" / "spotter-default-agent.token"
    assert f"Registered spotter/default with root {root}\n" in first.stdout
    assert re.search(r"^4 files: 3 imported, 0 appended, 0 unchanged, 1 skipped, 0 refused; "
                     r"\d+ new messages$", first.stdout, re.MULTILINE), first.stdout
    assert (f'Consumer token for "agent" in spotter/default written to {token_file}\n'
            in first.stdout)
    assert oct(token_file.stat().st_mode & 0o777) == "0o600"
    assert token_file.read_text().strip() not in first.stdout + first.stderr
    config = configuration(first.stdout)
    assert config == {"mcpServers": {"vantorel": {
        "command": str(pathlib.Path(binary()).resolve()),
        "args": ["mcp", "--token-file", str(token_file), "--endpoint", endpoint]}}}
    assert (f"  claude mcp add vantorel -- {pathlib.Path(binary()).resolve()} mcp "
            f"--token-file {token_file} --endpoint {endpoint}\n") in first.stdout

    config_file = tmp_path / "agent.json"
    config_file.write_text(json.dumps(config))
    calls = [{"name": "recall", "arguments": {"query": "xterm.js tmux"}}]
    result = subprocess.run(["node", "registered.mjs", str(config_file), "vantorel",
                             json.dumps(calls)], cwd=sdk, capture_output=True, text=True,
                            timeout=120, check=False)
    assert result.returncode == 0, result.stderr
    seen = json.loads(result.stdout)
    assert "failure" not in seen, seen
    [answer] = seen["calls"]
    assert not answer.get("isError"), answer
    items = json.loads(answer["content"][0]["text"])["data"]["items"]
    assert any("xterm.js tmux" in item["text"] for item in items), items

    # Again: nothing new, the registration and the token are kept.
    again = add(folder, admin, endpoint, home=home)
    assert again.returncode == 0, again.stderr
    assert "spotter/default is registered already\n" in again.stdout
    assert re.search(r"^4 files: 0 imported, 0 appended, 3 unchanged, 1 skipped, 0 refused; "
                     r"0 new messages$", again.stdout, re.MULTILINE), again.stdout
    assert f"Consumer token kept: {token_file} (already there)\n" in again.stdout
    assert configuration(again.stdout) == config


def test_add_refuses_what_it_cannot_settle(served, tmp_path):
    hub, admin, endpoint = served
    home = tmp_path / "home"
    home.mkdir()
    root = tmp_path / "root"
    root.mkdir()
    taken = write_token(tmp_path / "taken.token", "0" * 48)
    folder = agent_folder(tmp_path, root.resolve())
    cases = [
        # The fixtures as published: each project's transcripts in its own
        # directory.
        ([FIXTURES],
         "the transcripts were written in more than one working directory; add takes the "
         "transcripts of one project root (import the others with vantorel import under a "
         "project of their own):\n"
         '  "/home/USER/projects/spotter-worktrees/spotter-4te": spotter-3.jsonl, '
         "spotter-4.jsonl, spotter-5.jsonl\n"
         '  "/home/marco/projects/spotter": spotter-1.jsonl, spotter-2.jsonl\n'
         '  "/private/tmp/fh/myell/myhk": cchooks-3.jsonl\n'
         '  "/tmp": claude-code-log-1.jsonl\n'
         '  "/workspace": cchooks-1.jsonl, cchooks-2.jsonl\n'),
        ([], "add takes one folder of an agent's transcripts (or one transcript file)\n"),
        ([tmp_path / "a", tmp_path / "b"],
         "add takes one folder of an agent's transcripts (or one transcript file)\n"),
        ([folder, "--token-out", taken],
         f"{taken}: the hub answers UNAUTHORIZED to its token; it is kept as it is: remove "
         "it or name a new file with --token-out\n"),
    ]
    for args, error in cases:
        result = add(*args[:1], admin, endpoint, *args[1:], home=home) if args else \
            run("add", "--token-file", admin, "--endpoint", endpoint)
        assert (result.returncode, result.stderr) == (1, error), args


def test_import_takes_a_folder_and_options(served, tmp_path):
    hub, admin, endpoint = served
    root = (tmp_path / "root").resolve()
    root.mkdir()
    folder = agent_folder(tmp_path, root)
    body = json.dumps({"project": "p", "environment": "e", "root": str(root),
                       "approval": "ok"})
    status, _, reply = hub.request("project", body)
    assert status == 200, reply

    result = run("import", "--token-file", admin, folder, "--project", "p",
                 "--environment=e", "--endpoint", endpoint)
    assert result.returncode == 0, result.stderr
    assert f"Importing 4 transcript files from {folder} into p/e\n" in result.stdout
    assert "4 files: 3 imported, 0 appended, 0 unchanged, 1 skipped, 0 refused;" in result.stdout

    needs_scope = "import FOLDER needs --project and --environment\n"
    one_folder = ("import takes one transcript file or folder (or a JSON plan on --input "
                  "and no plain argument)\n")
    for args, error in [
        ([folder, "--project", "p"], needs_scope),
        (["--project", "p", "--environment", "e"], one_folder),
        ([folder, folder, "--project", "p", "--environment", "e"], one_folder),
        ([folder, "--bogus"], "flag provided but not defined: -bogus\n"),
    ]:
        result = run("import", "--token-file", admin, "--endpoint", endpoint, *args)
        assert result.returncode == 1, args
        assert result.stderr.startswith(error), (args, result.stderr)
