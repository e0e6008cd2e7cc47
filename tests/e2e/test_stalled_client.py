"""A logged-in client that stops reading its socket while the relay has more
to send than the socket buffers hold (a forward whose machine floods). The
connection's thread must not wait in a send to it, what the relay holds for
it stays bounded, and the inactivity timeout ends the connection, giving back
its thread and its descriptors. The relay is read from outside, in /proc."""
import os
import platform
import socket
import time

import pytest

from test_before_login import count_fds, count_threads
from test_channel_bounds import login, relay_env, rss_kib
from test_jump import Relay, keygen, sign, wait_until
from test_jump_integrity import Service
from test_jump_machine import HAVE_MACHINE, Machine

# Seconds without traffic after which the relay ends a logged-in connection.
IDLE = 5
# What the relay may hold for the stalled client, over its resident size
# before the client came (a sanitizer build; the output limit is 1 MiB).
RSS_BOUND_KIB = 64 * 1024
# How long the relay may take to end the connection once nothing moves,
# under the load of a full parallel test run.
END_WAIT = 120
# The system call a thread waiting to send to a socket sits in.
SENDTO = {"x86_64": 44, "aarch64": 206}.get(platform.machine())


class StallingSocket:
    """A client's TCP socket with small kernel buffers, handed to paramiko,
    whose reads can be stopped: paramiko then sees only timeouts, and the
    relay's bytes pile up until the client's TCP window is closed."""

    def __init__(self, port):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
        self.sock.connect(("127.0.0.1", port))
        self.reading = True

    def stop_reading(self):
        self.reading = False

    def recv(self, n):
        if not self.reading:
            time.sleep(0.1)
            raise socket.timeout()
        return self.sock.recv(n)

    def __getattr__(self, name):
        return getattr(self.sock, name)


class Flood(Service):
    """A loopback service that sends the same 64 KiB to every connection
    until it breaks, and counts what it could send."""

    sent = 0

    def _serve(self, conn):
        block = bytes(range(256)) * 256
        with conn:
            try:
                while True:
                    conn.sendall(block)
                    self.sent += len(block)
            except OSError:
                pass


def settled(read, quiet=2.0, timeout=120.0):
    """Waits until `read()` has not changed for `quiet` seconds."""
    deadline = time.monotonic() + timeout
    last, since = read(), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.2)
        now = read()
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            return last
    raise AssertionError(f"still changing after {timeout} s")


def threads_in_send(pid):
    """The relay's threads that wait in a send, over a few samples."""
    waiting = None
    for _ in range(10):
        now = set()
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/syscall") as f:
                    if f.read().split()[0] == str(SENDTO):
                        now.add(tid)
            except (OSError, IndexError):
                pass
        waiting = now if waiting is None else waiting & now
        time.sleep(0.1)
    return waiting


@pytest.fixture
def flood():
    f = Flood()
    yield f
    f.close()


@pytest.mark.skipif(SENDTO is None, reason="the send system call's number is not known here")
@pytest.mark.skipif(not HAVE_MACHINE, reason="the test machine is not built")
def test_a_client_that_stops_reading_a_forward_is_ended_by_the_inactivity_timeout(procs, relay_bin, tmp_path,
                                                                                  flood):
    user = keygen(tmp_path / "user")
    machine = Machine(procs, tmp_path, user, target=flood.port)
    sign(machine.key, user, "-V", "-5m:+1h")
    relay = Relay(procs, relay_bin, tmp_path, env=relay_env(
        QUILLSTREAM_RELAY_INACTIVITY_TIMEOUT=str(IDLE), QUILLSTREAM_TRANSPORT_ADDRS=str(machine.address_book)))
    pid = relay.proc.p.pid
    fds, threads, rss = count_fds(pid), count_threads(pid), rss_kib(pid)
    sock = StallingSocket(relay.port)
    t = login(relay, user, "qs", f"{user}-cert.pub", sock=sock)
    try:
        # The largest window: only the client's socket holds the relay back.
        chan = t.open_channel("direct-tcpip", (machine.id, 22), ("127.0.0.1", 0), timeout=30,
                              window_size=2**31 - 1)
        sock.stop_reading()
        chan.sendall(b"go\n")
        # The relay stops taking the machine's bytes once the client's
        # window is closed and its own bound is reached.
        settled(lambda: flood.sent)
        assert flood.sent > 0
        held = rss_kib(pid) - rss
        assert held < RSS_BOUND_KIB, f"the relay holds {held} KiB for a client that reads nothing"
        # The connection's thread keeps running its timers instead of
        # waiting for the client to make room.
        assert not threads_in_send(pid), "a relay thread waits in a send to the stalled client"
        # Nothing moves: the inactivity timeout ends the connection, and its
        # thread and descriptors come back.
        assert wait_until(lambda: count_threads(pid) <= threads and count_fds(pid) <= fds, END_WAIT), \
            f"threads {count_threads(pid)} (before {threads}), descriptors {count_fds(pid)} (before {fds})"
    finally:
        t.close()
