"""Online backup and offline restore through the real binary: the round trip,
restoring twice, every refusal with what it leaves behind, and a backup taken
while clients keep importing and reading."""

import hashlib
import json
import os
import pathlib
import shutil
import sqlite3
import stat
import threading
import time

import pytest

import conftest
from conftest import run
from transcript_world import World, world  # noqa: F401  (fixture)

RESTORED = ("Content restored with current revocation authority; "
            "post-backup content may be missing.\n")
AUTHORITY = ("RECOVERY_AUTHORITY_UNAVAILABLE: keep current authority; "
             "snapshot cannot grant access")
HASH_MISMATCH = "BACKUP_HASH_MISMATCH"
INVALID = "invalid backup metadata/integrity"
IN_USE = "authority is in use; stop the hub first"
NOT_REGULAR = "backup file must be a regular file, not a symlink: {backup}/"
MANIFEST_TOO_LARGE = "backup manifest too large"
SCHEMA_MISMATCH = ("invalid backup schema: its tables, indexes, triggers or views are not "
                   "those of a data database")
SPLIT_DATA = ("the state directory holds data.sqlite-wal or data.sqlite-shm without "
              "data.sqlite (an earlier restore stopped part-way): move the files back "
              "from the newest pre-restore- directory first (README, Backup and restore)")
BACKUPS_NOT_DIRECTORY = "backups must be a directory in the state directory, not a symlink"
MANIFEST_KEYS = ["schema", "instance", "data_revision", "policy_revision", "sha256",
                 "authority"]


def digest(path):
    return hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


def import_session(w, session, texts):
    """Imports one transcript of user records into its own session; returns
    the source identifier and the reply's revision."""
    lines = "".join(
        json.dumps({"type": "user", "uuid": f"{session}-{n}", "sessionId": session,
                    "cwd": w.root, "message": {"role": "user", "content": text}}) + "\n"
        for n, text in enumerate(texts))
    path = w.write(session + ".jsonl", lines)
    status, reply = w.admin("import", w.import_body(path, "g1", session))
    assert status == 200, reply
    return reply["data"]["source"], reply["revision"]


def take_backup(w):
    status, reply = w.admin("backup", {})
    assert status == 200, reply
    path = pathlib.Path(reply["data"]["backup"])
    manifest = json.loads((path / "manifest.json").read_text())
    assert reply["data"]["sha256"] == manifest["sha256"] == digest(path / "data.sqlite")
    return path, manifest


def listed(w):
    status, reply = w.read("sessions_list", {})
    assert status == 200, reply
    return {entry["id"] for entry in reply["data"]}


def recalled(w, query):
    status, reply = w.read("recall", {"query": query})
    assert status == 200, reply
    return [item["text"] for item in reply["data"]["items"]]


def restore(state, backup):
    return run("restore", "--dir", state, "--backup", backup)


def snapshot(state):
    """Names in the state directory with each file's digest, and the policy
    revision: what a refused restore must leave unchanged. The lock and the
    policy database's log files (SQLite's, there while it is open) and the
    recall index (derived data that a serving hub rewrites) aside."""
    state = pathlib.Path(state)
    ignored = {"lock", "policy.sqlite-wal", "policy.sqlite-shm", "recall.index.d"}
    files = {p.name: (digest(p) if p.is_file() else "dir") for p in state.iterdir()
             if p.name not in ignored}
    with sqlite3.connect(f"file:{state / 'policy.sqlite'}?mode=ro", uri=True) as db:
        policy = db.execute("SELECT revision FROM meta").fetchone()[0]
    return files, policy


