"""What one SSH connection can make the relay spend, driven by a raw client
(paramiko) that sends what OpenSSH never would: channels whose maximum
packet size cannot carry data, data after a channel's EOF or beyond its
window, many session channels filled to their windows, and session requests
on a forward. The relay's CPU time and resident memory are read from /proc."""
import hashlib
import os
import queue
import socket
import struct
import time

import paramiko
import pytest
from paramiko.channel import Channel
from paramiko.common import (MSG_CHANNEL_CLOSE, MSG_CHANNEL_DATA, MSG_CHANNEL_FAILURE, cMSG_CHANNEL_DATA,
                             cMSG_CHANNEL_EOF, cMSG_CHANNEL_EXTENDED_DATA, cMSG_CHANNEL_REQUEST)
from paramiko.message import Message

from conftest import SMALL_QUARANTINE, clean_env
from test_jump import Relay, keygen, wait_until
from test_jump_integrity import Service, forward_setup
from test_enroll_made_up_tokens import made_up_token, trickling_machine
from test_jump_machine import HAVE_MACHINE

needs_machine = pytest.mark.skipif(not HAVE_MACHINE, reason="the test machine is not built")


def relay_env(**extra):
    return clean_env(ASAN_OPTIONS=SMALL_QUARANTINE, **extra)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def login(relay, key, user="enroll", certificate=None, sock=None):
    """A logged-in transport; over `sock` (a connected socket) when given."""
    t = paramiko.Transport(sock or ("127.0.0.1", relay.port))
    t.start_client(timeout=30)
    pkey = paramiko.Ed25519Key(filename=str(key))
    if certificate:
        pkey.load_certificate(str(certificate))
    t.auth_publickey(user, pkey)
    # The packet size a channel open asks for goes out as given.
    t._sanitize_packet_size = lambda size: 32768 if size is None else size
    return t


def handle(t, kind, handler):
    """Has this transport pass the channel messages of one kind to `handler`."""
    t._channel_handler_table = dict(t._channel_handler_table)
    t._channel_handler_table[kind] = handler


def send_raw(t, chan, kind, data=b""):
    """A channel message that paramiko's own checks (window, EOF) would hold back."""
    m = Message()
    m.add_byte(kind)
    m.add_int(chan.remote_chanid)
    if kind == cMSG_CHANNEL_EXTENDED_DATA:
        m.add_int(1)  # standard error
    if kind in (cMSG_CHANNEL_DATA, cMSG_CHANNEL_EXTENDED_DATA):
        m.add_string(data)
    t._send_user_message(m)


def settled(t):
    """Returns once the relay has handled everything sent before: it answers
    a global request only after the messages that came ahead of it."""
    t.global_request("settled@test", wait=True)


def request(t, chan, name, *words):
    m = Message()
    m.add_byte(cMSG_CHANNEL_REQUEST)
    m.add_int(chan.remote_chanid)
    m.add_string(name)
    m.add_boolean(True)
    for w in words:
        m.add_string(w)
    t._send_user_message(m)


def session_channel(t, max_packet=None):
    return t.open_channel("session", timeout=30, max_packet_size=max_packet)


@pytest.fixture
def relay(procs, relay_bin, tmp_path):
    return Relay(procs, relay_bin, tmp_path, env=relay_env())


@pytest.fixture
def relay_and_machine(procs, relay_bin, tmp_path):
    """A relay, a test machine whose streams go to `service`, and a user
    certificate the machine signed."""
    if not HAVE_MACHINE:
        pytest.skip("the test machine is not built")
    service = SpeakingService()
    yield *forward_setup(procs, relay_bin, tmp_path, service, ASAN_OPTIONS=SMALL_QUARANTINE), service
    service.close()


