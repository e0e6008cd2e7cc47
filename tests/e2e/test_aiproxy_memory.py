"""What AI proxy clients can make the relay hold, read from its resident
size in /proc: heads of many tiny fields, request bodies and heads behind
answers that the client does not read, the read buffers of idle kept-alive
connections after a large head, and the connections of one address."""
import select
import socket
import time

import pytest

from aiproxy_peers import RawClient, request, start_relay
from conftest import SMALL_QUARANTINE, clean_env
from test_aiproxy import relay, upstream  # noqa: F401 (fixtures)
from test_aiproxy_clients import ALLOWED, ORIGINS, rss_kib
from test_aiproxy_faults import wait_until

# The most fields a request head may have, the share of the connection
# limit that one source address may hold, and the read limit of a head.
FIELD_LIMIT = 100
PER_SOURCE = 128
HEAD_LIMIT = 417_792


def memory_relay(procs, relay_bin, tmp_path, upstream, **kw):
    """A relay whose freed memory leaves its resident size soon (a small
    sanitizer quarantine), warmed up by one proxied request."""
    relay = start_relay(procs, relay_bin, tmp_path, upstream.base, ORIGINS,
                        env=clean_env(ASAN_OPTIONS=SMALL_QUARANTINE), **kw)
    assert request(relay.http_port, "POST", "/ai/codex/responses", [("Origin", ALLOWED)], b"{}").status == 200
    return relay


def settles_below(relay, before, bound_kib, timeout=30):
    """True once the relay's growth since `before` is below the bound (the
    allocator gives freed pages back in its own time)."""
    return wait_until(lambda: rss_kib(relay.p.pid) - before < bound_kib, timeout)


# ---- a head of many tiny fields ---------------------------------------------------------

@pytest.mark.parametrize("count,status", [(FIELD_LIMIT, 200), (FIELD_LIMIT + 1, 431)])
def test_field_count_limit(relay, upstream, count, status):
    # Host and Origin count too.
    fields = [("Origin", ALLOWED)] + [(f"x-f{i}", "1") for i in range(count - 2)]
    c = RawClient(relay.http_port)
    c.send("GET", "/ai/codex/models", fields)
    a = c.read_answer()
    assert a.status == status
    if status == 431:
        assert ("connection", "close") in a.fields()
        assert c.at_eof()
        assert upstream.requests == []
    c.close()


def test_head_of_many_tiny_fields_costs_a_few_times_its_size(procs, relay_bin, tmp_path, upstream):
    relay = memory_relay(procs, relay_bin, tmp_path, upstream)
    # 80,000 fields "a:b": a head of 400,131 bytes, within the read limit,
    # announcing a body that never comes.
    head = (f"POST /ai/codex/responses HTTP/1.1\r\nHost: relay.test\r\nOrigin: {ALLOWED}\r\n"
            "Content-Length: 1000\r\n").encode() + b"a:b\r\n" * 80_000 + b"\r\n"
    assert len(head) < HEAD_LIMIT
    conns = 16
    # What each connection may cost: a few times its head.
    bound = conns * 3 * len(head) // 1024
    before = rss_kib(relay.p.pid)
    clients = []
    for _ in range(conns):
        c = RawClient(relay.http_port, timeout=60)
        c.sock.sendall(head)
        clients.append(c)
    # Until every head is answered, the relay's growth stays in the bound.
    deadline = time.monotonic() + 60
    grown = 0
    while time.monotonic() < deadline:
        grown = max(grown, rss_kib(relay.p.pid) - before)
        assert grown < bound, f"{conns} heads of {len(head)} bytes grew the relay by {grown} KiB"
        if all(select.select([c.sock], [], [], 0)[0] for c in clients):
            break
        time.sleep(0.1)
    for c in clients:
        a = c.read_answer()
        assert (a.status, a.fields()[-1]) == (431, ("connection", "close"))
        assert c.at_eof()
        c.close()
    assert len(upstream.requests) == 1
    # Every in-flight slot is free.
    assert request(relay.http_port, "GET", "/ai/codex/models", [("Origin", ALLOWED)]).status == 200


# ---- an answer the client does not read holds neither body nor head --------------------------

