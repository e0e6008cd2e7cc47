"""`ssh -J` through the relay to a real sshd behind the test machine, over the
peer-to-peer transport."""
import base64
import getpass
import hashlib
import os
import re
import struct
import subprocess
import time
from pathlib import Path

import pytest

from conftest import BUILD, ROOT, clean_env, free_port
from test_jump import Relay, keygen, sign, wait_until

TEST_MACHINE = BUILD / "tools" / "test-machine" / "test-machine"
# The machine and the transport come together; without them these tests skip.
HAVE_MACHINE = (ROOT / "tools" / "test-machine").is_dir() and TEST_MACHINE.exists()


def ed25519_seed(private_key_path):
    """The 32-byte seed of an unencrypted OpenSSH Ed25519 private key file."""
    text = Path(private_key_path).read_text()
    body = "".join(l for l in text.splitlines() if not l.startswith("-----"))
    data = base64.b64decode(body)
    assert data.startswith(b"openssh-key-v1\0")
    pos = len(b"openssh-key-v1\0")

    def string():
        nonlocal pos
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        pos += 4
        value = data[pos:pos + n]
        pos += n
        return value

    string(), string(), string()  # cipher, kdf, kdf options
    pos += 4  # number of keys
    string()  # public key
    private = string()
    # check-ints, type, public key, private key (seed || public)
    p = 8
    for _ in range(2):
        (n,) = struct.unpack(">I", private[p:p + 4])
        p += 4 + n
    (n,) = struct.unpack(">I", private[p:p + 4])
    return private[p + 4:p + 4 + 32]


class Machine:
    """An sshd on loopback and the test machine in front of it; the machine's
    identity is an Ed25519 key that ssh-keygen can sign certificates with.
    With `target` (a loopback TCP port) the machine connects its streams to
    that service instead, and no sshd is started."""

    def __init__(self, procs, tmp_path, user_key, misbehave=None, extra=(), name="machine", target=None):
        d = tmp_path / name
        d.mkdir()
        self.key = keygen(d / "id")
        (d / "seed").write_text(ed25519_seed(self.key).hex())
        if target is None:
            self.start_sshd(procs, d, user_key, name)
        args = [TEST_MACHINE, "--seed-file", d / "seed", "--bind", "127.0.0.1:0",
                "--ssh-target", f"127.0.0.1:{target or self.sshd_port}"]
        if misbehave:
            args += ["--misbehave", misbehave]
        args += list(extra)
        self.proc = procs(args, name=name)
        out = self.proc.wait_for(lambda o: "addr " in o, what="machine address")
        self.id = re.search(r"endpoint-id ([0-9a-f]{64})", out).group(1)
        self.addr = re.search(r"addr (\S+)", out).group(1)
        book = d / "addresses"
        book.write_text(f"{self.id} {self.addr}\n")
        self.address_book = book
        if target is None:
            assert wait_until(lambda: "Server listening" in self.sshd.stderr)

    def start_sshd(self, procs, d, user_key, name):
        Path("/run/sshd").mkdir(exist_ok=True)
        self.host_key = host_key = keygen(d / "sshd_host")
        (d / "authorized_keys").write_text(Path(f"{user_key}.pub").read_text())
        self.sshd_port = free_port()
        cfg = d / "sshd_config"
        # SHLVL=1: bash skips ~/.bashrc for the sessions' commands. A
        # developer's start-up file is not under test, and it can write to
        # the session's stderr (pyenv does, when many sessions start at once)
        # or spend more than the transfer itself.
        cfg.write_text(f"""Port {self.sshd_port}
ListenAddress 127.0.0.1
HostKey {host_key}
PidFile {d}/sshd.pid
AuthorizedKeysFile {d}/authorized_keys
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
SetEnv SHLVL=1
""")
        self.sshd = procs(["/usr/sbin/sshd", "-D", "-e", "-f", cfg], name=f"{name}-sshd")


def machine_behind_relay(procs, relay_bin, tmp_path, **relay_env):
    """A machine, a user certificate it signed, and a relay that finds it."""
    if not HAVE_MACHINE:
        pytest.skip("the test machine is not built")
    user = keygen(tmp_path / "user")
    machine = Machine(procs, tmp_path, user)
    sign(machine.key, user, "-V", "-5m:+1h")
    env = clean_env(QUILLSTREAM_TRANSPORT_ADDRS=str(machine.address_book), **relay_env)
    relay = Relay(procs, relay_bin, tmp_path, env=env)
    return relay, machine, user, jump_config(tmp_path / "ssh_config", user)


@pytest.fixture
def jump(procs, relay_bin, tmp_path):
    return machine_behind_relay(procs, relay_bin, tmp_path)


