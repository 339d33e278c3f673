"""`vantorel claim`, `confirm` and `claims`: a claim from a quote, without
hand-copied hashes, offsets or revisions; and `vantorel grant FILE` with
plain arguments."""

import http.server
import json
import os
import threading

import pytest

from conftest import run
from hubs import write_token
from transcript_world import World

QUOTE = "Phoenix server is starting in the background."


@pytest.fixture
def world(tmp_path):
    world = World(tmp_path)
    status, reply = world.import_file(world.fixture("spotter-1.jsonl"))
    assert status == 200, reply
    world.admin_file = write_token(tmp_path / "admin.token", world.hub.admin_token)
    world.endpoint = f"http://127.0.0.1:{world.hub.served.port}"
    yield world
    world.close()


def vantorel(world, *args):
    return run(*args, "--token-file", world.admin_file, "--endpoint", world.endpoint)


def message_with(world, words):
    status, reply = world.read("recall", {"query": words})
    assert status == 200, reply
    return next(i["evidence"][0] for i in reply["data"]["items"] if i["kind"] == "evidence")


def test_claim_from_a_quote_confirmed_and_recalled_first(world):
    ref = message_with(world, "phoenix background")
    result = vantorel(world, "claim", ref["id"], "--quote", QUOTE,
                      "--text", "The Phoenix dev server runs in the background.",
                      "--confirm", "operator: read the session")
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    lines = result.stdout.splitlines()
    status, reply = world.admin("message_read", {"id": ref["id"]})
    body = reply["data"]["body"].encode()
    start = body.index(QUOTE.encode())
    assert lines[0] == (f"Quote found in message {ref['id']} (proj/env, assistant, line "
                        f"{reply['data']['line']}), bytes {start}-{start + len(QUOTE.encode())}")
    claim_id = lines[1].split()[1]
    assert lines[1].startswith(f"Claim {claim_id} filed as a candidate in proj/env (revision ")
    assert lines[2].startswith(f"Claim {claim_id} confirmed (revision {world.revision()})")

    status, reply = world.read("recall", {"query": "phoenix background"})
    assert status == 200, reply
    first = reply["data"]["items"][0]
    assert (first["id"], first["kind"], first["status"]) == (claim_id, "memory", "active")
    [support] = first["evidence"]
    assert (support["id"], support["start"], support["end"]) == (
        ref["id"], start, start + len(QUOTE.encode()))
    # The cited bytes are the quote.
    evidence = world.read("evidence_read", {"id": ref["id"], "hash": first["evidence"][0]["hash"],
                                            "offset": start, "limit": len(QUOTE.encode())})[1]
    assert evidence["data"]["text"] == QUOTE


def test_candidates_listed_with_their_evidence_then_confirmed(world):
    ref = message_with(world, "phoenix background")
    result = vantorel(world, "claim", ref["id"], "--quote", "Phoenix server",
                      "--text", "Phoenix is the web server.", "--conditions", "in this project")
    assert result.returncode == 0, result.stderr
    claim_id = result.stdout.splitlines()[1].split()[1]
    assert f"Once checked, confirm it: vantorel confirm {claim_id} --note NOTE" in result.stdout

    result = vantorel(world, "claims")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(f"{claim_id}  candidate  proj/env  filed ")
    assert "  claim:      Phoenix is the web server.\n" in result.stdout
    assert "  conditions: in this project\n" in result.stdout
    assert (f'  evidence:   message {ref["id"]} bytes ') in result.stdout
    assert ': "Phoenix server"\n' in result.stdout

    result = vantorel(world, "confirm", claim_id, "--note", "checked")
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    assert vantorel(world, "claims", "--project", "proj", "--environment", "env").stdout == (
        "No candidate claims.\n")
    listed = vantorel(world, "claims", "--all").stdout
    assert f"{claim_id}  active  proj/env" in listed and "  confirmed:  checked\n" in listed


@pytest.mark.parametrize("args,error", [
    (["claim", "--quote", "x", "--text", "y"],
     "claim takes one message id (from recall, evidence_read or message_read)"),
    (["claim", "ID", "--text", "y"],
     "claim needs --quote (the exact text to cite from the message) and --text (the claim)"),
    (["claim", "0" * 48, "--quote", "x", "--text", "y"], "UNAVAILABLE"),
    (["confirm", "--note", "n"], "confirm takes one claim id"),
    (["confirm", "ID"], "confirm needs --note: how you verified the claim"),
    (["claims", "--project", "proj"],
     "claims needs both --project and --environment, or neither (every one)"),
])
def test_claim_command_errors(world, args, error):
    result = vantorel(world, *args)
    assert (result.returncode, result.stderr) == (1, error + "\n"), args


