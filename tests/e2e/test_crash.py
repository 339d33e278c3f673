"""Crash safety of the state directory: kills at random moments, damaged
databases."""

import os
import subprocess
import sys

import pytest

from conftest import REPO, run


def test_kills_leave_a_usable_state_directory(vantorel):
    # A short run of the stress script: init killed and run again, then a hub
    # killed while it imports, files and confirms claims and revokes; after
    # each kill the store opens and holds exactly what was answered.
    result = subprocess.run(
        [sys.executable, str(REPO / "bench" / "crash_stress.py"), "--bin", vantorel,
         "--init", "4", "--iterations", "6", "--seed", "9"],
        capture_output=True, text=True, timeout=900, check=False)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("name,size,error", [
    ("data.sqlite", 0, "no such table: meta"),
    ("data.sqlite", 100, "database disk image is malformed"),
    ("policy.sqlite", 4096, "database disk image is malformed"),
])
def test_serve_reports_a_damaged_database(initialized, name, size, error):
    os.truncate(initialized / name, size)
    result = run("serve", "--dir", initialized, "--listen", "127.0.0.1:0")
    assert (result.returncode, result.stderr) == (1, error + "\n")
    result = run("serve", "--dir", initialized, "--listen", "localhost:1")
    assert result.stderr == error + "\n"  # the lock was released
