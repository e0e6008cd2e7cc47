"""scripts/demo as a newcomer runs it: both logins through the relay are
shown, and nothing it started or made is left behind, whether it ends by
itself or is interrupted with Ctrl-C.

It builds and uses build/release, whatever QS_BUILD_DIR says (CI builds that
first, in its Release stage)."""
import os
import re
import signal
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from conftest import ROOT, clean_env
from test_jump import wait_until

DEMO = ROOT / "scripts" / "demo"
pytestmark = pytest.mark.release_build


def processes_left(session, text):
    """Processes (other than this one) of the session, or whose command line
    holds text."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            cmdline = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
            # Fields after the command's name, which may hold blanks: state, ppid, pgrp, session.
            sid = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[3])
        except (OSError, IndexError, ValueError):
            continue
        if sid == session or text in cmdline:
            found.append(f"{entry.name}: {cmdline}")
    return found


def listening(port):
    """Whether anything listens on the TCP port of 127.0.0.1."""
    hex_port = f":{port:04X} "
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in Path(table).read_text().splitlines()[1:]:
            fields = line.split()
            if hex_port in f"{fields[1]} " and fields[3] == "0A":
                return True
    return False


def start_demo(tmp_path):
    """Starts scripts/demo with its own TMPDIR, in a session of its own as
    from a terminal (Ctrl-C reaches the whole group): the process, its TMPDIR
    and a function that reads its output so far."""
    tmp = tmp_path / "tmp"
    tmp.mkdir(parents=True)
    out_path = tmp_path / "demo.out"
    with open(out_path, "wb") as out:
        p = subprocess.Popen([DEMO], stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                             env=clean_env(TMPDIR=str(tmp)), start_new_session=True)
    return p, tmp, lambda: out_path.read_text(errors="replace")


def kill_demo(p):
    """Kills whatever still runs of a demo."""
    if p.poll() is None:
        os.killpg(p.pid, signal.SIGKILL)
        p.wait()


@pytest.fixture
def demo(tmp_path):
    """A started demo; whatever still runs of it when the test ends is killed."""
    started = start_demo(tmp_path)
    yield started
    kill_demo(started[0])


def assert_nothing_left(p, tmp, output):
    # The TCP ports the demo listens on: sshd's and the relay's.
    ports = [int(p) for p in re.findall(r"(?:sshd listens on|--listen) 127\.0\.0\.1:(\d+)", output)]
    assert ports, output
    # An sshd child whose connection just closed may still be on its way out.
    assert wait_until(lambda: processes_left(p.pid, str(tmp)) == []), processes_left(p.pid, str(tmp))
    assert wait_until(lambda: [p for p in set(ports) if listening(p)] == []), ports
    assert list(tmp.iterdir()) == []


def test_demo_shows_both_logins_and_leaves_nothing(demo):
    p, tmp, output = demo
    status = p.wait(600)
    out = output()
    assert status == 0, out
    # The commands ran in the machine's sshd, on its own port, reached
    # through the test machine; the relay logged both forwards.
    sshd_port = re.search(r"sshd listens on 127\.0\.0\.1:(\d+)", out).group(1)
    logins = re.findall(r"logged in as \S+ on sshd: SSH_CONNECTION=127\.0\.0\.1 \d+ 127\.0\.0\.1 (\d+)\n", out)
    assert logins == [sshd_port, sshd_port], out
    machine = re.search(r"endpoint-id ([0-9a-f]{64})", out).group(1)
    assert "ready: ssh demo-box.quillstream" in out
    assert len(re.findall(r"relay\| .* INFO quillstream_relay: .*: forwarding to " + machine, out)) == 2, out
    assert_nothing_left(p, tmp, out)


def test_ctrl_c_stops_and_removes_everything(demo):
    p, tmp, output = demo
    # Interrupted once the machine, sshd and the relay all run.
    deadline = time.monotonic() + 600
    while "clients: ssh -J" not in output():
        assert p.poll() is None and time.monotonic() < deadline, output()
        time.sleep(0.05)
    os.killpg(p.pid, signal.SIGINT)
    status = p.wait(60)
    out = output()
    assert status == 130, out
    assert "demo: stopped everything and removed" in out
    assert_nothing_left(p, tmp, out)


# The step line printed just before the enrollment pipeline starts.
ENROLL_STEP = "trusts the relay's host key from its banner and enrolls with the token"
INTERRUPTED_RUNS = 32
AT_ONCE = 4


def interrupt_at_enrollment(tmp_path, delay):
    """Runs the demo, sends Ctrl-C to its group `delay` seconds after the
    step line that precedes the enrollment pipeline, and checks that it
    stopped everything and removed its directory; what went wrong, or None."""
    p, tmp, output = start_demo(tmp_path)
    try:
        deadline = time.monotonic() + 600
        while ENROLL_STEP not in output():
            if p.poll() is not None or time.monotonic() > deadline:
                return f"never reached the enrollment step:\n{output()}"
            time.sleep(0.001)
        time.sleep(delay)
        os.killpg(p.pid, signal.SIGINT)
        status = p.wait(60)
        out = output()
        try:
            assert status == 130, out
            assert "demo: stopped everything and removed" in out, out
            assert_nothing_left(p, tmp, out)
        except AssertionError as e:
            return f"Ctrl-C {delay * 1000:.0f} ms after the step, status {status}: {e}"
        return None
    finally:
        kill_demo(p)


def test_ctrl_c_as_the_enrollment_starts_stops_and_removes_everything(tmp_path):
    # Ctrl-C 0 to 60 ms after the step line: while the pipeline's stages are
    # being forked, while they start their commands, and while ssh connects.
    delays = [0.06 * i / INTERRUPTED_RUNS for i in range(INTERRUPTED_RUNS)]
    with ThreadPoolExecutor(AT_ONCE) as pool:
        results = list(pool.map(lambda i: interrupt_at_enrollment(tmp_path / f"run{i}", delays[i]),
                                 range(INTERRUPTED_RUNS)))
    failed = [r for r in results if r is not None]
    assert failed == [], f"{len(failed)} of {INTERRUPTED_RUNS} runs:\n" + "\n\n".join(failed)