class SpeakingService(Service):
    """A loopback service that, once it has read the client's first bytes,
    sends PAYLOAD_SIZE random bytes and closes; the SHA-256 of what it sent
    is queued."""

    PAYLOAD_SIZE = 3 << 20

    def __init__(self):
        self.sent = queue.Queue()
        super().__init__()

    def _serve(self, conn):
        with conn:
            if not conn.recv(1024):
                return
            payload = os.urandom(self.PAYLOAD_SIZE)
            try:
                conn.sendall(payload)
            except OSError:
                return
            self.sent.put(hashlib.sha256(payload).hexdigest())


def forward(t, machine, max_packet=None):
    return t.open_channel("direct-tcpip", (machine.id, 22), ("127.0.0.1", 0), timeout=30,
                          max_packet_size=max_packet)


def assert_relay_idle(relay, seconds=2.0):
    pid = relay.proc.p.pid
    before = cpu_seconds(pid)
    time.sleep(seconds)
    spent = cpu_seconds(pid) - before
    assert spent < seconds / 2, f"the relay used {spent:.2f} s of CPU in {seconds} s while nothing happened"


@pytest.mark.parametrize("max_packet", [0, 5, 10, 11, 1023])
def test_session_channel_that_cannot_carry_data_is_refused(relay, tmp_path, max_packet):
    # Below 1,024 bytes a packet would carry less than it costs: such a
    # channel is refused, and the relay does not spin for it.
    t = login(relay, keygen(tmp_path / "user"))
    try:
        with pytest.raises(paramiko.ChannelException) as refused:
            session_channel(t, max_packet)
        assert refused.value.code == 1
        # The connection goes on: a channel at the floor gets the hint, in
        # packets within its maximum.
        chan = session_channel(t, 1024)
        chan.settimeout(30)
        sizes = []

        def feed(chan, m):
            data = m.get_binary()
            sizes.append(len(data))
            Channel._feed(chan, data)
        handle(t, MSG_CHANNEL_DATA, feed)
        # The hint comes without an answer to the request.
        request(t, chan, "shell")
        out = b""
        while data := chan.recv(65536):
            out += data
        assert out == relay.banner()
        assert chan.recv_exit_status() == 1
        # libssh keeps 10 bytes of the maximum for the message's header.
        assert sizes and max(sizes) <= 1024 - 10
        assert_relay_idle(relay)
    finally:
        t.close()


@needs_machine
@pytest.mark.parametrize("max_packet", [0, 10, 1023])
def test_forward_that_cannot_carry_data_is_refused(relay_and_machine, max_packet):
    relay, machine, user, service = relay_and_machine
    t = login(relay, user, "qs", f"{user}-cert.pub")
    try:
        with pytest.raises(paramiko.ChannelException) as refused:
            forward(t, machine, max_packet)
        assert refused.value.code == 1
        assert_relay_idle(relay)
        # Nothing was counted or dialled for it: a forward at the floor still
        # carries the service's bytes whole.
        chan = forward(t, machine, 1024)
        chan.settimeout(60)
        chan.sendall(b"go\n")
        digest = hashlib.sha256()
        while data := chan.recv(65536):
            digest.update(data)
        assert digest.hexdigest() == service.sent.get(timeout=60)
    finally:
        t.close()
    assert "forwarding to" in relay.log()


