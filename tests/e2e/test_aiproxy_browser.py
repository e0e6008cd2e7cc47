"""A real browser against the AI proxy: headless Chromium loads a page from
an allowed origin on loopback and streams a response through the proxy with
fetch; from a refused origin the same fetch fails."""
import json
import shutil
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from aiproxy_peers import Upstream, start_relay
from conftest import clean_env

PAGE = """<!doctype html>
<html><body><script>
(async () => {
  const out = {status: null, chunks: [], error: null, contentType: null};
  const t0 = performance.now();
  try {
    const r = await fetch("http://127.0.0.1:%(proxy)d/ai/codex/responses?mode=stream&chunks=5&delay=0.4", {
      method: "POST",
      headers: {"authorization": "Bearer browser-token", "content-type": "application/json"},
      body: JSON.stringify({input: "hello"}),
    });
    out.status = r.status;
    out.contentType = r.headers.get("content-type");
    const reader = r.body.getReader();
    const dec = new TextDecoder();
    for (;;) {
      const {done, value} = await reader.read();
      if (done) break;
      out.chunks.push({t: performance.now() - t0, text: dec.decode(value)});
    }
  } catch (e) {
    out.error = String(e);
  }
  await fetch("/result", {method: "POST", body: JSON.stringify(out)});
})();
</script></body></html>
"""



def fetch_page(call):
    """A page that awaits `call` (a fetch() expression; %(proxy)d stands for
    the relay's port) and posts the answer's status and text, or the error,
    to /result."""
    return """<!doctype html>
<html><body><script>
(async () => {
  const out = {status: null, text: null, error: null};
  try {
    const r = await """ + call + """;
    out.status = r.status;
    out.text = await r.text();
  } catch (e) {
    out.error = String(e);
  }
  await fetch("/result", {method: "POST", body: JSON.stringify(out)});
})();
</script></body></html>
"""

class PageServer:
    def __init__(self, proxy_port, page=PAGE):
        self.result = None
        self.got = threading.Event()
        page = (page % {"proxy": proxy_port}).encode()
        srv = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                body = page if self.path == "/" else b""
                self.send_response(200 if body else 404)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                n = int(self.headers.get("content-length", "0"))
                srv.result = json.loads(self.rfile.read(n))
                srv.got.set()
                self.send_response(204)
                self.end_headers()

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def browse(procs, tmp_path, page, url, name):
    """Loads the page in the browser and returns what its script reported."""
    browser = run_browser(procs, tmp_path, url, name)
    assert page.got.wait(90), f"no result from the browser:\n{browser.stderr[-3000:]}"
    browser.stop()
    return page.result


def run_browser(procs, tmp_path, url, name):
    chromium = shutil.which("chromium")
    assert chromium, "chromium is not installed (scripts/setup installs it)"
    profile = tmp_path / f"profile-{name}"
    profile.mkdir()
    args = [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            f"--user-data-dir={profile}", url]
    return procs(args, env=clean_env(HOME=str(tmp_path)), name=name)


@pytest.fixture
def setup(procs, relay_bin, tmp_path):
    up = Upstream()
    relay = start_relay(procs, relay_bin, tmp_path, up.base, "http://127.0.0.1:*")
    page = PageServer(relay.http_port)
    yield up, relay, page
    page.close()
    up.close()


def test_allowed_origin_streams_chunk_by_chunk(procs, tmp_path, setup):
    up, relay, page = setup
    r = browse(procs, tmp_path, page, f"http://127.0.0.1:{page.port}/", "allowed")
    assert r["error"] is None, r
    assert r["status"] == 200 and r["contentType"] == "text/event-stream"
    assert "".join(c["text"] for c in r["chunks"]) == "".join(f"data: {i}\n\n" for i in range(5))
    # The chunks reached the page one by one as the upstream produced them.
    assert len(r["chunks"]) >= 4
    assert r["chunks"][-1]["t"] - r["chunks"][0]["t"] > 1200
    # The preflight passed: the request with its authorization header went upstream.
    (rec,) = up.requests
    assert rec.method == "POST" and rec.named("authorization") == ["Bearer browser-token"]
    assert rec.named("origin") == [] and rec.named("user-agent") == ["quillstream-relay/0.0.1"]


def test_refused_origin_fetch_fails(procs, tmp_path, setup):
    up, relay, page = setup
    # The same page from "localhost" has an origin that is not allowed.
    r = browse(procs, tmp_path, page, f"http://localhost:{page.port}/", "refused")
    assert r["status"] is None and r["error"] and "Failed to fetch" in r["error"], r
    assert up.requests == []


INJECT_PAGE = """<!doctype html>
<html><body><script>
(async () => {
  const out = {status: null, inj: null, error: null};
  try {
    const r = await fetch("http://127.0.0.1:%(proxy)d/ai/codex/models?mode=inject&name=X-Codex-Inj&value=a%%0DX-Codex-Evil:%%201");
    out.status = r.status;
    out.inj = r.headers.get("x-codex-inj");
    await r.text();
  } catch (e) {
    out.error = String(e);
  }
  await fetch("/result", {method: "POST", body: JSON.stringify(out)});
})();
</script></body></html>
"""


def test_upstream_header_with_a_bare_cr_never_reaches_the_browser(procs, tmp_path, setup):
    up, relay, _ = setup
    page = PageServer(relay.http_port, INJECT_PAGE)
    try:
        r = browse(procs, tmp_path, page, f"http://127.0.0.1:{page.port}/", "inject")
    finally:
        page.close()
    # The broken upstream answer is a failed upstream request, which the
    # browser can read (it carries the CORS headers).
    assert r["error"] is None and r["status"] == 502 and r["inj"] is None, r
    assert len(up.requests) == 1
