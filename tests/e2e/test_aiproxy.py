"""The relay's AI proxy end to end: the relay binary with --http, a local
upstream that records what it receives, and raw HTTP/1.1 clients."""
import json
import re
import socket
import threading
import time

import pytest

from aiproxy_peers import ForwardProxy, RawClient, Upstream, request, start_relay
from conftest import clean_env, free_port

ALLOWED = "http://localhost:5173"
ORIGINS = " http://localhost:* , ,https://app.example,"
TEXT = [("content-type", "text/plain; charset=utf-8"), ("cache-control", "no-store")]
INFO = "quillstream-relay: AI proxy for the web client (POST /ai/codex/responses).\n"
ALLOW_HEADERS = ("authorization, content-type, chatgpt-account-id, openai-beta, session-id, "
                 "x-client-request-id, originator, accept, user-agent")


def cors(origin):
    return [("access-control-allow-origin", origin), ("vary", "Origin")]


@pytest.fixture
def upstream():
    up = Upstream()
    yield up
    up.close()


@pytest.fixture
def relay(procs, relay_bin, tmp_path, upstream):
    return start_relay(procs, relay_bin, tmp_path, upstream.base + "/", ORIGINS)


def test_start_line_follows_the_banner(relay, upstream):
    lines = relay.stdout.splitlines()
    assert lines[0].startswith("quillstream-relay listening on ")
    assert lines[3] == f"ai proxy: http://127.0.0.1:{relay.http_port}/ai/codex/* -> {upstream.base}/"
    assert re.search(rf"  INFO quillstream_relay::aiproxy: ai proxy on http://127.0.0.1:{relay.http_port}/ai/ "
                     rf"-> {re.escape(upstream.base)}$", relay.stdout, re.M)


def test_without_http_there_is_no_proxy(procs, relay_bin, tmp_path):
    p = procs([relay_bin, "--listen", f"127.0.0.1:{free_port()}", "--state", tmp_path / "s"])
    p.wait_for(lambda out: out.count("\n") >= 3, what="banner")
    time.sleep(0.3)
    assert "ai proxy" not in p.stdout
    assert len(p.stdout.splitlines()) == 3


@pytest.mark.parametrize("method,target,origin,verdict", [
    ("GET", "/", None, "refused"),
    ("POST", "/ai", ALLOWED, "allowed"),
    ("DELETE", "/ai/?x", "https://app.example", "allowed"),
    ("GET", "/ai/", "https://app.example.evil", "refused"),
])
def test_information_page(relay, method, target, origin, verdict):
    a = request(relay.http_port, method, target, [("Origin", origin)] if origin else [])
    assert a.status == 200
    assert a.fields() == TEXT + cors("*") + [
        ("x-quillstream-origin", verdict), ("access-control-expose-headers", "x-quillstream-origin"),
        ("content-length", "75")]
    assert a.body.decode() == INFO
    assert a.header("date")


def test_head_of_information_page_has_no_body(relay):
    c = RawClient(relay.http_port)
    c.send("HEAD", "/", [])
    a = c.read_answer(head_request=True)
    assert a.status == 200 and a.header("content-length") == "75"
    # The connection stays usable: no stray body bytes precede the next answer.
    c.send("GET", "/ai", [])
    assert c.read_answer().body.decode() == INFO
    c.close()


@pytest.mark.parametrize("method,target,origin,status,body,extra", [
    ("GET", "/ai/codex", ALLOWED, 404, "not found\n", []),
    ("GET", "/AI/", ALLOWED, 404, "not found\n", []),
    ("POST", "/ai/codex/responses", None, 403, "origin not allowed\n", []),
    ("OPTIONS", "/ai/codex/responses", None, 403, "origin not allowed\n", []),
    ("GET", "/ai/codex/models", "http://localhost:5173/", 403, "origin not allowed\n", []),
    ("GET", "/ai/codex/models", "http://LOCALHOST:5173", 403, "origin not allowed\n", []),
    ("GET", "/ai/codex/models/", ALLOWED, 404, "path not proxied\n", cors(ALLOWED)),
    ("GET", "/ai/codex/MODELS", ALLOWED, 404, "path not proxied\n", cors(ALLOWED)),
    ("GET", "/ai/codex/m%6Fdels", ALLOWED, 404, "path not proxied\n", cors(ALLOWED)),
    ("PUT", "/ai/codex/models", ALLOWED, 405, "method\n", cors(ALLOWED)),
    ("DELETE", "/ai/codex/responses", ALLOWED, 405, "method\n", cors(ALLOWED)),
])
def test_refusals_have_exactly_their_headers(relay, upstream, method, target, origin, status, body, extra):
    a = request(relay.http_port, method, target, [("Origin", origin)] if origin else [])
    assert (a.status, a.body.decode()) == (status, body)
    assert a.fields() == TEXT + extra + [("content-length", str(len(body)))]
    assert upstream.requests == []


