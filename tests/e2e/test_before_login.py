"""What a stranger can hold before logging in: connections that never log in
are capped overall and per source address and closed after the login grace
time, a connection whose thread cannot be started is closed at once, and the
costly finite-field key exchanges are not offered. Also: a listener that
breaks for good ends the relay with its fatal report, whatever the
connections and forwards still running do meanwhile."""
import fcntl
import os
import socket
import struct
import subprocess
import time

import paramiko
import pytest

from conftest import clean_env, free_port, sanitizer_runtime
from test_faults import Site, clients  # noqa: F401 (clients: a fixture)
from test_jump import Relay, keygen, wait_until
from test_jump_machine import HAVE_MACHINE


def sanitized(relay_bin):
    linked = subprocess.run(["ldd", str(relay_bin)], capture_output=True, text=True).stdout
    return "libasan" in linked


def preload(relay_bin, shim):
    """LD_PRELOAD for a shim: after the sanitizer's runtime, which must come
    first (its interceptors then call into the shim)."""
    return f"{sanitizer_runtime()} {shim}" if sanitized(relay_bin) else str(shim)


def build_shim(tmp_path, name, source):
    c = tmp_path / f"{name}.c"
    c.write_text(source)
    so = tmp_path / f"{name}.so"
    subprocess.run(["gcc", "-shared", "-fPIC", "-O1", "-o", str(so), str(c), "-ldl"], check=True)
    return so


def connect_from(source, port, timeout=10):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def first_bytes(s, timeout=30):
    """What the relay sends first: its version line, or b"" when it closes
    the connection; None when it sends nothing in time."""
    s.settimeout(timeout)
    try:
        return s.recv(256)
    except ConnectionResetError:
        return b""
    except socket.timeout:
        return None


