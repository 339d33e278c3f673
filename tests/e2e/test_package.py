"""Installing vantorel: `cmake --install` rules, the Debian package CPack
builds from them (binary, systemd user unit, README, LICENSE), the unit's
commands, and `version` and `help`.

The package is built here from the build directory of the binary under test
(cpack needs CMake's build tree and dpkg-dev; scripts/setup-deps installs
it). `systemd-analyze verify` runs where systemd is installed."""

import http.client
import json
import os
import pathlib
import re
import shlex
import shutil
import signal
import subprocess

import pytest

from conftest import DEFAULT_TIMEOUT, binary, run

REPO = pathlib.Path(__file__).resolve().parents[2]
UNIT = "usr/lib/systemd/user/vantorel.service"
READY = re.compile(r"^vantorel ready at http://127\.0\.0\.1:(\d+)\n$")
COMMANDS = ["init", "serve", "add", "import", "grant", "status", "claim", "confirm",
            "claims", "request", "mcp", "restore", "export-backup", "pair", "relay",
            "version", "help"]
METHODS = ["health", "project", "grant", "import", "claim", "confirm", "revoke",
           "activity_report", "backup", "overview", "sources_list", "claims_list",
           "grants_list", "denials_list", "message_read", "recall", "context_get",
           "evidence_read", "sessions_list", "dashboard"]


def tool(name):
    path = shutil.which(name)
    if path is None:
        pytest.fail(f"{name} not found: scripts/setup-deps installs it", pytrace=False)
    return path


def version_of(executable):
    result = subprocess.run([executable, "version"], capture_output=True, text=True,
                            timeout=DEFAULT_TIMEOUT, check=False)
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    return result.stdout


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    """(the .deb, its contents extracted into a temporary root)."""
    build = pathlib.Path(binary()).parent
    if not (build / "CPackConfig.cmake").is_file():
        pytest.fail(f"{build} is not a CMake build directory with packaging rules",
                    pytrace=False)
    out = tmp_path_factory.mktemp("package")
    result = subprocess.run(
        [tool("cpack"), "--config", str(build / "CPackConfig.cmake"), "-G", "DEB",
         "-B", str(out)], capture_output=True, text=True, timeout=600, check=False)
    assert result.returncode == 0, result.stdout + result.stderr
    debs = list(out.glob("*.deb"))
    assert len(debs) == 1, result.stdout
    root = out / "root"
    subprocess.run([tool("dpkg-deb"), "-x", str(debs[0]), str(root)], check=True,
                   timeout=DEFAULT_TIMEOUT)
    return debs[0], root


def unit_commands(text):
    """The unit's ExecStartPre and ExecStart command lines, split as
    systemd splits them ("$$" is a literal "$")."""
    found = {}
    for line in text.splitlines():
        key, _, value = line.partition("=")
        if key in ("ExecStartPre", "ExecStart"):
            found[key] = shlex.split(value.replace("$$", "$"))
    return found


def test_version_and_help():
    version = run("version")
    assert (version.returncode, version.stdout, version.stderr) == (0, "vantorel 0.1.0\n", "")
    help_ = run("help")
    assert (help_.returncode, help_.stderr) == (0, "")
    listed = re.findall(r"^  ([a-z][a-z_-]*) ", help_.stdout, re.MULTILINE)
    assert listed == COMMANDS + METHODS


def test_package_holds_binary_unit_readme_and_license(package):
    deb, root = package
    fields = subprocess.run([tool("dpkg-deb"), "-f", str(deb), "Package", "Version"],
                            capture_output=True, text=True, check=True).stdout
    assert fields == f"Package: vantorel\nVersion: {version_of(binary()).split()[1]}\n"
    files = sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file())
    assert files == sorted(["usr/bin/vantorel", UNIT, "usr/share/doc/vantorel/README.md",
                            "usr/share/doc/vantorel/LICENSE"])
    assert (root / "usr/share/doc/vantorel/LICENSE").read_bytes() == (REPO / "LICENSE").read_bytes()
    commands = unit_commands((root / UNIT).read_text())
    assert commands["ExecStart"] == ["/usr/bin/vantorel", "serve", "--dir", "%S/vantorel"]


