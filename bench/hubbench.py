"""What the stress scripts of bench/ share: where the repository is, how a
hub is started on a state directory, and the hub's identifiers computed the
way the hub computes them.

A script in bench/ imports it as `import hubbench` (its own folder is on the
module path when it runs).
"""

import hashlib
import pathlib
import subprocess

REPO = pathlib.Path(__file__).resolve().parents[1]
# The line `vantorel serve` writes to standard error once it answers,
# followed by the port.
READY = "vantorel ready at http://127.0.0.1:"


def start_hub(binary, state, failure=SystemExit):
    """Starts `vantorel serve` on `state` on a port of the system's choice.

    Returns the process and the port; raises `failure` with the hub's
    standard error when it does not report ready."""
    proc = subprocess.Popen(
        [binary, "serve", "--dir", str(state), "--listen", "127.0.0.1:0"],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    line = proc.stderr.readline()
    if not line.startswith(READY):
        proc.kill()
        raise failure("serve did not start: %s%s" % (line, proc.communicate()[1]))
    return proc, int(line[len(READY):])


def go_quote(text):
    """`text` as the hub quotes it inside the JSON array it hashes."""
    out = ['"']
    for ch in text:
        if ch in '"\\':
            out.append("\\" + ch)
        elif ord(ch) < 0x20 or ch in "<>&\u2028\u2029":
            out.append("\\u%04x" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def key(*parts):
    """The hub's identifier of `parts`: the SHA-256 of their JSON array."""
    text = "[" + ",".join(map(go_quote, parts)) + "]"
    return hashlib.sha256(text.encode()).hexdigest()
