"""From token to login, as a new user does it: fetch the enrollment from the
relay with ssh, scp or sftp in an empty home, then `ssh <alias>.quillstream`
reaches the test machine's sshd through the relay with what was fetched.

OpenSSH takes `~` from the password database, not from $HOME, so the client
tools run under nss_wrapper with a password entry whose home is the test's."""
import os
import pwd
import re
import shlex
import subprocess
from pathlib import Path

import pytest

from conftest import clean_env
from test_jump import Relay, keygen, wait_until
from test_jump_machine import HAVE_MACHINE, Machine

NSS_WRAPPER = Path("/usr/lib/x86_64-linux-gnu/libnss_wrapper.so")
ALIAS = "build-box"
HOST = f"{ALIAS}.quillstream"
INCLUDE = "Include ~/.ssh/quillstream/*/config\n"
CERT_NOTICE = ("that was only the certificate; `scp -r` fetches config and known_hosts too "
               f"(`quillstream enroll` on {ALIAS} prints the command)")


class Road:
    """A machine with its sshd, the relay that knows its address, and a
    client home holding nothing but the user's key."""

    def __init__(self, procs, relay_bin, tmp_path):
        self.tmp = tmp_path
        self.home = tmp_path / "home"
        (self.home / ".ssh").mkdir(parents=True, mode=0o700)
        self.key = keygen(self.home / ".ssh" / "id_ed25519")
        sshd_host_pub = tmp_path / "machine" / "sshd_host.pub"  # made by Machine before it starts
        self.machine = Machine(procs, tmp_path, self.key,
                               extra=["--enroll-ssh-host-key", sshd_host_pub, "--enroll-host-name", f"{ALIAS}.lan"])
        out = self.machine.proc.wait_for(lambda o: "token " in o, what="token")
        self.token = re.search(r"token (quillstream[a-z0-9]+)", out).group(1)
        self.relay = Relay(procs, relay_bin, tmp_path, public="127.0.0.1",
                           env=clean_env(QUILLSTREAM_TRANSPORT_ADDRS=str(self.machine.address_book)))
        me = pwd.getpwuid(os.getuid())
        (tmp_path / "passwd").write_text(f"{me.pw_name}:x:{me.pw_uid}:{me.pw_gid}::{self.home}:/bin/sh\n")
        (tmp_path / "group").write_text(f"{me.pw_name}:x:{me.pw_gid}:\n")
        self.env = clean_env(HOME=str(self.home), LD_PRELOAD=str(NSS_WRAPPER),
                             NSS_WRAPPER_PASSWD=str(tmp_path / "passwd"), NSS_WRAPPER_GROUP=str(tmp_path / "group"))
        self.fetched = self.home / ".ssh" / "quillstream" / ALIAS

    def run(self, args, input=None, cwd=None, timeout=60):
        return subprocess.run([str(a) for a in args], input=input, capture_output=True, timeout=timeout,
                              cwd=cwd or self.home, env=self.env)

    def client(self, tool, *args, cwd=None):
        """ssh, scp or sftp to the relay as `enroll`, with nothing but the
        user's home: its default key and its own known_hosts."""
        port = ["-p" if tool == "ssh" else "-P", str(self.relay.port)]
        return self.run([tool, "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=accept-new",
                         "-o", "LogLevel=ERROR", *port, *args], cwd=cwd)

    def login(self, *command):
        return self.run(["ssh", "-o", "BatchMode=yes", HOST, *command])


@pytest.fixture
def road(procs, relay_bin, tmp_path):
    if not HAVE_MACHINE:
        pytest.skip("the test machine is not built")
    assert NSS_WRAPPER.exists(), "libnss-wrapper is missing: run scripts/setup"
    return Road(procs, relay_bin, tmp_path)


def fingerprint(path):
    return subprocess.run(["ssh-keygen", "-l", "-f", str(path)], capture_output=True, text=True,
                          check=True).stdout.split()[1]


