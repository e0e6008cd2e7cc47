"""What a client that drives the SSH protocol by hand (paramiko) can send
where OpenSSH never would: refused logins sent back to back, signatures made
with the wrong key, NUL bytes inside an exec command or a subsystem name,
and control characters in texts that reach the relay's log."""
import base64
import queue
import re
import subprocess

import paramiko
import pytest
from paramiko.auth_handler import AuthHandler
from paramiko.common import (MSG_SERVICE_ACCEPT, MSG_USERAUTH_BANNER, MSG_USERAUTH_FAILURE, MSG_USERAUTH_SUCCESS,
                             cMSG_SERVICE_REQUEST, cMSG_USERAUTH_REQUEST)
from paramiko.message import Message

from test_enroll_delivery import BAD
from test_jump import Relay, keygen, sign, wait_until


class RawAuth:
    """User authentication by hand over a paramiko transport: requests go
    out exactly as built, as many at once as the test likes, and the
    server's answers are collected in order."""

    def __init__(self, port):
        self.t = paramiko.Transport(("127.0.0.1", port))
        self.t.start_client(timeout=30)
        self.answers = queue.Queue()
        answers = self.answers

        class Collect(AuthHandler):
            def _accept(self, m):
                answers.put("service accept")

            def _failure(self, m):
                methods, partial = m.get_list(), m.get_boolean()
                answers.put(("failure", tuple(methods), partial))

            def _success(self, m):
                answers.put("success")

            def _banner(self, m):
                pass

            _client_handler_table = {MSG_SERVICE_ACCEPT: _accept, MSG_USERAUTH_FAILURE: _failure,
                                     MSG_USERAUTH_SUCCESS: _success, MSG_USERAUTH_BANNER: _banner}

        self.t.auth_handler = Collect(self.t)
        m = Message()
        m.add_byte(cMSG_SERVICE_REQUEST)
        m.add_string("ssh-userauth")
        self.t._send_message(m)
        assert self.next_answer() == "service accept"

    def next_answer(self, timeout=20):
        """The next answer, or None when none came in time."""
        try:
            return self.answers.get(timeout=timeout)
        except queue.Empty:
            return None

    def request(self, user, method):
        m = Message()
        m.add_byte(cMSG_USERAUTH_REQUEST)
        m.add_string(user)
        m.add_string("ssh-connection")
        m.add_string(method)
        return m

    def none(self, user="qs"):
        self.t._send_message(self.request(user, "none"))

    def signed_publickey(self, user, algorithm, blob, signer):
        """A signed publickey request for `blob`, signed by `signer`."""
        m = self.request(user, "publickey")
        m.add_boolean(True)
        m.add_string(algorithm)
        m.add_string(blob)
        signed = Message()
        signed.add_string(self.t.session_id)
        signed.add_byte(cMSG_USERAUTH_REQUEST)
        signed.add_string(user)
        signed.add_string("ssh-connection")
        signed.add_string("publickey")
        signed.add_boolean(True)
        signed.add_string(algorithm)
        signed.add_string(blob)
        m.add_string(signer.sign_ssh_data(signed.asbytes()).asbytes())
        self.t._send_message(m)

    def close(self):
        self.t.close()


def public_blob(path):
    kind, text = path.read_text().split()[:2]
    return kind, base64.b64decode(text)


@pytest.fixture
def relay(procs, relay_bin, tmp_path):
    return Relay(procs, relay_bin, tmp_path)


def wrong_plain_signature(client, keys):
    kind, blob = public_blob(keys["user"].with_suffix(".pub"))
    client.signed_publickey("enroll", kind, blob, keys["other signer"])


def wrong_certificate_signature(client, keys):
    kind, blob = public_blob(keys["certificate"])
    client.signed_publickey("qs", kind, blob, keys["other signer"])


def plain_none(client, keys):
    client.none()


@pytest.mark.parametrize("attempt", [plain_none, wrong_plain_signature, wrong_certificate_signature],
                         ids=["none", "plain-key-wrong-signature", "certificate-wrong-signature"])
