"""Start-up and exit of the relay binary: help, version, command-line errors,
the banner, and start-up failures with their reports and exit statuses."""
import os
import re
import socket
import stat
import subprocess
import time

import pytest

from conftest import clean_env, free_port, sanitizer_runtime

BANNER_TIMEOUT = 30


def run(relay_bin, *args, env=None, timeout=30):
    return subprocess.run([str(relay_bin), *args], env=env or clean_env(), capture_output=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)


def test_version_and_help(relay_bin):
    r = run(relay_bin, "--version")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"quillstream-relay 0.0.1\n", b"")
    assert run(relay_bin, "-V").stdout == b"quillstream-relay 0.0.1\n"
    h = run(relay_bin, "--help", env=clean_env(QUILLSTREAM_RELAY_PUBLIC="relay.test:2200"))
    assert h.returncode == 0 and h.stderr == b""
    text = h.stdout.decode()
    assert "Usage: quillstream-relay [OPTIONS]" in text
    assert "[env: QUILLSTREAM_RELAY_PUBLIC=relay.test:2200]" in text
    assert "[env: QUILLSTREAM_RELAY_LISTEN=]" in text
    assert "[default: 0.0.0.0:2222]" in text
    assert run(relay_bin, "-h", env=clean_env(QUILLSTREAM_RELAY_PUBLIC="relay.test:2200")).stdout == h.stdout


@pytest.mark.parametrize("args,env,expected", [
    (["--listen", "a:1", "--listen", "b:2"], {},
     "error: the argument '--listen <LISTEN>' cannot be used multiple times"),
    (["relay.example.com"], {}, "error: unexpected argument 'relay.example.com' found"),
    (["--max-conns", "18446744073709551616"], {},
     "error: invalid value '18446744073709551616' for '--max-conns <MAX_CONNS>': "
     "number too large to fit in target type"),
    ([], {"QUILLSTREAM_RELAY_STATE": ""},
     "error: a value is required for '--state <STATE>' but none was supplied"),
])
def test_command_line_errors(relay_bin, tmp_path, args, env, expected):
    r = run(relay_bin, *args, env=clean_env(**env))
    err = r.stderr.decode()
    assert r.returncode == 2, err
    assert r.stdout == b""
    assert err.startswith(expected), err
    assert err.endswith("\n\nFor more information, try '--help'.\n"), err


def start_relay(procs, relay_bin, state, listen, public="relay.test:2200", extra=()):
    return procs([relay_bin, "--listen", listen, "--state", state, "--public", public, *extra],
                 name="relay")


def banner_lines(proc):
    out = proc.wait_for(lambda s: s.count("\n") >= 3, BANNER_TIMEOUT, "banner")
    return out.splitlines()[:3]


def test_banner_and_stable_host_key(procs, relay_bin, tmp_path):
    state = tmp_path / "state"
    port = free_port()
    listen = f"127.0.0.1:{port}"
    relay = start_relay(procs, relay_bin, state, listen)
    lines = banner_lines(relay)
    key = state / "host_ed25519"
    assert stat.S_IMODE(key.stat().st_mode) == 0o600
    fp = subprocess.run(["ssh-keygen", "-lf", str(key)], capture_output=True, text=True, check=True).stdout.split()
    assert fp[1].startswith("SHA256:") and fp[2] == "quillstream-relay"
    pub = subprocess.run(["ssh-keygen", "-yf", str(key)], capture_output=True, text=True, check=True).stdout.split()
    assert lines[0] == f"quillstream-relay listening on {listen} (host key {fp[1]})"
    assert lines[1] == f"public name relay.test:2200; known_hosts: [relay.test]:2200 {pub[0]} {pub[1]} quillstream-relay"
    assert lines[2] == ("clients: ssh -J qs@relay.test:2200 <endpoint-id> (certificate), "
                        "scp -P 2200 -r enroll@relay.test:<token> (enrollment)")
    # The listener is bound when the banner shows.
    socket.create_connection(("127.0.0.1", port), timeout=5).close()
    relay.stop()
    # A second start loads the same key and shows the same fingerprint; the
    # listen text is shown as given.
    port2 = free_port()
    relay2 = procs([relay_bin, "--listen", f"[::1]:{port2}", "--state", state, "--public", "relay.test"],
                   name="relay2")
    lines2 = banner_lines(relay2)
    assert lines2[0] == f"quillstream-relay listening on [::1]:{port2} (host key {fp[1]})"
    assert lines2[1].endswith(f"known_hosts: relay.test {pub[0]} {pub[1]} quillstream-relay")
    assert len(relay2.stdout.splitlines()) == 3


def test_state_path_is_a_regular_file(relay_bin, tmp_path):
    blocker = tmp_path / "not-a-dir"
    blocker.write_text("x")
    r = run(relay_bin, "--listen", f"127.0.0.1:{free_port()}", "--state", str(blocker))
    err = r.stderr.decode()
    assert r.returncode == 1
    assert r.stdout == b""
    assert err.startswith(f"Error: creating {blocker}\n\nCaused by:\n    "), err
    assert err.count("\n") == 4, err


