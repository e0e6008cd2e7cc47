"""Tokens anyone can make: a stranger logs in as `enroll` with any key and
presents tokens of their own, naming addresses of their choosing. The relay
tries only the first few direct addresses of a token, and runs only a few
exchanges at once for one client address; the requests beyond are told so
at once, by exec, scp and SFTP alike.

The tokens come from the test machine (`--token-only` prints one naming just
the addresses given); UDP sinks on loopback record where each datagram the
relay sends goes. A trickling machine answers nothing but sends a skippable
reply every second, so its exchanges last until the relay ends them: when
their client has gone, or at the exchange's deadline."""
import collections
import os
import re
import resource
import selectors
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import pytest

from conftest import clean_env
from test_faults import assert_relay_sound, client_opts, enroll_by, enroll_command, enrollment_machine, log_lines
from test_jump import Relay, keygen, wait_until
from test_jump_machine import HAVE_MACHINE, TEST_MACHINE

pytestmark = pytest.mark.skipif(not HAVE_MACHINE, reason="the test machine is not built")

DIAL_ADDRESSES = 8  # direct addresses one enrollment dial tries
PER_ADDRESS = 4  # enrollment exchanges at once for one client address
BUSY = (f"too many enrollments are running for 127.0.0.1 (at most {PER_ADDRESS} at once); "
        "try again when one has finished")
SECRET = "5ec2e7"


@pytest.fixture(autouse=True)
def descriptors():
    """Room for thousands of sockets here and for ssh's many sessions on one
    connection (each holds the descriptors its client passed on)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = 8192 if hard == resource.RLIM_INFINITY else min(hard, 8192)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, wanted), hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


class UdpSink:
    """UDP sockets on 127.0.0.1 that count the datagrams sent to each."""

    def __init__(self, count):
        self.selector = selectors.DefaultSelector()
        self.addrs = []
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", 0))
            s.setblocking(False)
            addr = f"127.0.0.1:{s.getsockname()[1]}"
            self.selector.register(s, selectors.EVENT_READ, addr)
            self.addrs.append(addr)
        self.counts = collections.Counter()
        self.lock = threading.Lock()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._receive, daemon=True)
        self.thread.start()

    def _receive(self):
        while not self.done.is_set():
            for key, _ in self.selector.select(0.1):
                try:
                    while True:
                        key.fileobj.recv(65536)
                        with self.lock:
                            self.counts[key.data] += 1
                except (BlockingIOError, ConnectionRefusedError):
                    pass

    def reached(self):
        with self.lock:
            return set(self.counts)

    def datagrams(self):
        with self.lock:
            return sum(self.counts.values())

    def close(self):
        self.done.set()
        self.thread.join(5)
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()
        self.selector.close()


@pytest.fixture
def sinks():
    made = []

    def make(count):
        made.append(UdpSink(count))
        return made[-1]

    yield make
    for s in made:
        s.close()


@pytest.fixture
def short_dir():
    """A directory with a short path, for ssh's control sockets."""
    d = tempfile.mkdtemp(prefix="qs-mux-", dir="/tmp")
    yield d
    shutil.rmtree(d, ignore_errors=True)


def made_up_token(tmp_path, addrs, seed="stranger"):
    """A token for the identity in `seed` naming just `addrs`, with the
    trickling machine's secret."""
    args = [TEST_MACHINE, "--seed-file", tmp_path / f"{seed}.seed", "--token-only", "--enroll-secret", SECRET]
    for a in addrs:
        args += ["--token-addr", a]
    out = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=60, check=True).stdout
    return re.search(r"^token (quillstream[a-z0-9]+)$", out, re.M).group(1)


def machine_after_the_sinks(procs, tmp_path, *options, name, inside=()):
    """A test machine bound to 127.0.0.2, after every sink in address order;
    the process and its output. `inside` is a command prefix that runs it
    elsewhere (a network namespace)."""
    proc = procs([*inside, TEST_MACHINE, "--seed-file", tmp_path / f"{name}.seed", "--bind", "127.0.0.2:0",
                  *options], name=name)
    return proc, proc.wait_for(lambda o: "token " in o, what="token")


