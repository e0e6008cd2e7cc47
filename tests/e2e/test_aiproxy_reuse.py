"""The AI proxy on pooled upstream connections that the upstream closes while
they sit idle: a TLS upstream ends each keep-alive connection after a second
without a request, with a close_notify and a FIN as TLS servers commonly do
(or with only one of them). A request after such a close goes out on a fresh
connection and is answered; none reaches the upstream twice."""
import json
import threading
import time

import pytest

from aiproxy_peers import ConnectProxy, RawClient, TlsUpstream, make_test_ca, request, start_relay, trusting
from conftest import clean_env
from test_aiproxy_browser import PageServer, browse

ALLOWED = "http://localhost:5173"
ORIGINS = "http://localhost:*"
IDLE_CLOSE = 1.0


def body_of(tag):
    return json.dumps({"input": tag}, separators=(",", ":")).encode()


@pytest.fixture
def idle_closing(procs, relay_bin, tmp_path):
    """Starts a TLS upstream that closes idle connections as `how` says, and
    the relay trusting it, directly or through an HTTPS_PROXY tunnel."""
    ca, cert, key = make_test_ca(tmp_path / "pki")
    peers = []

    def start(how="notify+fin", via="direct", origins=ORIGINS):
        up = TlsUpstream(cert, key, idle_close=IDLE_CLOSE, close_how=how)
        peers.append(up)
        env = clean_env()
        if via == "proxy":
            proxy = ConnectProxy()
            peers.append(proxy)
            env = clean_env(HTTPS_PROXY=proxy.url)
        relay = start_relay(procs, relay_bin, tmp_path, up.base, origins, env=env, wrap=trusting(ca))
        return up, relay

    yield start
    for p in reversed(peers):
        p.close()


def answered_once(up, tags):
    """Each tagged POST reached the upstream exactly once."""
    got = sorted(r.body for r in up.requests if r.method == "POST")
    assert got == sorted(body_of(t) for t in tags), got


def after_idle_close(up, pause):
    """Waits until the upstream has closed every connection for idling, and
    then `pause` seconds more, as a browser's next request comes."""
    assert up.wait_idle_closed(), (up.accepted, up.idle_closed)
    time.sleep(pause)


@pytest.mark.parametrize("via", ["direct", "proxy"])
@pytest.mark.parametrize("how", ["notify+fin", "notify", "fin"])
def test_posts_after_an_idle_close_go_out_once_on_a_fresh_connection(idle_closing, how, via):
    up, relay = idle_closing(how, via)
    c = RawClient(relay.http_port)
    # One body large enough that libcurl reads it in parts as it sends it.
    tags = [f"post {n}" + ("." * 200_000 if n == 3 else "") for n in range(5)]
    answers = []
    for n, tag in enumerate(tags):
        if n:
            # 1.2 to 2 s after the last answer: the upstream closed its
            # connection 0.2 to 1 s before.
            after_idle_close(up, 0.2 + 0.2 * n)
        c.send("POST", "/ai/codex/responses", [("Origin", ALLOWED), ("Content-Type", "application/json")],
               body_of(tag))
        a = c.read_answer()
        answers.append((a.status, a.body.decode(errors="replace")))
    c.close()
    assert [s for s, _ in answers] == [200] * len(tags), answers
    assert all(json.loads(b)["method"] == "POST" for _, b in answers)
    answered_once(up, tags)
    # Every POST after the first met a pooled connection the upstream had closed.
    assert up.idle_closed >= len(tags) - 1
    assert " WARN " not in relay.stdout


def burst(port, tags, target):
    answers = {}

    def post(tag):
        a = request(port, "POST", target, [("Origin", ALLOWED), ("Content-Type", "application/json")], body_of(tag))
        answers[tag] = (a.status, a.body[:200])

    threads = [threading.Thread(target=post, args=(t,)) for t in tags]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return answers


def test_a_burst_of_posts_after_idle_closes_is_answered(idle_closing):
    up, relay = idle_closing()
    # Eight POSTs at once, each answer taking a while: eight upstream
    # connections, all pooled afterwards and then closed by the upstream.
    first = [f"first {n}" for n in range(8)]
    answers = burst(relay.http_port, first, "/ai/codex/responses?mode=stream&chunks=2&delay=0.5")
    assert [s for s, _ in answers.values()] == [200] * 8, answers
    assert up.accepted == 8
    after_idle_close(up, 0.3)
    second = [f"second {n}" for n in range(8)]
    answers = burst(relay.http_port, second, "/ai/codex/responses")
    assert [s for s, _ in answers.values()] == [200] * 8, answers
    answered_once(up, first + second)
    assert " WARN " not in relay.stdout


SEQUENCE_PAGE = """<!doctype html>
<html><body><script>
(async () => {
  const out = {answers: [], error: null};
  try {
    for (let n = 0; n < 4; n++) {
      if (n) await new Promise(done => setTimeout(done, 1500));
      const r = await fetch("http://127.0.0.1:%(proxy)d/ai/codex/responses", {
        method: "POST",
        headers: {"content-type": "application/json"},
        body: JSON.stringify({input: "post " + n}),
      });
      out.answers.push([r.status, await r.text()]);
    }
  } catch (e) {
    out.error = String(e);
  }
  await fetch("/result", {method: "POST", body: JSON.stringify(out)});
})();
</script></body></html>
"""


def test_browser_posts_after_idle_closes_are_answered(procs, tmp_path, idle_closing):
    up, relay = idle_closing(origins="http://127.0.0.1:*")
    page = PageServer(relay.http_port, SEQUENCE_PAGE)
    try:
        r = browse(procs, tmp_path, page, f"http://127.0.0.1:{page.port}/", "sequence")
    finally:
        page.close()
    assert r["error"] is None, r
    assert [s for s, _ in r["answers"]] == [200] * 4, r
    answered_once(up, [f"post {n}" for n in range(4)])
    assert up.idle_closed >= 3