def test_a_quote_that_is_not_in_the_message(world):
    ref = message_with(world, "phoenix background")
    result = vantorel(world, "claim", ref["id"], "--quote", "phoenix server", "--text", "t")
    assert (result.returncode, result.stderr) == (
        1, f"the quote does not occur in the body of message {ref['id']}\n")
    status, reply = world.admin("claims_list", {"project": "proj", "environment": "env"})
    assert reply["data"]["claims"] == []  # nothing was filed


def test_claim_needs_the_administrator(world):
    ref = message_with(world, "phoenix background")
    agent = write_token(world.tmp / "agent.token", world.token)
    result = run("claim", ref["id"], "--quote", QUOTE, "--text", "t", "--token-file", agent,
                 "--endpoint", world.endpoint)
    assert (result.returncode, result.stderr) == (1, "UNAUTHORIZED\n")


def test_grant_with_plain_arguments(world):
    path = world.tmp / "web.token"
    result = vantorel(world, "grant", path, "--project", "proj", "--environment", "env",
                      "--consumer", "web")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(f'Consumer token for "web" in proj/env written to {path}\n')
    assert oct(os.stat(path).st_mode & 0o777) == "0o600"
    status, reply = world.read("sessions_list", {}, token=path.read_text().strip())
    assert status == 200, reply
    status, reply = world.admin("grants_list", {})
    assert reply["data"]["grants"][0]["approval"] == f"operator: vantorel grant {path}"

    for args, error in [
        ([path, "--project", "proj", "--environment", "env", "--consumer", "web"],
         f"{path} already exists; name a new file"),
        ([world.tmp / "x.token", "--project", "proj"],
         "grant FILE needs --project, --environment and --consumer"),
        (["a", "b", "--consumer", "c"],
         "grant takes one new token file (or a JSON plan on --input and no plain argument)"),
    ]:
        result = vantorel(world, "grant", *args)
        assert (result.returncode, result.stderr) == (1, error + "\n"), args


class MovingHub:
    """A hub whose revision moves on at every "health": the claim meets
    REVISION_CONFLICT `conflicts` times before it is accepted."""

    BODY = "the build uses cmake"
    MESSAGE = {"id": "m" * 48, "project": "proj", "environment": "env", "session": "s",
               "generation": "g", "source": "s" * 48, "line": 3, "role": "user",
               "occurred_at": "", "hash": "h" * 64, "size": len(BODY), "offset": 0,
               "body": BODY, "next_offset": None}

    def __init__(self, conflicts):
        self.health = 0
        self.claims = []
        hub = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                method = self.path.removeprefix("/v1/")
                status, reply = 200, {"revision": f"{hub.health}:1"}
                if method == "health":
                    hub.health += 1
                    reply = {"data": {}, "revision": f"{hub.health}:1"}
                elif method == "message_read":
                    reply["data"] = hub.MESSAGE
                elif method == "claim":
                    hub.claims.append(body)
                    if len(hub.claims) <= conflicts:
                        status, reply = 409, {"error": "REVISION_CONFLICT"}
                    else:
                        reply = {"data": {"id": "c" * 48, "status": "candidate"},
                                 "revision": "9:1"}
                data = json.dumps(reply).encode() + b"\n"
                self.send_response(status)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.endpoint = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.mark.parametrize("conflicts", [1, 2])
def test_a_revision_conflict_is_retried_once_after_a_re_read(tmp_path, conflicts):
    hub = MovingHub(conflicts)
    try:
        token = write_token(tmp_path / "admin.token", "a" * 48)
        result = run("claim", "m" * 48, "--quote", "cmake", "--text", "t", "--token-file", token,
                     "--endpoint", hub.endpoint)
    finally:
        hub.close()
    assert [c["expected"] for c in hub.claims] == ["1:1", "2:1"]
    assert all(c["supports"][0]["start"] == 15 and c["supports"][0]["end"] == 20
               for c in hub.claims)
    if conflicts == 1:
        assert (result.returncode, result.stderr) == (0, ""), result.stderr
        assert f"Claim {'c' * 48} filed as a candidate in proj/env (revision 9:1)" in result.stdout
    else:
        assert (result.returncode, result.stderr) == (
            1, "REVISION_CONFLICT: claim sent with revision 2:1, but the hub's revision is now "
               "3:1 (it changed again after a re-read; run the command again)\n")
