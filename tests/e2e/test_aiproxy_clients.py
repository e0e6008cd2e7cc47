"""The AI proxy's own HTTP side under clients that misbehave: request
framing that could hide a second request, read buffers that would grow
without end, over-long fields, pipelined requests whose client leaves,
bodies that trickle, and connections past the connection limit (raw
sockets and headless Chromium)."""
import select
import socket
import threading

import pytest

from aiproxy_peers import RawClient, request, start_relay
from test_aiproxy import TEXT, cors, relay, upstream  # noqa: F401 (fixtures)
from test_aiproxy_browser import PageServer, browse, fetch_page
from test_aiproxy_faults import wait_until

ALLOWED = "http://localhost:5173"
ORIGINS = "http://localhost:*"


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def models_status(relay):
    return request(relay.http_port, "GET", "/ai/codex/models", [("Origin", ALLOWED)]).status


# ---- the read buffer has a maximum ---------------------------------------------------------

@pytest.mark.parametrize("opening,filler", [
    (b"", b"0"),                        # a chunk-size line that never ends
    (b"1;ext=", b"x"),                  # a chunk extension that never ends
    (b"1\r\na\r\n0\r\nx-trailer: ", b"v"),  # a trailer field that never ends
])
def test_endless_chunk_line_is_refused_with_bounded_memory(relay, upstream, opening, filler):
    before = rss_kib(relay.p.pid)
    c = RawClient(relay.http_port, timeout=60)
    c.send("POST", "/ai/codex/responses", [("Origin", ALLOWED), ("Transfer-Encoding", "chunked")], opening)
    block = filler * (1 << 20)
    sent = 0
    try:
        # 64 MiB, unless the answer comes first.
        while sent < 64 << 20 and not select.select([c.sock], [], [], 0)[0]:
            c.sock.sendall(block)
            sent += len(block)
    except (BrokenPipeError, ConnectionResetError):
        pass
    grown = rss_kib(relay.p.pid) - before
    assert grown < 24 * 1024, f"RSS grew by {grown} KiB after {sent >> 20} MiB of one chunk line"
    a = c.read_answer()
    assert (a.status, a.body) == (400, b"body\n")
    assert a.fields() == TEXT + cors(ALLOWED) + [("content-length", "5"), ("connection", "close")]
    assert c.at_eof(10)
    c.close()
    assert upstream.requests == []


# ---- transfer codings ------------------------------------------------------------------------

SMUGGLED = f"GET /ai/codex/models?smuggled=1 HTTP/1.1\r\nHost: relay.test\r\nOrigin: {ALLOWED}\r\n\r\n".encode()


@pytest.mark.parametrize("fields", [
    [("Transfer-Encoding", "gzip")],
    [("Transfer-Encoding", "chunked, gzip")],
    [("Transfer-Encoding", "gzip, chunked")],
    [("Transfer-Encoding", "identity")],
    [("Transfer-Encoding", "")],
    [("Transfer-Encoding", "xchunked")],
    [("Transfer-Encoding", "gzip"), ("Content-Length", "0")],
    [("Content-Length", "0"), ("Transfer-Encoding", "gzip")],
], ids=["gzip", "chunked-gzip", "gzip-chunked", "identity", "empty", "xchunked", "gzip-then-length", "length-then-gzip"])
def test_body_of_unknown_length_or_coding_is_refused_and_not_parsed_as_a_request(relay, upstream, fields):
    c = RawClient(relay.http_port)
    c.send("POST", "/ai/codex/responses", [("Origin", ALLOWED), *fields], SMUGGLED)
    a = c.read_answer()
    assert a.status == 400
    assert ("connection", "close") in a.fields()
    assert c.at_eof()
    c.close()
    assert upstream.requests == []


def test_http10_request_with_transfer_encoding_closes_after_its_answer(procs, relay_bin, tmp_path):
    # An upstream that cannot be reached: the answer (502) has a fixed body,
    # after which an HTTP/1.0 connection could otherwise be kept.
    relay = start_relay(procs, relay_bin, tmp_path, "http://127.0.0.1:1", ORIGINS)
    c = RawClient(relay.http_port)
    c.send(None, None, raw_head=(f"POST /ai/codex/responses HTTP/1.0\r\nHost: relay.test\r\nOrigin: {ALLOWED}\r\n"
                                 "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
                                 "2\r\n{}\r\n0\r\n\r\n").encode())
    a = c.read_answer()
    assert a.status == 502
    assert ("connection", "keep-alive") not in a.fields()
    assert c.at_eof()
    c.close()


