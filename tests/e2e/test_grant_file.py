"""`vantorel grant`: a consumer token goes from the hub straight into a new
private file, never to the terminal."""

import hashlib
import json
import os
import stat

from conftest import run
from transcript_world import world  # noqa: F401  (fixture)

FOLDER_UNUSABLE = ("the token file's folder must exist and be writable; nothing was "
                   "granted: ")


def grant(world, plan, **kwargs):
    return run("grant", "--endpoint", f"http://127.0.0.1:{world.hub.served.port}",
               "--token-file", world.hub.dir / "admin.token", input=json.dumps(plan), **kwargs)


def plan(**changes):
    return {"project": "proj", "environment": "env", "consumer": "my-agent",
            "approval": "operator: export to my-agent", "file": "agent.token", **changes}


def test_token_lands_in_a_new_private_file_only(world, tmp_path):
    result = grant(world, plan(), cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    path = tmp_path / "agent.token"
    token = path.read_text()
    assert len(token) == 49 and token.endswith("\n")
    token = token.strip()
    assert stat.S_IMODE(os.lstat(path).st_mode) == 0o600
    grant_id = hashlib.sha256(token.encode()).hexdigest()
    assert result.stdout == (
        f'Consumer token for "my-agent" in proj/env written to {path}\n'
        f'Grant id (to revoke it, kind "token"): {grant_id}\n')
    assert token not in result.stdout + result.stderr

    # The file works as the consumer's token file.
    listed = run("request", "--endpoint", f"http://127.0.0.1:{world.hub.served.port}",
                 "--token-file", path, "--method", "sessions_list", input="{}")
    assert listed.returncode == 0, listed.stderr
    assert json.loads(listed.stdout)["data"] == []


def test_nothing_is_granted_when_the_file_cannot_be_written(world, tmp_path):
    existing = tmp_path / "taken.token"
    existing.write_text("keep me\n")
    before = world.revision()
    cases = [
        (plan(file=str(existing)), f"{existing} already exists; name a new file"),
        (plan(file=""), 'grant plan needs "file": the new file to write the consumer token to'),
        (plan(environment="prod", file=str(tmp_path / "new.token")), "unknown scope"),
        (plan(consumer=""), "consumer and export approval required"),
        ({**plan(), "scope": "x"}, 'grant plan: json: unknown field "scope"'),
        # The token file's folder is missing or is not a folder.
        (plan(file=str(tmp_path / "missing" / "new.token")),
         FOLDER_UNUSABLE + f"stat {tmp_path}/missing: no such file or directory"),
        (plan(file=str(existing / "new.token")),
         FOLDER_UNUSABLE + f"stat {existing}: not a directory"),
    ]
    for body, error in cases:
        result = grant(world, body, cwd=tmp_path)
        assert (result.returncode, result.stderr, result.stdout) == (1, error + "\n", ""), body
    assert existing.read_text() == "keep me\n"
    assert sorted(os.listdir(tmp_path)) == sorted(["taken.token", "root", "state"])
    assert world.revision() == before
