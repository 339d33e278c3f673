"""A running hub with a registered project, transcript fixtures rewritten
into it, and an independent model of which transcript records become
messages.

    world = World(tmp_path)        # init + serve + project + grant
    path = world.fixture("spotter-1.jsonl")
    status, reply = world.admin("import", world.import_body(path))
    expected = model(path.read_bytes(), world.root, world.session)
"""

import hashlib
import json
import os
import pathlib

import pytest

import conftest
from conftest import run

# Transcripts written by a real coding agent (see SOURCES.md there).
FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "transcripts"

COVERAGE = ("snapshot-visible-text-only; no tools/thinking/branch reconstruction; "
            "no live freshness guarantee")
MALFORMED = "snapshot must be valid UTF-8 with complete LF-terminated records"

# The Unicode White_Space set.
WHITE_SPACE = set(map(chr, [*range(0x09, 0x0E), 0x20, 0x85, 0xA0, 0x1680,
                            *range(0x2000, 0x200B), 0x2028, 0x2029, 0x202F,
                            0x205F, 0x3000]))


def go_quote(text):
    """The hub's JSON string form of a text."""
    out = ['"']
    for ch in text:
        code = ord(ch)
        if ch in '"\\':
            out.append("\\" + ch)
        elif ch in "\b\f\n\r\t":
            out.append({"\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t"}[ch])
        elif code < 0x20 or ch in "<>&":
            out.append("\\u%04x" % code)
        elif ch in "\u2028\u2029":
            out.append("\\u%04x" % code)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def key(*parts):
    return hashlib.sha256(("[" + ",".join(map(go_quote, parts)) + "]").encode()).hexdigest()


def sha(data):
    if isinstance(data, str):
        data = data.encode()
    return hashlib.sha256(data).hexdigest()


class Hub:
    """The shared fixture's `vantorel serve` on a fresh state directory,
    restartable (the state directory outlives each process)."""

    def __init__(self, state_dir):
        self.dir = pathlib.Path(state_dir)
        result = run("init", "--dir", self.dir)
        assert result.returncode == 0, result.stderr
        self.admin_token = (self.dir / "admin.token").read_text().strip()
        self.served = None

    def start(self):
        self.served = conftest.Hub(self.dir)

    def stop(self):
        if self.served:
            status, err = self.served.stop()
            assert status == 0, err
        self.served = None

    def call(self, method, body, token):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        status, _, text = self.served.request(method, data, token=token)
        return status, json.loads(text)


class World:
    """A hub with project "proj"/"env" rooted at `root`, one consumer token,
    and a temporary place for transcripts."""

    session = "session-under-test"

    def __init__(self, tmp_path):
        self.tmp = pathlib.Path(tmp_path)
        self.root = str((self.tmp / "root").resolve())
        os.mkdir(self.root)
        self.hub = Hub(self.tmp / "state")
        self.hub.start()
        status, reply = self.admin("project", {"project": "proj", "environment": "env",
                                               "root": self.root, "approval": "ok"})
        assert status == 200, reply
        self.token, self.grant = self.new_token()

    def close(self):
        self.hub.stop()

    def new_token(self, consumer="agent"):
        status, reply = self.admin("grant", {"project": "proj", "environment": "env",
                                             "consumer": consumer, "approval": "ok"})
        assert status == 200, reply
        return reply["data"]["token"], reply["data"]["id"]

    def admin(self, method, body):
        return self.hub.call(method, body, self.hub.admin_token)

    def read(self, method, body, token=None):
        return self.hub.call(method, body, token or self.token)

    def revision(self):
        status, reply = self.admin("health", b"")
        assert status == 200, reply
        return reply["revision"]

    def import_body(self, path, generation="g1", session=None):
        return {"project": "proj", "environment": "env", "path": str(path),
                "session": session or self.session, "generation": generation,
                "approval": "operator approved"}

    def import_file(self, path, generation="g1"):
        return self.admin("import", self.import_body(path, generation))

    def fixture(self, name, lines=None):
        """Copies fixture `name` into the temporary directory with every
        object line's "cwd" and "sessionId" pointed at this world; returns the
        copy's path. `lines` keeps only that slice of the lines."""
        data = (FIXTURES / name).read_bytes()
        return self.write(name, rewrite(data, self.root, self.session, lines))

    def write(self, name, data):
        path = self.tmp / name
        path.write_bytes(data if isinstance(data, bytes) else data.encode())
        return path

    def read_message(self, message_id, body_hash, limit=0):
        """The whole body of a message, read window by window."""
        text, offset = b"", 0
        while offset is not None:
            status, reply = self.read("evidence_read", {"id": message_id, "hash": body_hash,
                                                        "offset": offset, "limit": limit})
            assert status == 200, reply
            data = reply["data"]
            assert data["start"] == offset
            text += data["text"].encode()
            offset = data["next_offset"]
        return text.decode()


