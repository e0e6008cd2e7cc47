"""Every byte a client sends before its end of input reaches the machine's
service, however late or slowly that service reads: stock `ssh -W` through
the relay, the test machine in front of a loopback TCP service that counts
and hashes what it receives, SHA-256 compared on both ends, every run."""
import hashlib
import os
import queue
import socket
import subprocess
import threading
import time

import pytest

from conftest import clean_env
from test_jump import Relay, keygen, sign
from test_jump_machine import HAVE_MACHINE, Machine

needs_machine = pytest.mark.skipif(not HAVE_MACHINE, reason="the test machine is not built")


class Service:
    """A TCP service on loopback that the test machine connects its streams
    to. Each connection waits `delay` seconds before its first read, then
    reads at most `rate` bytes a second (None: as fast as it can) until the
    end; the byte count and SHA-256 of each connection are queued."""

    def __init__(self, delay=0.0, rate=None):
        self.delay, self.rate = delay, rate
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
            time.sleep(self.delay)
            digest, count = hashlib.sha256(), 0
            chunk = 64 * 1024 if self.rate is None else max(1, self.rate // 20)
            while True:
                try:
                    data = conn.recv(chunk)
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


def jump_once(relay, machine, user, path, timeout=180):
    """`ssh -W` to the machine with the file as input; the client's result."""
    cmd = ["ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
           "-o", f"UserKnownHostsFile={relay.tmp}/known_hosts", "-o", "LogLevel=ERROR", "-i", str(user),
           "-p", str(relay.port), "-W", f"{machine.id}:22", "qs@127.0.0.1"]
    with open(path, "rb") as stdin:
        return subprocess.run(cmd, stdin=stdin, capture_output=True, timeout=timeout,
                              env=clean_env(HOME=str(relay.tmp)))


@needs_machine
@pytest.mark.parametrize("size,delay,rate,runs", [
    # The client's last bytes wait in the relay's SSH layer when its EOF
    # comes in: they must still go out before the stream to the machine ends.
    (11 << 20, 2.0, None, 5),
    # Megabytes are still on their way when the client has finished: the
    # relay keeps sending while the machine catches up.
    (6 << 20, 10.0, None, 3),
    (10 << 20, 0.0, 500_000, 3),
], ids=["service-starts-late", "service-pauses-past-the-client", "service-reads-slowly"])
def test_every_byte_before_the_end_of_input_arrives(procs, relay_bin, tmp_path, size, delay, rate, runs):
    service = Service(delay, rate)
    try:
        user = keygen(tmp_path / "user")
        machine = Machine(procs, tmp_path, user, target=service.port)
        sign(machine.key, user, "-V", "-5m:+1h")
        relay = Relay(procs, relay_bin, tmp_path, env=clean_env(QUILLSTREAM_TRANSPORT_ADDRS=str(machine.address_book)))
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
