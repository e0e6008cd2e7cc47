"""Start-up and exit of the relay binary: help, version, command-line errors,
the banner, and start-up failures with their reports and exit statuses."""
import os
import re
import socket
import stat
import subprocess

import pytest

from conftest import clean_env, free_port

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