def test_key_cannot_be_written(relay_bin):
    # /proc/self exists as a directory, but no file can be created in it, even by root.
    r = run(relay_bin, "--listen", f"127.0.0.1:{free_port()}", "--state", "/proc/self")
    err = r.stderr.decode()
    assert r.returncode == 1
    assert r.stdout == b""
    assert err.startswith("Error: writing /proc/self/host_ed25519\n\nCaused by:\n    "), err


def test_listen_port_in_use(relay_bin, tmp_path):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        listen = f"127.0.0.1:{taken.getsockname()[1]}"
        state = tmp_path / "state"
        r = run(relay_bin, "--listen", listen, "--state", str(state))
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr.decode() == f"Error: binding {listen}\n\nCaused by:\n    Address already in use\n"
    # The host key written before the failure stays.
    assert (state / "host_ed25519").exists()


def test_damaged_key_is_not_replaced(relay_bin, tmp_path):
    state = tmp_path / "state"
    state.mkdir()
    key = state / "host_ed25519"
    key.write_bytes(b"\xff\xfe not a key")
    r = run(relay_bin, "--listen", f"127.0.0.1:{free_port()}", "--state", str(state))
    assert r.returncode == 1
    assert r.stderr.decode().startswith(f"Error: loading {key}\n\nCaused by:\n    ")
    assert key.read_bytes() == b"\xff\xfe not a key"


@pytest.mark.parametrize("value", ["0", "", "three", "257", "-1"])
def test_bad_transport_shard_count_is_a_start_up_error(relay_bin, tmp_path, value):
    r = run(relay_bin, "--listen", f"127.0.0.1:{free_port()}", "--state", str(tmp_path / "state"),
            env=clean_env(QUILLSTREAM_TRANSPORT_SHARDS=value))
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr.decode() == ("Error: binding the peer-to-peer endpoint\n\nCaused by:\n    "
                                 f"QUILLSTREAM_TRANSPORT_SHARDS must be a number from 1 to 256, got \"{value}\"\n")


def start_with_proxy(procs, relay_bin, tmp_path, env):
    http = free_port()
    relay = procs([relay_bin, "--listen", f"127.0.0.1:{free_port()}", "--state", tmp_path / "state",
                   "--http", f"127.0.0.1:{http}", "--ai-upstream", "http://127.0.0.1:9/"], env=env)
    relay.wait_for(lambda s: "ai proxy on" in s, BANNER_TIMEOUT, "the AI proxy's log line")
    return relay


# NO_COLOR turns colour off only when set to a non-empty text; a value that is
# not valid UTF-8 counts as unset.
@pytest.mark.parametrize("no_color,coloured", [("1", False), ("", True), (b"\xff", True), (None, True)])
def test_log_colour_from_no_color(procs, relay_bin, tmp_path, no_color, coloured):
    env = clean_env()
    del env["NO_COLOR"]
    if no_color is not None:
        env["NO_COLOR"] = no_color
    relay = start_with_proxy(procs, relay_bin, tmp_path, env)
    line = next(l for l in relay.stdout.splitlines() if "ai proxy on" in l)
    assert ("\x1b[" in line) == coloured, line
    # The banner is plain text whatever the switch.
    assert "\x1b" not in "".join(relay.stdout.splitlines()[:3])


# A filter variable that is not valid UTF-8 counts as empty: none of its
# pieces applies and nothing is noted about them.
@pytest.mark.parametrize("level,debug_shown", [("debug", True), (b"debug,\xff", False), (b"\xff", False)])
def test_log_filter_that_is_not_unicode(procs, relay_bin, tmp_path, level, debug_shown):
    r = run(relay_bin, "--version", env=clean_env(SPDLOG_LEVEL=level))
    assert (r.returncode, r.stdout, r.stderr) == (0, b"quillstream-relay 0.0.1\n", b"")
    port = free_port()
    relay = procs([relay_bin, "--listen", f"127.0.0.1:{port}", "--state", tmp_path / "state"],
                  env=clean_env(SPDLOG_LEVEL=level), name="relay-filtered")
    banner_lines(relay)
    # An SSH handshake makes the SSH library log at DEBUG.
    subprocess.run(["ssh-keyscan", "-p", str(port), "127.0.0.1"], capture_output=True, timeout=30)
    if debug_shown:
        relay.wait_for(lambda s: " DEBUG " in s, 10, "library DEBUG lines")
    else:
        time.sleep(0.5)
        assert " DEBUG " not in relay.stdout
    assert relay.stderr == ""