def send_in_packets(t, chan, size):
    block = os.urandom(min(size, 32 * 1024))
    for _ in range(size // len(block)):
        send_raw(t, chan, cMSG_CHANNEL_DATA, block)


@pytest.mark.parametrize("chunk,eof", [(16 << 10, True), (1 << 20, False)],
                         ids=["data-after-eof", "beyond-the-window"])
def test_data_the_relay_did_not_ask_for_is_not_kept(relay, tmp_path, chunk, eof):
    # Data after a channel's EOF is dropped; data beyond the window the relay
    # granted breaks the protocol and ends the connection. Either way the
    # relay's memory stays where it was.
    pid = relay.proc.p.pid
    t = login(relay, keygen(tmp_path / "user"))
    # A client that never answers the relay's CLOSE keeps the channel open
    # on the relay's side.
    handle(t, MSG_CHANNEL_CLOSE, lambda chan, m: None)
    start = rss_kib(pid)
    try:
        chan = session_channel(t)
        try:
            # 96 MiB in all, each chunk within the window the channel had
            # before its EOF, or all at once.
            for _ in range((96 << 20) // chunk):
                send_in_packets(t, chan, chunk)
                if eof:
                    send_raw(t, chan, cMSG_CHANNEL_EOF)
        except (EOFError, OSError, paramiko.SSHException):
            pass  # the relay has ended the connection
        assert wait_until(lambda: not t.is_active(), 60), "the relay kept the connection"
    finally:
        t.close()
    grown = rss_kib(pid) - start
    assert grown < 32 * 1024, f"the relay grew by {grown} KiB"
    assert wait_until(lambda: "session error: Data packet too big for our window" in relay.log()), relay.log()
    # Other clients are still served.
    r = relay.ssh("-T", "-i", tmp_path / "user", "enroll@127.0.0.1")
    assert (r.returncode, r.stdout) == (1, relay.banner())


def test_session_channels_of_one_connection_are_bounded(relay, tmp_path):
    # A session channel grants a small window, so filling many of them to
    # their windows costs the relay little; a request that takes one opened
    # past the connection's budget gives it a window only once another
    # channel gives its share back; and a connection gets only so many
    # session channels at once.
    pid = relay.proc.p.pid
    t = login(relay, keygen(tmp_path / "user"))
    start = rss_kib(pid)
    channels = []  # paramiko closes a channel it no longer holds
    try:
        for _ in range(48):
            channels.append(session_channel(t))
            channels[-1].settimeout(60)
            channels[-1].sendall(os.urandom(channels[-1].out_window_size))
        time.sleep(2)
        grown = rss_kib(pid) - start
        assert grown < 16 * 1024, f"the relay grew by {grown} KiB"
        taken = session_channel(t)
        request(t, taken, "subsystem", "sftp")
        settled(t)
        assert taken.out_window_size == 0
        channels.pop(0).close()
        assert wait_until(lambda: taken.out_window_size == SESSION_WINDOW, 30), taken.out_window_size
        refusal = None
        for _ in range(1100):
            try:
                channels.append(session_channel(t))
            except paramiko.ChannelException as e:
                refusal = e.code
                break
        assert refusal == 4
        assert t.is_active()
    finally:
        t.close()
    # Every channel goes with the connection: a new one gets its channels.
    t = login(relay, keygen(tmp_path / "user2"))
    try:
        chan = session_channel(t)
        chan.settimeout(30)
        request(t, chan, "shell")
        out = b""
        while data := chan.recv(65536):
            out += data
        assert out == relay.banner()
    finally:
        t.close()


SESSION_WINDOW = 32 << 10  # what a session channel holds, taken by a request or not
SESSION_BUDGET = 1 << 20  # what one connection's session channels hold in their windows together


def fill_windows(t, channels):
    """Sends on every channel as much as the relay's windows let it, until
    the relay grants nothing more (or a channel took more than its bound);
    the bytes each channel took."""
    taken = [0] * len(channels)
    block = os.urandom(32 << 10)
    while True:
        for i, chan in enumerate(channels):
            while chan.out_window_size > 0 and taken[i] <= SESSION_WINDOW:
                taken[i] += chan.send(block)
        # The relay has taken every byte and sent its window adjustments.
        settled(t)
        if sum(taken) > SESSION_BUDGET or max(taken) > SESSION_WINDOW:
            return taken
        if all(chan.out_window_size == 0 for chan in channels):
            return taken


@pytest.mark.parametrize("count", [64, 1024])
def test_channels_without_a_request_hold_little_in_all(relay, tmp_path, count):
    # A client opens session channels, sends no request and fills every
    # window the relay grants: each channel holds at most its 32 KiB window,
    # and all of them together at most the connection's 1 MiB, however many
    # there are. (The window used to be granted anew whenever the channel's
    # data waited unread: about 1 MiB a channel, 1.6 GiB for 1,024.)
    pid = relay.proc.p.pid
    t = login(relay, keygen(tmp_path / "user"))
    start = rss_kib(pid)
    try:
        channels = [session_channel(t) for _ in range(count)]
        for chan in channels:
            chan.settimeout(60)
        taken = fill_windows(t, channels)
        assert max(taken) <= SESSION_WINDOW, max(taken)
        assert sum(taken) <= SESSION_BUDGET, sum(taken)
        # The channels themselves, their windows and their unread data: some
        # 14 MiB for 64 channels and 21 MiB for 1,024 in the sanitizer build
        # (97 MiB and 1.6 GiB before).
        grown = rss_kib(pid) - start
        assert grown < 32 * 1024, f"the relay grew by {grown} KiB"
        # A request still takes a channel opened beyond the budget, and what
        # came before it on a filled one reaches its new owner first (the
        # shell's hint follows the client's bytes unread, as ever).
        request(t, channels[-1], "shell")
        out = b""
        while data := channels[-1].recv(65536):
            out += data
        assert out == relay.banner()
        # Channels that end give their share back: a new one gets the full
        # window again.
        for chan in channels[:-1]:
            chan.close()

        def full_window():
            try:
                chan = session_channel(t)
            except paramiko.ChannelException as e:
                assert e.code == 4  # the closed ones are not gone yet
                return False
            if chan.out_window_size == SESSION_WINDOW:
                return True
            chan.close()
            return False
        assert wait_until(full_window, 60)
        assert t.is_active()
    finally:
        t.close()


SFTP_INIT = struct.pack(">IBI", 5, 1, 3)
# Requests of the real path of "." with ids 0 to 999, whose answers the
# client never reads.
SFTP_REQUESTS = b"".join(struct.pack(">IBII", 10, 16, i, 1) + b"." for i in range(1000))


def test_sftp_sessions_whose_answers_are_not_read_hold_little(relay, tmp_path):
    # A client logged in as enroll starts SFTP on many session channels,
    # never reads an answer and keeps sending requests: each channel takes
    # no more than its small window and queue, and only the channels with a
    # share of the connection's budget take anything. (A request used to open
    # a 2 MiB window: 2 MiB held a channel, some 2 GiB for 1,024.)
    pid = relay.proc.p.pid
    t = login(relay, keygen(tmp_path / "user"))
    settled(t)
    start = rss_kib(pid)
    try:
        channels = []
        for _ in range(48):
            chan = t.open_channel("session", window_size=4096, timeout=30)
            chan.invoke_subsystem("sftp")
            chan.settimeout(0.5)
            channels.append(chan)
        sent = [0] * len(channels)
        moving = set(range(len(channels)))
        while moving:
            for i in sorted(moving):
                try:
                    sent[i] += channels[i].send(SFTP_REQUESTS if sent[i] else SFTP_INIT)
                except socket.timeout:
                    moving.discard(i)
        settled(t)
        # Per channel: its 32 KiB window, its 32 KiB queue and the requests
        # whose answers filled the client's 4 KiB window.
        assert max(sent) <= 128 << 10, max(sent)
        assert sum(1 for n in sent if n) <= SESSION_BUDGET // SESSION_WINDOW, sent
        # Some 10 MiB in the sanitizer build (150 MiB before).
        grown = rss_kib(pid) - start
        assert grown < 32 * 1024, f"the relay grew by {grown} KiB"
        # Channels that end give their share to those still waiting.
        waiting = [chan for chan, n in zip(channels, sent) if not n]
        assert waiting
        for chan in [chan for chan, n in zip(channels, sent) if n][:len(waiting)]:
            chan.close()
        assert wait_until(lambda: all(chan.out_window_size > 0 for chan in waiting), 60)
        assert t.is_active()
    finally:
        t.close()


@needs_machine
@pytest.mark.parametrize("words", [("shell",), ("exec", "true"), ("subsystem", "sftp")],
                         ids=["shell", "exec", "subsystem"])
def test_session_requests_on_a_forward_are_refused(relay_and_machine, words):
    relay, machine, user, service = relay_and_machine
    t = login(relay, user, "qs", f"{user}-cert.pub")
    failures = queue.Queue()
    # paramiko closes a channel whose request failed; the test keeps it open
    # and only notes the failure.
    handle(t, MSG_CHANNEL_FAILURE, lambda chan, m: failures.put(chan.get_id()))
    try:
        chan = forward(t, machine)
        chan.settimeout(60)
        chan.sendall(b"go\n")
        digest, count = hashlib.sha256(), 0
        asked = False
        while data := chan.recv(65536):
            digest.update(data)
            count += len(data)
            if not asked and count >= 1 << 20:
                request(t, chan, *words)
                asked = True
        assert asked
        assert failures.get(timeout=30) == chan.get_id()
        assert (count, digest.hexdigest()) == (SpeakingService.PAYLOAD_SIZE, service.sent.get(timeout=60))
        assert chan.exit_status == -1  # no exit status came
    finally:
        t.close()
    assert wait_until(lambda: f"forward to {machine.id} closed" in relay.log())


PAIRS = 300_000  # 1-byte DATA and 1-byte EXTENDED_DATA, in turn


def assert_tiny_pairs_held_within(pid, t, chan, bound_kib):
    """Sends the pairs, as many as the window the relay granted takes (both
    kinds count against it), and checks what the relay's memory grew by."""
    start = rss_kib(pid)
    for _ in range(min(PAIRS, chan.out_window_size // 2)):
        send_raw(t, chan, cMSG_CHANNEL_DATA, b"d")
        send_raw(t, chan, cMSG_CHANNEL_EXTENDED_DATA, b"e")
    settled(t)
    grown = rss_kib(pid) - start
    assert grown < bound_kib, f"the relay grew by {grown} KiB"
    assert t.is_active()


@needs_machine
def test_tiny_data_and_extended_data_in_turn_waiting_for_an_enrollment(procs, relay_bin, tmp_path):
    # While an exec enrollment waits for its machine nobody reads the
    # channel: what the client sends waits in the channel's queue, bounded by
    # what its messages cost (256 KiB), whatever their mix. (Each pair used
    # to cost two queued messages counted as one byte.)
    machine, addr = trickling_machine(procs, tmp_path)
    token = made_up_token(tmp_path, [addr], seed="trickle")
    relay = Relay(procs, relay_bin, tmp_path, env=relay_env())
    t = login(relay, keygen(tmp_path / "stranger"))
    try:
        chan = session_channel(t)
        request(t, chan, "exec", token)
        assert wait_until(lambda: "enroll: connection" in machine.stdout, 60)
        # The queue's 256 KiB, the bytes beyond it that libssh keeps within
        # the window, and what the sanitizer build holds of the 600,000
        # packets it has freed: some 8 MiB in all (38 MiB before).
        assert_tiny_pairs_held_within(relay.proc.p.pid, t, chan, 16 * 1024)
    finally:
        t.close()


@needs_machine
def test_tiny_data_and_extended_data_in_turn_on_a_forward(procs, relay_bin, tmp_path):
    # The same on a forward whose service never reads: the bytes wait in the
    # relay, bounded the same way.
    service = Service(delay=3600)
    try:
        relay, machine, user = forward_setup(procs, relay_bin, tmp_path, service, ASAN_OPTIONS=SMALL_QUARANTINE)
        t = login(relay, user, "qs", f"{user}-cert.pub")
        try:
            # With the transport's buffers some 9.5 MiB (39 MiB before).
            assert_tiny_pairs_held_within(relay.proc.p.pid, t, forward(t, machine), 16 * 1024)
        finally:
            t.close()
    finally:
        service.close()
