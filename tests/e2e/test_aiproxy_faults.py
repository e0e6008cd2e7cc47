"""The AI proxy under hostile or broken peers: an https upstream reached
through a tunnelling proxy, upstream answers with control bytes in their
heads, browsers that leave or stall, descriptor exhaustion, and the log
filter of the proxy's own target."""
import os
import re
import select
import socket
import subprocess
import time

import pytest

from aiproxy_peers import (ConnectProxy, RawClient, TlsUpstream, Upstream, make_test_ca, request, start_relay,
                           trusting)
from conftest import clean_env

ALLOWED = "http://localhost:5173"
ORIGINS = "http://localhost:*"
COPIED = [("x-codex-b", "1"), ("x-codex-b", "3"), ("content-type", "application/json"), ("x-codex-a", "2"),
          ("x-request-id", "req-1"), ("access-control-allow-origin", ALLOWED),
          ("access-control-expose-headers", "content-type, x-codex-a, x-codex-b, x-request-id"),
          ("vary", "Origin"), ("cache-control", "no-store")]
PLAIN = [("access-control-allow-origin", ALLOWED), ("access-control-expose-headers", ""),
         ("vary", "Origin"), ("cache-control", "no-store")]


@pytest.fixture
def upstream():
    up = Upstream()
    yield up
    up.close()


@pytest.fixture
def tls(tmp_path):
    ca, cert, key = make_test_ca(tmp_path / "pki")
    up = TlsUpstream(cert, key)
    proxy = ConnectProxy()
    yield ca, up, proxy
    proxy.close()
    up.close()