def jump_config(path, user):
    """An ssh client configuration that logs in with the user's certificate."""
    path.write_text(f"""Host *
  BatchMode yes
  StrictHostKeyChecking no
  UserKnownHostsFile {path.parent}/known_hosts
  IdentityFile {user}
  CertificateFile {user}-cert.pub
  IdentitiesOnly yes
  LogLevel ERROR
""")
    return path


def jump_ssh(relay, machine, config, *command, input=b"", timeout=60):
    me = getpass.getuser()
    cmd = ["ssh", "-F", str(config), "-J", f"qs@127.0.0.1:{relay.port}", "-p", str(machine.sshd_port),
           f"{me}@{machine.id}", *command]
    return subprocess.run(cmd, input=input, capture_output=True, timeout=timeout,
                          env=clean_env(HOME=str(relay.tmp)))


def test_ssh_jump_reaches_sshd_behind_the_machine(jump):
    relay, machine, user, config = jump
    r = jump_ssh(relay, machine, config, "echo", "hello from the machine")
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"hello from the machine\n"
    assert wait_until(lambda: "forward to" in relay.log())
    log = relay.log()
    prefix = r"  INFO quillstream_relay: Some\(127\.0\.0\.1:\d+\): "
    assert re.search(prefix + "certificate e2e id for daemon " + machine.id + "\n", log)
    assert re.search(prefix + "forwarding to " + machine.id + "\n", log)
    assert re.search(prefix + "forward to " + machine.id + " closed\n", log)
    assert "WARN" not in log


def test_bytes_pass_unchanged_both_ways(jump):
    relay, machine, user, config = jump
    data = os.urandom(3 * 1024 * 1024)
    r = jump_ssh(relay, machine, config, "sha256sum", input=data, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split()[0].decode() == hashlib.sha256(data).hexdigest()
    r = jump_ssh(relay, machine, config, "head", "-c", "5000000", "/dev/zero", timeout=120)
    assert r.stdout == bytes(5000000)
    # Both ways at once, in order, with the client's end of input right
    # behind its last bytes.
    r = jump_ssh(relay, machine, config, "cat", input=data, timeout=120)
    assert r.returncode == 0, r.stderr
    assert len(r.stdout) == len(data) and r.stdout == data


def test_client_end_of_input_right_behind_its_bytes_ends_the_forward(jump):
    # A greeting and the end of input arrive together. The end must reach the
    # machine: the daemon would otherwise wait for the key exchange for
    # minutes, and so would the client.
    relay, machine, user, config = jump
    cmd = ["ssh", "-F", str(config), "-p", str(relay.port), "-W", f"{machine.id}:{machine.sshd_port}", "qs@127.0.0.1"]
    r = subprocess.run(cmd, input=b"SSH-2.0-probe\r\n", capture_output=True, timeout=30,
                       env=clean_env(HOME=str(relay.tmp)))
    assert r.returncode == 0, r.stderr
    assert wait_until(lambda: "forward to " + machine.id + " closed" in relay.log())


def test_machine_that_closes_at_once_ends_the_forward(procs, relay_bin, tmp_path):
    if not HAVE_MACHINE:
        pytest.skip("the test machine is not built")
    user = keygen(tmp_path / "user")
    machine = Machine(procs, tmp_path, user, misbehave="refuse")
    sign(machine.key, user, "-V", "-5m:+1h")
    relay = Relay(procs, relay_bin, tmp_path, env=clean_env(QUILLSTREAM_TRANSPORT_ADDRS=str(machine.address_book)))
    r = relay.ssh("-i", user, "-W", f"{machine.id}:22", "qs@127.0.0.1", log_level="VERBOSE", timeout=30)
    assert r.stdout == b""
    # The machine's close races the dial and the stream open: the dial fails
    # (reason 2 and the connect WARN), or the stream cannot be opened
    # (reason 2 and the WARN without a client address), or the forward
    # opens and ends at once with its closing INFO line.
    outcomes = ("closed\n", "opening the stream", "p2p connect to")
    assert wait_until(lambda: any(o in relay.log() for o in outcomes)), relay.log()
    log = relay.log()
    if "forwarding to" in log:
        assert log.count(f"forward to {machine.id} closed\n") == 1
        assert "p2p connect" not in log and "opening the stream" not in log
    else:
        assert b"open failed: connect failed: Connect failed" in r.stderr
        assert len(re.findall(r"  WARN quillstream_relay: (opening the stream to the machine failed: \S"
                              r"|Some\(127\.0\.0\.1:\d+\): p2p connect to " + machine.id + " failed: )",
                              log)) == 1


def test_machine_without_address_gets_reason_2_and_a_warning(procs, relay_bin, tmp_path):
    if not HAVE_MACHINE:
        pytest.skip("the test machine is not built")
    user = keygen(tmp_path / "user")
    machine = Machine(procs, tmp_path, user)
    other = keygen(tmp_path / "other-machine")
    sign(other, user, "-V", "-5m:+1h")
    from test_jump import daemon_id
    missing = daemon_id(other)
    relay = Relay(procs, relay_bin, tmp_path, env=clean_env(QUILLSTREAM_TRANSPORT_ADDRS=str(machine.address_book)))
    r = relay.ssh("-i", user, "-W", f"{missing}:22", "qs@127.0.0.1", log_level="VERBOSE", timeout=60)
    assert r.returncode == 255
    assert b"open failed: connect failed: Connect failed" in r.stderr
    assert wait_until(lambda: "p2p connect" in relay.log())
    assert re.search(r"  WARN quillstream_relay: Some\(127\.0\.0\.1:\d+\): p2p connect to " + missing
                     + " failed: connect error: ", relay.log())


def test_machine_help_lists_every_option_it_takes():
    if not HAVE_MACHINE:
        pytest.skip("the test machine is not built")
    r = subprocess.run([TEST_MACHINE, "--help"], capture_output=True, text=True, timeout=30)
    assert (r.returncode, r.stderr) == (0, "")
    # What the parser accepts, read from its source, against what the help lists.
    parsed = set(re.findall(r'a == "(--[a-z-]+)"', (ROOT / "tools" / "test-machine" / "main.cpp").read_text()))
    listed = set(re.findall(r"^  (?:-h, )?(--[a-z-]+)", r.stdout, re.M))
    assert len(parsed) > 5 and listed == parsed
    bad = subprocess.run([TEST_MACHINE, "--no-such-option"], capture_output=True, text=True, timeout=30)
    assert (bad.returncode, bad.stdout) == (2, "")
    assert bad.stderr.startswith("test-machine: unknown argument --no-such-option\nusage: test-machine ")


def test_concurrent_forwards_over_several_transport_shards(procs, relay_bin, tmp_path):
    # Six forwards at once from a relay with three transport shards: their
    # machine connections run on different threads, and every forward's
    # bytes come back unchanged (checked on both ends), in every round.
    relay, machine, user, config = machine_behind_relay(procs, relay_bin, tmp_path, QUILLSTREAM_TRANSPORT_SHARDS="3")
    me = getpass.getuser()
    for _ in range(3):
        inputs = [os.urandom(2 * 1024 * 1024 + 4099 * i) for i in range(6)]
        clients = []
        for data in inputs:
            cmd = ["ssh", "-F", str(config), "-J", f"qs@127.0.0.1:{relay.port}", "-p", str(machine.sshd_port),
                   f"{me}@{machine.id}", "sha256sum; head -c 3000000 /dev/urandom | tee /dev/stderr | sha256sum"]
            p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 env=clean_env(HOME=str(relay.tmp)))
            clients.append(p)
        for p, data in zip(clients, inputs):
            out, err = p.communicate(data, timeout=180)
            assert p.returncode == 0, err[-500:]
            sums = out.split()
            # What the machine's side received, and what it sent (the bytes
            # the client got on stderr) against the sum it computed.
            assert sums[0].decode() == hashlib.sha256(data).hexdigest()
            assert len(err) == 3000000
            assert sums[2].decode() == hashlib.sha256(err).hexdigest()


