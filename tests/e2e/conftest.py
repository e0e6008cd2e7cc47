"""Shared fixtures for end-to-end tests: the built binaries, free loopback
ports, and processes that are always stopped when a test ends."""
import functools
import os
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("QS_BUILD_DIR", ROOT / "build" / "test"))
RELAY = BUILD / "quillstream-relay"
# Present in sanitizer builds: preloaded into a relay, it runs a leak check of
# the live process on SIGUSR2 (the relay never exits by itself).
LEAK_TRIGGER = BUILD / "bench" / "soak" / "soak_lsan_trigger.so"


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "release_build: meaningful only with a Release build (build/release); "
        "scripts/test runs these in its Release stage")


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def clean_env(**extra):
    """Environment without the relay's own variables, colour off."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("QUILLSTREAM_RELAY_") and k not in ("SPDLOG_LEVEL", "NO_COLOR")}
    env["NO_COLOR"] = "1"
    # Leak checks stay on; the relay is killed by signal in most tests.
    env.setdefault("ASAN_OPTIONS", "detect_leaks=1")
    env.update(extra)
    return env


# A small sanitizer quarantine: freed memory is given back at once, so the
# resident size shows what the relay keeps, not what it has let go of.
SMALL_QUARANTINE = "detect_leaks=1:quarantine_size_mb=4"


class Proc:
    """A started process whose output is collected in files."""

    def __init__(self, args, env, cwd, name):
        self.out_path = Path(cwd) / f"{name}.out"
        self.err_path = Path(cwd) / f"{name}.err"
        self.leak_checked = False
        if Path(args[0]) == RELAY and LEAK_TRIGGER.exists() and "LD_PRELOAD" not in env:
            env = dict(env, LD_PRELOAD=f"{sanitizer_runtime()} {LEAK_TRIGGER}")
            self.leak_checked = True
        self.p = subprocess.Popen(args, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                  stdout=open(self.out_path, "wb"), stderr=open(self.err_path, "wb"))

    @property
    def stdout(self):
        return self.out_path.read_text(errors="replace")

    @property
    def stderr(self):
        return self.err_path.read_text(errors="replace")

    def wait_for(self, predicate, timeout=20.0, what="output"):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate(self.stdout):
                return self.stdout
            if self.p.poll() is not None and not predicate(self.stdout):
                raise AssertionError(f"process exited {self.p.returncode} before {what}:\n"
                                     f"{self.stdout}\n{self.stderr}")
            time.sleep(0.02)
        raise AssertionError(f"timed out waiting for {what}:\n{self.stdout}\n{self.stderr}")

    def check_leaks(self, timeout=120.0):
        """Has a leak-checked relay that is still running look for leaked
        memory now; the sanitizer's report, or None when there is none."""
        if not self.leak_checked or self.p.poll() is not None:
            return None
        start = self.err_path.stat().st_size
        self.p.send_signal(signal.SIGUSR2)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            text = self.err_path.read_bytes()[start:].decode(errors="replace")
            if "leak check: no leaks" in text:
                return None
            if "leak check: " in text:
                return text
            if self.p.poll() is not None:
                return None
            time.sleep(0.05)
        return f"no answer to the leak check within {timeout} s"

    def stop(self):
        if self.p.poll() is None:
            self.p.terminate()
            try:
                self.p.wait(5)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()


@pytest.fixture
def procs(tmp_path):
    started = []

    def start(args, env=None, name=None):
        proc = Proc([str(a) for a in args], env or clean_env(), tmp_path, name or f"p{len(started)}")
        started.append(proc)
        return proc

    yield start
    leaks = [(proc.err_path.name, proc.check_leaks()) for proc in started]
    for proc in started:
        proc.stop()
    leaks = [f"{name}:\n{report}" for name, report in leaks if report]
    if leaks:
        pytest.fail("memory leaked:\n" + "\n".join(leaks), pytrace=False)


@functools.cache
def sanitizer_runtime():
    return subprocess.run(["gcc", "-print-file-name=libasan.so"], capture_output=True, text=True,
                          check=True).stdout.strip()


@pytest.fixture
def relay_bin():
    assert RELAY.exists(), f"relay binary missing: {RELAY}"
    return RELAY