def wait_until(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


# ---- https upstream through HTTPS_PROXY ----------------------------------------------------

@pytest.mark.parametrize("target,status,fields", [
    ("/ai/codex/models?mode=echo", 200, COPIED),
    ("/ai/codex/responses?mode=plain", 418, PLAIN),
])
def test_trusted_https_upstream_through_a_tunnel(procs, relay_bin, tmp_path, tls, target, status, fields):
    ca, up, proxy = tls
    relay = start_relay(procs, relay_bin, tmp_path, up.base, ORIGINS, env=clean_env(HTTPS_PROXY=proxy.url),
                        wrap=trusting(ca))
    a = request(relay.http_port, "GET", target, [("Origin", ALLOWED)])
    assert (a.status, a.complete) == (status, True), relay.stdout
    assert a.fields(skip=("date", "transfer-encoding")) == fields
    assert proxy.targets == [f"127.0.0.1:{up.port}"]
    (rec,) = up.requests
    assert rec.target == "/backend-api/codex/" + target.split("/ai/codex/", 1)[1]
    assert " WARN " not in relay.stdout


def test_untrusted_https_upstream_through_a_tunnel_is_a_failed_request(procs, relay_bin, tmp_path, tls):
    ca, up, proxy = tls
    relay = start_relay(procs, relay_bin, tmp_path, up.base, ORIGINS, env=clean_env(HTTPS_PROXY=proxy.url))
    a = request(relay.http_port, "GET", "/ai/codex/models", [("Origin", ALLOWED)])
    assert a.status == 502, (a.status, a.body)
    text = a.body.decode()
    assert text.startswith("upstream: ") and text.endswith("\n")
    warn = relay.wait_for(lambda out: "ai proxy upstream" in out, what="WARN")
    assert f" WARN quillstream_relay::aiproxy: ai proxy upstream {up.base}/models: {text[10:-1]}\n" in warn
    assert proxy.targets == [f"127.0.0.1:{up.port}"]
    assert up.requests == []


# ---- control bytes in the upstream's head --------------------------------------------------

@pytest.mark.parametrize("name,value,status", [
    ("X-Codex-Inj", "a b", 200),
    ("X-Codex-Inj", "a\rSet-Cookie: evil=1", 502),
    ("X-Codex-Inj", "a\x00b", 502),
    ("X-Codex-A\rSet-Cookie", "evil=1", 502),
    ("Set-Cookie", "s=1\rX-Codex-Evil: 1", 502),
])
def test_upstream_head_with_control_bytes_is_a_broken_answer(procs, relay_bin, tmp_path, upstream, name, value,
                                                              status):
    from urllib.parse import quote
    relay = start_relay(procs, relay_bin, tmp_path, upstream.base, ORIGINS)
    target = f"/ai/codex/models?mode=inject&name={quote(name)}&value={quote(value)}"
    c = RawClient(relay.http_port)
    c.send("GET", target, [("Origin", ALLOWED)])
    a = c.read_answer()
    c.close()
    assert a.status == status, a.headers
    # Nothing of the upstream's head reaches the browser unless it is clean.
    for n, v in a.headers:
        assert not re.search(r"[\r\n\x00]", n + v), (n, v)
    if status == 200:
        assert ("x-codex-inj", "a b") in a.fields()
        return
    assert a.body.startswith(b"upstream: ")
    assert not any(n.lower() in ("set-cookie", "x-codex-evil", "x-codex-inj") for n, _ in a.headers)
    relay.wait_for(lambda out: f" WARN quillstream_relay::aiproxy: ai proxy upstream {upstream.base}/models?mode=inject"
                   in out, what="WARN")


# ---- a browser leaving while the upstream is silent ----------------------------------------

def test_browser_leaving_a_quiet_stream_drops_the_upstream(procs, relay_bin, tmp_path, upstream):
    relay = start_relay(procs, relay_bin, tmp_path, upstream.base, ORIGINS)
    c = RawClient(relay.http_port)
    c.send("GET", "/ai/codex/responses?mode=quiet", [("Origin", ALLOWED)])
    status, _, _ = c.read_head()
    assert status == 200
    assert upstream.quiet_started.wait(10)
    assert int(c._line(), 16) == len(b"data: first\n\n")
    c.close()
    # The upstream sends nothing more, so only watching the browser's socket
    # can tell that nobody reads this stream any longer.
    assert upstream.quiet_ended.wait(15), "the upstream request outlived its browser"
    assert upstream.quiet_client_left
    assert " WARN " not in relay.stdout


# ---- a request body that never comes -------------------------------------------------------

def test_missing_body_gives_up_its_slot(procs, relay_bin, tmp_path, upstream):
    relay = start_relay(procs, relay_bin, tmp_path, upstream.base, ORIGINS, max_inflight=1)
    stalled = RawClient(relay.http_port, timeout=60)
    stalled.send(None, None, raw_head=(f"POST /ai/codex/responses HTTP/1.1\r\nHost: relay.test\r\nOrigin: {ALLOWED}\r\n"
                                       f"Content-Length: 10\r\n\r\n").encode())
    # The stalled request holds the one slot ...
    assert wait_until(lambda: request(relay.http_port, "GET", "/ai/codex/models", [("Origin", ALLOWED)]).status == 503,
                      10)
    # ... until its body is given up on: the connection is closed.
    assert stalled.sock.recv(4096) == b""
    stalled.close()
    assert request(relay.http_port, "GET", "/ai/codex/models", [("Origin", ALLOWED)]).status == 200
    assert upstream.requests and all(r.method == "GET" for r in upstream.requests)


# ---- descriptors ---------------------------------------------------------------------------

def set_descriptor_limit(pid, soft):
    subprocess.run(["prlimit", f"--pid={pid}", f"--nofile={soft}:"], check=True)


def descriptor_limit(pid):
    return subprocess.run(["prlimit", f"--pid={pid}", "--nofile", "--raw", "--noheadings", "--output=SOFT"],
                          capture_output=True, text=True, check=True).stdout.strip()


def ssh_banner(port, timeout=10):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(b"SSH-2.0-probe\r\n")
        return s.recv(64)


def test_accept_failures_pause_instead_of_flooding(procs, relay_bin, tmp_path, upstream):
    relay = start_relay(procs, relay_bin, tmp_path, upstream.base, ORIGINS)
    pid = relay.p.pid
    original = descriptor_limit(pid)
    set_descriptor_limit(pid, len(os.listdir(f"/proc/{pid}/fd")))
    try:
        waiting = socket.create_connection(("127.0.0.1", relay.http_port), timeout=30)
        assert wait_until(lambda: "ai proxy accept: Too many open files" in relay.stdout, 20)
        start = relay.stdout.count("\n")
        time.sleep(2)
        lines = relay.stdout.splitlines()[start:]
    finally:
        set_descriptor_limit(pid, original)
    warns = [l for l in lines if " WARN quillstream_relay::aiproxy: ai proxy accept: Too many open files" in l]
    # A pause between attempts: a handful of lines in two seconds, not a flood.
    assert 1 <= len(warns) <= 40, len(warns)
    assert all(" WARN quillstream_relay::aiproxy: ai proxy accept: " in l for l in lines), lines[:5]
    # Descriptors are back: the connection that waited is served.
    waiting.sendall(f"GET /ai/codex/models HTTP/1.1\r\nHost: r\r\nOrigin: {ALLOWED}\r\n\r\n".encode())
    assert waiting.recv(12) == b"HTTP/1.1 200"
    waiting.close()


def test_many_ai_connections_leave_room_for_ssh(procs, relay_bin, tmp_path, upstream):
    # 256 descriptors: the AI side takes at most an eighth of them, 32
    # connections; the rest are refused at once.
    relay = start_relay(procs, relay_bin, tmp_path, upstream.base, ORIGINS,
                        wrap=lambda args: ["prlimit", "--nofile=256:256", "--", *args])
    conns = [socket.create_connection(("127.0.0.1", relay.http_port), timeout=10) for _ in range(300)]
    try:
        # SSH is still answered while the AI connections are open.
        assert ssh_banner(relay.ssh_port).startswith(b"SSH-2.0-")
        answers = {}
        deadline = time.monotonic() + 15
        while len(answers) < 300 - 32 and time.monotonic() < deadline:
            ready, _, _ = select.select([c for c in conns if c not in answers], [], [], 0.5)
            for c in ready:
                answers[c] = c.recv(4096)
        refused = [a for a in answers.values() if a]
        assert len(refused) == 300 - 32, (len(answers), len(refused))
        for a in refused:
            assert a.startswith(b"HTTP/1.1 503 ") and b"\r\nconnection: close\r\n" in a.lower()
            assert a.endswith(b"\r\n\r\nbusy\n")
        kept = [c for c in conns if c not in answers]
        assert len(kept) == 32
        kept[0].sendall(b"GET /ai/ HTTP/1.1\r\nHost: r\r\n\r\n")
        assert kept[0].recv(12) == b"HTTP/1.1 200"
    finally:
        for c in conns:
            c.close()
    # Once they are gone, new connections are served again.
    assert wait_until(lambda: request(relay.http_port, "GET", "/ai/").status == 200, 10)
    assert " WARN quillstream_relay::aiproxy: ai proxy accept" not in relay.stdout


# ---- log targets ---------------------------------------------------------------------------

@pytest.mark.parametrize("level,counts_shown", [
    ("quillstream_relay::aiproxy=debug", False),
    ("quillstream_relay::inflight=debug", True),
])
def test_ordinary_requests_leave_no_line_under_the_proxy_target(procs, relay_bin, tmp_path, upstream, level,
                                                                counts_shown):
    relay = start_relay(procs, relay_bin, tmp_path, upstream.base, ORIGINS, env=clean_env(SPDLOG_LEVEL=level))
    for _ in range(2):
        assert request(relay.http_port, "GET", "/ai/codex/models", [("Origin", ALLOWED)]).status == 200
    # A connection that ends in an error is the one per-connection event; it
    # also marks the point the log has reached.
    c = RawClient(relay.http_port)
    c.send(None, None, raw_head=b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")
    assert c.at_eof()
    c.close()
    if counts_shown:
        out = relay.wait_for(lambda o: o.count("released, 0 left") == 2, what="in-flight counts")
    else:
        out = relay.wait_for(lambda o: " DEBUG quillstream_relay::aiproxy: ai proxy 127.0.0.1:" in o, what="DEBUG")
    proxy_lines = [l for l in out.splitlines() if "quillstream_relay::aiproxy:" in l]
    if level.startswith("quillstream_relay::aiproxy"):
        assert [l.split("quillstream_relay::aiproxy: ", 1)[1].split(":")[0] for l in proxy_lines] == [
            "ai proxy on http", "ai proxy 127.0.0.1"], proxy_lines
    counts = re.findall(r" DEBUG quillstream_relay::inflight: ai proxy in flight: (admitted, \d+ of \d+|released, \d+ left)\n",
                        out)
    if counts_shown:
        assert counts == ["admitted, 1 of 256", "released, 0 left"] * 2
    else:
        assert counts == [] and "in flight" not in out