def rewrite(data, root, session, lines=None):
    pieces = data.split(b"\n")
    terminated = pieces[-1] == b""
    if terminated:
        pieces.pop()
    if lines is not None:
        pieces, terminated = pieces[lines], True
    out = []
    for piece in pieces:
        try:
            record = json.loads(piece)
        except ValueError:
            record = None
        if isinstance(record, dict):
            if "cwd" in record:
                record["cwd"] = root
            if "sessionId" in record:
                record["sessionId"] = session
            piece = json.dumps(record, ensure_ascii=False, separators=(",", ":")).encode()
        out.append(piece)
    return b"\n".join(out) + (b"\n" if terminated else b"")


class Refused(Exception):
    pass


def _fields(pairs, names):
    """Go-style member matching: exact name, else case-insensitively; later
    members override earlier ones."""
    values = {}
    for name, value in pairs:
        field = name if name in names else next(
            (n for n in names if n.lower() == name.lower()), None)
        if field is not None:
            values[field] = value
    return values


def _text(value, line, kinds=(str,)):
    if value is not None and not isinstance(value, kinds):
        raise Refused(f"invalid JSON at line {line}")
    return value


def model(data, root, session):
    """What importing `data` should answer: the error text, or a dict with
    lines, skipped and the visible messages as (uuid, role, text, line)."""
    try:
        if not data or not data.endswith(b"\n"):
            raise Refused(MALFORMED)
        try:
            data.decode("utf-8")
        except UnicodeDecodeError:
            raise Refused(MALFORMED)
        lines = data.split(b"\n")[:-1]
        seen, visible, skipped = set(), [], 0
        for n, raw in enumerate(lines, 1):
            line = raw.decode()
            if line.strip("".join(WHITE_SPACE)) == "":
                raise Refused(f"invalid blank record at line {n}")
            try:
                value = json.loads(line, object_pairs_hook=lambda pairs: ("obj", pairs))
            except ValueError:
                raise Refused(f"invalid JSON at line {n}")
            if value is None:
                skipped += 1
                continue
            if not (isinstance(value, tuple) and value[0] == "obj"):
                raise Refused(f"invalid JSON at line {n}")
            r = _fields(value[1], ["type", "uuid", "sessionId", "cwd", "timestamp",
                                   "isSidechain", "isMeta", "isCompactSummary", "message"])
            for name in ["type", "uuid", "sessionId", "cwd", "timestamp"]:
                _text(r.get(name), n)
            for name in ["isSidechain", "isMeta", "isCompactSummary"]:
                _text(r.get(name), n, (bool,))
            message = r.get("message")
            if message is not None and not (isinstance(message, tuple) and message[0] == "obj"):
                raise Refused(f"invalid JSON at line {n}")
            m = _fields(message[1], ["role", "content"]) if message else {}
            _text(m.get("role"), n)
            kind = r.get("type") or ""
            if kind not in ("user", "assistant"):
                skipped += 1
                continue
            cwd = r.get("cwd") or ""
            if (not cwd.startswith("/") or os.path.realpath(cwd) != root
                    or (r.get("sessionId") or "") != session):
                raise Refused(f"SOURCE_OWNERSHIP_MISMATCH at line {n}")
            uuid = r.get("uuid") or ""
            if not uuid or uuid in seen:
                raise Refused(f"missing/duplicate native id at line {n}")
            seen.add(uuid)
            if r.get("isSidechain") or r.get("isMeta") or r.get("isCompactSummary"):
                skipped += 1
                continue
            if (m.get("role") or "") != kind:
                raise Refused(f"role mismatch at line {n}")
            if "content" not in m:
                raise Refused(f"unsupported message content at line {n}")
            content = m["content"]
            if content is None or isinstance(content, str):
                text = content or ""
            elif isinstance(content, list):
                texts = []
                for part in content:
                    if part is None:
                        skipped += 1
                        continue
                    if not (isinstance(part, tuple) and part[0] == "obj"):
                        raise Refused(f"unsupported message content at line {n}")
                    p = _fields(part[1], ["type", "text"])
                    for name in ["type", "text"]:
                        if p.get(name) is not None and not isinstance(p[name], str):
                            raise Refused(f"unsupported message content at line {n}")
                    if p.get("type") == "text":
                        texts.append(p.get("text") or "")
                    else:
                        skipped += 1
                text = "\n".join(texts)
            else:
                raise Refused(f"unsupported message content at line {n}")
            if not text:
                skipped += 1
                continue
            if len(text.encode()) > 1048576:
                raise Refused(f"MESSAGE_TOO_LARGE at line {n}; entire snapshot rejected")
            visible.append((uuid, kind, text, n))
        if not visible:
            raise Refused("no visible messages; nothing imported")
        return {"lines": len(lines), "skipped": skipped, "visible": visible}
    except Refused as refused:
        return str(refused)


@pytest.fixture
def world(tmp_path):
    """A fresh hub world for one test."""
    w = World(tmp_path)
    yield w
    w.close()