def test_head_on_a_proxied_path_is_a_method_refusal(relay, upstream):
    c = RawClient(relay.http_port)
    c.send("HEAD", "/ai/codex/models", [("Origin", ALLOWED)])
    a = c.read_answer(head_request=True)
    assert a.status == 405 and a.fields() == TEXT + cors(ALLOWED) + [("content-length", "7")]
    assert upstream.requests == []


@pytest.mark.parametrize("target", ["/ai/codex/", "/ai/codex/models", "/ai/codex/x/y"])
def test_preflight(relay, upstream, target):
    a = request(relay.http_port, "OPTIONS", target, [
        ("Origin", ALLOWED), ("Access-Control-Request-Method", "POST"),
        ("Access-Control-Request-Headers", "authorization")])
    assert a.status == 204 and a.body == b""
    assert a.fields() == TEXT + cors(ALLOWED) + [
        ("access-control-allow-methods", "GET, POST, OPTIONS"),
        ("access-control-allow-headers", ALLOW_HEADERS),
        ("access-control-max-age", "600")]
    assert upstream.requests == []


def test_forwarded_request_and_copied_answer(relay, upstream):
    body = b'{"input":"hi"}'
    a = request(relay.http_port, "POST", "/ai/codex/responses?stream=true&mode=echo", [
        ("Origin", ALLOWED), ("Cookie", "c=1"), ("Authorization", "Bearer one"), ("User-Agent", "Browser/9"),
        ("Accept", "text/event-stream"), ("Referer", "http://localhost:5173/app"), ("Accept-Encoding", "gzip"),
        ("Authorization", "Bearer two"), ("Content-Type", "application/json"), ("Session-Id", "s-1"),
        ("OpenAI-Beta", "responses=v1"), ("ChatGPT-Account-Id", "acc"), ("X-Client-Request-Id", "cr"),
        ("X-Other", "dropped")], body)
    assert a.status == 200 and a.complete
    assert json.loads(a.body) == {"method": "POST", "target": "/backend-api/codex/responses?stream=true&mode=echo",
                                  "length": len(body)}
    assert a.fields(skip=("date", "transfer-encoding")) == [
        ("x-codex-b", "1"), ("x-codex-b", "3"), ("content-type", "application/json"), ("x-codex-a", "2"),
        ("x-request-id", "req-1"), ("access-control-allow-origin", ALLOWED),
        ("access-control-expose-headers", "content-type, x-codex-a, x-codex-b, x-request-id"),
        ("vary", "Origin"), ("cache-control", "no-store")]
    assert a.header("transfer-encoding") == "chunked"

    (rec,) = upstream.requests
    assert rec.method == "POST" and rec.body == body
    sent = [(n.lower(), v) for n, v in rec.headers if n.lower() not in ("host", "content-length")]
    assert sent == [
        ("authorization", "Bearer one"), ("authorization", "Bearer two"), ("chatgpt-account-id", "acc"),
        ("content-type", "application/json"), ("accept", "text/event-stream"), ("openai-beta", "responses=v1"),
        ("session-id", "s-1"), ("x-client-request-id", "cr"), ("originator", "quillstream"),
        ("user-agent", "quillstream-relay/0.0.1")]
    assert rec.named("content-length") == [str(len(body))]


def test_get_without_body_gets_defaults(relay, upstream):
    a = request(relay.http_port, "GET", "/ai/codex/models?", [("Origin", ALLOWED), ("Originator", "")])
    assert a.status == 200
    (rec,) = upstream.requests
    assert rec.method == "GET" and rec.target == "/backend-api/codex/models?"
    assert rec.body == b"" and rec.named("content-length") == []
    assert rec.named("accept") == ["*/*"]
    assert rec.named("originator") == [""]
    assert rec.named("user-agent") == ["quillstream-relay/0.0.1"]


def test_upstream_without_copied_headers(relay, upstream):
    a = request(relay.http_port, "GET", "/ai/codex/models?mode=plain", [("Origin", ALLOWED)])
    assert a.status == 418 and a.body == b""
    assert a.fields(skip=("date", "transfer-encoding")) == [
        ("access-control-allow-origin", ALLOWED), ("access-control-expose-headers", ""),
        ("vary", "Origin"), ("cache-control", "no-store")]