# ---- an over-long origin ---------------------------------------------------------------------

@pytest.mark.parametrize("digits,status", [(8000, 200), (70_000, 431), (500_000, 431)])
def test_overlong_origin_is_refused_with_431(relay, upstream, digits, status):
    origin = "http://localhost:" + "1" * digits
    c = RawClient(relay.http_port)
    c.send("GET", "/ai/codex/models", [("Origin", origin)])
    a = c.read_answer()
    assert a.status == status
    if status == 200:
        assert a.header("access-control-allow-origin") == origin
        c.close()
        assert len(upstream.requests) == 1
    else:
        assert c.at_eof()
        c.close()
        assert upstream.requests == []
        assert models_status(relay) == 200
    assert " WARN " not in relay.stdout


# ---- a pipelined request does not hide the client's leaving ---------------------------------

@pytest.mark.parametrize("mode", ["hold", "quiet"])
def test_client_leaving_behind_a_pipelined_request_is_seen(procs, relay_bin, tmp_path, upstream, mode):
    relay = start_relay(procs, relay_bin, tmp_path, upstream.base, ORIGINS, max_inflight=1)
    c = RawClient(relay.http_port)
    # Two requests in one write: the second is in the relay's read buffer
    # while the first waits on the upstream.
    head = (f"GET /ai/codex/responses?mode={mode} HTTP/1.1\r\nHost: relay.test\r\nOrigin: {ALLOWED}\r\n\r\n"
            f"GET /ai/codex/models?pipelined=1 HTTP/1.1\r\nHost: relay.test\r\nOrigin: {ALLOWED}\r\n\r\n")
    c.send(None, None, raw_head=head.encode())
    if mode == "quiet":
        status, _, _ = c.read_head()
        assert status == 200
        assert upstream.quiet_started.wait(10)
    else:
        assert wait_until(lambda: upstream.requests, 10)
        assert models_status(relay) == 503  # the one slot is held
    c.close()
    ended, left = (upstream.hold_ended, "hold_client_left") if mode == "hold" else (upstream.quiet_ended,
                                                                                 "quiet_client_left")
    assert ended.wait(15), "the upstream request outlived its client"
    assert getattr(upstream, left)
    assert wait_until(lambda: models_status(relay) == 200, 10)
    # The second request is not served: its client is gone.
    assert not any("pipelined" in r.target for r in upstream.requests)


# ---- a trickled body ------------------------------------------------------------------------

def test_trickled_body_gives_up_its_slot(procs, relay_bin, tmp_path, upstream):
    relay = start_relay(procs, relay_bin, tmp_path, upstream.base, ORIGINS, max_inflight=1)
    c = RawClient(relay.http_port, timeout=120)
    c.send(None, None, raw_head=(f"POST /ai/codex/responses HTTP/1.1\r\nHost: relay.test\r\nOrigin: {ALLOWED}\r\n"
                                 "Content-Length: 1000\r\n\r\nx").encode())
    stop = threading.Event()

    def trickle():
        # One byte every five seconds: well inside the idle limit each time.
        while not stop.wait(5):
            try:
                c.sock.sendall(b"x")
            except OSError:
                return

    t = threading.Thread(target=trickle, daemon=True)
    t.start()
    try:
        assert wait_until(lambda: models_status(relay) == 503, 10)
        # The body cannot keep up any reasonable rate, so it is given up
        # and the slot freed, although bytes still arrive.
        assert wait_until(lambda: models_status(relay) == 200, 90), "the trickled body still holds the slot"
        assert c.at_eof(10)
    finally:
        stop.set()
        t.join()
        c.close()
    assert all(r.method == "GET" for r in upstream.requests)


# ---- past the connection limit ---------------------------------------------------------------

# 256 descriptors: at most 32 AI connections.
LIMITED = dict(wrap=lambda args: ["prlimit", "--nofile=256:256", "--", *args])
LIMIT = 32


def fill_connection_limit(relay, upstream, origin):
    """Opens as many connections as the limit allows, each with a request
    that waits on the upstream until it is released."""
    held = []
    for _ in range(LIMIT):
        c = RawClient(relay.http_port, timeout=60)
        c.send("GET", "/ai/codex/models?mode=hold", [("Origin", origin)])
        held.append(c)
    assert wait_until(lambda: len(upstream.requests) == LIMIT, 30), len(upstream.requests)
    return held


