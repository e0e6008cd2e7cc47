"""Every byte a client sends before its end of input reaches the machine's
service, however late or slowly that service reads: stock `ssh -W` through
the relay (paramiko where a client must leave in a way OpenSSH never does),
the test machine in front of a loopback TCP service that counts and hashes
what it receives, SHA-256 compared on both ends, every run. A forward reaches
the service as soon as it opens, and a transfer cut short reaches the service
as a reset."""
import hashlib
import os
import queue
import socket
import subprocess
import threading
import time

import paramiko
import pytest

from conftest import clean_env
from test_jump import Relay, keygen, sign, wait_until
from test_jump_machine import HAVE_MACHINE, Machine

needs_machine = pytest.mark.skipif(not HAVE_MACHINE, reason="the test machine is not built")


class Service:
    """A TCP service on loopback that the test machine connects its streams
    to. Each connection first sends `greeting`, waits `delay` seconds before
    its first read, then reads at most `rate` bytes a second (None: as fast as
    it can) until the end; the byte count and SHA-256 of each connection are
    queued, or ("reset", count) when the connection was reset."""

    def __init__(self, delay=0.0, rate=None, greeting=b""):
        self.delay, self.rate, self.greeting = delay, rate, greeting
        self.sock = socket.socket()
        # A small receive buffer: the bytes wait in the relay, not here.
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.received = queue.Queue()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            if self.greeting:
                conn.sendall(self.greeting)
            time.sleep(self.delay)
            digest, count = hashlib.sha256(), 0
            chunk = 64 * 1024 if self.rate is None else max(1, self.rate // 20)
            while True:
                try:
                    data = conn.recv(chunk)
                except ConnectionResetError:
                    self.received.put(("reset", count))
                    return
                except OSError:
                    break
                if not data:
                    break
                digest.update(data)
                count += len(data)
                if self.rate is not None:
                    time.sleep(len(data) / self.rate)
            self.received.put((count, digest.hexdigest()))

    def close(self):
        self.sock.close()


def jump_command(relay, machine, user):
    return ["ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
            "-o", f"UserKnownHostsFile={relay.tmp}/known_hosts", "-o", "LogLevel=ERROR", "-i", str(user),
            "-p", str(relay.port), "-W", f"{machine.id}:22", "qs@127.0.0.1"]


def jump_once(relay, machine, user, path, timeout=300):
    """`ssh -W` to the machine with the file as input; the client's result."""
    with open(path, "rb") as stdin:
        return subprocess.run(jump_command(relay, machine, user), stdin=stdin, capture_output=True,
                              timeout=timeout, env=clean_env(HOME=str(relay.tmp)))


def forward_setup(procs, relay_bin, tmp_path, service, **relay_env):
    """A test machine in front of the service, a user certificate it signed,
    and a relay that finds the machine."""
    user = keygen(tmp_path / "user")
    machine = Machine(procs, tmp_path, user, target=service.port)
    sign(machine.key, user, "-V", "-5m:+1h")
    relay = Relay(procs, relay_bin, tmp_path,
                  env=clean_env(QUILLSTREAM_TRANSPORT_ADDRS=str(machine.address_book), **relay_env))
    return relay, machine, user


@needs_machine
@pytest.mark.parametrize("size,delay,rate,runs", [
    # The client's last bytes wait in the relay's SSH layer when its EOF
    # comes in: they must still go out before the stream to the machine ends.
    (11 << 20, 2.0, None, 5),
    # Megabytes are still on their way when the client has finished: the
    # relay keeps sending while the machine catches up.
    (6 << 20, 10.0, None, 3),
    (10 << 20, 0.0, 500_000, 3),
    # Nothing shows that the machine takes bytes for longer than half a
    # minute (a slow reader's credit comes a mebibyte at a time): still no
    # reason to give the rest up.
    (6 << 20, 45.0, None, 2),
], ids=["service-starts-late", "service-pauses-past-the-client", "service-reads-slowly",
        "service-silent-for-45s"])
def test_every_byte_before_the_end_of_input_arrives(procs, relay_bin, tmp_path, size, delay, rate, runs):
    service = Service(delay, rate)
    try:
        relay, machine, user = forward_setup(procs, relay_bin, tmp_path, service)
        for run in range(runs):
            data = os.urandom(size)
            path = tmp_path / "input"
            path.write_bytes(data)
            r = jump_once(relay, machine, user, path)
            assert r.returncode == 0, (run, r.stderr)
            count, digest = service.received.get(timeout=120)
            assert (count, digest) == (len(data), hashlib.sha256(data).hexdigest()), f"run {run}"
    finally:
        service.close()


@needs_machine
def test_bytes_of_a_client_that_leaves_at_once_all_arrive(procs, relay_bin, tmp_path):
    # A raw client sends 10 MiB, then EOF and CLOSE, and ends its side of the
    # TCP connection without waiting for any answer; the service starts
    # reading only 8 s later. (The client's socket is shut for writing, not
    # closed: closing it with unread input would send a TCP reset, and the
    # relay's kernel would drop what it still had in its receive buffer.)
    service = Service(delay=8.0)
    try:
        relay, machine, user = forward_setup(procs, relay_bin, tmp_path, service)
        key = paramiko.Ed25519Key(filename=str(user))
        key.load_certificate(f"{user}-cert.pub")
        for run in range(3):
            data = os.urandom(10 << 20)
            t = paramiko.Transport(("127.0.0.1", relay.port))
            t.start_client(timeout=30)
            t.auth_publickey("qs", key)
            chan = t.open_channel("direct-tcpip", (machine.id, 22), ("127.0.0.1", 0), timeout=30)
            chan.sendall(data)
            chan.shutdown_write()
            chan.close()
            t.sock.shutdown(socket.SHUT_WR)
            assert wait_until(lambda: not t.is_active(), 120)
            t.close()
            count, digest = service.received.get(timeout=300)
            assert (count, digest) == (len(data), hashlib.sha256(data).hexdigest()), f"run {run}"
    finally:
        service.close()


@needs_machine
def test_a_service_that_speaks_first_is_reached(procs, relay_bin, tmp_path):
    # The client writes nothing and waits for the service's greeting.
    greeting = os.urandom(64 << 10)
    service = Service(greeting=greeting)
    try:
        relay, machine, user = forward_setup(procs, relay_bin, tmp_path, service)
        for run in range(3):
            client = subprocess.Popen(jump_command(relay, machine, user), stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      env=clean_env(HOME=str(relay.tmp)))
            got = bytearray()
            reader = threading.Thread(target=lambda: got.extend(client.stdout.read(len(greeting))), daemon=True)
            reader.start()
            reader.join(60)
            client.stdin.close()
            client.wait(60)
            assert hashlib.sha256(got).hexdigest() == hashlib.sha256(greeting).hexdigest(), \
                (run, len(got), client.stderr.read())
            assert client.returncode == 0
            assert service.received.get(timeout=60) == (0, hashlib.sha256(b"").hexdigest())
    finally:
        service.close()


@needs_machine
def test_every_empty_forward_reaches_the_service(procs, relay_bin, tmp_path):
    # The client's input is empty: the stream is opened and finished at once,
    # and the relay's close follows. On one CPU the finish and the close tend
    # to reach the machine together.
    service = Service()
    try:
        relay, machine, user = forward_setup(procs, relay_bin, tmp_path, service)
        cpu = min(os.sched_getaffinity(0))
        for proc in (relay.proc, machine.proc):
            subprocess.run(["taskset", "-a", "-p", "-c", str(cpu), str(proc.p.pid)], check=True,
                           capture_output=True)
        runs = 30
        for run in range(runs):
            r = subprocess.run(jump_command(relay, machine, user), stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=120, env=clean_env(HOME=str(relay.tmp)))
            assert r.returncode == 0, (run, r.stderr)
        empty = (0, hashlib.sha256(b"").hexdigest())
        reached = [service.received.get(timeout=60) for _ in range(runs)]
        assert reached == [empty] * runs
    except queue.Empty:
        pytest.fail(f"not every forward reached the service")
    finally:
        service.close()


@needs_machine
def test_a_transfer_given_up_reaches_the_service_as_a_reset(procs, relay_bin, tmp_path):
    # The service reads nothing for longer than the relay's stall limit
    # (shortened to 5 s): the relay gives the rest up, and the service must
    # not mistake what it got for the whole.
    service = Service(delay=20.0)
    try:
        relay, machine, user = forward_setup(procs, relay_bin, tmp_path, service,
                                             QUILLSTREAM_TRANSPORT_STALL_LIMIT="5")
        data = os.urandom(8 << 20)
        path = tmp_path / "input"
        path.write_bytes(data)
        r = jump_once(relay, machine, user, path)
        assert r.returncode == 0, r.stderr
        got = service.received.get(timeout=120)
        assert got[0] == "reset" and got[1] < len(data), got
    finally:
        service.close()
