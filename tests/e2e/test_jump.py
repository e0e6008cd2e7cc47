"""The jump host with real OpenSSH clients: logins, the jump-host hint,
refused forwards with their reasons and log lines, and the limits."""
import os
import re
import socket
import subprocess
import time
from pathlib import Path

import pytest

from conftest import clean_env, free_port


def keygen(path, kind="ed25519"):
    args = ["ssh-keygen", "-q", "-t", kind, "-N", "", "-C", "", "-f", str(path)]
    if kind == "rsa":
        args[4:4] = ["-b", "2048"]
    subprocess.run(args, check=True)
    return Path(path)


def sign(ca, key, *options):
    subprocess.run(["ssh-keygen", "-q", "-s", str(ca), "-I", "e2e id", "-n", "x", *options, f"{key}.pub"],
                   check=True)
    return Path(f"{key}-cert.pub")


def daemon_id(ca):
    import base64
    blob = base64.b64decode(Path(f"{ca}.pub").read_text().split()[1])
    return blob[-32:].hex()


class Relay:
    def __init__(self, procs, relay_bin, tmp_path, *extra, env=None, public="relay.test"):
        self.port = free_port()
        self.public = f"{public}:{self.port}"
        self.proc = procs([relay_bin, "--listen", f"127.0.0.1:{self.port}", "--state", tmp_path / "state",
                           "--public", self.public, *extra], env=env, name="relay")
        self.proc.wait_for(lambda out: "clients: ssh -J" in out, what="banner")
        self.tmp = tmp_path

    def ssh(self, *args, log_level="ERROR", input=b"", timeout=60):
        cmd = ["ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
               "-o", f"UserKnownHostsFile={self.tmp}/known_hosts", "-o", f"LogLevel={log_level}",
               "-p", str(self.port), *args]
        return subprocess.run(cmd, input=input, capture_output=True, timeout=timeout,
                              env=clean_env(HOME=str(self.tmp)))

    def ssh_background(self, procs, *args, name):
        cmd = ["ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
               "-o", f"UserKnownHostsFile={self.tmp}/known_hosts", "-o", "LogLevel=VERBOSE",
               "-p", str(self.port), *args]
        return procs(cmd, env=clean_env(HOME=str(self.tmp)), name=name)

    def log(self):
        return self.proc.stdout

    def banner(self):
        p = self.public
        host, port = p.rsplit(":", 1)
        return ("quillstream-relay: this is a jump host.\r\n"
                f"  ssh -J qs@{p} <endpoint-id>   with a quillstream certificate, or\r\n"
                f"  scp -P {port} -r enroll@{host}:<token> ~/.ssh/quillstream/<machine>   to fetch one "
                "(`quillstream enroll` prints the exact command)\r\n").encode()


