"""The README's operator guide, followed step by step: every `sh` block of
README.md runs, in order, in one bash script, as a new operator would paste
them, with `vantorel` on the PATH, a fresh home directory holding a project
and its agent's real transcripts, and a hub on the default port. Then each
API method's example body in the README is sent to a hub, which must decode
it (the body's members are the method's)."""

import json
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess

import pytest

from conftest import binary
from transcript_world import FIXTURES, World

REPO = pathlib.Path(__file__).resolve().parents[2]
README = (REPO / "README.md").read_text()
GUIDE_TIMEOUT = 300

# The agent's folder for the guide: sessions, and a sub-agent's side chain.
TRANSCRIPTS = {
    "c45af7b1-cb7c-4e51-93db-8cbb250a877a.jsonl": "cchooks-1.jsonl",
    "d6e0bada-1959-4eec-a9d2-0bfade768d8f.jsonl": "spotter-1.jsonl",
    "491e126e-1e71-469c-ade2-fcc8af567c74.jsonl": "spotter-2.jsonl",
    "ae4a77f8-aedd-4bc1-888f-c94edc91af04.jsonl": "spotter-3.jsonl",
    "ae4a77f8-aedd-4bc1-888f-c94edc91af04/subagents/agent-aac57f5.jsonl": "spotter-4.jsonl",
}
CWD = re.compile(rb'"cwd":"[^"]*"')
DECODING_ERRORS = re.compile(r"^(EOF|json: |exactly one JSON object required|unexpected EOF)"
                             r"|cannot unmarshal|invalid character")


def shell_blocks():
    return re.findall(r"^```sh\n(.*?)^```$", README, re.MULTILINE | re.DOTALL)


def isolation():
    """How to give the guide the default port: a private network namespace,
    or else the machine's own loopback when nothing listens on 7341."""
    unshare, ip = shutil.which("unshare"), shutil.which("ip")
    if unshare and ip and subprocess.run([unshare, "-n", ip, "link", "set", "lo", "up"],
                                         capture_output=True).returncode == 0:
        return [unshare, "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"]
    with socket.socket() as probe:
        if probe.connect_ex(("127.0.0.1", 7341)) != 0:
            return []
    pytest.skip("port 7341 is taken and no private network namespace can be made "
                "(unshare -n, ip from iproute2)")


def test_guide_runs_step_by_step(tmp_path):
    blocks = shell_blocks()
    assert len(blocks) >= 5, "the guide's sh blocks are missing"
    home = tmp_path / "home"
    project = home / "src" / "demo"
    project.mkdir(parents=True)
    folder = home / ".claude" / "projects" / re.sub(r"[^A-Za-z0-9]", "-", str(project))
    for name, fixture in TRANSCRIPTS.items():
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        data = (FIXTURES / fixture).read_bytes()
        path.write_bytes(CWD.sub(b'"cwd":"' + str(project.resolve()).encode() + b'"', data))
    shims = tmp_path / "bin"
    shims.mkdir()
    (shims / "vantorel").symlink_to(binary())
    script = tmp_path / "guide.sh"
    script.write_text("set -euo pipefail\n" + "\n".join(blocks))

    env = {"HOME": str(home), "PATH": f"{shims}:{os.environ['PATH']}", "LANG": "C.UTF-8"}
    guide = subprocess.Popen([*isolation(), "bash", str(script)], cwd=home, env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             start_new_session=True)
    try:
        out, err = guide.communicate(timeout=GUIDE_TIMEOUT)
    finally:
        if guide.poll() is None:
            os.killpg(guide.pid, signal.SIGKILL)
            guide.communicate()
    assert guide.returncode == 0, f"{out}\n{err}"

    log = (home / ".local" / "state" / "vantorel.log").read_text()
    assert log.startswith("vantorel ready at http://127.0.0.1:7341\n"), log
    # vantorel add, then the same step by step in another environment.
    assert f"Registered demo/default with root {project.resolve()}\n" in out
    default_token = home / ".config" / "vantorel" / "demo-default-agent.token"
    assert (f'Consumer token for "agent" in demo/default written to {default_token}\n') in out
    assert f'"--token-file",\n        "{default_token}"' in out, out
    assert '{"revision":"4:3"}\n' in out  # the project
    assert len(re.findall(r"^5 files: 4 imported, 0 appended, 0 unchanged, 1 skipped, "
                          r"0 refused; \d+ new messages$", out, re.MULTILINE)) == 2, out
    token_file = home / ".config" / "vantorel" / "my-agent.token"
    assert (f'Consumer token for "my-agent" in demo/dev written to {token_file}\n') in out
    assert oct(token_file.stat().st_mode & 0o777) == "0o600"
    assert token_file.read_text().strip() not in out + err
    listed = [json.loads(line) for line in out.splitlines() if line.startswith('{"data":[')]
    assert len(listed) == 1 and len(listed[0]["data"]) == 4


def test_every_method_is_documented_with_a_body_the_hub_decodes(tmp_path):
    examples = re.findall(r"^#### `(\w+)` \((administrator|consumer)\)\n.*?```json\n(.*?)\n```",
                          README, re.MULTILINE | re.DOTALL)
    assert sorted(m for m, _, _ in examples) == sorted(
        ["health", "project", "grant", "import", "claim", "confirm", "revoke",
         "activity_report", "backup", "recall", "context_get", "evidence_read",
         "sessions_list", "dashboard", "overview", "sources_list", "claims_list",
         "grants_list", "denials_list", "message_read"])
    world = World(tmp_path)
    try:
        for method, caller, body in examples:
            json.loads(body)  # the example itself is JSON
            call = world.read if caller == "consumer" else world.admin
            status, reply = call(method, body.encode())
            if status != 200:
                assert status != 401, (method, reply)  # the caller named is the right one
                assert not DECODING_ERRORS.search(reply["error"]), (method, reply)
    finally:
        world.close()