def closed_by_relay(s, timeout=30):
    """Whether the relay closes the connection within `timeout` (what it
    sent first is skipped)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        s.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            if s.recv(4096) == b"":
                return True
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False
    return False


def count_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def count_threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def ssh_enroll(relay, key, source, timeout=60):
    """Stock ssh from `source`, logged in as enroll: the relay answers with the hint."""
    return relay.ssh("-T", "-b", source, "-o", f"ConnectTimeout={timeout}", "-i", key, "enroll@127.0.0.1",
                     timeout=timeout + 30)


def limited_relay(procs, relay_bin, tmp_path, nofile, inside=(), listen="127.0.0.1", port=None, **env):
    """A relay under a descriptor limit of `nofile`: it admits nofile/8
    connections that have not logged in, a quarter of them per address.
    `inside` is a command prefix that runs it elsewhere (a network
    namespace), listening on `listen`."""
    port = port or free_port()
    host = f"[{listen}]" if ":" in listen else listen
    proc = procs([*inside, "sh", "-c", f'ulimit -n {nofile} && exec "$0" "$@"', relay_bin, "--listen",
                  f"{host}:{port}", "--state", tmp_path / "state", "--public", f"relay.test:{port}"],
                 name="relay", env=clean_env(QUILLSTREAM_RELAY_WORKER_THREADS="2", QUILLSTREAM_TRANSPORT_SHARDS="2",
                                             HOME=str(tmp_path), **env))
    proc.wait_for(lambda out: "clients: ssh -J" in out, what="banner")
    relay = Relay.__new__(Relay)
    relay.port, relay.public, relay.proc, relay.tmp = port, f"relay.test:{port}", proc, tmp_path
    return relay


# ---- connections that have not logged in ----------------------------------------------------

def test_silent_connections_are_capped_per_address_and_overall(procs, relay_bin, tmp_path):
    # 256 descriptors: 32 connections not logged in, 8 of them per address.
    relay = limited_relay(procs, relay_bin, tmp_path, 256)
    pid = relay.proc.p.pid
    key = keygen(tmp_path / "user")
    fds_before, threads_before = count_fds(pid), count_threads(pid)

    # One address opens far more than its share: 8 are served (they get the
    # version line), every other one is closed at once, without one.
    flood = [connect_from("127.0.0.2", relay.port) for _ in range(200)]
    first = [first_bytes(s) for s in flood]
    held = [s for s, b in zip(flood, first) if b and b.startswith(b"SSH-2.0-")]
    assert len(held) == 8, [b for b in first if not b or not b.startswith(b"SSH-2.0-")][:5]
    assert first.count(b"") == 192, first
    assert "Too many open files" not in relay.log()
    assert wait_until(lambda: "connection closed: too many connections not logged in yet" in relay.log())
    # Another address still gets in and logs in while that one holds its share.
    r = ssh_enroll(relay, key, "127.0.0.3")
    assert r.stdout == relay.banner(), r.stderr

    # Three more addresses take their shares: 32 in all, and a connection
    # from yet another address is closed at once.
    for i in range(4, 7):
        more = [connect_from(f"127.0.0.{i}", relay.port) for _ in range(8)]
        assert all(first_bytes(s).startswith(b"SSH-2.0-") for s in more)
        held += more
    late = connect_from("127.0.0.7", relay.port)
    assert first_bytes(late) == b""
    # What they hold is bounded: two descriptors and a thread each.
    assert count_fds(pid) <= fds_before + 2 * 32 + 8
    assert count_threads(pid) <= threads_before + 32 + 4

    # Once they are gone, everyone gets in again.
    for s in held:
        s.close()
    assert wait_until(lambda: ssh_enroll(relay, key, "127.0.0.7", timeout=20).stdout == relay.banner(), 60)
    assert wait_until(lambda: ssh_enroll(relay, key, "127.0.0.2", timeout=20).stdout == relay.banner(), 60)
    assert relay.proc.p.poll() is None


def test_login_grace_time_closes_a_connection_that_does_not_log_in(procs, relay_bin, tmp_path):
    relay = Relay(procs, relay_bin, tmp_path, env=clean_env(QUILLSTREAM_RELAY_LOGIN_GRACE_TIME="4"))
    key = paramiko.Ed25519Key.from_private_key_file(str(keygen(tmp_path / "user")))
    start = time.monotonic()
    # Silent after the TCP handshake, and busy after the key exchange
    # (SSH_MSG_IGNORE every half second, which is traffic).
    silent = connect_from("127.0.0.1", relay.port)
    busy = paramiko.Transport(("127.0.0.1", relay.port))
    busy.start_client(timeout=30)
    # Logged in, then quiet: the grace time no longer applies.
    user = paramiko.Transport(("127.0.0.1", relay.port))
    user.start_client(timeout=30)
    user.auth_publickey("enroll", key)
    assert user.is_authenticated()

    closed_at = None
    while time.monotonic() - start < 60 and (closed_at is None or busy.is_active()):
        if busy.is_active():
            busy.send_ignore(16)
        if closed_at is None and closed_by_relay(silent, 0.5):
            closed_at = time.monotonic() - start
    busy_active = busy.is_active()
    elapsed = time.monotonic() - start
    busy.close()
    assert closed_at is not None and closed_at >= 3.5, closed_at
    assert not busy_active, elapsed
    assert wait_until(lambda: relay.log().count("session error: no login within 4 s") >= 2), relay.log()[-2000:]

    # The logged-in connection outlives the grace time and still works.
    assert user.is_active()
    ch = user.open_session(timeout=30)
    assert ch.active
    ch.close()
    user.close()


# ---- a connection whose thread cannot be started -------------------------------------------

THREAD_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

/* While the file named by QS_TEST_NO_THREADS exists, no thread can be
   started (as when a process limit is reached). */
int pthread_create(pthread_t* t, const pthread_attr_t* a, void* (*f)(void*), void* arg) {
  static int (*real)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  if (!real) real = dlsym(RTLD_NEXT, "pthread_create");
  const char* flag = getenv("QS_TEST_NO_THREADS");
  if (flag && access(flag, F_OK) == 0) return EAGAIN;
  return real(t, a, f, arg);
}
"""