def assert_certificate_for(road, path):
    """A user certificate for the key the client logged in with, signed by
    the machine and naming the relay's jump login as its principal."""
    facts = subprocess.run(["ssh-keygen", "-L", "-f", str(path)], capture_output=True, text=True, check=True).stdout
    assert re.search(r"Type: ssh-ed25519-cert-v01@openssh.com user certificate\n", facts), facts
    assert re.search(r"Public key: ED25519-CERT (\S+)\n", facts).group(1) == fingerprint(f"{road.key}.pub")
    assert re.search(r"Signing CA: ED25519 (\S+) ", facts).group(1) == fingerprint(f"{road.machine.key}.pub")
    assert re.search(r"Principals: \n\s+(\S+)\n", facts).group(1) == f"qs@127.0.0.1:{road.relay.port}"


def fetch_by_exec(road):
    r = road.client("ssh", "enroll@127.0.0.1", road.token)
    assert r.returncode == 0, r.stderr
    sh = road.run(["sh"], input=r.stdout)
    assert (sh.returncode, sh.stdout, sh.stderr) == (0, f"ready: ssh {HOST}\n".encode(), b"")


def fetch_by_scp(road, *mode):
    # The banner's way: the directory straight into place; the include line
    # is the user's own step, as the summary tells.
    (road.home / ".ssh" / "quillstream").mkdir(mode=0o700)
    r = road.client("scp", *mode, "-r", f"enroll@127.0.0.1:{road.token}", road.fetched)
    assert r.returncode == 0, r.stderr
    assert r.stderr.count(b"enrolled on ") == 1, r.stderr
    (road.home / ".ssh" / "config").write_text(INCLUDE)


@pytest.mark.parametrize("fetch", [
    fetch_by_exec,
    lambda road: fetch_by_scp(road, "-O"),
    lambda road: fetch_by_scp(road),
], ids=["exec-into-sh", "scp-classic", "scp-sftp-mode"])
def test_from_token_to_login_on_the_machine(road, fetch):
    fetch(road)
    assert sorted(p.name for p in road.fetched.iterdir()) == ["cert.pub", "config", "known_hosts"]
    assert (road.home / ".ssh" / "config").read_text() == INCLUDE
    assert_certificate_for(road, road.fetched / "cert.pub")
    machine = road.machine
    relay_line = re.search(r"; known_hosts: (.*)\n", road.relay.log()).group(1)
    assert relay_line.startswith(f"[127.0.0.1]:{road.relay.port} ssh-ed25519 ")
    assert (road.fetched / "known_hosts").read_text() == \
        f"{machine.id} {Path(f'{machine.host_key}.pub').read_text().strip()}\n{relay_line}\n"

    r = road.login("echo", "$SSH_CONNECTION")
    assert r.returncode == 0, r.stderr
    # The command ran in the machine's sshd, reached through the test
    # machine's stream to its own loopback port.
    assert r.stdout.decode().split()[2:] == ["127.0.0.1", str(machine.sshd_port)]
    log = road.relay.log()
    assert re.search(r"  INFO quillstream_relay: Some\(127\.0\.0\.1:\d+\): certificate quillstream enrollment: "
                     r"enroll@127\.0\.0\.1 \S+ for daemon " + machine.id + "\n", log), log
    assert re.search(r"  INFO quillstream_relay: Some\(127\.0\.0\.1:\d+\): forwarding to " + machine.id + "\n", log)
    assert wait_until(lambda: f"forward to {machine.id} closed" in road.relay.log())
    assert "refused" not in road.relay.log()


def hint_from_start_banner(road):
    line = re.search(r"^clients: ssh -J \S+ <endpoint-id> \(certificate\), (.*) \(enrollment\)$",
                     road.relay.log(), re.M).group(1)
    return f"{line} ~/.ssh/quillstream/<machine>"


def hint_from_jump_host_banner(road):
    r = road.client("ssh", "-T", "enroll@127.0.0.1")
    assert r.returncode == 1, r.stderr
    return re.search(r"^  (scp .*)   to fetch one ", r.stdout.decode(), re.M).group(1)