@pytest.mark.parametrize("what,body,pad", [
    ("body", b"x" * (4 << 20), 0),          # a 4 MiB body, sent upstream in full
    ("head", b"{}", HEAD_LIMIT - 17_792),   # a head of 400,000 bytes and more
], ids=["body", "head"])
def test_stalled_answer_holds_neither_its_body_nor_its_head(procs, relay_bin, tmp_path, upstream, what, body, pad):
    # Fewer slots than answers: each slot is given back at the answer's
    # head, so the answers outnumber it.
    relay = memory_relay(procs, relay_bin, tmp_path, upstream, max_inflight=4)
    answers = 16
    fields = [("Origin", ALLOWED), ("Content-Type", "application/json")]
    if pad:
        fields.append(("X-Pad", "p" * pad))
    before = rss_kib(relay.p.pid)
    clients = []
    for _ in range(answers):
        c = RawClient(relay.http_port, timeout=60)
        # The upstream sends its head and one event, then stays quiet.
        c.send("POST", "/ai/codex/responses?mode=quiet", fields, body)
        status, _, _ = c.read_head()
        assert status == 200
        clients.append(c)
    assert [len(r.body) for r in upstream.requests[1:]] == [len(body)] * answers
    # What a stalled answer may keep: its buffers and its upstream
    # transfer's (about 350 KiB in a sanitizer build), not what it was asked.
    bound = answers * 640
    settled = settles_below(relay, before, bound)
    grown = rss_kib(relay.p.pid) - before
    assert settled, f"{answers} stalled answers ({what}) hold {grown} KiB"
    upstream.release.set()
    for c in clients:
        c.close()


# ---- idle connections ------------------------------------------------------------------------

def test_idle_connection_gives_back_the_buffer_of_a_large_head(procs, relay_bin, tmp_path, upstream):
    relay = memory_relay(procs, relay_bin, tmp_path, upstream)
    conns = 64
    before = rss_kib(relay.p.pid)
    clients = []
    for _ in range(conns):
        c = RawClient(relay.http_port)
        c.send("GET", "/ai/codex/models", [("Origin", ALLOWED), ("X-Pad", "p" * 400_000)])
        assert c.read_answer().status == 200
        clients.append(c)
    # Kept alive and idle, each holds about what an idle connection holds
    # (about 100 KiB in a sanitizer build, 10 KiB in a Release build).
    bound = conns * 192
    settled = settles_below(relay, before, bound)
    grown = rss_kib(relay.p.pid) - before
    assert settled, f"{conns} idle connections hold {grown} KiB after one large head each"
    for c in clients:
        c.send("GET", "/ai/codex/models", [("Origin", ALLOWED)])
        assert c.read_answer().status == 200
        c.close()


# ---- the connections of one address ------------------------------------------------------------

def open_from(port, source, head):
    """A connection from `source` that has sent `head`; None when the relay
    refused it (a 503 and its close, or a reset under the sending)."""
    c = RawClient(port, timeout=30, source=source)
    try:
        c.sock.sendall(head)
    except (BrokenPipeError, ConnectionResetError):
        c.close()
        return None
    return c


def refused(c):
    """True when the relay answered the connection "busy" and closed it."""
    if c is None:
        return True
    if not select.select([c.sock], [], [], 0)[0]:
        return False
    try:
        a = c.read_answer()
    except (EOFError, ConnectionResetError):
        return True
    return (a.status, a.body) == (503, b"busy\n") and c.at_eof()


def test_one_address_holds_a_share_of_the_connections(procs, relay_bin, tmp_path, upstream):
    # 4,096 descriptors: 512 connections in all, so the share is what
    # turns one address away.
    relay = memory_relay(procs, relay_bin, tmp_path, upstream,
                         wrap=lambda args: ["prlimit", "--nofile=4096:4096", "--", *args])
    # Heads still arriving, each as large as the read limit lets it grow.
    head = (f"GET /ai/codex/models HTTP/1.1\r\nHost: relay.test\r\nOrigin: {ALLOWED}\r\nX-Pad: ").encode()
    head += b"p" * (400_000 - len(head))
    before = rss_kib(relay.p.pid)
    peak = 0
    clients = []
    for _ in range(2 * PER_SOURCE):
        clients.append(open_from(relay.http_port, "127.0.0.1", head))
        peak = max(peak, rss_kib(relay.p.pid) - before)
    for _ in range(20):
        peak = max(peak, rss_kib(relay.p.pid) - before)
        time.sleep(0.05)
    # About 64 MiB: 128 heads of up to 417,792 bytes, and what each
    # connection holds besides (about 100 KiB more in a sanitizer build,
    # with its quarantine).
    assert peak < 80 * 1024, f"one address made the relay hold {peak} KiB"
    assert wait_until(lambda: sum(refused(c) for c in clients) == PER_SOURCE, 30), \
        f"{sum(refused(c) for c in clients)} of {2 * PER_SOURCE} connections refused"
    # Another address is served all the same.
    other = RawClient(relay.http_port, source="127.0.0.2")
    other.send("GET", "/ai/codex/models", [("Origin", ALLOWED)])
    assert other.read_answer().status == 200
    other.close()
    relay.wait_for(lambda out: "connections open from 127.0.0.1, the most one source may hold" in out,
                   what="the WARN line")
    for c in clients:
        if c is not None:
            c.close()
    # Once they are gone, the address is served again.
    assert wait_until(lambda: request(relay.http_port, "GET", "/ai/codex/models",
                                      [("Origin", ALLOWED)]).status == 200, 30)