def trickling_machine(procs, tmp_path, inside=()):
    """A machine that takes the requests and never answers, yet keeps each
    exchange alive; its address."""
    proc, out = machine_after_the_sinks(procs, tmp_path, "--enroll-secret", SECRET, "--enroll-misbehave", "trickle",
                                        name="trickle", inside=inside)
    return proc, re.search(r"^addr (\S+)$", out, re.M).group(1)


class Mux:
    """One SSH connection to the relay as `enroll`, shared by ssh clients
    through OpenSSH's connection multiplexing: each client's command runs
    on a session channel of its own on that one connection."""

    def __init__(self, procs, relay, key, control_path):
        self.opts = [*client_opts(relay, key), "-p", str(relay.port), "-o", f"ControlPath={control_path}"]
        self.env = clean_env(HOME=str(relay.tmp))
        procs(["ssh", *self.opts, "-o", "ControlMaster=yes", "-N", "enroll@127.0.0.1"], env=self.env,
              name=f"mux-{os.path.basename(control_path)}")
        assert wait_until(lambda: subprocess.run(["ssh", *self.opts, "-O", "check", "enroll@127.0.0.1"],
                                                 capture_output=True, env=self.env).returncode == 0, 60)

    def start(self, command):
        return subprocess.Popen(["ssh", *self.opts, "-o", "ControlMaster=no", "enroll@127.0.0.1", command],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=self.env, text=True)


def refused_at_once(clients, expected_busy):
    """Waits until `expected_busy` clients have ended with the refusal; the
    clients that are still waiting for their exchange."""
    def ended():
        return [c for c in clients if c.poll() is not None]
    assert wait_until(lambda: len(ended()) >= expected_busy, 120), len(ended())
    for c in ended():
        out, err = c.communicate()
        assert (c.returncode, out, err) == (1, "", f"quillstream-relay: {BUSY}\n")
    return [c for c in clients if c.poll() is None]


def stop_clients(clients):
    for c in clients:
        c.kill()
        c.communicate()


