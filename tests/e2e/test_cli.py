"""The process entry and the init command, driven as an operator would."""

import os
import stat

import pytest

from conftest import run

USAGE = "usage: vantorel init|serve|request|mcp|restore|pair|relay [flags]; see README\n"
INITIALIZED = "Initialized private authority. Admin credential: <state-dir>/admin.token\n"
PRIVATE_DIR = "state directory must be private (0700) and not a symlink\n"


def summary(name):
    return (
        f"Usage of {name}:\n"
        "  -backup string\n"
        "    \tbackup directory for offline restore\n"
        "  -cloud string\n"
        "    \tHTTPS Web app origin for pairing\n"
        "  -dir string\n"
        "    \tprivate state directory (required for init/serve/restore)\n"
        "  -endpoint string\n"
        '    \thub endpoint (default "http://127.0.0.1:7341")\n'
        "  -input string\n"
        '    \tJSON input file or - for stdin (default "-")\n'
        "  -listen string\n"
        '    \tloopback listener (default "127.0.0.1:7341")\n'
        "  -method string\n"
        '    \tAPI method for request (default "health")\n'
        "  -token-file string\n"
        "    \t0600 credential file\n"
    )


FLAG_ERROR = "flag provided but not defined: -x\n"


@pytest.mark.parametrize(
    "args, stderr",
    [
        ([], USAGE),
        (["serve", "extra"], "unexpected arguments\n"),
        (["serve", "--dir", "/nonexistent", "--", "extra"], "unexpected arguments\n"),
        (["bogus"], "unknown command\n"),
        (["bogus", "--dir=/x"], "unknown command\n"),
        # The flags are parsed first: the parser writes its line and the summary
        # named after the first argument, then the entry writes the error again.
        (["bogus", "-x"], FLAG_ERROR + summary("bogus") + FLAG_ERROR),
        (["init", "-dir"], "flag needs an argument: -dir\n" + summary("init")
         + "flag needs an argument: -dir\n"),
        (["init", "-h"], summary("init") + "flag: help requested\n"),
        (["serve", "--help"], summary("serve") + "flag: help requested\n"),
        (["init"], "--dir is required\n"),
    ],
)
def test_entry_errors(vantorel, args, stderr):
    result = run(*args)
    assert (result.returncode, result.stdout, result.stderr) == (1, "", stderr)


def test_init_prints_the_fixed_text_and_refuses_a_second_time(state_dir):
    first = run("init", "--dir", state_dir)
    assert (first.returncode, first.stdout, first.stderr) == (0, INITIALIZED, "")
    assert (state_dir / "admin.token").is_file()

    second = run("init", "--dir", state_dir)
    assert (second.returncode, second.stdout, second.stderr) == (1, "", "state already exists\n")


def test_created_files_are_private_whatever_the_callers_umask(tmp_path):
    # Missing parents are created too; all of them must be private.
    top = tmp_path / "a"
    result = run("init", "--dir", top / "b" / "state", preexec_fn=lambda: os.umask(0))
    assert result.returncode == 0, result.stderr

    paths = [top, *top.rglob("*")]
    assert any(p.name == "admin.token" for p in paths)
    loose = {str(p.relative_to(tmp_path)): oct(stat.S_IMODE(p.lstat().st_mode))
             for p in paths if p.lstat().st_mode & 0o077}
    assert loose == {}


def test_init_refuses_an_existing_directory_open_to_others(state_dir):
    state_dir.mkdir(mode=0o755)
    state_dir.chmod(0o755)  # whatever the test runner's umask
    result = run("init", "--dir", state_dir)
    assert (result.returncode, result.stderr) == (1, PRIVATE_DIR)
    # An existing directory's mode is never changed, and nothing is created in it.
    assert stat.S_IMODE(state_dir.stat().st_mode) == 0o755
    assert list(state_dir.iterdir()) == []


def test_init_refuses_a_directory_holding_only_the_credential(state_dir):
    state_dir.mkdir(mode=0o700)
    (state_dir / "admin.token").write_text("0" * 48)
    result = run("init", "--dir", state_dir)
    assert (result.returncode, result.stderr) == (1, "state already exists\n")
    assert (state_dir / "lock").is_file()
