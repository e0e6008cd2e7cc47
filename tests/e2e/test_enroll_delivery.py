"""Enrollment delivery through the relay with the real OpenSSH clients:
`ssh enroll@relay <token>`, `scp -O` (classic), plain `scp` (SFTP mode) and
`sftp`, logged in as `enroll` with a plain key."""
import re
import subprocess

import pytest

from conftest import clean_env
from test_jump import Relay, keygen, wait_until

# Well-shaped tokens that no machine issued: they pass the shape test but do
# not decode into a ticket.
BAD = "quillstream" + "a" * 32
BAD_TEXT = "not a quillstream enrollment token: verification failed: malformed quillstream ticket"
NOT_A_TOKEN_TEXT = ("the path must be the enrollment token printed by `quillstream enroll` "
                    "(this is a jump host, not a file server)")


@pytest.fixture
def relay(procs, relay_bin, tmp_path):
    r = Relay(procs, relay_bin, tmp_path)
    r.key = keygen(tmp_path / "user")
    return r


def client_opts(relay):
    return ["-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
            "-o", f"UserKnownHostsFile={relay.tmp}/known_hosts", "-o", "LogLevel=ERROR",
            "-i", str(relay.key)]


def run(relay, args, input=None, timeout=60):
    return subprocess.run([str(a) for a in args], input=input, capture_output=True, timeout=timeout,
                          cwd=relay.tmp, env=clean_env(HOME=str(relay.tmp)), text=True)


def scp(relay, *args):
    return run(relay, ["scp", *client_opts(relay), "-P", str(relay.port), *args])


def sftp(relay, batch_lines):
    batch = relay.tmp / "batch"
    batch.write_text("\n".join(batch_lines) + "\n")
    return run(relay, ["sftp", *client_opts(relay), "-P", str(relay.port), "-b", batch, "enroll@127.0.0.1"])


def info_lines(relay, what):
    return [l for l in relay.log().splitlines() if f"  INFO quillstream_relay: " in l and what in l]


def test_exec_with_a_token_that_does_not_decode(relay):
    r = relay.ssh("-i", relay.key, "enroll@127.0.0.1", f"  {BAD}  ")
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr.decode() == f"quillstream-relay: {BAD_TEXT}\n"
    assert wait_until(lambda: info_lines(relay, "exec enrollment"))
    assert re.search(r"Some\(127\.0\.0\.1:\d+\): exec enrollment quillstreama\u2026$",
                     info_lines(relay, "exec enrollment")[0])


def test_scp_classic_path_that_is_not_a_token(relay):
    r = scp(relay, "-O", "enroll@127.0.0.1:/etc/passwd", "out")
    assert r.returncode == 1
    assert r.stderr.strip() == f"quillstream-relay: {NOT_A_TOKEN_TEXT}"
    assert not (relay.tmp / "out").exists()
    assert wait_until(lambda: info_lines(relay, ": scp "))
    assert info_lines(relay, ": scp ")[0].endswith(": scp  /etc/passwd")


def test_scp_classic_recursive_with_a_bad_token(relay):
    r = scp(relay, "-O", "-r", f"enroll@127.0.0.1:{BAD}", "out")
    assert r.returncode == 1
    assert r.stderr.strip() == f"quillstream-relay: {BAD_TEXT}"
    assert wait_until(lambda: info_lines(relay, ": scp -r quillstreama\u2026"))


def test_sftp_refused_token_and_non_token_paths(relay):
    r = sftp(relay, [f"-cd /{BAD}", "-get /etc/passwd", "-ls /"])
    assert r.returncode == 0, r.stderr
    assert r.stderr.splitlines() == [
        f"realpath /{BAD}: Permission denied",
        'File "/etc/passwd" not found.',
        'remote readdir("/"): Permission denied',
    ]
    assert wait_until(lambda: "sftp enrollment failed" in relay.log())
    warns = [l for l in relay.log().splitlines() if "WARN" in l]
    assert len(warns) == 1, relay.log()
    assert warns[0].endswith(f"  WARN quillstream_relay::sftp: sftp enrollment failed: {BAD_TEXT}")
    assert len(info_lines(relay, ": sftp")) == 1