def rss_kib(proc):
    with open(f"/proc/{proc.p.pid}/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))


def test_a_token_of_thousands_of_addresses_reaches_the_first_few(procs, relay_bin, tmp_path, sinks):
    sink = sinks(2000)
    token = made_up_token(tmp_path, sink.addrs)
    assert len(token) > 60_000
    relay = Relay(procs, relay_bin, tmp_path, env=clean_env(SPDLOG_LEVEL="quillstream_relay::enroll=debug"))
    key = keygen(tmp_path / "stranger")
    # Nobody answers at any of them: the dial runs for its whole 25 s.
    status, out, err = enroll_by("exec", relay, key, token)
    assert (status, out) == (1, "")
    assert re.fullmatch(r"quillstream-relay: the machine [0-9a-f]{64} is not reachable right now\n", err), err
    tried = set(sink.addrs[:DIAL_ADDRESSES])
    assert sink.reached() == tried
    # A few handshake packets each, resent while the dial lasts (some 6
    # each; all 2000 addresses used to get as many, 12,000 in all).
    assert sink.datagrams() <= 12 * DIAL_ADDRESSES, sink.counts
    assert re.search(rf"DEBUG quillstream_relay::enroll: enrollment dial to [0-9a-f]{{64}}: trying {DIAL_ADDRESSES} "
                     r"of the token's 2000 direct addresses, the rest skipped\n", relay.log()), relay.log()[-3000:]
    assert_relay_sound(relay)


def test_a_burst_from_one_address_runs_a_few_exchanges(procs, relay_bin, tmp_path, sinks, short_dir):
    # 64 requests from one address at once, 8 connections of 8 channels
    # each, every token naming 7 addresses of its own and then the machine's.
    machine, machine_addr = trickling_machine(procs, tmp_path)
    sink = sinks(64 * 7)
    own = [sink.addrs[i * 7:(i + 1) * 7] for i in range(64)]
    tokens = [made_up_token(tmp_path, [*addrs, machine_addr], seed="trickle") for addrs in own]
    relay = Relay(procs, relay_bin, tmp_path)
    key = keygen(tmp_path / "stranger")
    muxes = [Mux(procs, relay, key, f"{short_dir}/m{i}") for i in range(8)]
    clients = [muxes[i // 8].start(token) for i, token in enumerate(tokens)]
    try:
        waiting = refused_at_once(clients, 64 - PER_ADDRESS)
        assert len(waiting) == PER_ADDRESS
        # Only the running exchanges' tokens were dialled, and only their
        # machine was reached.
        running = {own[clients.index(c)][i] for c in waiting for i in range(7)}
        assert sink.reached() <= running
        # The running exchanges reach the machine once their dials get past
        # the silent addresses ahead of it in their tokens.
        assert wait_until(lambda: machine.stdout.count("enroll: connection") >= PER_ADDRESS, 60), machine.stdout
        assert machine.stdout.count("enroll: connection") == PER_ADDRESS
        assert sink.reached() <= running
    finally:
        stop_clients(clients)
    assert_relay_sound(relay)


def test_many_channels_of_one_connection_to_a_machine_that_never_answers(procs, relay_bin, tmp_path, short_dir):
    machine, machine_addr = trickling_machine(procs, tmp_path)
    token = made_up_token(tmp_path, [machine_addr], seed="trickle")
    relay = Relay(procs, relay_bin, tmp_path)
    key = keygen(tmp_path / "stranger")
    mux = Mux(procs, relay, key, f"{short_dir}/m")
    before = rss_kib(relay.proc)
    clients = [mux.start(token) for _ in range(300)]
    try:
        waiting = refused_at_once(clients, 300 - PER_ADDRESS)
        assert len(waiting) == PER_ADDRESS
        assert machine.stdout.count("enroll: connection") == PER_ADDRESS
        # Each running exchange holds its transport connection and buffers:
        # 300 of them took some 200 MiB in the sanitizer build, the four and
        # the channels some 16 MiB.
        grown = rss_kib(relay.proc) - before
        assert grown < 48 * 1024, f"the relay grew by {grown} KiB"
    finally:
        stop_clients(clients)
    assert_relay_sound(relay)


@pytest.mark.parametrize("path", ["exec", "scp", "sftp"])
def test_a_request_beyond_the_bound_is_told_at_once(procs, relay_bin, tmp_path, short_dir, path):
    machine, machine_addr = trickling_machine(procs, tmp_path)
    token = made_up_token(tmp_path, [machine_addr], seed="trickle")
    relay = Relay(procs, relay_bin, tmp_path)
    key = keygen(tmp_path / "stranger")
    mux = Mux(procs, relay, key, f"{short_dir}/m")
    clients = [mux.start(token) for _ in range(PER_ADDRESS)]
    try:
        assert wait_until(lambda: machine.stdout.count("enroll: sign: ") == PER_ADDRESS, 60), machine.stdout
        # Another connection from the same address, by each delivery path.
        status, out, err = enroll_by(path, relay, key, token)
        if path == "sftp":
            assert (status, err) == (1, f'File "/{token}/cert.pub" not found.\n')
            assert wait_until(lambda: "sftp enrollment failed" in relay.log())
            assert log_lines(relay, " WARN ")[-1].endswith(f"sftp enrollment failed: {BUSY}"), relay.log()
        else:
            assert (status, out, err) == (1, "", f"quillstream-relay: {BUSY}\n")
        assert machine.stdout.count("enroll: connection") == PER_ADDRESS
        assert all(c.poll() is None for c in clients)
    finally:
        stop_clients(clients)
    assert_relay_sound(relay)


EXCHANGE_DEADLINE = 60  # seconds one exchange may last in all
PATHS = ["exec", "scp", "scp-sftp", "sftp"]


@pytest.mark.parametrize("extra", [8, 12])
def test_the_dial_takes_the_tokens_first_addresses_in_its_order(procs, relay_bin, tmp_path, sinks, extra):
    # The machine lists its own address first, then addresses where nothing
    # answers, all of which sort before its own.
    sink = sinks(extra)
    user = keygen(tmp_path / "user")
    machine, out = machine_after_the_sinks(procs, tmp_path, *[a for addr in sink.addrs for a in ("--token-addr", addr)],
                                           name="listed-first")
    token = re.search(r"^token (quillstream[a-z0-9]+)$", out, re.M).group(1)
    relay = Relay(procs, relay_bin, tmp_path, env=clean_env())
    status, script, err = run_client("exec", relay, user, token)
    assert (status, err) == (0, ""), err
    assert re.search(r"\necho 'ready: ssh \S+\.quillstream'\n$", script), script
    # Those within the first eight were tried alongside; the rest were not.
    assert sink.reached() <= set(sink.addrs[:DIAL_ADDRESSES - 1])
    assert_relay_sound(relay)


def run_client(path, relay, key, token, timeout=90):
    """Fetches `token` by `path`; (exit status, standard output, standard error)."""
    dest = relay.tmp / f"got-{path}"
    r = subprocess.run(enroll_command(path, relay, key, token, dest), capture_output=True, timeout=timeout,
                       env=clean_env(HOME=str(relay.tmp)), cwd=relay.tmp, text=True)
    if path != "exec" and r.returncode == 0:
        assert dest.exists(), r.stderr
    return r.returncode, r.stdout, r.stderr


def start_clients(paths, relay, key, token):
    """One client per path, each on its own SSH connection and in its own
    process group (scp and sftp run ssh as a child)."""
    return [subprocess.Popen(enroll_command(path, relay, key, token, relay.tmp / f"waiting-{i}"),
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=clean_env(HOME=str(relay.tmp)), cwd=relay.tmp, start_new_session=True)
            for i, path in enumerate(paths)]


def kill_groups(clients):
    for c in clients:
        if c.poll() is None:
            os.killpg(c.pid, signal.SIGKILL)
        c.communicate()


@pytest.fixture
def two_machines(procs, relay_bin, tmp_path):
    """A trickling machine and the token a client waits for there, a machine
    that answers and its token, the relay and a client key."""
    trickler, trickler_addr = trickling_machine(procs, tmp_path)
    waited_for = made_up_token(tmp_path, [trickler_addr], seed="trickle")
    _, good, _ = enrollment_machine(procs, tmp_path)
    return trickler, waited_for, good, Relay(procs, relay_bin, tmp_path), keygen(tmp_path / "stranger")


@pytest.mark.parametrize("path", PATHS)
def test_killed_clients_give_their_exchanges_back(two_machines, path):
    trickler, waited_for, good, relay, key = two_machines
    clients = start_clients([path] * PER_ADDRESS, relay, key, waited_for)
    try:
        assert wait_until(lambda: trickler.stdout.count("enroll: sign: ") == PER_ADDRESS, 60), trickler.stdout
        # Every place of the address is taken.
        status, _, err = run_client("exec", relay, key, good)
        assert (status, err) == (1, f"quillstream-relay: {BUSY}\n")
    finally:
        kill_groups(clients)
    killed = time.monotonic()
    # The exchanges end with their clients, long before their deadline
    # (they used to run on for as long as the machine trickled).
    outcomes = []

    def fetched():
        outcomes.append(run_client(path, relay, key, good))
        return outcomes[-1][0] == 0
    assert wait_until(fetched, EXCHANGE_DEADLINE / 2), outcomes[-1]
    assert time.monotonic() - killed < EXCHANGE_DEADLINE / 2
    assert_relay_sound(relay)


def test_an_exchange_with_a_trickling_machine_ends_at_its_deadline(two_machines):
    trickler, waited_for, good, relay, key = two_machines
    # The clients stay; their machine keeps each exchange busy.
    clients = start_clients(PATHS, relay, key, waited_for)
    try:
        assert wait_until(lambda: trickler.stdout.count("enroll: sign: ") == len(PATHS), 60), trickler.stdout
        assert wait_until(lambda: all(c.poll() is not None for c in clients), 3 * EXCHANGE_DEADLINE), \
            trickler.stdout[-2000:]
        ended = {path: (c.returncode, *c.communicate()) for path, c in zip(PATHS, clients)}
    finally:
        kill_groups(clients)
    text = "the machine did not finish the enrollment in time"
    assert ended["exec"] == (1, "", f"quillstream-relay: {text}\n")
    assert ended["scp"][0] == 1 and f"quillstream-relay: {text}" in ended["scp"][2], ended["scp"]
    # Over SFTP the refusal shows as a missing or forbidden file.
    for path in ("scp-sftp", "sftp"):
        assert ended[path][0] != 0, ended[path]
    assert len([l for l in log_lines(relay, " WARN ") if l.endswith(f"sftp enrollment failed: {text}")]) >= 2
    # Their places are free again.
    status, script, err = run_client("exec", relay, key, good)
    assert (status, err) == (0, ""), err
    assert_relay_sound(relay)


OVERALL = 256  # enrollment exchanges at once over all clients


def logged_in_from(relay, key, source):
    """An `enroll` login from the loopback address `source` (a raw client)."""
    import paramiko
    sock = socket.create_connection(("127.0.0.1", relay.port), timeout=30, source_address=(source, 0))
    t = paramiko.Transport(sock)
    t.start_client(timeout=60)
    t.auth_publickey("enroll", paramiko.Ed25519Key(filename=str(key)))
    return t


def exec_on(t, command):
    chan = t.open_session(timeout=60)
    chan.exec_command(command)
    return chan


def test_exchanges_of_many_sources_are_capped_overall(two_machines):
    trickler, waited_for, good, relay, key = two_machines
    sources = [f"127.0.1.{i}" for i in range(1, OVERALL // PER_ADDRESS + 1)]
    before = rss_kib(relay.proc)
    started = time.monotonic()
    transports, channels = [], []
    try:
        for source in sources:
            transports.append(logged_in_from(relay, key, source))
            # Kept: a channel that is dropped is closed, and its exchange ends.
            channels += [exec_on(transports[-1], waited_for) for _ in range(PER_ADDRESS)]
        assert wait_until(lambda: trickler.stdout.count("enroll: sign: ") == OVERALL, 600), \
            trickler.stdout.count("enroll: sign: ")
        # Each exchange holds its transport connection and buffers: in the
        # sanitizer build 256 of them and their SSH connections took some
        # 150 MiB.
        grown = rss_kib(relay.proc) - before
        print(f"{OVERALL} exchanges running after {time.monotonic() - started:.0f} s: the relay grew by {grown} KiB")
        assert grown < 320 * 1024, f"the relay grew by {grown} KiB"
        # A newcomer from another address is told at once.
        newcomer = logged_in_from(relay, key, "127.0.2.1")
        transports.append(newcomer)
        chan = exec_on(newcomer, good)
        assert chan.recv_exit_status() == 1
        assert chan.makefile_stderr("r").read().decode() == (
            f"quillstream-relay: too many enrollments are running on this relay (at most {OVERALL} at once); "
            "try again in a moment\n")
    finally:
        for t in transports:
            t.close()
    # The clients have gone: so have their exchanges.
    assert wait_until(lambda: run_client("exec", relay, key, good)[0] == 0, 30)
    assert_relay_sound(relay)