def test_redirect_is_followed(relay, upstream):
    a = request(relay.http_port, "GET", "/ai/codex/responses?mode=redirect", [("Origin", ALLOWED)])
    assert a.status == 200
    assert json.loads(a.body)["target"] == "/backend-api/codex/models?mode=echo"
    assert [r.target for r in upstream.requests] == [
        "/backend-api/codex/responses?mode=redirect", "/backend-api/codex/models?mode=echo"]


@pytest.mark.parametrize("size,status", [(8 * 1024 * 1024, 200), (8 * 1024 * 1024 + 1, 413)])
def test_body_limit(relay, upstream, size, status):
    c = RawClient(relay.http_port)
    c.send("POST", "/ai/codex/responses", [("Origin", ALLOWED), ("Content-Type", "application/octet-stream")],
           b"a" * size)
    a = c.read_answer()
    assert a.status == status
    if status == 200:
        assert json.loads(a.body)["length"] == size
        assert len(upstream.requests) == 1
    else:
        assert a.body == b"body too large\n"
        assert a.fields() == TEXT + cors(ALLOWED) + [("content-length", "15"), ("connection", "close")]
        assert c.at_eof()
        assert upstream.requests == []
    c.close()


def test_chunked_body_over_the_limit_is_cut_short(relay, upstream):
    c = RawClient(relay.http_port)
    c.send("POST", "/ai/codex/responses", [("Origin", ALLOWED), ("Transfer-Encoding", "chunked")])
    chunk = b"b" * (1 << 20)
    for _ in range(8):
        c.sock.sendall(b"%x\r\n%s\r\n" % (len(chunk), chunk))
    # One more byte passes the limit: the answer comes without the rest.
    c.sock.sendall(b"1\r\nb\r\n")
    a = c.read_answer()
    assert a.status == 413 and a.body == b"body too large\n"
    assert c.at_eof()
    assert upstream.requests == []


def test_keep_alive_serves_requests_in_turn(relay, upstream):
    c = RawClient(relay.http_port)
    for i in range(3):
        c.send("POST", "/ai/codex/responses", [("Origin", ALLOWED)], b"x" * i)
        a = c.read_answer()
        assert a.status == 200 and json.loads(a.body)["length"] == i
    c.send("GET", "/nope", [])
    assert c.read_answer().status == 404
    c.close()


def test_slot_is_free_once_the_head_is_out(procs, relay_bin, tmp_path, upstream):
    relay = start_relay(procs, relay_bin, tmp_path, upstream.base, ORIGINS, max_inflight=1)
    streaming = RawClient(relay.http_port)
    streaming.send("GET", "/ai/codex/responses?mode=stream&chunks=6&delay=0.3", [("Origin", ALLOWED)])
    status, _, headers = streaming.read_head()
    assert status == 200 and ("content-type", "text/event-stream") in [(n, v) for n, v in headers]
    # The body is still streaming, yet the one slot is free again.
    a = request(relay.http_port, "GET", "/ai/codex/models", [("Origin", ALLOWED)])
    assert a.status == 200
    streaming.close()


def test_waiting_request_holds_the_slot_until_its_browser_leaves(procs, relay_bin, tmp_path, upstream):
    relay = start_relay(procs, relay_bin, tmp_path, upstream.base, ORIGINS, max_inflight=1)
    held = RawClient(relay.http_port)
    held.send("POST", "/ai/codex/responses?mode=hold", [("Origin", ALLOWED)], b"{}")
    deadline = time.monotonic() + 10
    while not upstream.requests and time.monotonic() < deadline:
        time.sleep(0.02)
    busy = request(relay.http_port, "POST", "/ai/codex/responses", [("Origin", ALLOWED)], b"{}")
    assert (busy.status, busy.body) == (503, b"busy\n")
    # The refused request's body was never read, so that connection ends.
    assert busy.fields() == TEXT + cors(ALLOWED) + [("content-length", "5"), ("connection", "close")]
    # A preflight needs no slot.
    assert request(relay.http_port, "OPTIONS", "/ai/codex/responses", [("Origin", ALLOWED)]).status == 204

    held.close()
    assert upstream.hold_ended.wait(10)
    assert upstream.hold_client_left, "the upstream request was not dropped with the browser"
    deadline = time.monotonic() + 10
    while True:
        a = request(relay.http_port, "GET", "/ai/codex/models", [("Origin", ALLOWED)])
        if a.status == 200 or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    assert a.status == 200