def test_a_connection_without_a_thread_is_closed_at_once(procs, relay_bin, tmp_path):
    shim = build_shim(tmp_path, "no_threads", THREAD_SHIM)
    flag = tmp_path / "no-threads"
    relay = Relay(procs, relay_bin, tmp_path,
                  env=clean_env(LD_PRELOAD=preload(relay_bin, shim), QS_TEST_NO_THREADS=str(flag)))
    pid = relay.proc.p.pid
    key = keygen(tmp_path / "user")
    assert ssh_enroll(relay, key, "127.0.0.1").stdout == relay.banner()
    time.sleep(0.5)  # the first connection's thread has ended
    fds = count_fds(pid)

    flag.touch()
    turned_away = [connect_from("127.0.0.1", relay.port) for _ in range(20)]
    assert [first_bytes(s) for s in turned_away] == [b""] * 20
    for s in turned_away:
        s.close()
    assert wait_until(lambda: relay.log().count("connection closed: its thread cannot be started: ") == 20)
    assert "retrying" not in relay.log()
    # Nothing is left behind (no socket in CLOSE-WAIT).
    assert wait_until(lambda: count_fds(pid) <= fds)

    flag.unlink()
    assert ssh_enroll(relay, key, "127.0.0.1").stdout == relay.banner()


# ---- key exchange --------------------------------------------------------------------------

def server_kex_algorithms(port):
    """The key exchanges in the relay's first KEXINIT."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(b"SSH-2.0-probe\r\n")
        data = b""
        while b"\r\n" not in data:
            data += s.recv(4096)
        data = data.split(b"\r\n", 1)[1]
        while len(data) < 4 or len(data) < 4 + struct.unpack(">I", data[:4])[0]:
            chunk = s.recv(65536)
            assert chunk, "closed before its KEXINIT"
            data += chunk
    payload = data[5:]
    assert payload[0] == 20  # SSH_MSG_KEXINIT
    n = struct.unpack(">I", payload[17:21])[0]
    return payload[21:21 + n].decode().split(",")


KEPT = ["curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256", "ecdh-sha2-nistp384",
        "ecdh-sha2-nistp521", "diffie-hellman-group14-sha256"]
DROPPED = ["diffie-hellman-group16-sha512", "diffie-hellman-group18-sha512", "diffie-hellman-group-exchange-sha256"]


def test_only_cheap_key_exchanges_are_offered(procs, relay_bin, tmp_path):
    relay = Relay(procs, relay_bin, tmp_path)
    offered = server_kex_algorithms(relay.port)
    assert [a for a in offered if not a.startswith("kex-strict-")] == KEPT
    key = keygen(tmp_path / "user")
    # Every kept one serves a stock client; one that offers only a dropped
    # one is refused in the key exchange.
    for kex in KEPT + DROPPED:
        r = relay.ssh("-T", "-o", f"KexAlgorithms={kex}", "-i", key, "enroll@127.0.0.1", log_level="INFO")
        if kex in KEPT:
            assert r.stdout == relay.banner(), (kex, r.stderr)
        else:
            assert r.returncode == 255 and b"no matching key exchange method found" in r.stderr, (kex, r.stderr)
    # A raw client offering only the 4096-bit group gets nowhere either.
    t = paramiko.Transport(("127.0.0.1", relay.port),
                           disabled_algorithms={"kex": [k for k in paramiko.Transport._preferred_kex
                                                        if k != "diffie-hellman-group16-sha512"]})
    with pytest.raises(paramiko.SSHException):
        t.start_client(timeout=30)
    t.close()
    assert relay.proc.p.poll() is None


# ---- a listener that breaks for good -------------------------------------------------------

ACCEPT_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

/* After QS_TEST_ACCEPTS connections, accepting fails with EINVAL, an error
   that is not worth retrying. */
static int accepted;

static int fail_after(int fd) {
  const char* n = getenv("QS_TEST_ACCEPTS");
  if (fd >= 0 && n && ++accepted > atoi(n)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

int accept(int s, struct sockaddr* a, socklen_t* l) {
  static int (*real)(int, struct sockaddr*, socklen_t*);
  if (!real) real = dlsym(RTLD_NEXT, "accept");
  return fail_after(real(s, a, l));
}

int accept4(int s, struct sockaddr* a, socklen_t* l, int flags) {
  static int (*real)(int, struct sockaddr*, socklen_t*, int);
  if (!real) real = dlsym(RTLD_NEXT, "accept4");
  return fail_after(real(s, a, l, flags));
}
"""


