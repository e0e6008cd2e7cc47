"""The AI proxy against upstreams that answer wrongly: bodies cut or broken
in the middle, heads with fields too large to pass on, framing that cannot
be trusted, protocol switches nobody asked for, and connections that close
under a request the upstream has already read."""
import json
import socket
from urllib.parse import quote

import pytest

from aiproxy_peers import Http10Front, Upstream, request, start_relay
from test_aiproxy_browser import PageServer, browse, fetch_page
from test_faults import BROKEN_STREAM_PAGE

ALLOWED = "http://localhost:5173"
ORIGINS = "http://localhost:*"
OK_HEAD = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"


@pytest.fixture
def upstream():
    up = Upstream()
    yield up
    up.close()


def raw(data, hold=False):
    """The target whose upstream answer is `data`, written as given."""
    return f"/ai/codex/models?mode=raw&data={quote(data)}" + ("&hold=1" if hold else "")


def expect_failed_upstream(relay, upstream, answer, target):
    """A failed upstream request: 502 that the browser can read, and the WARN."""
    assert answer.status == 502, (answer.status, answer.headers, answer.body[:200])
    assert answer.header("access-control-allow-origin") == ALLOWED
    text = answer.body.decode()
    assert text.startswith("upstream: ") and text.endswith("\n"), text
    url = f"{upstream.base}/{target.split('/ai/codex/', 1)[1]}"
    relay.wait_for(lambda out: f" WARN quillstream_relay::aiproxy: ai proxy upstream {url}: {text[10:-1]}\n" in out,
                   what="WARN")


def read_to_end(sock):
    """What the relay sends until the connection ends, and how it ended."""
    data = b""
    try:
        while b := sock.recv(65536):
            data += b
        return data, "fin"
    except ConnectionResetError:
        return data, "reset"


# ---- a body cut by the upstream, to an HTTP/1.0 client -------------------------------------

@pytest.mark.parametrize("target,end", [
    ("/ai/codex/responses?mode=fail", "reset"),
    (raw(OK_HEAD + "Content-Length: 100\r\n\r\npartial"), "reset"),
    (raw(OK_HEAD + "Transfer-Encoding: chunked\r\n\r\n7\r\npartial\r\nzz\r\n"), "reset"),
    ("/ai/codex/models?mode=echo", "fin"),
], ids=["chunked-cut", "length-cut", "bad-chunk", "whole"])
def test_http10_answer_cut_by_the_upstream_ends_in_a_reset(procs, relay_bin, tmp_path, upstream, target, end):
    relay = start_relay(procs, relay_bin, tmp_path, upstream.base, ORIGINS)
    with socket.create_connection(("127.0.0.1", relay.http_port), timeout=20) as s:
        s.sendall(f"GET {target} HTTP/1.0\r\nHost: relay.test\r\nOrigin: {ALLOWED}\r\n\r\n".encode())
        data, how = read_to_end(s)
    # A body that ends with the connection can only tell its end by how the
    # connection ends: a whole one with a FIN, a broken one with a reset.
    assert how == end, data[:300]
    if end == "fin":
        head, body = data.split(b"\r\n\r\n", 1)
        assert head.startswith(b"HTTP/1.0 200 ")
        assert json.loads(body)["method"] == "GET"
        assert " WARN " not in relay.stdout
    else:
        relay.wait_for(lambda out: " WARN quillstream_relay::aiproxy: ai proxy upstream body: " in out, what="WARN")


def test_browser_behind_an_http10_front_sees_a_cut_answer_fail(procs, relay_bin, tmp_path, upstream):
    relay = start_relay(procs, relay_bin, tmp_path, upstream.base, "http://127.0.0.1:*")
    front = Http10Front(relay.http_port)
    page = PageServer(front.port, BROKEN_STREAM_PAGE)
    try:
        r = browse(procs, tmp_path, page, f"http://127.0.0.1:{page.port}/", "front")
    finally:
        page.close()
        front.close()
    # The head and the first event arrived; then reading the body fails
    # instead of ending as if the answer were whole. The next request
    # through the front is answered.
    assert r["status"] == 200 and r["text"] == "data: partial\n\n", r
    assert r["error"] and "network error" in r["error"], r
    assert r["after"] == 200, r


# ---- upstream fields too large to pass on --------------------------------------------------

@pytest.mark.parametrize("query,status", [
    ("name=X-Codex-Big&size=65600", 502),
    ("name=Content-Type&size=70000", 502),
    ("count=8000", 502),
    ("name=X-Codex-Big&size=60000", 200),
    ("count=2000", 200),
])
def test_upstream_field_too_large_is_a_failed_request(procs, relay_bin, tmp_path, upstream, query, status):
    relay = start_relay(procs, relay_bin, tmp_path, upstream.base, ORIGINS)
    target = f"/ai/codex/models?mode=wide&{query}"
    a = request(relay.http_port, "GET", target, [("Origin", ALLOWED)])
    if status == 502:
        expect_failed_upstream(relay, upstream, a, target)
        return
    assert (a.status, a.complete, a.body) == (200, True, b"{}")
    if "size" in query:
        assert a.header("x-codex-big") == "v" * 60000
    else:
        assert len(a.header("access-control-expose-headers").split(", ")) == 2001
    assert " WARN " not in relay.stdout