def test_zero_slots_refuse_every_proxied_request(procs, relay_bin, tmp_path, upstream):
    relay = start_relay(procs, relay_bin, tmp_path, upstream.base, ORIGINS, max_inflight=0)
    for method in ("GET", "POST"):
        a = request(relay.http_port, method, "/ai/codex/models", [("Origin", ALLOWED)])
        assert (a.status, a.body) == (503, b"busy\n")
    assert upstream.requests == []


def test_unreachable_upstream_answers_502_and_warns(procs, relay_bin, tmp_path):
    dead = free_port()
    relay = start_relay(procs, relay_bin, tmp_path, f"http://127.0.0.1:{dead}/api", ORIGINS)
    a = request(relay.http_port, "POST", "/ai/codex/responses?x=1", [("Origin", ALLOWED)], b"{}")
    assert a.status == 502
    assert a.fields() == TEXT + cors(ALLOWED) + [("content-length", str(len(a.body)))]
    text = a.body.decode()
    assert text.startswith("upstream: ") and text.endswith("\n") and str(dead) in text
    warn = relay.wait_for(lambda out: "ai proxy upstream" in out, what="WARN")
    assert f" WARN quillstream_relay::aiproxy: ai proxy upstream http://127.0.0.1:{dead}/api/responses?x=1: " \
           f"{text[len('upstream: '):-1]}\n" in warn


def test_upstream_of_only_slashes_fails_every_request(procs, relay_bin, tmp_path):
    relay = start_relay(procs, relay_bin, tmp_path, "///", ORIGINS)
    assert f"-> ///\n" in relay.stdout
    assert re.search(r"ai proxy on http://\S+/ai/ -> $", relay.stdout, re.M)
    a = request(relay.http_port, "GET", "/ai/codex/models", [("Origin", ALLOWED)])
    assert a.status == 502 and a.body.startswith(b"upstream: ")
    relay.wait_for(lambda out: "ai proxy upstream /models: " in out, what="WARN")


def test_upstream_failing_mid_body_ends_the_response_abnormally(relay, upstream):
    c = RawClient(relay.http_port)
    c.send("GET", "/ai/codex/responses?mode=fail", [("Origin", ALLOWED)])
    a = c.read_answer()
    assert a.status == 200
    assert a.body == b"data: partial\n\n" and not a.complete
    relay.wait_for(lambda out: " WARN quillstream_relay::aiproxy: ai proxy upstream body: " in out, what="WARN")
    c.close()


def test_streamed_chunks_arrive_as_they_come(relay, upstream):
    c = RawClient(relay.http_port)
    c.send("GET", "/ai/codex/responses?mode=stream&chunks=4&delay=0.4", [("Origin", ALLOWED)])
    arrivals = []
    a = c.read_answer(on_chunk=lambda d: arrivals.append((time.monotonic(), d)))
    assert a.complete and a.body == b"".join(f"data: {i}\n\n".encode() for i in range(4))
    assert len(arrivals) == 4
    # Each chunk reached the client before the next was even produced.
    assert arrivals[-1][0] - arrivals[0][0] > 0.9
    c.close()


def test_slow_reader_holds_back_the_upstream(relay, upstream):
    c = RawClient(relay.http_port)
    c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    c.send("GET", "/ai/codex/responses?mode=big&mib=256", [("Origin", ALLOWED)])
    c.read_head()
    time.sleep(2.0)
    held = upstream.big_sent
    # Without back-pressure the whole 256 MiB would be pulled in at loopback speed.
    assert held < 64 << 20, f"upstream pushed {held} bytes into a client that reads nothing"
    c.close()


def test_browser_leaving_mid_stream_stops_the_upstream(relay, upstream):
    c = RawClient(relay.http_port)
    c.send("GET", "/ai/codex/responses?mode=big&mib=1024", [("Origin", ALLOWED)])
    c.read_head()
    c._exact(1 << 20)
    c.close()
    assert upstream.big_done.wait(10), "the upstream transfer went on after the browser left"
    assert upstream.big_sent < 1024 << 20