def test_extracted_binary_initialises_serves_and_stops(package, tmp_path):
    _, root = package
    executable = str(root / "usr/bin/vantorel")
    assert version_of(executable) == version_of(binary())
    state = tmp_path / "state"
    init = subprocess.run([executable, "init", "--dir", str(state)], capture_output=True,
                          text=True, timeout=DEFAULT_TIMEOUT, check=False)
    assert (init.returncode, init.stdout) == (
        0, "Initialized private authority. Admin credential: <state-dir>/admin.token\n")
    serve_and_stop([executable, "serve", "--dir", str(state), "--listen", "127.0.0.1:0"], state)


def serve_and_stop(command, state):
    """Starts `command` (a serve), checks health with the admin credential,
    stops it with SIGTERM as systemd does, and expects a clean exit."""
    hub = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        ready = READY.match(hub.stderr.readline())
        assert ready, "serve did not start"
        conn = http.client.HTTPConnection("127.0.0.1", int(ready.group(1)), timeout=DEFAULT_TIMEOUT)
        token = (state / "admin.token").read_text().strip()
        conn.request("POST", "/v1/health", body=b"{}", headers={"Authorization": "Bearer " + token})
        reply = conn.getresponse()
        assert reply.status == 200
        assert json.loads(reply.read())["data"]["status"] == "ready"
        conn.close()
        hub.send_signal(signal.SIGTERM)
        _, err = hub.communicate(timeout=DEFAULT_TIMEOUT)
        assert (hub.returncode, err) == (0, "")
    finally:
        if hub.poll() is None:
            hub.kill()
            hub.communicate()


def test_unit_initialises_on_first_start_only_then_serves(package, tmp_path):
    """The unit's own command lines, run as systemd would run them with %S
    standing for the user's state directory."""
    _, root = package
    executable = str(root / "usr/bin/vantorel")
    state_home = tmp_path / "state-home"
    commands = unit_commands((root / UNIT).read_text())

    def expand(words):
        return [w.replace("%S", str(state_home)).replace("/usr/bin/vantorel", executable)
                for w in words]

    pre = expand(commands["ExecStartPre"])
    first = subprocess.run(pre, capture_output=True, text=True, timeout=DEFAULT_TIMEOUT)
    assert (first.returncode, first.stderr) == (0, "")
    assert "Initialized private authority" in first.stdout
    token = (state_home / "vantorel" / "admin.token").read_text()
    again = subprocess.run(pre, capture_output=True, text=True, timeout=DEFAULT_TIMEOUT)
    assert (again.returncode, again.stdout, again.stderr) == (0, "", "")
    assert (state_home / "vantorel" / "admin.token").read_text() == token
    serve_and_stop(expand(commands["ExecStart"]) + ["--listen", "127.0.0.1:0"],
                   state_home / "vantorel")


def test_systemd_accepts_the_unit(package, tmp_path):
    analyze = shutil.which("systemd-analyze")
    if analyze is None:
        pytest.skip("systemd-analyze not installed (systemd is not on this machine)")
    _, root = package
    # The unit names the binary where the package puts it; point it at the
    # extracted one, which verify checks is executable.
    unit = tmp_path / "vantorel.service"
    unit.write_text((root / UNIT).read_text().replace("/usr/bin/vantorel",
                                                      str(root / "usr/bin/vantorel")))
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    result = subprocess.run([analyze, "verify", "--user", str(unit)], capture_output=True,
                            text=True, timeout=DEFAULT_TIMEOUT,
                            env={**os.environ, "XDG_RUNTIME_DIR": str(runtime)})
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    text = unit.read_text()
    for setting in ["Restart=on-failure", "KillSignal=SIGTERM", "TimeoutStopSec=20"]:
        assert setting in text.splitlines()


def test_install_rules_name_the_installed_binary(tmp_path):
    build = pathlib.Path(binary()).parent
    prefix = tmp_path / "usr" / "local"
    result = subprocess.run([tool("cmake"), "--install", str(build), "--prefix", str(prefix)],
                            capture_output=True, text=True, timeout=600, check=False)
    assert result.returncode == 0, result.stdout + result.stderr
    assert version_of(str(prefix / "bin/vantorel")) == version_of(binary())
    commands = unit_commands((prefix / "lib/systemd/user/vantorel.service").read_text())
    assert commands["ExecStart"][0] == str(prefix / "bin/vantorel")
    assert commands["ExecStartPre"][-2] == str(prefix / "bin/vantorel")
    assert (prefix / "share/doc/vantorel/README.md").is_file()
