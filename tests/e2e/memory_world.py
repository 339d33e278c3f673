"""A registered scope with a consumer token and helpers to import transcripts,
file claims and read them back, shared by the claim and recall tests. Works
on the `hub` fixture of conftest.py."""

import hashlib
import json
import uuid


def key(parts):
    """The hub's identifier of a list of texts (ASCII texts only)."""
    text = json.dumps(parts, separators=(",", ":"), ensure_ascii=False)
    return hashlib.sha256(text.encode()).hexdigest()


def body_hash(text):
    return hashlib.sha256(text.encode()).hexdigest()


class World:
    """One project/environment of a running hub, a consumer token for it and a
    counter of imported sessions."""

    def __init__(self, hub, root, project=None, environment="e"):
        self.hub = hub
        self.root = root
        self.project = project or f"p-{unique()}"
        self.environment = environment
        self.sessions = 0
        self.admin_ok("project", {"project": self.project, "environment": environment,
                                  "root": str(root), "approval": "test"})
        grant = self.admin_ok("grant", {"project": self.project, "environment": environment,
                                        "consumer": "reader", "approval": "test"})
        self.token = grant["data"]["token"]

    # Calls -------------------------------------------------------------------

    def call(self, method, body, token):
        status, _, text = self.hub.request(method, json.dumps(body), token=token)
        return status, json.loads(text)

    def admin(self, method, body):
        return self.call(method, body, self.hub.admin)

    def admin_ok(self, method, body):
        status, reply = self.admin(method, body)
        assert status == 200, (method, status, reply)
        return reply

    def read(self, method, body, token=None):
        return self.call(method, body, token or self.token)

    def read_ok(self, method, body):
        status, reply = self.read(method, body)
        assert status == 200, (method, status, reply)
        return reply["data"]

    def revision(self):
        status, reply = self.admin("health", {})
        assert status == 200, reply
        return reply["revision"]

    # Content -----------------------------------------------------------------

    def import_messages(self, messages, tmp_path):
        """Imports (role, text) pairs, oldest first, as one new session.
        Returns the message records: id, hash, body, role, in the same order."""
        self.sessions += 1
        session = f"session-{self.sessions}"
        generation = "g1"
        path = tmp_path / f"{self.project}-{self.environment}-{session}.jsonl"
        out = []
        source = key([self.project, self.environment, session, generation])
        with open(path, "w", encoding="utf-8") as f:
            for n, (role, text) in enumerate(messages):
                native = f"{session}-{n}"
                record = {"type": role, "uuid": native, "sessionId": session,
                          "cwd": str(self.root), "timestamp": f"2026-01-01T00:00:{n:02d}Z",
                          "message": {"role": role, "content": text}}
                f.write(json.dumps(record, ensure_ascii=False) + "\n")
                out.append({"id": key([source, native]), "hash": body_hash(text),
                            "body": text, "role": role})
        self.admin_ok("import", {"project": self.project, "environment": self.environment,
                                 "path": str(path), "session": session,
                                 "generation": generation, "approval": "test"})
        return out

    def claim_body(self, msg, text="Builds use ninja", **extra):
        body = {"project": self.project, "environment": self.environment,
                "text": text, "conditions": "on linux",
                "dependencies": [msg["id"]],
                "supports": [{"id": msg["id"], "hash": msg["hash"], "start": 0,
                              "end": len(msg["body"].encode())}],
                "expected": self.revision()}
        body.update(extra)
        return body

    def create_claim(self, msg, text="Builds use ninja", **extra):
        return self.admin_ok("claim", self.claim_body(msg, text, **extra))["data"]["id"]

    def confirm(self, claim_id, note="checked the build log"):
        return self.admin_ok("confirm", {"id": claim_id, "expected": self.revision(),
                                         "verification": note})

    def recall(self, query, **extra):
        return self.read_ok("recall", dict(query=query, **extra))

    def context(self, query, **extra):
        return self.read_ok("context_get", dict(query=query, **extra))


def unique():
    return uuid.uuid4().hex