# Makes the Nth epoll_create1 call of the process fail with EMFILE, as when
# the process runs out of descriptors (an exhausted descriptor table itself
# would also trip the sanitizers' own checks, which need descriptors).
FAIL_EPOLL_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
int epoll_create1(int flags) {
  static int calls;
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "epoll_create1");
  const char *fail = getenv("QS_FAIL_EPOLL_CREATE");
  if (fail && __atomic_add_fetch(&calls, 1, __ATOMIC_SEQ_CST) == atoi(fail)) {
    errno = EMFILE;
    return -1;
  }
  return real(flags);
}
"""


def test_startup_step_that_throws_ends_with_the_report(relay_bin, tmp_path):
    src = tmp_path / "fail_epoll.c"
    src.write_text(FAIL_EPOLL_SHIM)
    shim = tmp_path / "fail_epoll.so"
    subprocess.run(["gcc", "-shared", "-fPIC", "-o", str(shim), str(src), "-ldl"], check=True)
    preload = [str(shim)]
    linked = subprocess.run(["ldd", str(relay_bin)], capture_output=True, text=True).stdout
    if "libasan" in linked:
        preload.insert(0, sanitizer_runtime())  # the sanitizer runtime must come first
    # One worker makes the first reactor; the peer-to-peer endpoint's is the second.
    env = clean_env(QUILLSTREAM_RELAY_WORKER_THREADS="1", QS_FAIL_EPOLL_CREATE="2", LD_PRELOAD=" ".join(preload))
    state = tmp_path / "s"
    r = run(relay_bin, "--listen", f"127.0.0.1:{free_port()}", "--state", str(state), env=env)
    err = r.stderr.decode()
    assert r.returncode == 1, err
    assert r.stdout == b""
    assert re.fullmatch(r"Error: binding the peer-to-peer endpoint\n\nCaused by:\n    .*Too many open files.*\n", err), err
    # Nothing done before the failure is undone: the new host key stays.
    assert (state / "host_ed25519").exists()


@pytest.mark.parametrize("count", ["1000000000000", "18446744073709551615", str(2**31)])
def test_worker_count_the_runtime_cannot_build(relay_bin, count):
    p = subprocess.Popen([str(relay_bin), "--version"], env=clean_env(QUILLSTREAM_RELAY_WORKER_THREADS=count),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    # The count is refused before anything is made per worker: the process
    # never grows anywhere near a gigabyte.
    peak = 0
    while p.poll() is None:
        try:
            with open(f"/proc/{p.pid}/status") as f:
                rss = next((int(l.split()[1]) for l in f if l.startswith("VmRSS:")), 0)
        except (FileNotFoundError, ProcessLookupError):
            break
        peak = max(peak, rss)
        if peak > 1024 * 1024:
            p.kill()
        time.sleep(0.01)
    out, err = p.communicate(timeout=30)
    assert peak <= 1024 * 1024, f"grew to {peak} KiB"
    assert p.returncode == 101, err
    assert out == b""
    assert err.decode().startswith("Failed building the Runtime: "), err


# An operator's key of another type placed at host_ed25519 is served as it is:
# the banner shows OpenSSH's own fingerprint and a known_hosts line with the
# key's own type and comment, and a stock ssh that trusts only that line logs in.
@pytest.mark.parametrize("keygen_args,key_type", [
    (["-t", "rsa", "-b", "3072"], "ssh-rsa"),
    (["-t", "ecdsa"], "ecdsa-sha2-nistp256"),
    (["-t", "ecdsa", "-b", "521"], "ecdsa-sha2-nistp521"),
    (["-t", "rsa", "-b", "2048", "-m", "PEM"], "ssh-rsa"),
])
def test_operator_host_key_of_another_type(procs, relay_bin, tmp_path, keygen_args, key_type):
    state = tmp_path / "state"
    state.mkdir()
    key = state / "host_ed25519"
    subprocess.run(["ssh-keygen", "-q", "-N", "", "-C", "operator@example", *keygen_args, "-f", str(key)],
                   check=True)
    before = key.read_bytes()
    port = free_port()
    relay = start_relay(procs, relay_bin, state, f"127.0.0.1:{port}", public=f"127.0.0.1:{port}")
    lines = banner_lines(relay)
    fp = subprocess.run(["ssh-keygen", "-lf", str(key)], capture_output=True, text=True, check=True).stdout.split()
    assert lines[0] == f"quillstream-relay listening on 127.0.0.1:{port} (host key {fp[1]})"
    pub = (state / "host_ed25519.pub").read_text().split()
    assert pub[0] == key_type
    # The PEM form has no comment of its own.
    comment = " operator@example" if "PEM" not in keygen_args else ""
    known_hosts = f"[127.0.0.1]:{port} {pub[0]} {pub[1]}{comment}"
    assert lines[1] == f"public name 127.0.0.1:{port}; known_hosts: {known_hosts}"
    (tmp_path / "known_hosts").write_text(known_hosts + "\n")
    user = tmp_path / "user"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(user)], check=True)
    token = "quillstream" + "a" * 32
    r = subprocess.run(["ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes",
                        "-o", f"UserKnownHostsFile={tmp_path}/known_hosts", "-o", "LogLevel=ERROR",
                        "-i", str(user), "-p", str(port), "enroll@127.0.0.1", token],
                       capture_output=True, timeout=60, env=clean_env(HOME=str(tmp_path)))
    # Logged in: the relay itself answers the (not decodable) token.
    assert r.returncode == 1, r.stderr
    assert r.stderr.decode().startswith("quillstream-relay: not a quillstream enrollment token"), r.stderr
    assert key.read_bytes() == before