@pytest.mark.parametrize("env, threads", [
    ({"QUILLSTREAM_RELAY_WORKER_THREADS": "3"}, 3),
    ({"QUILLSTREAM_RELAY_WORKER_THREADS": "1"}, 1),
    ({"QUILLSTREAM_RELAY_WORKER_THREADS": "3", "QUILLSTREAM_TRANSPORT_SHARDS": "2"}, 2),
], ids=["one-per-worker", "one-worker", "variable-wins"])
def test_transport_threads_follow_the_worker_count(procs, relay_bin, tmp_path, env, threads):
    # The relay runs one transport thread per worker unless the variable
    # sets the count; a forward through it still carries its bytes whole.
    if threads > (os.cpu_count() or 1):
        pytest.skip("fewer CPUs than transport threads asked for")
    relay, machine, user, config = machine_behind_relay(procs, relay_bin, tmp_path, **env)
    names = [(p / "comm").read_text().strip() for p in Path(f"/proc/{relay.proc.p.pid}/task").iterdir()]
    assert sorted(n for n in names if n.startswith("qs-p2p-")) == [f"qs-p2p-{i}" for i in range(threads)]
    data = os.urandom(3 * 1024 * 1024 + 17)
    me = getpass.getuser()
    r = subprocess.run(["ssh", "-F", str(config), "-J", f"qs@127.0.0.1:{relay.port}", "-p", str(machine.sshd_port),
                        f"{me}@{machine.id}", "sha256sum"], input=data, capture_output=True, timeout=120,
                       env=clean_env(HOME=str(relay.tmp)))
    assert r.returncode == 0, r.stderr[-500:]
    assert r.stdout.split()[0].decode() == hashlib.sha256(data).hexdigest()