def test_round_trip_and_restoring_twice(world):
    w = world
    kept, _ = import_session(w, "kept", ["alpha before the backup"])
    withdrawn, _ = import_session(w, "withdrawn", ["beta before the backup"])
    backup, manifest = take_backup(w)
    assert list(manifest) == MANIFEST_KEYS
    assert not (backup / "policy.sqlite").exists()
    assert stat.S_IMODE(os.stat(w.hub.dir / "backups").st_mode) == 0o700

    later, _ = import_session(w, "later", ["gamma after the backup"])
    status, reply = w.admin("revoke", {"kind": "source", "id": withdrawn,
                                       "reason": "withdrawn", "expected": w.revision()})
    assert status == 200, reply
    assert listed(w) == {kept, later}
    policy = int(w.revision().split(":")[1])
    w.hub.stop()

    for attempt in (1, 2):
        result = restore(w.hub.dir, backup)
        assert (result.returncode, result.stdout, result.stderr) == (0, RESTORED, "")
        w.hub.start()
        # Content as of the backup; the revocation made after it still holds.
        assert listed(w) == {kept}
        assert recalled(w, "alpha") == ["alpha before the backup"]
        assert recalled(w, "beta") == recalled(w, "gamma") == []
        assert w.revision() == f"{manifest['data_revision']}:{policy + attempt}"
        aside = sorted(p for p in w.hub.dir.iterdir() if p.name.startswith("pre-restore-"))
        assert len(aside) == attempt
        assert (aside[-1] / "data.sqlite").is_file()
        assert stat.S_IMODE(os.stat(aside[-1]).st_mode) == 0o700
        assert not [p for p in w.hub.dir.iterdir() if p.name.startswith("restore-")]
        w.hub.stop()
    w.hub.start()  # the world's teardown stops it


def test_backup_refusals(world, tmp_path):
    w = world
    status, reply = w.admin("backup", {"x": 1})
    assert (status, reply) == (400, {"error": 'json: unknown field "x"'})
    # A consumer is refused before anything is written.
    status, reply = w.read("backup", {})
    assert (status, reply) == (401, {"error": "UNAUTHORIZED"})
    assert not (w.hub.dir / "backups").exists()
    # "backups" as a symbolic link: nothing is written through it, and the
    # mode of its target stays.
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir(mode=0o755)
    elsewhere.chmod(0o755)
    (w.hub.dir / "backups").symlink_to(elsewhere)
    status, reply = w.admin("backup", {})
    assert (status, reply) == (400, {"error": BACKUPS_NOT_DIRECTORY})
    assert list(elsewhere.iterdir()) == []
    assert stat.S_IMODE(os.stat(elsewhere).st_mode) == 0o755
    (w.hub.dir / "backups").unlink()
    # A "backups" directory found wider is set back to 0700.
    os.mkdir(w.hub.dir / "backups", 0o755)
    os.chmod(w.hub.dir / "backups", 0o755)
    first, one = take_backup(w)
    second, two = take_backup(w)
    assert stat.S_IMODE(os.stat(w.hub.dir / "backups").st_mode) == 0o700
    assert first != second
    assert (one["data_revision"], one["policy_revision"]) == (
        two["data_revision"], two["policy_revision"])


@pytest.fixture(scope="module")
def backed_up(tmp_path_factory):
    """A stopped hub's state directory with one import before its backup and
    one after; returns (state, backup, manifest, consumer token)."""
    w = World(tmp_path_factory.mktemp("backed-up"))
    import_session(w, "before", ["delta before"])
    backup, manifest = take_backup(w)
    import_session(w, "after", ["epsilon after"])
    w.close()
    return w.hub.dir, backup, manifest, w.token


def edit_manifest(backup, **changes):
    manifest = json.loads((backup / "manifest.json").read_text())
    for name, value in changes.items():
        if value is None:
            del manifest[name]
        else:
            manifest[name] = value
    (backup / "manifest.json").write_text(json.dumps(manifest))