def test_every_refused_attempt_is_answered_and_counted(relay, tmp_path, attempt):
    # The first "none" is free; ten further refusals use up the connection's
    # attempts. Sent all at once, every one of them is answered with a
    # failure, and the connection then ends without answering the twelfth.
    user = keygen(tmp_path / "user")
    machine = keygen(tmp_path / "machine")
    other = keygen(tmp_path / "other")
    keys = {"user": user, "certificate": sign(machine, user, "-V", "-5m:+1h"),
            "other signer": paramiko.Ed25519Key(filename=str(other))}
    client = RawAuth(relay.port)
    try:
        client.none()
        for _ in range(10):
            attempt(client, keys)
        client.none()
        answers = [client.next_answer() for _ in range(11)]
        assert all(a is not None and a[0] == "failure" and a[2] is False for a in answers), answers
        assert wait_until(lambda: not client.t.is_active(), 20)
        assert client.answers.empty()
    finally:
        client.close()
    # A proper login on a new connection still works.
    r = relay.ssh("-T", "-i", user, "enroll@127.0.0.1")
    assert (r.returncode, r.stdout) == (1, relay.banner())


def logged_in(relay, key, user="enroll"):
    t = paramiko.Transport(("127.0.0.1", relay.port))
    t.start_client(timeout=30)
    t.auth_publickey(user, paramiko.Ed25519Key(filename=str(key)))
    return t


def channel_output(chan):
    out = b""
    while True:
        data = chan.recv(65536)
        if not data:
            return out
        out += data


@pytest.mark.parametrize("kind,text,served", [
    ("exec", BAD + "\0rest", False),
    ("exec", BAD, True),
    ("subsystem", "sftp\0x", False),
    ("subsystem", "sftp", True),
], ids=["exec-token-nul-rest", "exec-token", "subsystem-sftp-nul", "subsystem-sftp"])
def test_texts_with_nul_bytes_are_taken_whole(relay, tmp_path, kind, text, served):
    key = keygen(tmp_path / "user")
    t = logged_in(relay, key)
    try:
        chan = t.open_session(timeout=30)
        chan.settimeout(30)
        if kind == "exec":
            try:
                chan.exec_command(text.encode())
            except paramiko.SSHException:
                # The hint comes without an answer to the request: paramiko
                # sees the channel close while it waits for one.
                assert not served
            out = channel_output(chan)
            status = chan.recv_exit_status()
            if served:
                # The token is taken (and found not to decode).
                assert (status, out) == (1, b"")
                assert wait_until(lambda: ": exec enrollment " in relay.log())
            else:
                assert (status, out) == (1, relay.banner())
                assert ": exec enrollment " not in relay.log()
        else:
            if served:
                chan.invoke_subsystem(text)
                assert wait_until(lambda: re.search(r"Some\(127\.0\.0\.1:\d+\): sftp\n", relay.log()))
            else:
                # Refused with a channel failure (on which paramiko closes the channel).
                with pytest.raises(paramiko.SSHException):
                    chan.invoke_subsystem(text)
                assert ": sftp" not in relay.log()
    finally:
        t.close()


FORGED = "x\n2026-01-01T00:00:00.000000Z  INFO quillstream_relay: forged\x1b[31m red\x9b1m\x7f\r\tend"
ESCAPED = r"x\n2026-01-01T00:00:00.000000Z  INFO quillstream_relay: forged\u{1b}[31m red\u{9b}1m\u{7f}\r\tend"


def assert_no_forged_line(log):
    assert not any(l.lower().startswith("2026-01-01t00:00:00") for l in log.splitlines()), log
    for c in ("\x1b", "\x9b", "\x7f", "\r", "\t"):
        assert c not in log, repr(log)


def test_certificate_key_id_cannot_forge_log_lines(relay, tmp_path):
    machine = keygen(tmp_path / "machine")
    user = keygen(tmp_path / "user")
    subprocess.run(["ssh-keygen", "-q", "-s", str(machine), "-I", FORGED, "-n", "x", "-V", "-5m:+1h",
                    f"{user}.pub"], check=True)
    r = relay.ssh("-T", "-i", user, "qs@127.0.0.1")
    assert (r.returncode, r.stdout) == (1, relay.banner())
    assert wait_until(lambda: "for daemon" in relay.log())
    log = relay.log()
    assert f": certificate {ESCAPED} for daemon " in log, log
    assert_no_forged_line(log)


def test_forward_host_cannot_forge_log_lines(relay, tmp_path):
    key = keygen(tmp_path / "user")
    t = logged_in(relay, key)
    try:
        with pytest.raises(paramiko.ChannelException) as refused:
            t.open_channel("direct-tcpip", ("ab" + FORGED, 22), ("127.0.0.1", 0), timeout=30)
        assert refused.value.code == 1
    finally:
        t.close()
    assert wait_until(lambda: "refused forward" in relay.log())
    log = relay.log()
    # The host is lower-cased before it is logged.
    assert f": refused forward to ab{ESCAPED.lower()}:22 (not proven by certificate)\n" in log, log
    assert_no_forged_line(log)