def full_pipe():
    """A pipe whose buffer is full: a write to it waits until it is read."""
    r, w = os.pipe()
    fcntl.fcntl(w, fcntl.F_SETFL, fcntl.fcntl(w, fcntl.F_GETFL) | os.O_NONBLOCK)
    try:
        while True:
            os.write(w, b"-" * 4096)
    except BlockingIOError:
        pass
    fcntl.fcntl(w, fcntl.F_SETFL, fcntl.fcntl(w, fcntl.F_GETFL) & ~os.O_NONBLOCK)
    return r, w


def drain(fd, timeout=60):
    out = b""
    deadline = time.monotonic() + timeout
    os.set_blocking(fd, False)
    while time.monotonic() < deadline:
        try:
            chunk = os.read(fd, 65536)
        except BlockingIOError:
            time.sleep(0.05)
            continue
        if not chunk:
            break
        out += chunk
    return out


# Run in the sanitizer build and, as the Release stage's test, in the Release
# build, where a use after free need not be caught.
@pytest.mark.parametrize("build", ["any", pytest.param("release", marks=pytest.mark.release_build)])
@pytest.mark.parametrize("held", ["key exchange", "forward"])
def test_a_broken_listener_ends_the_relay_with_its_report(relay_bin, tmp_path, clients, procs, held, build):
    shim = build_shim(tmp_path, "broken_accept", ACCEPT_SHIM)
    # The process ends right after its report, without giving back what its
    # forwards hold: not what a leak check should look at here.
    env = clean_env(HOME=str(tmp_path), LD_PRELOAD=preload(relay_bin, shim), ASAN_OPTIONS="detect_leaks=0")
    port = free_port()
    key = keygen(tmp_path / "user")
    site = None
    if held == "forward":
        if not HAVE_MACHINE:
            pytest.skip("the test machine is not built")
        site = Site(procs, tmp_path, "a")
        book = tmp_path / "addresses"
        book.write_text(site.machine.address_book.read_text())
        env["QUILLSTREAM_TRANSPORT_ADDRS"] = str(book)
    # One connection is served (the forward's jump or the one in key exchange).
    env["QS_TEST_ACCEPTS"] = "1"
    # Standard error is a full pipe: the report waits there while what was
    # still running goes on (and ends).
    err_r, err_w = full_pipe()
    out_path = tmp_path / "relay.out"
    with open(out_path, "wb") as out:
        relay = subprocess.Popen([str(relay_bin), "--listen", f"127.0.0.1:{port}", "--state", str(tmp_path / "state"),
                                  "--public", f"relay.test:{port}"], env=env, stdout=out, stderr=err_w,
                                 stdin=subprocess.DEVNULL)
    os.close(err_w)
    try:
        assert wait_until(lambda: "clients: ssh -J" in out_path.read_text(errors="replace"), 30)
        relay_view = Relay.__new__(Relay)
        relay_view.port, relay_view.proc, relay_view.tmp = port, None, tmp_path
        if held == "forward":
            # The machine's bytes keep coming: the transport keeps completing
            # the forward's reads.
            stay = clients(site.jump_args(relay_view, "while :; do echo tick; sleep 0.05; done"),
                           env=clean_env(HOME=str(tmp_path)))
            assert stay.take_until(b"tick\n") == b"tick\n"
        else:
            # In the middle of the key exchange: the version line, nothing more.
            stay = connect_from("127.0.0.1", port)
            stay.sendall(b"SSH-2.0-slow\r\n")
            assert first_bytes(stay).startswith(b"SSH-2.0-")
        # The next accept fails for good.
        socket.create_connection(("127.0.0.1", port), timeout=10).close()
        time.sleep(2)
        # What was held goes away while the report waits.
        if held == "forward":
            stay.kill()
        else:
            stay.close()
        time.sleep(2)
        err = drain(err_r)
        relay.wait(60)
    finally:
        if relay.poll() is None:
            relay.kill()
            relay.wait()
        os.close(err_r)
    report = err.lstrip(b"-").decode(errors="replace")
    assert relay.returncode == 1, report[-3000:]
    assert report == "Error: Invalid argument\n", report[-3000:]
