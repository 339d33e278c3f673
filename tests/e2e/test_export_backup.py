"""`vantorel export-backup`: a backup copied off the state directory and
checked against its manifest, and the disaster the copy is for: a new state
directory made from the copy, `policy.sqlite` and `admin.token` alone."""

import hashlib
import os
import pathlib
import shutil

from conftest import Hub, run
from transcript_world import World

EXPORTED = "Backup copied to {}\ndata.sqlite matches its manifest after the copy (sha256 {})\n"


def take_backup(world):
    status, reply = world.admin("backup", {})
    assert status == 200, reply
    return pathlib.Path(reply["data"]["backup"]), reply["data"]["sha256"]


def test_export_then_restore_on_a_new_disk(tmp_path):
    world = World(tmp_path)
    status, reply = world.import_file(world.fixture("spotter-1.jsonl"))
    assert status == 200, reply
    backup, digest = take_backup(world)
    offsite = tmp_path / "offsite"

    result = run("export-backup", "--backup", backup, offsite)
    assert result.returncode == 0, result.stderr
    copy = offsite / backup.name
    assert result.stdout.startswith(EXPORTED.format(copy, digest)), result.stdout
    assert sorted(p.name for p in copy.iterdir()) == ["data.sqlite", "manifest.json"]
    assert (copy / "manifest.json").read_bytes() == (backup / "manifest.json").read_bytes()
    assert hashlib.sha256((copy / "data.sqlite").read_bytes()).hexdigest() == digest
    for path in (copy, copy / "data.sqlite", copy / "manifest.json"):
        assert oct(path.stat().st_mode & 0o777) in ("0o700", "0o600"), path
    world.close()

    # The disk is lost; what was kept elsewhere makes a new state directory.
    state = world.hub.dir
    for name in ("policy.sqlite", "admin.token"):
        shutil.copy2(state / name, offsite / name)
    new_state = tmp_path / "new-state"
    new_state.mkdir(mode=0o700)
    for name in ("policy.sqlite", "admin.token"):
        shutil.copy2(offsite / name, new_state / name)
        os.chmod(new_state / name, 0o600)
    result = run("restore", "--dir", new_state, "--backup", copy)
    assert result.returncode == 0, result.stderr
    hub = Hub(new_state)
    try:
        status, _, text = hub.request("sessions_list", token=world.token)
        assert status == 200 and '"session":"session-under-test"' in text, text
    finally:
        hub.stop()


def test_export_refusals(tmp_path):
    world = World(tmp_path)
    try:
        backup, _ = take_backup(world)
        state = world.hub.dir
        tampered, _ = take_backup(world)
        with open(tampered / "data.sqlite", "r+b") as f:
            f.seek(100)
            f.write(b"\xff")
        not_backup = tmp_path / "plain"
        not_backup.mkdir()
        (tmp_path / "done").mkdir()
        assert run("export-backup", "--backup", backup, tmp_path / "done").returncode == 0
        cases = [
            (["--backup", backup, state / "copies"],
             f"the copy must go outside the state directory of the backup: {state}"),
            (["--backup", backup, backup], f"the copy must go outside the state directory of "
                                           f"the backup: {state}"),
            (["--backup", tampered, tmp_path / "t"], "BACKUP_HASH_MISMATCH"),
            (["--backup", not_backup, tmp_path / "n"],
             f"not a backup directory (data.sqlite and manifest.json, regular files): "
             f"{not_backup}"),
            (["--backup", backup, tmp_path / "done"],
             f"mkdir {tmp_path / 'done' / backup.name}: file exists"),
            ([tmp_path / "x"], "--backup is required"),
            (["--backup", backup], "export-backup takes one destination directory, outside "
                                   "the state directory"),
        ]
        for args, error in cases:
            result = run("export-backup", *args)
            assert (result.returncode, result.stderr) == (1, error + "\n"), args
        assert not (state / "copies").exists()
    finally:
        world.close()