WIDE_PAGE = fetch_page('fetch("http://127.0.0.1:%(proxy)d/ai/codex/models?mode=wide&name=X-Codex-Big&size=65600")')


def test_browser_reads_the_failure_of_a_too_large_upstream_field(procs, relay_bin, tmp_path, upstream):
    relay = start_relay(procs, relay_bin, tmp_path, upstream.base, "http://127.0.0.1:*")
    page = PageServer(relay.http_port, WIDE_PAGE)
    try:
        r = browse(procs, tmp_path, page, f"http://127.0.0.1:{page.port}/", "wide")
    finally:
        page.close()
    assert r["error"] is None and r["status"] == 502 and r["text"].startswith("upstream: "), r


# ---- framing and protocol the proxy cannot pass on -----------------------------------------

@pytest.mark.parametrize("data,status", [
    (OK_HEAD + "Content-Length: 2\r\nContent-Length: 4\r\n\r\n{}xx", 502),
    (OK_HEAD + "Content-Length: 4\r\nContent-Length: 2\r\n\r\n{}xx", 502),
    (OK_HEAD + "Content-Length: 2, 4\r\n\r\n{}xx", 502),
    (OK_HEAD + "Content-Length: 2x\r\n\r\n{}xx", 502),
    (OK_HEAD + "Content-Length: +2\r\n\r\n{}xx", 502),
    (OK_HEAD + "Content-Length: -2\r\n\r\n{}xx", 502),
    (OK_HEAD + "Content-Length: \r\n\r\n{}xx", 502),
    (OK_HEAD + "Content-Length: 99999999999999999999999\r\n\r\n{}xx", 502),
    ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nswitched bytes", 502),
    ("HTTP/1.1 101 Switching Protocols\r\n\r\n", 502),
    (OK_HEAD + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}xx", 200),
    (OK_HEAD + "Content-Length: 2, 2\r\n\r\n{}xx", 200),
    ("HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + OK_HEAD + "Content-Length: 2\r\n\r\n{}", 200),
], ids=["two-lengths", "two-lengths-reversed", "length-list", "length-2x", "length-plus", "length-minus",
        "length-empty", "length-overflow", "switch-with-bytes", "switch-bare", "same-length-twice",
        "same-length-list", "early-hints"])
def test_upstream_framing_that_cannot_be_trusted_is_a_failed_request(procs, relay_bin, tmp_path, upstream, data,
                                                                      status):
    relay = start_relay(procs, relay_bin, tmp_path, upstream.base, ORIGINS)
    # The upstream stays on its connection, as one that switched protocols would.
    target = raw(data, hold=True)
    a = request(relay.http_port, "GET", target, [("Origin", ALLOWED)])
    upstream.release.set()
    if status == 502:
        expect_failed_upstream(relay, upstream, a, target)
    else:
        assert (a.status, a.complete, a.body) == (200, True, b"{}")
        assert " WARN " not in relay.stdout


# ---- a request the upstream read, then closed on ----------------------------------------

@pytest.mark.parametrize("method,how,status,sent", [
    ("POST", "fin", 502, 1),
    ("POST", "reset", 502, 1),
    # Asking again is safe for a GET: the fresh connection answers it.
    ("GET", "fin", 200, 2),
])
def test_request_closed_on_by_a_reused_upstream_connection_goes_out_once(procs, relay_bin, tmp_path, upstream,
                                                                         method, how, status, sent):
    relay = start_relay(procs, relay_bin, tmp_path, upstream.base, ORIGINS)
    # A first request leaves an idle upstream connection for the next one.
    assert request(relay.http_port, "GET", "/ai/codex/models?mode=echo", [("Origin", ALLOWED)]).status == 200
    target = f"/ai/codex/responses?mode=vanish&how={how}"
    body = b'{"input":"run once"}' if method == "POST" else b""
    a = request(relay.http_port, method, target, [("Origin", ALLOWED), ("Content-Type", "application/json")], body)
    got = [r for r in upstream.requests if r.method == method and r.target.endswith(target.split("/ai/codex/")[1])]
    assert len(got) == sent, [(r.method, r.target) for r in upstream.requests]
    assert all(r.body == body for r in got)
    if status == 502:
        expect_failed_upstream(relay, upstream, a, target)
    else:
        assert a.status == 200 and json.loads(a.body)["method"] == method
    # The next POST is answered as usual.
    a = request(relay.http_port, "POST", target, [("Origin", ALLOWED)], b'{"input":"again"}')
    assert a.status == 200 and json.loads(a.body)["method"] == "POST"


def test_post_redirected_by_the_upstream_is_sent_on_once(procs, relay_bin, tmp_path, upstream):
    relay = start_relay(procs, relay_bin, tmp_path, upstream.base, ORIGINS)
    a = request(relay.http_port, "POST", "/ai/codex/responses?mode=redirect", [("Origin", ALLOWED)], b'{"n":1}')
    assert a.status == 200 and json.loads(a.body)["method"] == "POST", a.body
    assert [(r.method, r.target, r.body) for r in upstream.requests] == [
        ("POST", "/backend-api/codex/responses?mode=redirect", b'{"n":1}'),
        ("POST", "/backend-api/codex/models?mode=echo", b'{"n":1}')]