def test_http2_preface_ends_the_connection_with_a_debug_event(procs, relay_bin, tmp_path, upstream):
    env = clean_env(SPDLOG_LEVEL="quillstream_relay::aiproxy=debug")
    relay = start_relay(procs, relay_bin, tmp_path, upstream.base, ORIGINS, env=env)
    c = RawClient(relay.http_port)
    c.send(None, None, raw_head=b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")
    assert c.at_eof()
    port = c.sock.getsockname()[1]
    c.close()
    relay.wait_for(lambda out: f"DEBUG quillstream_relay::aiproxy: ai proxy 127.0.0.1:{port}: " in out,
                   what="DEBUG event")


def test_oversized_head_is_refused(relay, upstream):
    c = RawClient(relay.http_port)
    c.send("GET", "/ai/", [("X-Big", "v" * 420_000)])
    status, _, _ = c.read_head()
    assert status == 431
    assert c.at_eof()


def test_head_that_fits_the_buffer_is_served(relay, upstream):
    a = request(relay.http_port, "GET", "/ai/", [("X-Big", "v" * 300_000)])
    assert a.status == 200


def test_bind_failure_warns_and_relay_goes_on(procs, relay_bin, tmp_path, upstream):
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    port = taken.getsockname()[1]
    ssh_port = free_port()
    p = procs([relay_bin, "--listen", f"127.0.0.1:{ssh_port}", "--state", tmp_path / "s",
               "--http", f"127.0.0.1:{port}", "--ai-upstream", upstream.base, "--ai-origins", ORIGINS])
    out = p.wait_for(lambda o: "ai proxy: binding" in o, what="bind WARN")
    assert f"ai proxy: http://127.0.0.1:{port}/ai/codex/* -> {upstream.base}\n" in out
    assert re.search(rf" WARN quillstream_relay: ai proxy: binding 127.0.0.1:{port}: Address already in use\n", out)
    time.sleep(0.3)
    assert p.p.poll() is None
    with socket.create_connection(("127.0.0.1", ssh_port), timeout=5):
        pass
    taken.close()


@pytest.mark.parametrize("var", ["HTTP_PROXY", "http_proxy", "ALL_PROXY"])
def test_proxy_variables_are_honoured(procs, relay_bin, tmp_path, upstream, var):
    fwd = ForwardProxy()
    try:
        relay = start_relay(procs, relay_bin, tmp_path, upstream.base, ORIGINS, env=clean_env(**{var: fwd.url}))
        a = request(relay.http_port, "GET", "/ai/codex/models?via=proxy", [("Origin", ALLOWED)])
        assert a.status == 200
        assert fwd.count == 1
        assert fwd.targets == [f"{upstream.base}/models?via=proxy"]
        assert [r.target for r in upstream.requests] == ["/backend-api/codex/models?via=proxy"]
    finally:
        fwd.close()


def test_no_proxy_bypasses_the_proxy(procs, relay_bin, tmp_path, upstream):
    fwd = ForwardProxy()
    try:
        env = clean_env(HTTP_PROXY=fwd.url, NO_PROXY="localhost,127.0.0.1")
        relay = start_relay(procs, relay_bin, tmp_path, upstream.base, ORIGINS, env=env)
        assert request(relay.http_port, "GET", "/ai/codex/models", [("Origin", ALLOWED)]).status == 200
        assert fwd.count == 0 and len(upstream.requests) == 1
    finally:
        fwd.close()


def test_concurrent_requests_all_complete(relay, upstream):
    results = []

    def one(i):
        a = request(relay.http_port, "POST", "/ai/codex/responses", [("Origin", ALLOWED)], b"z" * (i * 100))
        results.append((a.status, json.loads(a.body)["length"] if a.status == 200 else None, i))

    threads = [threading.Thread(target=one, args=(i,)) for i in range(40)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(results, key=lambda r: r[2]) == [(200, i * 100, i) for i in range(40)]


def test_empty_http_variable_starts_and_fails_to_bind(procs, relay_bin, tmp_path, upstream):
    p = procs([relay_bin, "--listen", f"127.0.0.1:{free_port()}", "--state", tmp_path / "s",
               "--ai-upstream", upstream.base], env=clean_env(QUILLSTREAM_RELAY_HTTP=""))
    out = p.wait_for(lambda o: "ai proxy: binding" in o, what="bind WARN")
    assert f"ai proxy: http:///ai/codex/* -> {upstream.base}\n" in out
    assert len(re.findall(r" WARN quillstream_relay: ai proxy: binding : \S", out)) == 1
    assert "ai proxy on" not in out
    time.sleep(0.3)
    assert p.p.poll() is None


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
def test_port_zero_and_host_names_bind(procs, relay_bin, tmp_path, upstream, host):
    p = procs([relay_bin, "--listen", f"127.0.0.1:{free_port()}", "--state", tmp_path / "s",
               "--http", f"{host}:0", "--ai-upstream", upstream.base + "///", "--ai-origins", ORIGINS])
    out = p.wait_for(lambda o: "ai proxy on" in o or "binding" in o, what="AI proxy start")
    assert f"ai proxy: http://{host}:0/ai/codex/* -> {upstream.base}///\n" in out
    assert f"ai proxy on http://{host}:0/ai/ -> {upstream.base}\n" in out
