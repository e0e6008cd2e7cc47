"""Faults around the relay with the real binary, real OpenSSH clients and the
test machine: machines that vanish or stall, clients killed in the middle of
a transfer, an AI upstream that breaks off, a state directory on a full or
read-only file system, and running out of file descriptors. After each, the
relay must still serve, and its log must say what the fault was, once."""
import getpass
import os
import re
import signal
import socket
import struct
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import clean_env, free_port
from test_jump import Relay, keygen, sign, wait_until
from test_jump_machine import HAVE_MACHINE, Machine, jump_config

needs_machine = pytest.mark.skipif(not HAVE_MACHINE, reason="the test machine is not built")

# The transport gives up on a peer that has answered nothing for 30 s; the
# waits below leave room for it.
TRANSPORT_IDLE_WAIT = 90


def sanitizer_reports(proc):
    """Reports of AddressSanitizer or UBSan in a process's standard error."""
    return [l for l in proc.stderr.splitlines() if "ERROR: AddressSanitizer" in l or "runtime error:" in l]


def assert_relay_sound(relay):
    assert relay.proc.p.poll() is None, f"the relay ended:\n{relay.proc.stderr[-3000:]}"
    assert sanitizer_reports(relay.proc) == []


class Client:
    """A client process with pipes: what it prints is collected by a thread."""

    def __init__(self, args, env, cwd):
        # A session of its own: killing the client kills its helpers too
        # (scp and sftp run ssh as a child).
        self.p = subprocess.Popen([str(a) for a in args], env=env, cwd=cwd, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        self.out = bytearray()
        self.err = bytearray()
        self.keep = True  # keep the output (off for bulk streams: only counted)
        self.count = 0
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self._pump, args=(self.p.stdout, True), daemon=True),
                        threading.Thread(target=self._pump, args=(self.p.stderr, False), daemon=True)]
        for t in self.threads:
            t.start()

    def _pump(self, pipe, is_out):
        while True:
            data = pipe.read1(1 << 16)
            if not data:
                return
            with self.lock:
                if is_out:
                    self.count += len(data)
                    if self.keep:
                        self.out += data
                else:
                    self.err += data

    def send(self, data):
        self.p.stdin.write(data)
        self.p.stdin.flush()

    def take(self, n, timeout=30):
        """The next n bytes of output (kept output only)."""
        assert wait_until(lambda: len(self.out) >= n, timeout), \
            f"only {len(self.out)} of {n} bytes arrived; stderr: {bytes(self.err)!r}"
        with self.lock:
            data = bytes(self.out[:n])
            del self.out[:n]
        return data

    def take_until(self, marker, timeout=30):
        assert wait_until(lambda: marker in self.out, timeout), \
            f"no {marker!r} in {bytes(self.out)!r}; stderr: {bytes(self.err)!r}"
        with self.lock:
            end = self.out.index(marker) + len(marker)
            data = bytes(self.out[:end])
            del self.out[:end]
        return data

    def ended(self, timeout):
        try:
            self.p.wait(timeout)
            return True
        except subprocess.TimeoutExpired:
            return False

    def kill(self):
        """kill -9 of the client and every process it started."""
        try:
            os.killpg(self.p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.p.wait()
        for t in self.threads:
            t.join(5)


@pytest.fixture
def clients(tmp_path):
    started = []

    def start(args, env=None):
        c = Client(args, env or clean_env(HOME=str(tmp_path)), tmp_path)
        started.append(c)
        return c

    yield start
    for c in started:
        c.kill()


def pause(proc):
    proc.p.send_signal(signal.SIGSTOP)


def resume(proc):
    if proc.p.poll() is None:
        proc.p.send_signal(signal.SIGCONT)


def log_lines(relay, needle):
    return [l for l in relay.log().splitlines() if needle in l]


# ---- machines that vanish or stall during a forward ---------------------------------------


class Site:
    """A machine behind the relay with a user whose certificate it signed."""

    def __init__(self, procs, tmp_path, name, misbehave=None):
        self.user = keygen(tmp_path / f"user-{name}")
        self.machine = Machine(procs, tmp_path, self.user, misbehave=misbehave, name=name)
        sign(self.machine.key, self.user, "-V", "-5m:+1h")
        self.config = jump_config(tmp_path / f"ssh_config-{name}", self.user)
        self.id = self.machine.id

    def jump_args(self, relay, *command):
        return ["ssh", "-F", self.config, "-J", f"qs@127.0.0.1:{relay.port}", "-p", str(self.machine.sshd_port),
                f"{getpass.getuser()}@{self.id}", *command]

    def run(self, relay, *command, input=b"", timeout=60):
        return subprocess.run([str(a) for a in self.jump_args(relay, *command)], input=input, capture_output=True,
                              timeout=timeout, env=clean_env(HOME=str(relay.tmp)))


def relay_for(procs, relay_bin, tmp_path, sites, *extra, env_extra=None):
    book = tmp_path / "addresses"
    book.write_text("".join(s.machine.address_book.read_text() for s in sites))
    env = clean_env(QUILLSTREAM_TRANSPORT_ADDRS=str(book), **(env_extra or {}))
    return Relay(procs, relay_bin, tmp_path, *extra, env=env)


def echo_works(client, word):
    client.send(word + b"\n")
    return client.take_until(word + b"\n") == word + b"\n"


@needs_machine
@pytest.mark.parametrize("fault", ["killed", "stopped"])
def test_machine_gone_mid_forward_closes_that_bridge_once(procs, relay_bin, tmp_path, clients, fault):
    a = Site(procs, tmp_path, "a")
    b = Site(procs, tmp_path, "b")
    relay = relay_for(procs, relay_bin, tmp_path, [a, b])
    env = clean_env(HOME=str(tmp_path))
    # A bulk stream from machine a, and an interactive forward to machine b.
    bulk = clients(a.jump_args(relay, "cat", "/dev/zero"), env)
    bulk.keep = False
    other = clients(b.jump_args(relay, "cat"), env)
    assert echo_works(other, b"before")
    assert wait_until(lambda: bulk.count > 1 << 20, 60), bytes(bulk.err)

    if fault == "killed":
        a.machine.proc.p.kill()
    else:
        pause(a.machine.proc)
    closed = f"forward to {a.id} closed"
    assert wait_until(lambda: closed in relay.log(), TRANSPORT_IDLE_WAIT), relay.log()[-3000:]
    # The client learns that its channel is gone and gives up.
    assert bulk.ended(60)
    assert bulk.p.returncode == 255

    # The other forward goes on, and new forwards to it open.
    assert echo_works(other, b"after")
    r = b.run(relay, "echo", "still here")
    assert (r.returncode, r.stdout) == (0, b"still here\n"), r.stderr
    other.p.stdin.close()
    assert other.ended(30) and other.p.returncode == 0
    assert wait_until(lambda: relay.log().count(f"forward to {b.id} closed") == 2)

    log = relay.log()
    assert len(re.findall(r"  INFO quillstream_relay: Some\(127\.0\.0\.1:\d+\): forward to " + a.id + " closed\n",
                          log)) == 1
    assert log.count(f"forwarding to {a.id}\n") == 1
    # Nothing about the fault is logged as a warning: the bridge just ends.
    assert [l for l in log.splitlines() if " WARN " in l or " ERROR " in l] == []
    resume(a.machine.proc)
    assert_relay_sound(relay)


@needs_machine
def test_client_gone_while_a_stalled_machine_holds_back_its_bytes(procs, relay_bin, tmp_path, clients):
    # The machine takes the stream and never reads it: the client's bytes
    # pile up until the transport's flow control stops the bridge.
    a = Site(procs, tmp_path, "a", misbehave="stall")
    relay = relay_for(procs, relay_bin, tmp_path, [a])
    client = clients(["ssh", "-F", a.config, "-p", relay.port, "-W", f"{a.id}:22", "qs@127.0.0.1"])
    assert wait_until(lambda: f"forwarding to {a.id}" in relay.log(), 30), relay.log()

    def flood():
        try:
            while True:
                client.send(os.urandom(1 << 16))
        except OSError:
            pass
    threading.Thread(target=flood, daemon=True).start()
    time.sleep(3)
    client.kill()
    closed = f"forward to {a.id} closed"
    assert wait_until(lambda: closed in relay.log(), 60), relay.log()[-3000:]
    assert_relay_sound(relay)


@needs_machine
def test_dial_to_a_stalled_machine_runs_out_of_time(procs, relay_bin, tmp_path):
    # The machine stops before the dial: its handshake never completes.
    a = Site(procs, tmp_path, "a")
    relay = relay_for(procs, relay_bin, tmp_path, [a])
    pause(a.machine.proc)
    r = relay.ssh("-i", a.user, "-W", f"{a.id}:22", "qs@127.0.0.1", log_level="VERBOSE", timeout=90)
    assert r.returncode == 255
    assert b"open failed: connect failed: Connect failed" in r.stderr
    assert wait_until(lambda: "p2p connect" in relay.log())
    warns = log_lines(relay, " WARN ")
    assert len(warns) == 1, relay.log()
    assert re.search(r"  WARN quillstream_relay: Some\(127\.0\.0\.1:\d+\): p2p connect to " + a.id
                     + " failed: deadline elapsed$", warns[0])
    assert "forwarding to" not in relay.log()
    # Once it runs again, forwards to it open.
    resume(a.machine.proc)
    r = a.run(relay, "echo", "back")
    assert (r.returncode, r.stdout) == (0, b"back\n"), r.stderr
    assert_relay_sound(relay)


@needs_machine
def test_dial_is_given_up_with_the_client_that_asked_for_it(procs, relay_bin, tmp_path, clients):
    # The machine stops before the dial, and the client leaves while the
    # dial waits: nobody is left to answer, so the dial's deadline must pass
    # without a word in the log.
    a = Site(procs, tmp_path, "a")
    relay = relay_for(procs, relay_bin, tmp_path, [a])
    pause(a.machine.proc)
    client = clients(["ssh", "-v", "-F", a.config, "-p", relay.port, "-W", f"{a.id}:22", "qs@127.0.0.1"])
    assert wait_until(lambda: b"channel 0: new" in client.err, 30), bytes(client.err)
    assert wait_until(lambda: f"for daemon {a.id}" in relay.log(), 30), relay.log()
    time.sleep(1)
    client.kill()
    # Well past the dial's 20 s deadline.
    time.sleep(30)
    assert log_lines(relay, " WARN ") == [], relay.log()
    resume(a.machine.proc)
    r = a.run(relay, "echo", "back")
    assert (r.returncode, r.stdout) == (0, b"back\n"), r.stderr
    assert log_lines(relay, " WARN ") == [], relay.log()
    assert_relay_sound(relay)


# ---- machines that stall during an enrollment exchange ---------------------------------------

def enrollment_machine(procs, tmp_path, *options, name="enroll-machine"):
    """A test machine that only enrolls; its token and endpoint id."""
    from test_jump_machine import TEST_MACHINE
    seed = tmp_path / f"{name}.seed"
    proc = procs([TEST_MACHINE, "--seed-file", seed, "--bind", "127.0.0.1:0", *options], name=name)
    out = proc.wait_for(lambda o: "token " in o, what="token")
    token = re.search(r"token (quillstream[a-z0-9]+)", out).group(1)
    machine_id = re.search(r"endpoint-id ([0-9a-f]{64})", out).group(1)
    return proc, token, machine_id


def client_opts(relay, key):
    return ["-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
            "-o", f"UserKnownHostsFile={relay.tmp}/known_hosts", "-o", "LogLevel=ERROR", "-i", str(key)]


def enroll_command(path, relay, key, token, dest):
    """The real client's command that fetches `token` by one delivery path
    into `dest`: "exec", "scp" (`scp -O`), "scp-sftp" (plain `scp`, which
    speaks SFTP) or "sftp"."""
    if path == "exec":
        return ["ssh", *client_opts(relay, key), "-p", str(relay.port), "enroll@127.0.0.1", token]
    if path == "scp":
        return ["scp", "-O", *client_opts(relay, key), "-P", str(relay.port), f"enroll@127.0.0.1:{token}", str(dest)]
    if path == "scp-sftp":
        # Over SFTP the token is a directory: its certificate is a file in it.
        return ["scp", *client_opts(relay, key), "-P", str(relay.port), f"enroll@127.0.0.1:{token}/cert.pub",
                str(dest)]
    batch = Path(f"{dest}.batch")
    batch.write_text(f"get /{token}/cert.pub {dest}\n")
    return ["sftp", *client_opts(relay, key), "-P", str(relay.port), "-b", str(batch), "enroll@127.0.0.1"]


def enroll_by(path, relay, key, token, timeout=90):
    """Runs one delivery path with its real client; (exit status, what the
    user sees on standard error)."""
    env = clean_env(HOME=str(relay.tmp))
    cmd = enroll_command(path, relay, key, token, relay.tmp / "out")
    r = subprocess.run(cmd, capture_output=True, timeout=timeout, env=env, cwd=relay.tmp, text=True)
    assert not (relay.tmp / "out").exists()
    return r.returncode, r.stdout, r.stderr


@needs_machine
@pytest.mark.parametrize("path", ["exec", "scp", "sftp"])
@pytest.mark.parametrize("stall", ["silent", "stopped"])
def test_stalled_enrollment_exchange_gives_its_text(procs, relay_bin, tmp_path, path, stall):
    options = ["--enroll-misbehave", "silent"] if stall == "silent" else []
    machine, token, machine_id = enrollment_machine(procs, tmp_path, *options)
    if stall == "stopped":
        pause(machine)
    # A silent machine takes the requests and never answers: each read waits
    # 20 s. A stopped one never completes the handshake: the connect waits 25 s.
    text = ("the machine did not answer in time" if stall == "silent"
            else f"the machine {machine_id} is not reachable right now")
    relay = Relay(procs, relay_bin, tmp_path)
    key = keygen(tmp_path / "user")
    status, out, err = enroll_by(path, relay, key, token)
    if path == "sftp":
        assert (status, err) == (1, f'File "/{token}/cert.pub" not found.\n')
        assert wait_until(lambda: "sftp enrollment failed" in relay.log())
        warns = log_lines(relay, " WARN ")
        assert len(warns) == 1 and warns[0].endswith(
            f"  WARN quillstream_relay::sftp: sftp enrollment failed: {text}"), relay.log()
    else:
        assert (status, out, err) == (1, "", f"quillstream-relay: {text}\n")
        assert log_lines(relay, " WARN ") == []
    if stall == "silent":
        assert "enroll: sign: " in machine.stdout, "the machine was asked before it went silent"
    resume(machine)
    assert_relay_sound(relay)


# ---- clients that vanish in the middle of a transfer -------------------------------------

def relay_resources(relay):
    """Open descriptors and threads of the relay process."""
    pid = relay.proc.p.pid
    return len(os.listdir(f"/proc/{pid}/fd")), len(os.listdir(f"/proc/{pid}/task"))


def assert_resources_back(relay, baseline):
    """Every connection's thread and socket are released again."""
    assert wait_until(lambda: relay_resources(relay) == baseline, 30), (relay_resources(relay), baseline)


def sftp_packet(kind, payload):
    return struct.pack(">IB", len(payload) + 1, kind) + payload


def sftp_string(b):
    return struct.pack(">I", len(b)) + b


def sftp_reply(client, timeout=30):
    (length,) = struct.unpack(">I", client.take(4, timeout))
    body = client.take(length, timeout)
    return body[0], body[1:]


def start_manual_transfer(clients, relay, key, token, path):
    """A real ssh client whose scp or SFTP conversation the test speaks
    itself, stopped with a file half-way: the relay waits for the client."""
    opts = [*client_opts(relay, key), "-p", str(relay.port)]
    if path == "scp":
        c = clients(["ssh", *opts, "enroll@127.0.0.1", f"scp -r -f {token}"])
        c.send(b"\0")
        assert c.take_until(b"\n").startswith(b"D0700 0 ")
        c.send(b"\0")
        assert re.fullmatch(rb"C0600 \d+ cert\.pub\n", c.take_until(b"\n"))
        # The file's bytes follow once this record is answered; it never is.
        return c
    c = clients(["ssh", *opts, "-s", "enroll@127.0.0.1", "sftp"])
    c.send(sftp_packet(1, struct.pack(">I", 3)))
    assert sftp_reply(c) == (2, struct.pack(">I", 3))
    c.send(sftp_packet(3, struct.pack(">I", 1) + sftp_string(f"/{token}/cert.pub".encode())
                       + struct.pack(">II", 1, 0)))
    kind, body = sftp_reply(c)
    assert kind == 102, body  # HANDLE
    handle = body[4:]
    c.send(sftp_packet(5, struct.pack(">I", 2) + handle + struct.pack(">QI", 0, 16)))
    kind, body = sftp_reply(c)
    assert kind == 103 and body[4:] == struct.pack(">I", 16) + b"ssh-ed25519-cert", body  # DATA
    return c


def full_enrollment_works(relay, key, token, name):
    r = subprocess.run(["scp", "-O", "-r", *client_opts(relay, key), "-P", str(relay.port),
                        f"enroll@127.0.0.1:{token}", str(relay.tmp / name)], capture_output=True, timeout=60,
                       env=clean_env(HOME=str(relay.tmp)), text=True)
    assert r.returncode == 0, r.stderr
    return sorted(p.name for p in (relay.tmp / name).iterdir()) == ["cert.pub", "config", "known_hosts"]


@needs_machine
@pytest.mark.parametrize("path", ["scp", "sftp"])
def test_client_killed_mid_transfer(procs, relay_bin, tmp_path, clients, path):
    machine, token, _ = enrollment_machine(procs, tmp_path)
    relay = Relay(procs, relay_bin, tmp_path)
    key = keygen(tmp_path / "user")
    baseline = relay_resources(relay)
    assert full_enrollment_works(relay, key, token, "first")
    assert_resources_back(relay, baseline)

    client = start_manual_transfer(clients, relay, key, token, path)
    assert relay_resources(relay) != baseline  # the connection is there
    client.kill()
    assert_resources_back(relay, baseline)
    assert full_enrollment_works(relay, key, token, "again")
    assert log_lines(relay, " WARN ") == []
    assert_relay_sound(relay)


@needs_machine
@pytest.mark.parametrize("path", ["scp", "sftp"])
def test_client_killed_while_its_enrollment_waits_for_the_machine(procs, relay_bin, tmp_path, clients, path):
    machine, token, _ = enrollment_machine(procs, tmp_path, "--enroll-misbehave", "silent")
    relay = Relay(procs, relay_bin, tmp_path)
    key = keygen(tmp_path / "user")
    baseline = relay_resources(relay)
    opts = client_opts(relay, key)
    if path == "scp":
        client = clients(["scp", "-O", *opts, "-P", relay.port, f"enroll@127.0.0.1:{token}", tmp_path / "out"])
    else:
        client = clients(["sftp", *opts, "-P", relay.port, "enroll@127.0.0.1"])
        client.send(f"get /{token}/cert.pub {tmp_path / 'out'}\n".encode())
    assert wait_until(lambda: "enroll: sign: " in machine.stdout, 30), machine.stdout
    client.kill()
    # The exchange ends with its client, before its read timeout: the relay
    # lets the machine go and releases the connection.
    assert wait_until(lambda: "enroll: done" in machine.stdout, 60), machine.stdout
    assert_resources_back(relay, baseline)
    if path == "sftp":
        # The SFTP session's task writes its line once its fetch has ended,
        # which may come after the connection's thread and sockets are gone.
        assert wait_until(lambda: log_lines(relay, " WARN "), 30), relay.log()
    warns = log_lines(relay, " WARN ")
    if path == "sftp":
        assert len(warns) == 1 and warns[0].endswith("sftp enrollment failed: the client has gone"), relay.log()
    else:
        assert warns == []
    assert not (tmp_path / "out").exists()
    assert_relay_sound(relay)


# ---- an AI upstream that breaks off -------------------------------------------------------

ALLOWED = "http://127.0.0.1:5173"
PARTIAL = b"data: partial\n\n"


def cutting_upstream():
    """The AI service stand-in with ways of breaking a response off."""
    from aiproxy_peers import Upstream

    class Cutting(Upstream):
        def _head(self, h, **headers):
            h.send_response(200)
            h.send_header("Content-Type", "text/event-stream")
            for name, value in headers.items():
                h.send_header(name.replace("_", "-"), value)
            h.end_headers()

        def do_short(self, h, q, rec):
            # Fewer bytes than the announced length, then the end.
            self._head(h, Content_Length="1000")
            h.wfile.write(PARTIAL)
            h.wfile.flush()
            time.sleep(0.2)
            h.connection.shutdown(socket.SHUT_RDWR)
            h.close_connection = True

        def do_reset(self, h, q, rec):
            # A chunk, then the connection is reset rather than closed.
            self._head(h, Transfer_Encoding="chunked")
            self._chunk(h, PARTIAL)
            time.sleep(0.2)
            h.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            h.connection.close()
            h.close_connection = True

        def do_headcut(self, h, q, rec):
            # The connection ends inside the response head.
            h.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/ev")
            h.wfile.flush()
            h.connection.shutdown(socket.SHUT_RDWR)
            h.close_connection = True

    return Cutting()


@pytest.fixture
def cutting():
    up = cutting_upstream()
    yield up
    up.close()


@pytest.mark.parametrize("mode", ["fail", "short", "reset"])
def test_upstream_failing_mid_body_frees_its_slot(procs, relay_bin, tmp_path, cutting, mode):
    from aiproxy_peers import RawClient, request, start_relay
    relay = start_relay(procs, relay_bin, tmp_path, cutting.base, ALLOWED, max_inflight=1,
                        env=clean_env(SPDLOG_LEVEL="quillstream_relay::aiproxy=debug"))
    c = RawClient(relay.http_port)
    c.send("POST", f"/ai/codex/responses?mode={mode}", [("Origin", ALLOWED)], b"{}")
    a = c.read_answer()
    # The head went out as the upstream's; the body stops without its last chunk.
    assert a.status == 200
    assert a.header("transfer-encoding") == "chunked" and a.header("content-length") is None
    assert a.header("access-control-allow-origin") == ALLOWED
    assert a.header("content-type") == "text/event-stream"
    assert a.body == PARTIAL and not a.complete
    assert c.at_eof(), "the relay keeps a connection whose response broke off"
    c.close()
    warn = " WARN quillstream_relay::aiproxy: ai proxy upstream body: "
    debug = re.compile(r" DEBUG quillstream_relay::aiproxy: ai proxy 127\.0\.0\.1:\d+: \S")
    assert wait_until(lambda: warn in relay.stdout and debug.search(relay.stdout)), relay.stdout
    # The one slot is free again: the next request goes upstream.
    nxt = request(relay.http_port, "GET", "/ai/codex/models?mode=echo", [("Origin", ALLOWED)])
    assert nxt.status == 200, nxt.body
    assert relay.stdout.count(warn) == 1
    assert len(debug.findall(relay.stdout)) == 1
    assert relay.p.poll() is None and sanitizer_reports(relay) == []


def test_upstream_failing_inside_its_head_answers_502_and_frees_its_slot(procs, relay_bin, tmp_path, cutting):
    from aiproxy_peers import request, start_relay
    relay = start_relay(procs, relay_bin, tmp_path, cutting.base, ALLOWED, max_inflight=1)
    a = request(relay.http_port, "GET", "/ai/codex/models?mode=headcut", [("Origin", ALLOWED)])
    assert a.status == 502
    text = a.body.decode()
    assert text.startswith("upstream: ") and text.endswith("\n") and len(text) > len("upstream: \n")
    assert a.header("access-control-allow-origin") == ALLOWED
    line = f" WARN quillstream_relay::aiproxy: ai proxy upstream {cutting.base}/models?mode=headcut: " \
           f"{text[len('upstream: '):-1]}\n"
    assert wait_until(lambda: line in relay.stdout), relay.stdout
    assert request(relay.http_port, "GET", "/ai/codex/models?mode=echo", [("Origin", ALLOWED)]).status == 200
    assert relay.stdout.count(" WARN ") == 1
    assert relay.p.poll() is None and sanitizer_reports(relay) == []


BROKEN_STREAM_PAGE = """<!doctype html>
<html><body><script>
(async () => {
  const proxy = "http://127.0.0.1:%(proxy)d/ai/codex/";
  const out = {status: null, text: "", error: null, after: null};
  try {
    const r = await fetch(proxy + "responses?mode=fail", {method: "POST",
      headers: {"content-type": "application/json"}, body: "{}"});
    out.status = r.status;
    const reader = r.body.getReader();
    const dec = new TextDecoder();
    for (;;) {
      const {done, value} = await reader.read();
      if (done) break;
      out.text += dec.decode(value);
    }
  } catch (e) {
    out.error = String(e);
  }
  try {
    out.after = (await fetch(proxy + "models?mode=echo")).status;
  } catch (e) {
    out.after = String(e);
  }
  await fetch("/result", {method: "POST", body: JSON.stringify(out)});
})();
</script></body></html>
"""


def test_browser_sees_a_broken_stream_as_a_network_error(procs, relay_bin, tmp_path, cutting):
    from aiproxy_peers import start_relay
    from test_aiproxy_browser import PageServer, browse
    relay = start_relay(procs, relay_bin, tmp_path, cutting.base, "http://127.0.0.1:*", max_inflight=1)
    page = PageServer(relay.http_port, BROKEN_STREAM_PAGE)
    try:
        r = browse(procs, tmp_path, page, f"http://127.0.0.1:{page.port}/", "broken")
    finally:
        page.close()
    # The response started normally; reading its body then fails, and the
    # next request is served.
    assert r["status"] == 200, r
    assert r["text"] == PARTIAL.decode(), r
    assert r["error"] and "network error" in r["error"], r
    assert r["after"] == 200, r
    assert relay.p.poll() is None and sanitizer_reports(relay) == []


# ---- a state directory on a full or read-only file system -----------------------------------

class PrivateMount:
    """A small tmpfs in a mount namespace of its own, held open by a sleeping
    process: the test reaches it through /proc/<pid>/root, the relay runs in
    the namespace through nsenter, and the mount ends with the holder."""

    def __init__(self, procs, tmp_path, options):
        self.at = tmp_path / "mnt"
        self.at.mkdir()
        self.holder = procs(["unshare", "-m", "--propagation", "private", "sh", "-c",
                             'mount -t tmpfs -o "$1" none "$0" && echo mounted && exec sleep 3600',
                             self.at, options], name="mount")
        deadline = time.monotonic() + 10
        while "mounted" not in self.holder.stdout:
            if self.holder.p.poll() is not None or time.monotonic() > deadline:
                pytest.skip(f"cannot mount a tmpfs here: {self.holder.stderr.strip()}")
            time.sleep(0.02)

    def outside(self, *parts):
        """The path, inside the mount, as the test reaches it."""
        return Path(f"/proc/{self.holder.p.pid}/root{self.at}", *parts)

    def command(self, *args):
        return ["nsenter", "-t", str(self.holder.p.pid), "-m", *[str(a) for a in args]]

    def remount(self, options):
        subprocess.run(self.command("mount", "-o", f"remount,{options}", self.at), check=True)


def fill(path):
    """Writes until the file system is full."""
    with open(path, "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"\0" * 4096)
        except OSError as e:
            assert e.errno == 28, e


@pytest.mark.parametrize("case", ["bytes-full", "inodes-full", "read-only", "read-only-no-state-dir"])
def test_host_key_on_a_full_or_read_only_file_system(procs, relay_bin, tmp_path, case):
    options = {"bytes-full": "size=64k", "inodes-full": "size=1m,nr_inodes=3"}.get(case, "size=1m")
    m = PrivateMount(procs, tmp_path, options)
    state = m.at / "state"
    if case != "read-only-no-state-dir":
        m.outside("state").mkdir()
    if case == "bytes-full":
        fill(m.outside("filler"))
    elif case == "inodes-full":
        # The root directory, the state directory and this file use them all.
        m.outside("filler").write_bytes(b"x")
    else:
        m.remount("ro")
    before = sorted(p.name for p in m.outside().iterdir())

    listen = f"127.0.0.1:{free_port()}"
    r = subprocess.run(m.command(relay_bin, "--listen", listen, "--state", state), capture_output=True, timeout=30,
                       env=clean_env(), stdin=subprocess.DEVNULL)
    cause = "Read-only file system" if case.startswith("read-only") else "No space left on device"
    step = f"creating {state}" if case == "read-only-no-state-dir" else f"writing {state}/host_ed25519"
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr.decode() == f"Error: {step}\n\nCaused by:\n    {cause}\n"
    # Nothing was left behind: no key, no partly written file.
    assert sorted(p.name for p in m.outside().iterdir()) == before
    if m.outside("state").exists():
        assert list(m.outside("state").iterdir()) == []

    # Once there is room again, the next start writes a whole key.
    if case == "bytes-full":
        m.outside("filler").unlink()
    elif case == "inodes-full":
        m.remount("nr_inodes=100")
    else:
        m.remount("rw")
    relay = procs(m.command(relay_bin, "--listen", listen, "--state", state), name="relay")
    relay.wait_for(lambda out: "clients: ssh -J" in out, what="banner")
    key = m.outside("state", "host_ed25519")
    assert sorted(p.name for p in m.outside("state").iterdir()) == ["host_ed25519"]
    assert key.stat().st_mode & 0o777 == 0o600
    pub = subprocess.run(["ssh-keygen", "-yf", str(key)], capture_output=True, text=True)
    assert pub.returncode == 0 and pub.stdout.endswith(" quillstream-relay\n"), pub.stderr


# ---- running out of file descriptors -----------------------------------------------------

def set_descriptor_limit(pid, soft):
    """Sets the soft limit only: raising it again needs no privilege."""
    subprocess.run(["prlimit", f"--pid={pid}", f"--nofile={soft}:"], check=True)


def descriptor_limit(pid):
    out = subprocess.run(["prlimit", f"--pid={pid}", "--nofile", "--raw", "--noheadings", "--output=SOFT"],
                         capture_output=True, text=True, check=True).stdout
    return out.strip()


@needs_machine
def test_out_of_descriptors_while_forwards_and_enrollments_are_active(procs, relay_bin, tmp_path, clients):
    a = Site(procs, tmp_path, "a")
    token = re.search(r"token (quillstream[a-z0-9]+)", a.machine.proc.stdout).group(1)
    relay = relay_for(procs, relay_bin, tmp_path, [a])
    pid = relay.proc.p.pid
    original = descriptor_limit(pid)
    env = clean_env(HOME=str(tmp_path))
    forward = clients(a.jump_args(relay, "cat"), env)
    assert echo_works(forward, b"before")
    key = a.user
    # One enrollment before the fault. (It also lets a sanitizer build's
    # runtime see the types it checks while it still has descriptors: an
    # unseen one would need a pipe to be looked at.)
    assert full_enrollment_works(relay, key, token, "first")
    # An SFTP session of a new connection, whose enrollment is not cached yet.
    sftp = clients(["ssh", *client_opts(relay, key), "-p", relay.port, "-s", "enroll@127.0.0.1", "sftp"])
    sftp.send(sftp_packet(1, struct.pack(">I", 3)))
    assert sftp_reply(sftp)[0] == 2

    # No descriptor left: every accept fails until they return.
    set_descriptor_limit(pid, len(os.listdir(f"/proc/{pid}/fd")))
    try:
        waiting = clients(a.jump_args(relay, "echo", "served after all"), env)
        assert wait_until(lambda: "Too many open files" in relay.log(), 30), relay.log()[-2000:]
        assert re.search(r"  WARN quillstream_relay: accepting a connection failed: Too many open files; retrying\n",
                         relay.log())
        # What is open goes on: the forward copies, and the SFTP session
        # enrolls (the exchange dials over the transport's one socket, so
        # neither needs a descriptor).
        assert echo_works(forward, b"during")
        sftp.send(sftp_packet(3, struct.pack(">I", 1) + sftp_string(f"/{token}/cert.pub".encode())
                              + struct.pack(">II", 1, 0)))
        kind, body = sftp_reply(sftp, timeout=60)
        assert kind == 102, body  # HANDLE
        sftp.send(sftp_packet(5, struct.pack(">I", 2) + body[4:] + struct.pack(">QI", 0, 16)))
        kind, body = sftp_reply(sftp)
        assert (kind, body[8:]) == (103, b"ssh-ed25519-cert"), body
        assert waiting.p.poll() is None, "the waiting client was turned away"
    finally:
        set_descriptor_limit(pid, original)

    # Descriptors are back: the client that waited is served, and so is everything new.
    assert waiting.ended(60), bytes(waiting.err)
    assert (waiting.p.returncode, bytes(waiting.out)) == (0, b"served after all\n"), bytes(waiting.err)
    assert echo_works(forward, b"after")
    r = a.run(relay, "echo", "new forward")
    assert (r.returncode, r.stdout) == (0, b"new forward\n"), r.stderr
    assert full_enrollment_works(relay, key, token, "enrolled")
    assert_relay_sound(relay)