def release(upstream, held):
    upstream.release.set()
    for c in held:
        assert c.read_answer().status == 200
        c.close()


def test_connection_past_the_limit_gets_a_readable_refusal(procs, relay_bin, tmp_path, upstream):
    relay = start_relay(procs, relay_bin, tmp_path, upstream.base, ORIGINS, **LIMITED)
    held = fill_connection_limit(relay, upstream, ALLOWED)
    busy = request(relay.http_port, "POST", "/ai/codex/responses", [("Origin", ALLOWED)], b"{}")
    assert (busy.status, busy.body) == (503, b"busy\n")
    assert busy.fields() == TEXT + cors(ALLOWED) + [("content-length", "5"), ("connection", "close")]
    preflight = request(relay.http_port, "OPTIONS", "/ai/codex/responses", [("Origin", ALLOWED)])
    assert preflight.status == 204 and preflight.header("access-control-allow-origin") == ALLOWED
    # Without an allowed origin, nothing is allowed to read it.
    for method, path, fields in [("POST", "/ai/codex/responses", [("Origin", "http://evil.test")]),
                                 ("OPTIONS", "/ai/codex/responses", []), ("GET", "/ai/", [])]:
        refused = request(relay.http_port, method, path, fields)
        assert (refused.status, refused.body) == (503, b"busy\n")
        assert refused.fields() == TEXT + [("content-length", "5"), ("connection", "close")]
    # A connection that sends nothing gets the plain refusal soon all the same.
    with socket.create_connection(("127.0.0.1", relay.http_port), timeout=30) as s:
        data = b""
        while chunk := s.recv(4096):
            data += chunk
    assert data.startswith(b"HTTP/1.1 503 ") and data.endswith(b"\r\n\r\nbusy\n")
    assert b"access-control-allow-origin" not in data
    assert len(upstream.requests) == LIMIT
    release(upstream, held)
    assert models_status(relay) == 200
    assert " WARN quillstream_relay::aiproxy: ai proxy accept" not in relay.stdout


BUSY_PAGE = fetch_page("""fetch("http://127.0.0.1:%(proxy)d/ai/codex/responses", {
      method: "POST",
      headers: {"authorization": "Bearer browser-token", "content-type": "application/json"},
      body: "{}",
    })""")


def test_browser_reads_the_connection_limit_refusal(procs, relay_bin, tmp_path, upstream):
    relay = start_relay(procs, relay_bin, tmp_path, upstream.base, "http://127.0.0.1:*", **LIMITED)
    page = PageServer(relay.http_port, BUSY_PAGE)
    held = fill_connection_limit(relay, upstream, "http://127.0.0.1:1")
    try:
        # The preflight and the request both arrive past the limit.
        r = browse(procs, tmp_path, page, f"http://127.0.0.1:{page.port}/", "busy")
    finally:
        page.close()
    assert r["error"] is None and (r["status"], r["text"]) == (503, "busy\n"), r
    assert len(upstream.requests) == LIMIT
    release(upstream, held)


# ---- a connection's failure is never silent ------------------------------------------------

class HugeFieldUpstream:
    """An upstream whose answer carries one field of 65,600 bytes: more
    than an answer's field can hold."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                data = b""
                while b"\r\n\r\n" not in data and (part := conn.recv(65536)):
                    data += part
                conn.sendall(b"HTTP/1.1 200 OK\r\nX-Codex-A: " + b"a" * 65_600 + b"\r\nContent-Length: 2\r\n\r\n{}")
                conn.recv(1)

    def close(self):
        self.sock.close()


def test_failure_inside_a_connection_is_logged(procs, relay_bin, tmp_path):
    up = HugeFieldUpstream()
    try:
        relay = start_relay(procs, relay_bin, tmp_path, f"http://127.0.0.1:{up.port}", ORIGINS)
        c = RawClient(relay.http_port)
        c.send("GET", "/ai/codex/models", [("Origin", ALLOWED)])
        # However the answer ends, the relay says why.
        relay.wait_for(lambda out: " WARN quillstream_relay::aiproxy: ai proxy " in out, what="WARN")
        c.close()
    finally:
        up.close()
