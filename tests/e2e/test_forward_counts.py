"""Forwards whose client has left still count against the per-address limit
while the relay hands their bytes to the machine: a certificate holder whose
machine has stopped reading opens --per-ip forwards, fills them and leaves,
again and again. Driven by paramiko (it can fill a forward to the last byte
of its window and leave), the test machine in front of a loopback service
that reads nothing until the test lets it; the relay's resident memory is
read from /proc and its forward counts from its DEBUG count lines."""
import hashlib
import os
import re
import socket
import threading
import time

import paramiko
import pytest

from test_channel_bounds import SMALL_QUARANTINE, forward, login, rss_kib
from test_jump import wait_until
from test_jump_integrity import Service, forward_setup
from test_jump_machine import HAVE_MACHINE

needs_machine = pytest.mark.skipif(not HAVE_MACHINE, reason="the test machine is not built")

PER_IP = 16  # the relay's default --per-ip
ROUNDS = 4
# What one forward whose machine has stopped reading holds in the relay
# (the SSH window it granted, and the stream's buffer that takes the rest
# whole once the client has gone): measured 8.7 MiB in a Release build,
# 10 MiB in a sanitizer build. What the relay may hold beyond the start for one address is then
# --per-ip forwards' worth.
FORWARD_BOUND_KIB = 12 * 1024
RSS_BOUND_KIB = PER_IP * FORWARD_BOUND_KIB + 32 * 1024
# A forward is filled until the relay takes nothing for this long; more
# than this would mean the relay takes without bound.
FULL_AFTER = 5.0
FILL_CAP = 64 << 20
CHUNK = 32 * 1024

COUNT_LINE = re.compile(r"forward counts: (admitted|released (\d+) of) \S+: active (\d+), address (\d+), "
                        r"addresses (\d+)$")


class GatedService(Service):
    """The loopback service behind the machine: it reads nothing until the
    gate opens, then reads every connection to its end."""

    def __init__(self):
        self.gate = threading.Event()
        super().__init__()

    def _serve(self, conn):
        self.gate.wait()
        super()._serve(conn)


def count_lines(relay):
    """The relay's count changes: (kind, count released, active, address, addresses)."""
    out = []
    for line in relay.log().splitlines():
        if m := COUNT_LINE.search(line):
            kind = "admitted" if m[1] == "admitted" else "released"
            out.append((kind, int(m[2] or 1), int(m[3]), int(m[4]), int(m[5])))
    return out


def fill(chan):
    """Sends random bytes until the relay takes no more; the count and
    SHA-256 of what it took."""
    digest, sent = hashlib.sha256(), 0
    data = os.urandom(CHUNK)
    chan.settimeout(FULL_AFTER)
    while sent < FILL_CAP:
        try:
            n = chan.send(data)
        except socket.timeout:
            break
        digest.update(data[:n])
        sent += n
    return sent, digest.hexdigest()


def one_round(relay, machine, user, fill_them=True):
    """Logs in with the certificate, opens forwards until --per-ip of them
    or a refusal, fills them all at once and leaves. The forwards admitted,
    the refusal's reason (None: none) and what each forward took."""
    t = login(relay, user, user="qs", certificate=f"{user}-cert.pub")
    chans, reason = [], None
    try:
        while len(chans) < PER_IP:
            try:
                chans.append(forward(t, machine))
            except paramiko.ChannelException as e:
                reason = e.code
                break
        taken = [None] * len(chans)

        def fill_one(i):
            taken[i] = fill(chans[i])
        threads = [threading.Thread(target=fill_one, args=(i,)) for i in range(len(chans) if fill_them else 0)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
    finally:
        t.close()
    return len(chans), reason, [x for x in taken if x is not None]


@needs_machine
@pytest.mark.parametrize("end", ["delivered", "given_up"])
def test_forwards_still_delivering_keep_their_counts_after_the_client_leaves(procs, relay_bin, tmp_path, end):
    service = GatedService()
    try:
        # Delivered: nothing is given up while the test runs, however slow.
        # Given up: the relay gives up 30 s after the machine last took a
        # byte, long after the rounds below have been refused.
        stall_limit = "3600" if end == "delivered" else "30"
        relay, machine, user = forward_setup(procs, relay_bin, tmp_path, service, ASAN_OPTIONS=SMALL_QUARANTINE,
                                             QUILLSTREAM_TRANSPORT_STALL_LIMIT=stall_limit,
                                             SPDLOG_LEVEL="quillstream_relay::limits=debug")
        pid = relay.proc.p.pid
        start_kib = rss_kib(pid)
        rounds, taken = [], []
        for n in range(ROUNDS):
            admitted, reason, took = one_round(relay, machine, user)
            rounds.append((admitted, reason))
            taken += took
            # The relay has seen the client leave: every bridge has ended.
            closed = sum(a for a, _ in rounds)
            assert wait_until(lambda: relay.log().count(f"forward to {machine.id} closed") == closed, 120), \
                relay.log()[-3000:]
            if n == 0:
                assert (admitted, reason) == (PER_IP, None)
                assert all(sent > (1 << 20) for sent, _ in took), took
                # Time for the relay's end of the connection to settle: the
                # old counts came back with it.
                time.sleep(1)
        grown_kib = rss_kib(pid) - start_kib
        # Every later round from the address is refused with reason 4
        # (resource shortage) while the first round's forwards deliver.
        assert rounds == [(PER_IP, None)] + [(0, 4)] * (ROUNDS - 1), \
            f"rounds (admitted, refusal): {rounds}; RSS grew by {grown_kib // 1024} MiB"
        assert grown_kib <= RSS_BOUND_KIB, f"RSS grew by {grown_kib // 1024} MiB > {RSS_BOUND_KIB // 1024} MiB"
        counts = count_lines(relay)
        assert counts[-1][2:] == (PER_IP, PER_IP, 1), counts[-3:]

        if end == "delivered":
            service.gate.set()
            # Every byte each forward took reaches the service.
            got = [service.received.get(timeout=120) for _ in taken]
            assert sorted(got) == sorted(taken)
        # Each forward gives its count back when it ends: exactly once.
        assert wait_until(lambda: count_lines(relay)[-1][2] == 0, 180), count_lines(relay)[-5:]
        counts = count_lines(relay)
        assert counts[-1][2:] == (0, 0, 0)
        assert sum(c[1] for c in counts if c[0] == "released") == PER_IP
        assert max(c[2] for c in counts) == PER_IP

        # Then the address has its forwards again.
        assert one_round(relay, machine, user, fill_them=False)[:2] == (PER_IP, None)
        assert relay.proc.p.poll() is None
    finally:
        service.gate.set()
        service.close()