def flip_byte(backup):
    data = bytearray((backup / "data.sqlite").read_bytes())
    data[len(data) // 2] ^= 0x01
    (backup / "data.sqlite").write_bytes(bytes(data))


def other_revision_in_copy(backup):
    """A copy whose meta row disagrees with the manifest, digest updated."""
    with sqlite3.connect(backup / "data.sqlite") as db:
        db.execute("UPDATE meta SET revision=revision+7")
    db.close()
    edit_manifest(backup, sha256=digest(backup / "data.sqlite"))


def edit_copy(backup, *statements):
    """Changes the copy's schema on purpose and writes its new digest into
    the manifest, as someone who wants it restored would."""
    with sqlite3.connect(backup / "data.sqlite") as db:
        for statement in statements:
            db.execute(statement)
    db.close()
    edit_manifest(backup, sha256=digest(backup / "data.sqlite"))


def replace_with(backup, name, kind):
    """Puts a FIFO, or a symbolic link to a device, in place of a file."""
    path = backup / name
    path.unlink()
    if kind == "fifo":
        os.mkfifo(path, 0o600)
    else:
        path.symlink_to(kind)


# (name, change to the copied backup, expected error or None for success,
#  what the failure leaves: "nothing" or "working copy").
CASES = [
    ("same backup", lambda b, m: None, None, None),
    ("older policy revision", lambda b, m: edit_manifest(b, policy_revision=m["policy_revision"] - 1),
     None, None),
    ("unknown manifest key ignored", lambda b, m: edit_manifest(b, note="x"), None, None),
    ("missing data.sqlite in the state directory", "drop-live", None, None),
    ("another instance", lambda b, m: edit_manifest(b, instance="0" * 48), AUTHORITY, "nothing"),
    ("newer policy revision",
     lambda b, m: edit_manifest(b, policy_revision=m["policy_revision"] + 1), AUTHORITY, "nothing"),
    ("schema 2", lambda b, m: edit_manifest(b, schema=2), AUTHORITY, "nothing"),
    ("missing schema", lambda b, m: edit_manifest(b, schema=None), AUTHORITY, "nothing"),
    ("flipped byte", lambda b, m: flip_byte(b), HASH_MISMATCH, "nothing"),
    ("capitalised digest", lambda b, m: edit_manifest(b, sha256=m["sha256"].upper()),
     HASH_MISMATCH, "nothing"),
    ("meta mismatch", lambda b, m: other_revision_in_copy(b), INVALID, "working copy"),
    ("missing manifest", lambda b, m: (b / "manifest.json").unlink(),
     "open {backup}/manifest.json: no such file or directory", "nothing"),
    ("manifest not JSON", lambda b, m: (b / "manifest.json").write_text('{"schema": 1'),
     "unexpected end of JSON input", "nothing"),
    ("missing backup copy", lambda b, m: (b / "data.sqlite").unlink(),
     "open {backup}/data.sqlite: no such file or directory", "nothing"),
    # Files that are not regular are refused at once, never read.
    ("manifest a FIFO", lambda b, m: replace_with(b, "manifest.json", "fifo"),
     NOT_REGULAR + "manifest.json", "nothing"),
    ("copy a FIFO", lambda b, m: replace_with(b, "data.sqlite", "fifo"),
     NOT_REGULAR + "data.sqlite", "nothing"),
    ("manifest a link to /dev/zero", lambda b, m: replace_with(b, "manifest.json", "/dev/zero"),
     NOT_REGULAR + "manifest.json", "nothing"),
    ("copy a link to /dev/urandom", lambda b, m: replace_with(b, "data.sqlite", "/dev/urandom"),
     NOT_REGULAR + "data.sqlite", "nothing"),
    ("manifest too large", lambda b, m: (b / "manifest.json").write_text(" " * 65537),
     MANIFEST_TOO_LARGE, "nothing"),
    # A copy changed on purpose, its digest recomputed.
    ("trigger deleting older messages", lambda b, m: edit_copy(
        b, "CREATE TRIGGER keep_last AFTER INSERT ON messages "
           "BEGIN DELETE FROM messages WHERE rowid < new.rowid; END"),
     SCHEMA_MISMATCH, "working copy"),
    ("claims dropped", lambda b, m: edit_copy(b, "DROP TABLE claims"),
     SCHEMA_MISMATCH, "working copy"),
    ("messages a view", lambda b, m: edit_copy(
        b, "DROP TABLE messages", "CREATE VIEW messages AS SELECT * FROM sources"),
     SCHEMA_MISMATCH, "working copy"),
    ("extra index", lambda b, m: edit_copy(b, "CREATE INDEX x ON claims(body)"),
     SCHEMA_MISMATCH, "working copy"),
    # A restore killed between its moves left the log without the database.
    ("log without data.sqlite in the state directory", "split-live", SPLIT_DATA, "nothing"),
]


@pytest.mark.parametrize("name,change,error,leaves", CASES, ids=[c[0] for c in CASES])
def test_restore_cases(backed_up, tmp_path, name, change, error, leaves):
    source_state, source_backup, manifest, token = backed_up
    state = tmp_path / "state"
    shutil.copytree(source_state, state)
    backup = tmp_path / "backup"
    shutil.copytree(source_backup, backup)
    if change == "drop-live":
        (state / "data.sqlite").unlink()
    elif change == "split-live":
        (state / "data.sqlite").rename(tmp_path / "moved-aside.sqlite")
        (state / "data.sqlite-wal").write_bytes(b"log")
    else:
        change(backup, manifest)
    before = snapshot(state)

    result = restore(state, backup)
    if error is not None:
        assert (result.returncode, result.stdout, result.stderr) == (
            1, "", error.format(backup=backup) + "\n"), name
        after = snapshot(state)
        if leaves == "nothing":
            assert after == before, name
        else:
            working = [n for n in after[0] if n.startswith("restore-")]
            assert len(working) == 1, after
            assert {n: d for n, d in after[0].items() if n not in working} == before[0]
            assert after[1] == before[1], "the policy revision is unchanged"
        return

    assert (result.returncode, result.stdout, result.stderr) == (0, RESTORED, ""), name
    hub = conftest.Hub(state)
    try:
        status, _, body = hub.request("sessions_list", b"{}", token=token)
        assert status == 200, body
        reply = json.loads(body)
        assert [e["session"] for e in reply["data"]] == ["before"], name
        assert reply["revision"] == f"{manifest['data_revision']}:{before[1] + 1}"
    finally:
        hub.stop()


def test_restore_flags_and_lock(backed_up, tmp_path):
    source_state, source_backup, _, _ = backed_up
    state = tmp_path / "state"
    shutil.copytree(source_state, state)
    result = run("restore", "--backup", source_backup)
    assert (result.returncode, result.stderr) == (1, "--dir is required\n")
    result = run("restore", "--dir", state)
    assert (result.returncode, result.stderr) == (1, "--backup is required\n")

    before = snapshot(state)
    hub = conftest.Hub(state)
    try:
        result = restore(state, source_backup)
        assert (result.returncode, result.stdout, result.stderr) == (1, "", IN_USE + "\n")
        # The lock file deleted, then replaced, under the running hub.
        (state / "lock").unlink()
        result = restore(state, source_backup)
        assert (result.returncode, result.stdout, result.stderr) == (1, "", IN_USE + "\n")
        (state / "lock").unlink()
        (state / "spare").write_bytes(b"")
        (state / "spare").rename(state / "lock")
        result = restore(state, source_backup)
        assert (result.returncode, result.stdout, result.stderr) == (1, "", IN_USE + "\n")
    finally:
        hub.stop()
    assert snapshot(state) == before


def test_backup_while_clients_import_and_read(tmp_path):
    """Backups taken under a stream of imports and reads each hold exactly the
    content of the revision their manifest names: restored, they answer
    sessions_list and recall as the hub answered at that revision."""
    w = World(tmp_path)
    imports = []  # (data revision, source, session)
    answered = {}  # (method, data revision) -> the reply's data
    failures = []
    stop = threading.Event()

    def importer(prefix):
        n = 0
        # Well under the 500 sources that sessions_list can show at once.
        while not stop.is_set() and n < 200:
            session = f"{prefix}{n}"
            try:
                source, revision = import_session(w, session, [f"word{session}x text"])
                imports.append((int(revision.split(":")[0]), source, session))
            except BaseException as e:  # noqa: BLE001  (reported below)
                failures.append(e)
                return
            n += 1

    def read_and_keep(method, body):
        status, reply = w.read(method, body)
        assert status == 200, reply
        answered[(method, int(reply["revision"].split(":")[0]))] = reply["data"]

    def reader():
        while not stop.is_set():
            try:
                read_and_keep("sessions_list", {})
                read_and_keep("recall", {"query": "text"})
            except BaseException as e:  # noqa: BLE001
                failures.append(e)
                return

    threads = [threading.Thread(target=importer, args=(p,)) for p in ("a", "b")]
    threads += [threading.Thread(target=reader) for _ in range(2)]
    for t in threads:
        t.start()
    backups = []
    try:
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            backups.append(take_backup(w))
            time.sleep(0.2)
    finally:
        stop.set()
        for t in threads:
            t.join(conftest.DEFAULT_TIMEOUT)
    assert not failures, failures
    assert w.revision()  # the hub still answers
    # One more backup with the stream stopped, read at its own revision, so
    # that at least one restored copy is compared reply for reply.
    backups.append(take_backup(w))
    read_and_keep("sessions_list", {})
    read_and_keep("recall", {"query": "text"})
    w.close()

    chosen = [backups[0], backups[len(backups) // 2], backups[-1]]
    compared = 0
    for i, (backup, manifest) in enumerate(chosen):
        state = tmp_path / f"copy{i}"
        shutil.copytree(w.hub.dir, state)
        result = restore(state, backup)
        assert result.returncode == 0, result.stderr
        hub = conftest.Hub(state)
        try:
            status, _, body = hub.request("sessions_list", b"{}", token=w.token)
            assert status == 200, body
            got = {e["id"] for e in json.loads(body)["data"]}
            want = {s for rev, s, _ in imports if rev <= manifest["data_revision"]}
            assert got == want, (manifest, len(got), len(want))
            # One session inside the copy and one after it, found and not found.
            inside = [x for x in imports if x[0] <= manifest["data_revision"]]
            outside = [x for x in imports if x[0] > manifest["data_revision"]]
            for entries, found in ((inside[-1:], True), (outside[:1], False)):
                for _, _, session in entries:
                    status, _, body = hub.request(
                        "recall", json.dumps({"query": f"word{session}x"}), token=w.token)
                    assert status == 200, body
                    assert bool(json.loads(body)["data"]["items"]) == found, session
            # Whatever the hub answered at the backup's revision, the copy
            # answers, but for the revision recall quotes: the restore raised
            # the policy revision.
            restored = f'{manifest["data_revision"]}:{manifest["policy_revision"] + 1}'
            for method, body in (("sessions_list", b"{}"), ("recall", b'{"query":"text"}')):
                seen = answered.get((method, manifest["data_revision"]))
                if seen is not None:
                    status, _, reply = hub.request(method, body, token=w.token)
                    assert status == 200, reply
                    data = json.loads(reply)["data"]
                    if method == "recall":
                        assert data.pop("revision") == restored
                        seen = {k: v for k, v in seen.items() if k != "revision"}
                    assert data == seen, (method, manifest)
                    compared += 1
        finally:
            hub.stop()
    assert compared >= 2


def test_recall_right_after_restore_is_exact(world):
    """The recall index of the replaced database is never trusted for the
    restored one, and is never part of a backup."""
    w = world
    import_session(w, "kept", ["alpha kept"])
    backup, _ = take_backup(w)
    assert sorted(p.name for p in backup.iterdir()) == ["data.sqlite", "manifest.json"]
    import_session(w, "gone", ["qz after the backup"])
    assert recalled(w, "qz") == ["qz after the backup"]
    w.hub.stop()  # the index is written on the way out
    assert (w.hub.dir / "recall.index.d" / "MANIFEST").is_file()

    result = restore(w.hub.dir, backup)
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    w.hub.start()
    # New rows take the row numbers that the withdrawn content had in the index.
    import_session(w, "new", ["fresh words"])
    assert recalled(w, "qz") == []
    assert recalled(w, "fresh") == ["fresh words"]
    assert recalled(w, "alpha") == ["alpha kept"]