def scp_address_with_port(road):
    # The other form that takes a port, as the README shows it.
    return f"scp -r scp://enroll@127.0.0.1:{road.relay.port}/<token> ~/.ssh/quillstream/<machine>"


@pytest.mark.parametrize("hint", [hint_from_start_banner, hint_from_jump_host_banner, scp_address_with_port],
                         ids=["start-banner", "jump-host-banner", "scp-address"])
def test_the_scp_command_the_relay_shows_works_as_shown(road, hint):
    # The relay listens on a port other than 22, as most relays do.
    command = hint(road).replace("<token>", road.token).replace("<machine>", ALIAS)
    args = shlex.split(command.replace("~/", f"{road.home}/"))
    assert args[0] == "scp"
    (road.home / ".ssh" / "quillstream").mkdir(mode=0o700)
    r = road.run(["scp", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=accept-new", "-o", "LogLevel=ERROR",
                  *args[1:]])
    assert r.returncode == 0, (command, r.stderr)
    assert sorted(p.name for p in road.fetched.iterdir()) == ["cert.pub", "config", "known_hosts"]
    assert_certificate_for(road, road.fetched / "cert.pub")


def test_scp_classic_token_alone_gives_the_certificate_and_the_notice(road):
    r = road.client("scp", "-O", f"enroll@127.0.0.1:{road.token}", "f")
    assert r.returncode == 0, r.stderr
    assert sorted(os.listdir(road.home)) == [".ssh", "f"]
    assert_certificate_for(road, road.home / "f")
    bar = "\x1b[38;5;208m\u2590\x1b[0m "
    assert r.stderr.decode() == f"\n{bar}\x1b[1;38;5;208mquillstream\x1b[0m  {CERT_NOTICE}\n\n"


def test_scp_classic_named_file_gives_that_file_alone(road):
    out = road.tmp / "out"
    out.mkdir()
    r = road.client("scp", "-O", f"enroll@127.0.0.1:{road.token}/config", ".", cwd=out)
    assert (r.returncode, r.stderr) == (0, b"")
    assert os.listdir(out) == ["config"]
    assert (out / "config").read_text().startswith(f"Host {HOST}\n  HostName {road.machine.id}\n")
    assert (out / "config").stat().st_mode & 0o777 == 0o600


@pytest.mark.parametrize("batch", [True, False], ids=["batch-file", "commands-on-stdin"])
def test_sftp_gets_the_files_and_shows_the_summary_once(road, batch):
    t = road.token
    # One file after another, through differently written paths, then all of
    # them again: the summary follows the last of the three, and only once.
    commands = [f"get /{t}/cert.pub", f"get {t}/known_hosts", f"cd /{t}", "get config", f"get -r /{t} again"]
    if batch:
        (road.tmp / "batch").write_text("\n".join(commands) + "\n")
        r = road.client("sftp", "-b", road.tmp / "batch", "enroll@127.0.0.1")
    else:
        port = str(road.relay.port)
        r = road.run(["sftp", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=accept-new",
                      "-o", "LogLevel=ERROR", "-P", port, "enroll@127.0.0.1"],
                     input="\n".join(commands + ["bye"]).encode() + b"\n")
    assert r.returncode == 0, r.stderr
    stderr = r.stderr.decode()
    assert stderr.count("enrolled on ") == 1, stderr
    assert stderr.count(f"ssh {HOST}") == 1 and "\x1b[" in stderr
    assert_certificate_for(road, road.home / "cert.pub")
    again = road.home / "again"
    assert sorted(os.listdir(again)) == ["cert.pub", "config", "known_hosts"]
    for name in ("config", "known_hosts"):
        assert (again / name).read_bytes() == (road.home / name).read_bytes()
    assert (road.home / "config").read_text().startswith(f"Host {HOST}\n  HostName {road.machine.id}\n")
    assert (road.home / "known_hosts").read_text().startswith(f"{road.machine.id} ssh-ed25519 ")
    # Within one connection the exchange ran once: the same certificate twice.
    assert (again / "cert.pub").read_bytes() == (road.home / "cert.pub").read_bytes()