def assert_same_enrollment(got, fetched):
    """Each SSH connection runs its own exchange, so the certificates differ;
    the other files are the same."""
    for name in ("config", "known_hosts"):
        assert (got / name).read_bytes() == (fetched / name).read_bytes()
    assert (got / "cert.pub").read_text().split()[0] == (fetched / "cert.pub").read_text().split()[0]


def test_token_from_the_test_machine_by_exec_scp_and_sftp(procs, relay_bin, tmp_path):
    from test_jump_machine import HAVE_MACHINE, Machine
    if not HAVE_MACHINE:
        pytest.skip("the test machine is not built")
    user = keygen(tmp_path / "user")
    machine = Machine(procs, tmp_path, user)
    out = machine.proc.wait_for(lambda o: "token " in o, what="token")
    token = re.search(r"token (quillstream[a-z0-9]+)", out).group(1)
    relay = Relay(procs, relay_bin, tmp_path, env=clean_env(QUILLSTREAM_TRANSPORT_ADDRS=str(machine.address_book)))
    relay.key = user

    r = relay.ssh("-i", user, "enroll@127.0.0.1", token)
    assert r.returncode == 0, r.stderr
    home = tmp_path / "home"
    home.mkdir()
    sh = subprocess.run(["sh"], input=r.stdout, capture_output=True, env=clean_env(HOME=str(home)), timeout=30)
    assert sh.returncode == 0, sh.stderr
    alias = re.fullmatch(rb"ready: ssh (\S+)\.quillstream\n", sh.stdout).group(1).decode()
    fetched = home / ".ssh" / "quillstream" / alias
    assert sorted(p.name for p in fetched.iterdir()) == ["cert.pub", "config", "known_hosts"]
    assert (home / ".ssh" / "config").read_text() == "Include ~/.ssh/quillstream/*/config\n"

    r = scp(relay, "-O", "-r", f"enroll@127.0.0.1:{token}", "classic")
    assert r.returncode == 0, r.stderr
    assert "enrolled on " in r.stderr and f"ssh {alias}.quillstream" in r.stderr
    assert_same_enrollment(relay.tmp / "classic", fetched)

    r = scp(relay, "-r", f"enroll@127.0.0.1:{token}", "sftpmode")
    assert r.returncode == 0, r.stderr
    assert r.stderr.count("enrolled on ") == 1
    assert_same_enrollment(relay.tmp / "sftpmode", fetched)


def test_token_listing_addresses_that_cannot_be_dialled(procs, relay_bin, tmp_path):
    """A machine that lists its wildcard bind address (and a port 0) among
    its addresses still enrolls: the relay skips those when dialling."""
    from test_jump_machine import HAVE_MACHINE, Machine
    if not HAVE_MACHINE:
        pytest.skip("the test machine is not built")
    user = keygen(tmp_path / "user")
    machine = Machine(procs, tmp_path, user, extra=["--token-addr", "0.0.0.0:9", "--token-addr", "[::]:9",
                                                    "--token-addr", "127.0.0.1:0"])
    out = machine.proc.wait_for(lambda o: "token " in o, what="token")
    token = re.search(r"token (quillstream[a-z0-9]+)", out).group(1)
    # No address book: the ticket's own usable address is the only way there.
    relay = Relay(procs, relay_bin, tmp_path, env=clean_env())
    r = relay.ssh("-i", user, "enroll@127.0.0.1", token)
    assert r.returncode == 0, r.stderr
    assert r.stderr == b""
    assert re.search(rb"\necho 'ready: ssh \S+\.quillstream'\n$", r.stdout), r.stdout
