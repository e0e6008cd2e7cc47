"""IPv6 clients are counted by their /64: one host is usually given a whole
prefix, so many of its addresses together are one source for every count
the relay keeps for its own protection (connections not logged in yet,
logins without a certificate, enrollment exchanges), while an address of
another /64 still gets in.

The relay runs in a network namespace that the test makes (as root), bound
to [::], with addresses of two /64 prefixes on the namespace's loopback;
the test's own sockets are made inside it."""
import contextlib
import ctypes
import os
import secrets
import socket
import subprocess

import paramiko
import pytest

from test_after_login import enroll_login
from test_before_login import first_bytes, limited_relay
from test_enroll_made_up_tokens import PER_ADDRESS, made_up_token, trickling_machine
from test_jump import keygen, wait_until
from test_jump_machine import HAVE_MACHINE

PREFIX_A = "2001:db8:a::"  # one host's /64
PREFIX_B = "2001:db8:b::"  # someone else's
RELAY_ADDR = "2001:db8:f::1"
MANY = 40  # addresses of prefix A
PORT = 2222  # the relay's port inside the namespace

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, timeout=60, check=check)


class Namespace:
    """A private network namespace with loopback only: addresses 1 to MANY
    of prefix A, address 1 of prefix B and the relay's address."""

    def __init__(self, name):
        self.name = name
        self.a = [f"{PREFIX_A}{i:x}" for i in range(1, MANY + 1)]
        self.b = f"{PREFIX_B}1"
        _ip("-n", name, "link", "set", "lo", "up")
        batch = "".join(f"addr add {a}/64 dev lo nodad\n" for a in [*self.a, self.b, RELAY_ADDR])
        subprocess.run(["ip", "-n", name, "-batch", "-"], input=batch, text=True, check=True, timeout=60)
        self.inside = ("ip", "netns", "exec", name)

    @contextlib.contextmanager
    def entered(self):
        """The calling thread inside the namespace (sockets made meanwhile
        stay there)."""
        own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        target = os.open(f"/run/netns/{self.name}", os.O_RDONLY)
        try:
            if _libc.setns(target, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
            try:
                yield
            finally:
                if _libc.setns(own, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns back")
        finally:
            os.close(own)
            os.close(target)

    def connect(self, source, port=PORT):
        with self.entered():
            s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
            s.settimeout(60)
            s.bind((source, 0))
            s.connect((RELAY_ADDR, port))
        return s

    def relay(self, procs, relay_bin, tmp_path, nofile, **env):
        return limited_relay(procs, relay_bin, tmp_path, nofile, inside=self.inside, listen="::", port=PORT, **env)


@pytest.fixture
def ns():
    if os.geteuid() != 0:
        pytest.skip("making a network namespace needs root")
    name = f"qs-test-{os.getpid()}-{secrets.token_hex(3)}"
    made = _ip("netns", "add", name, check=False)
    if made.returncode != 0:
        pytest.skip(f"cannot make a network namespace: {made.stderr.strip()}")
    try:
        yield Namespace(name)
    finally:
        _ip("netns", "delete", name, check=False)


def stranger_key(tmp_path):
    return paramiko.Ed25519Key.from_private_key_file(str(keygen(tmp_path / "stranger")))


def test_one_prefix_is_one_source_before_login(procs, relay_bin, tmp_path, ns):
    # 256 descriptors: 32 connections not logged in, 8 of them per source.
    relay = ns.relay(procs, relay_bin, tmp_path, 256)
    held = [ns.connect(a) for a in ns.a]
    try:
        first = [first_bytes(s) for s in held]
        served = [b for b in first if b and b.startswith(b"SSH-2.0-")]
        # 40 addresses of one /64 hold 8 places, not all 32.
        assert len(served) == 8, first
        # Someone from another /64 gets in and logs in meanwhile.
        t = enroll_login(PORT, None, stranger_key(tmp_path), sock=ns.connect(ns.b))
        assert t is not None, relay.log()[-2000:]
        t.close()
    finally:
        for s in held:
            s.close()


def test_one_prefix_is_one_source_for_logins_without_a_certificate(procs, relay_bin, tmp_path, ns):
    # 256 descriptors: 32 logins as enroll at once, 4 of them per source.
    relay = ns.relay(procs, relay_bin, tmp_path, 256)
    key = stranger_key(tmp_path)
    held = []
    try:
        tries = [enroll_login(PORT, None, key, sock=ns.connect(a)) for a in ns.a[:12]]
        held += [t for t in tries if t]
        assert len(held) == 4, relay.log()[-2000:]
        other = enroll_login(PORT, None, key, sock=ns.connect(ns.b))
        assert other is not None, relay.log()[-2000:]
        held.append(other)
    finally:
        for t in held:
            t.close()


def busy_text(address):
    return (f"quillstream-relay: too many enrollments are running for {address} (at most {PER_ADDRESS} at once); "
            "try again when one has finished\n")


@pytest.mark.skipif(not HAVE_MACHINE, reason="the test machine is not built")
def test_one_prefix_is_one_source_for_enrollment_exchanges(procs, relay_bin, tmp_path, ns):
    machine, machine_addr = trickling_machine(procs, tmp_path, inside=ns.inside)
    token = made_up_token(tmp_path, [machine_addr], seed="trickle")
    relay = ns.relay(procs, relay_bin, tmp_path, 1024)
    key = stranger_key(tmp_path)
    logins = []
    try:
        # Four addresses of one /64 ask three times each: four exchanges run.
        logins = [enroll_login(PORT, None, key, sock=ns.connect(a)) for a in ns.a[:4]]
        assert all(logins), relay.log()[-2000:]
        asked = []
        for t in logins:
            for _ in range(3):
                ch = t.open_session(timeout=60)
                ch.exec_command(token)
                asked.append(ch)
        assert wait_until(lambda: sum(ch.exit_status_ready() for ch in asked) >= len(asked) - PER_ADDRESS, 120)
        refused = [ch for ch in asked if ch.exit_status_ready()]
        assert len(refused) == len(asked) - PER_ADDRESS
        for ch in refused:
            assert ch.recv_exit_status() == 1
            err = ch.makefile_stderr().read().decode()
            assert err in [busy_text(a) for a in ns.a[:4]], err
        assert wait_until(lambda: machine.stdout.count("enroll: connection") == PER_ADDRESS, 60), machine.stdout
        # Someone from another /64 gets an exchange of their own.
        other = enroll_login(PORT, None, key, sock=ns.connect(ns.b))
        assert other is not None
        logins.append(other)
        ch = other.open_session(timeout=60)
        ch.exec_command(token)
        assert wait_until(lambda: machine.stdout.count("enroll: connection") == PER_ADDRESS + 1, 60), machine.stdout
        assert not ch.exit_status_ready()
        assert machine.stdout.count("enroll: connection") == PER_ADDRESS + 1
    finally:
        for t in logins:
            if t:
                t.close()