def wait_until(predicate, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def test_shell_prints_the_hint_and_exits_1(procs, relay_bin, tmp_path):
    relay = Relay(procs, relay_bin, tmp_path)
    key = keygen(tmp_path / "user")
    r = relay.ssh("-T", "-i", key, "enroll@127.0.0.1")
    assert r.returncode == 1, r.stderr
    assert r.stdout == relay.banner()
    r = relay.ssh("-T", "-i", key, "enroll@127.0.0.1", "uname", "-a")
    assert (r.returncode, r.stdout) == (1, relay.banner())


def test_connect_and_close_logs_one_session_error(procs, relay_bin, tmp_path):
    relay = Relay(procs, relay_bin, tmp_path)
    socket.create_connection(("127.0.0.1", relay.port)).close()
    assert wait_until(lambda: "session error: " in relay.log())
    key = keygen(tmp_path / "user")
    assert relay.ssh("-T", "-i", key, "enroll@127.0.0.1").stdout == relay.banner()
    time.sleep(0.3)
    lines = [l for l in relay.log().splitlines() if "session error" in l]
    assert len(lines) == 1
    assert re.match(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN quillstream_relay: session error: \S", lines[0])


def test_plain_key_forward_is_refused_with_reason_1(procs, relay_bin, tmp_path):
    relay = Relay(procs, relay_bin, tmp_path)
    key = keygen(tmp_path / "user")
    target = "ab" * 32
    r = relay.ssh("-i", key, "-W", f"{target}:22", "enroll@127.0.0.1", log_level="VERBOSE")
    assert r.returncode == 255
    assert b"open failed: administratively prohibited: Administratively prohibited" in r.stderr
    assert wait_until(lambda: "not proven" in relay.log())
    assert re.search(r"  WARN quillstream_relay: Some\(127\.0\.0\.1:\d+\): refused forward to "
                     + target + r":22 \(not proven by certificate\)\n", relay.log())


def test_certificate_login_logs_the_key_id_and_unreachable_machine_gets_reason_2(procs, relay_bin, tmp_path):
    relay = Relay(procs, relay_bin, tmp_path)
    ca = keygen(tmp_path / "machine")
    user = keygen(tmp_path / "user")
    sign(ca, user, "-V", "-5m:+1h")
    daemon = daemon_id(ca)
    r = relay.ssh("-i", user, "-W", f"{daemon}:22", "qs@127.0.0.1", log_level="VERBOSE")
    assert r.returncode == 255
    assert b"open failed: connect failed: Connect failed" in r.stderr
    assert wait_until(lambda: "p2p connect" in relay.log())
    log = relay.log()
    assert re.search(r"  INFO quillstream_relay: Some\(127\.0\.0\.1:\d+\): certificate e2e id for daemon "
                     + daemon + "\n", log)
    assert re.search(r"  WARN quillstream_relay: Some\(127\.0\.0\.1:\d+\): p2p connect to " + daemon
                     + " failed: ", log)


@pytest.mark.parametrize("kind,options", [
    ("ed25519", ["-V", "-2h:-1h"]),
    ("ed25519", ["-V", "+1h:+2h"]),
    ("ed25519", ["-h", "-V", "-5m:+1h"]),
    ("ecdsa", ["-V", "-5m:+1h"]),
    ("rsa", ["-V", "-5m:+1h"]),
], ids=["expired", "not-yet-valid", "host-certificate", "ecdsa-signed", "rsa-signed"])
def test_unacceptable_certificates_are_refused(procs, relay_bin, tmp_path, kind, options):
    relay = Relay(procs, relay_bin, tmp_path)
    ca = keygen(tmp_path / "machine", kind)
    user = keygen(tmp_path / "user")
    sign(ca, user, *options)
    r = relay.ssh("-i", user, "-T", "qs@127.0.0.1")
    assert r.returncode == 255
    assert b"Permission denied" in r.stderr
    assert ": certificate " not in relay.log()


def test_certificate_changed_after_signing_is_refused(procs, relay_bin, tmp_path):
    import base64
    relay = Relay(procs, relay_bin, tmp_path)
    ca = keygen(tmp_path / "machine")
    user = keygen(tmp_path / "user")
    cert = sign(ca, user, "-V", "-5m:+1h")
    kind, b64 = cert.read_text().split()[:2]
    blob = bytearray(base64.b64decode(b64))
    pos = blob.find(b"e2e id")
    blob[pos] ^= 0x20
    cert.write_text(f"{kind} {base64.b64encode(bytes(blob)).decode()}\n")
    r = relay.ssh("-i", user, "-T", "qs@127.0.0.1")
    assert r.returncode == 255
    assert b"Permission denied" in r.stderr
    assert ": certificate " not in relay.log()


def local_forward_clients(relay, procs, user, daemon, count):
    """One ssh per local port, each holding its SSH connection open."""
    ports = [free_port() for _ in range(count)]
    clients = [relay.ssh_background(procs, "-N", "-i", user, "-L", f"{p}:{daemon}:22", "qs@127.0.0.1",
                                    name=f"ssh{i}") for i, p in enumerate(ports)]
    for p in ports:
        assert wait_until(lambda: _connectable(p)), "local forward never listened"
    return ports, clients


def _connectable(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
        return True
    except OSError:
        return False


def test_max_conns_is_never_exceeded_by_concurrent_opens(procs, relay_bin, tmp_path):
    relay = Relay(procs, relay_bin, tmp_path, "--max-conns", "5", "--per-ip", "100")
    ca = keygen(tmp_path / "machine")
    user = keygen(tmp_path / "user")
    sign(ca, user, "-V", "-5m:+1h")
    daemon = daemon_id(ca)
    ports, clients = local_forward_clients(relay, procs, user, daemon, 12)
    # The probes above opened one forward each already; more at once now.
    import threading
    threads = [threading.Thread(target=_connectable, args=(p,)) for p in ports for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    time.sleep(1.0)
    err = "".join(c.stderr for c in clients)
    admitted = err.count("open failed: connect failed")
    refused = err.count("open failed: resource shortage")
    assert admitted == 5
    assert admitted + refused == 36


def test_counts_come_back_when_the_connection_ends(procs, relay_bin, tmp_path):
    relay = Relay(procs, relay_bin, tmp_path, "--per-ip", "2")
    ca = keygen(tmp_path / "machine")
    user = keygen(tmp_path / "user")
    sign(ca, user, "-V", "-5m:+1h")
    daemon = daemon_id(ca)
    ports, clients = local_forward_clients(relay, procs, user, daemon, 1)
    # The readiness probe was the first forward; a refused dial still counts.
    _connectable(ports[0])
    assert wait_until(lambda: clients[0].stderr.count("open failed: connect failed") == 2)
    _connectable(ports[0])
    assert wait_until(lambda: "open failed: resource shortage" in clients[0].stderr)
    # A second connection from the same address shares the count.
    r = relay.ssh("-i", user, "-W", f"{daemon}:22", "qs@127.0.0.1", log_level="VERBOSE")
    assert b"open failed: resource shortage: Resource shortage" in r.stderr
    # Once the first connection ends, its counts come back.
    clients[0].stop()
    assert wait_until(lambda: b"connect failed" in relay.ssh(
        "-i", user, "-W", f"{daemon}:22", "qs@127.0.0.1", log_level="VERBOSE").stderr, timeout=10)


@pytest.mark.release_build
def test_running_out_of_descriptors_does_not_end_the_relay(procs, relay_bin, tmp_path):
    linked = subprocess.run(["ldd", str(relay_bin)], capture_output=True, text=True).stdout
    if "libubsan" in linked or "libasan" in linked:
        # The sanitizers' runtime itself needs descriptors to check a call.
        pytest.skip("not meaningful in a sanitizer build: its runtime fails without descriptors")
    port = free_port()
    public = f"relay.test:{port}"
    # A low descriptor limit: a burst of connections exhausts it. The worker
    # and transport thread counts are pinned, so what the relay holds at start
    # does not grow with the machine's CPU count.
    relay = procs(["sh", "-c", f'ulimit -n 48 && exec "$0" "$@"', relay_bin, "--listen", f"127.0.0.1:{port}",
                   "--state", tmp_path / "state", "--public", public], name="relay",
                  env=clean_env(QUILLSTREAM_RELAY_WORKER_THREADS="2", QUILLSTREAM_TRANSPORT_SHARDS="2"))
    relay.wait_for(lambda out: "clients: ssh -J" in out, what="banner")
    # Connections that have not logged in are capped well below the limit,
    # so the table is made full by lowering the limit to what is open.
    pid = relay.p.pid
    subprocess.run(["prlimit", f"--pid={pid}", f"--nofile={len(os.listdir(f'/proc/{pid}/fd'))}:"], check=True)
    burst = []
    for _ in range(80):
        try:
            burst.append(socket.create_connection(("127.0.0.1", port), timeout=2))
        except OSError:
            break
    assert wait_until(lambda: "accepting a connection failed: Too many open files; retrying" in relay.stdout), relay.stdout[-2000:] + relay.stderr[-2000:]
    for s in burst:
        s.close()
    subprocess.run(["prlimit", f"--pid={pid}", "--nofile=48:"], check=True)
    assert relay.p.poll() is None
    key = keygen(tmp_path / "user")
    # From another address: the burst's connections still waiting in the
    # listen queue take this address's share of those not logged in.
    r = subprocess.run(["ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                        "-o", "UserKnownHostsFile=/dev/null", "-p", str(port), "-b", "127.0.0.2", "-T", "-i", str(key),
                        "enroll@127.0.0.1"], capture_output=True, timeout=60, env=clean_env(HOME=str(tmp_path)))
    assert r.returncode == 1, r.stderr
    assert r.stdout.startswith(b"quillstream-relay: this is a jump host.\r\n")
