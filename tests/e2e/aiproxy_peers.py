"""Peers for the AI proxy tests: a scriptable upstream that records what it
receives, a counting forward proxy, and helpers to start the relay with its
HTTP listener and to talk raw HTTP/1.1 to it."""
import json
import socket
import socketserver
import struct
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

from conftest import free_port

UPSTREAM_PATH = "/backend-api/codex"


class Recorded:
    def __init__(self, method, target, headers, body):
        self.method = method
        self.target = target
        self.headers = headers  # [(name, value)] as received, in order
        self.body = body

    def named(self, name):
        return [v for n, v in self.headers if n.lower() == name]


class Upstream:
    """The AI service stand-in. The query string picks the behaviour:
    mode=echo (default) answers JSON describing the request;
    mode=stream&chunks=N&delay=S streams N chunks S seconds apart;
    mode=hold waits (before its head) until released or the client leaves;
    mode=fail sends a head and one chunk, then drops the connection;
    mode=redirect answers 307 to models?mode=echo;
    mode=big&mib=N sends N MiB as fast as the reader takes it;
    mode=inject&name=N&value=V answers with the header N: V written as given;
    mode=quiet sends its head and one event, then stays silent until
    released or the client leaves;
    mode=raw&data=D writes D as given and closes (hold=1: stays until
    released or the client leaves);
    mode=wide&name=N&size=S answers with a field N of S bytes, and
    mode=wide&count=C with the fields x-codex-1 to x-codex-C;
    mode=vanish reads the request and closes without an answer (how=reset:
    with a reset) the first time a target comes, and echoes it later."""

    def __init__(self):
        self.requests = []
        self.lock = threading.Lock()
        self.release = threading.Event()
        self.hold_ended = threading.Event()
        self.hold_client_left = False
        self.quiet_started = threading.Event()
        self.quiet_ended = threading.Event()
        self.quiet_client_left = False
        self.big_sent = 0
        self.big_done = threading.Event()
        up = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def handle_one(self):
                length = int(self.headers.get("content-length", "0") or 0)
                body = self.rfile.read(length) if length else b""
                rec = Recorded(self.command, self.path, list(self.headers.items()), body)
                with up.lock:
                    up.requests.append(rec)
                q = parse_qs(urlsplit(self.path).query)
                mode = q.get("mode", ["echo"])[0]
                getattr(up, "do_" + mode)(self, q, rec)

            do_GET = do_POST = do_PUT = handle_one

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def base(self):
        return f"http://127.0.0.1:{self.port}{UPSTREAM_PATH}"

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()

    # behaviours -----------------------------------------------------------

    def do_echo(self, h, q, rec):
        body = json.dumps({"method": rec.method, "target": rec.target, "length": len(rec.body)}).encode()
        h.send_response(200)
        h.send_header("X-Codex-B", "1")
        h.send_header("Content-Type", "application/json")
        h.send_header("Set-Cookie", "s=1")
        h.send_header("X-Codex-A", "2")
        h.send_header("X-Codex-B", "3")
        h.send_header("Access-Control-Allow-Origin", "*")
        h.send_header("X-Request-Id", "req-1")
        h.send_header("Content-Length", str(len(body)))
        h.end_headers()
        h.wfile.write(body)

    def do_plain(self, h, q, rec):
        h.send_response(418)
        h.send_header("Content-Length", "0")
        h.end_headers()

    def _chunk(self, h, data):
        h.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        h.wfile.flush()

    def do_stream(self, h, q, rec):
        chunks = int(q.get("chunks", ["5"])[0])
        delay = float(q.get("delay", ["0.3"])[0])
        h.send_response(200)
        h.send_header("Content-Type", "text/event-stream")
        h.send_header("Transfer-Encoding", "chunked")
        h.end_headers()
        h.wfile.flush()
        for i in range(chunks):
            self._chunk(h, f"data: {i}\n\n".encode())
            time.sleep(delay)
        h.wfile.write(b"0\r\n\r\n")

    def _wait_for_release(self, h):
        """Waits for the release while watching for the proxy going away;
        True when it went away."""
        h.connection.settimeout(0.05)
        try:
            while not self.release.is_set():
                try:
                    if h.connection.recv(1, socket.MSG_PEEK) == b"":
                        return True
                except socket.timeout:
                    continue
                except OSError:
                    return True
            return False
        finally:
            h.connection.settimeout(None)

    def do_hold(self, h, q, rec):
        self.hold_client_left = self._wait_for_release(h)
        self.hold_ended.set()
        if not self.hold_client_left:
            self.do_echo(h, q, rec)

    def do_quiet(self, h, q, rec):
        h.send_response(200)
        h.send_header("Content-Type", "text/event-stream")
        h.send_header("Transfer-Encoding", "chunked")
        h.end_headers()
        self._chunk(h, b"data: first\n\n")
        self.quiet_started.set()
        self.quiet_client_left = self._wait_for_release(h)
        self.quiet_ended.set()
        if not self.quiet_client_left:
            h.wfile.write(b"0\r\n\r\n")

    def do_inject(self, h, q, rec):
        h.send_response(200)
        h.send_header("Content-Type", "application/json")
        h.send_header(q["name"][0], q["value"][0])
        h.send_header("Content-Length", "2")
        h.end_headers()
        h.wfile.write(b"{}")

    def do_fail(self, h, q, rec):
        h.send_response(200)
        h.send_header("Content-Type", "text/event-stream")
        h.send_header("Transfer-Encoding", "chunked")
        h.end_headers()
        self._chunk(h, b"data: partial\n\n")
        time.sleep(0.2)
        h.connection.shutdown(socket.SHUT_RDWR)
        h.close_connection = True

    def do_raw(self, h, q, rec):
        h.wfile.write(q["data"][0].encode("latin-1"))
        h.wfile.flush()
        if q.get("hold"):
            self._wait_for_release(h)
        h.close_connection = True

    def do_wide(self, h, q, rec):
        name = q.get("name", ["X-Codex-Wide"])[0]
        h.send_response(200)
        if name.lower() != "content-type":
            h.send_header("Content-Type", "application/json")
        if "size" in q:
            h.send_header(name, "v" * int(q["size"][0]))
        for i in range(int(q.get("count", ["0"])[0])):
            h.send_header(f"x-codex-{i + 1}", "1")
        h.send_header("Content-Length", "2")
        h.end_headers()
        h.wfile.write(b"{}")

    def do_vanish(self, h, q, rec):
        with self.lock:
            seen = sum(r.target == rec.target for r in self.requests)
        if seen > 1:
            return self.do_echo(h, q, rec)
        h.close_connection = True
        if q.get("how") == ["reset"]:
            h.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            h.connection.close()

    def do_redirect(self, h, q, rec):
        h.send_response(307)
        h.send_header("Location", f"{UPSTREAM_PATH}/models?mode=echo")
        h.send_header("Content-Length", "0")
        h.end_headers()

    def do_big(self, h, q, rec):
        mib = int(q.get("mib", ["64"])[0])
        total = mib << 20
        h.send_response(200)
        h.send_header("Content-Type", "application/octet-stream")
        h.send_header("Content-Length", str(total))
        h.end_headers()
        block = b"x" * 65536
        try:
            while self.big_sent < total:
                h.wfile.write(block)
                self.big_sent += len(block)
        except OSError:
            pass
        self.big_done.set()


def recv_head(sock):
    """Reads a message head: its lines and the bytes after it, or None when
    the peer closes first."""
    data = b""
    while b"\r\n\r\n" not in data:
        part = sock.recv(65536)
        if not part:
            return None
        data += part
    head, rest = data.split(b"\r\n\r\n", 1)
    return head.decode("latin-1").split("\r\n"), rest


class LoopbackPeer:
    """A TCP server on loopback, a thread per connection."""

    def serve(self, handler):
        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class ForwardProxy(LoopbackPeer):
    """A plain HTTP forward proxy that counts the requests it forwards."""

    def __init__(self):
        self.count = 0
        self.targets = []
        proxy = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                got = recv_head(self.request)
                if not got:
                    return
                lines, rest = got
                method, target, version = lines[0].split(" ")
                url = urlsplit(target)
                proxy.count += 1
                proxy.targets.append(target)
                headers = [l for l in lines[1:] if not l.lower().startswith(("proxy-connection:", "connection:"))]
                length = 0
                for l in headers:
                    if l.lower().startswith("content-length:"):
                        length = int(l.split(":", 1)[1])
                while len(rest) < length:
                    rest += self.request.recv(65536)
                path = url.path + (("?" + url.query) if url.query or target.endswith("?") else "")
                out = f"{method} {path} {version}\r\n" + "\r\n".join(headers + ["Connection: close"]) + "\r\n\r\n"
                with socket.create_connection((url.hostname, url.port)) as up:
                    up.sendall(out.encode("latin-1") + rest)
                    while True:
                        b = up.recv(65536)
                        if not b:
                            break
                        self.request.sendall(b)

        self.serve(Handler)


class Http10Front(LoopbackPeer):
    """A front set up before a backend as common HTTP servers are by
    default: it sends the browser's request to the backend as HTTP/1.0 (so
    the answer's body ends with the backend's connection) and gives the
    answer to the browser chunked. An orderly end of the backend's
    connection completes the answer; a reset leaves it without its last
    chunk, which the browser takes for a broken answer."""

    HOP = ("connection", "keep-alive", "host", "transfer-encoding", "content-length", "proxy-connection")

    def __init__(self, backend_port):
        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                got = recv_head(self.request)
                if not got:
                    return
                lines, body = got
                method, target, _ = lines[0].split(" ")
                fields = [l for l in lines[1:] if l.split(":", 1)[0].strip().lower() not in Http10Front.HOP]
                length = sum(int(l.split(":", 1)[1]) for l in lines[1:] if l.lower().startswith("content-length:"))
                while len(body) < length:
                    body += self.request.recv(65536)
                out = [f"{method} {target} HTTP/1.0", f"Host: 127.0.0.1:{backend_port}", *fields]
                if length:
                    out.append(f"Content-Length: {length}")
                with socket.create_connection(("127.0.0.1", backend_port)) as up:
                    up.sendall(("\r\n".join(out) + "\r\n\r\n").encode("latin-1") + body)
                    try:
                        got = recv_head(up)
                        if not got:
                            return
                        rlines, part = got
                        status = rlines[0].split(" ", 1)[1]
                        kept = [l for l in rlines[1:] if l.split(":", 1)[0].strip().lower() not in Http10Front.HOP]
                        if status.startswith(("204", "304")):
                            self.request.sendall((f"HTTP/1.1 {status}\r\n" + "".join(l + "\r\n" for l in kept) +
                                                  "Connection: close\r\n\r\n").encode("latin-1"))
                            return
                        self.request.sendall((f"HTTP/1.1 {status}\r\n" + "".join(l + "\r\n" for l in kept) +
                                              "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n").encode("latin-1"))
                        while True:
                            if part:
                                self.request.sendall(b"%x\r\n%s\r\n" % (len(part), part))
                            part = up.recv(65536)
                            if not part:
                                break
                    except ConnectionResetError:
                        return
                    self.request.sendall(b"0\r\n\r\n")

        self.serve(Handler)


def start_relay(procs, relay_bin, tmp_path, upstream_text, origins, max_inflight=None, env=None, http_port=None,
                wrap=None):
    """Starts the relay with its AI proxy and waits until it listens; `wrap`
    turns the command into the one to run."""
    from conftest import clean_env
    http_port = http_port or free_port()
    ssh_port = free_port()
    args = [relay_bin, "--listen", f"127.0.0.1:{ssh_port}", "--state", tmp_path / "state",
            "--http", f"127.0.0.1:{http_port}", "--ai-upstream", upstream_text, "--ai-origins", origins]
    if max_inflight is not None:
        args += ["--ai-max-inflight", str(max_inflight)]
    if wrap:
        args = wrap(args)
    proc = procs(args, env=env or clean_env(), name=f"relay{http_port}")
    proc.wait_for(lambda out: "ai proxy on http://" in out or "ai proxy: binding" in out, what="AI proxy start")
    proc.http_port = http_port
    proc.ssh_port = ssh_port
    return proc


class Answer:
    def __init__(self, status, reason, headers, body, complete):
        self.status = status
        self.reason = reason
        self.headers = headers  # [(name, value)] in order, names as sent
        self.body = body
        self.complete = complete  # the body ended properly

    def fields(self, skip=("date",)):
        return [(n.lower(), v) for n, v in self.headers if n.lower() not in skip]

    def header(self, name):
        vals = [v for n, v in self.headers if n.lower() == name]
        return vals[0] if vals else None


class RawClient:
    """One HTTP/1.1 connection, read by hand so that header order, framing
    and truncation are visible."""

    def __init__(self, port, timeout=20, source=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        self.buf = b""

    def close(self):
        self.sock.close()

    def send(self, method, target, headers=(), body=b"", raw_head=None):
        if raw_head is None:
            lines = [f"{method} {target} HTTP/1.1", "Host: relay.test"]
            lines += [f"{n}: {v}" for n, v in headers]
            if body and not any(n.lower() in ("content-length", "transfer-encoding") for n, _ in headers):
                lines.append(f"Content-Length: {len(body)}")
            raw_head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        self.sock.sendall(raw_head + body)

    def _fill(self):
        b = self.sock.recv(65536)
        if not b:
            raise EOFError
        self.buf += b

    def _line(self):
        while b"\r\n" not in self.buf:
            self._fill()
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line.decode("latin-1")

    def _exact(self, n):
        while len(self.buf) < n:
            self._fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_head(self):
        status_line = self._line()
        _, status, reason = (status_line.split(" ", 2) + [""])[:3]
        headers = []
        while True:
            line = self._line()
            if not line:
                break
            n, v = line.split(":", 1)
            headers.append((n, v.strip()))
        return int(status), reason, headers

    def read_answer(self, head_request=False, on_chunk=None):
        status, reason, headers = self.read_head()
        names = {n.lower(): v for n, v in headers}
        body = b""
        complete = True
        if head_request or status in (204, 304):
            pass
        elif names.get("transfer-encoding") == "chunked":
            complete = False
            try:
                while True:
                    size = int(self._line().split(";")[0], 16)
                    if size == 0:
                        self._line()
                        complete = True
                        break
                    data = self._exact(size)
                    self._exact(2)
                    body += data
                    if on_chunk:
                        on_chunk(data)
            except (EOFError, ConnectionResetError):
                pass
        elif "content-length" in names:
            body = self._exact(int(names["content-length"]))
        return Answer(status, reason, headers, body, complete)

    def at_eof(self, timeout=5):
        """True when the server closed the connection (after any leftover)."""
        self.sock.settimeout(timeout)
        try:
            while True:
                b = self.sock.recv(65536)
                if not b:
                    return True
        except (ConnectionResetError, BrokenPipeError):
            return True
        except socket.timeout:
            return False


def request(port, method, target, headers=(), body=b""):
    c = RawClient(port)
    try:
        c.send(method, target, headers, body)
        return c.read_answer(head_request=method == "HEAD")
    finally:
        c.close()


# ---- TLS and tunnelling peers ------------------------------------------------------------

def make_test_ca(d):
    """A throw-away CA and a server certificate for 127.0.0.1 and localhost,
    made with openssl. Returns (ca.pem, server.pem, server.key)."""
    import subprocess
    d.mkdir(parents=True, exist_ok=True)
    ca_key, ca, key, csr, cert, ext = (d / n for n in ("ca.key", "ca.pem", "srv.key", "srv.csr", "srv.pem", "srv.ext"))

    def openssl(*args):
        subprocess.run(["openssl", *map(str, args)], check=True, capture_output=True)

    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
            "-subj", "/CN=quillstream test CA", "-keyout", ca_key, "-out", ca,
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", csr)
    ext.write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                   "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-days", "1",
            "-extfile", ext, "-out", cert)
    return ca, cert, key


class TlsUpstream(Upstream):
    """The same upstream behind TLS with the given certificate. With
    `idle_close` seconds it closes a connection that waits that long for its
    next request, as TLS servers commonly do: `close_how` "notify+fin" sends
    a close_notify and then a FIN, "notify" only the close_notify (the TCP
    connection stays until the client sends or closes), "fin" only the FIN.
    `accepted` counts connections, `idle_closed` the ones closed so and
    `left` the ones the client closed."""

    def __init__(self, cert, key, idle_close=None, close_how="notify+fin"):
        import ssl
        super().__init__()
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.accepted = 0
        self.idle_closed = 0
        self.left = 0
        if idle_close is None:
            return
        up = self
        base = self.server.RequestHandlerClass

        class IdleClosing(base):
            timeout = idle_close

            def handle(self):
                with up.lock:
                    up.accepted += 1
                self.timed_out = False
                super().handle()
                if self.timed_out:
                    up._close_idle(self.connection, close_how)
                else:
                    with up.lock:
                        up.left += 1

            def log_error(self, fmt, *args):
                # The only report of a connection that waited too long.
                self.timed_out |= fmt.startswith("Request timed out")

        self.server.RequestHandlerClass = IdleClosing

    def _close_idle(self, conn, how):
        import select
        import ssl
        if how != "fin":
            conn.settimeout(0)
            try:
                conn.unwrap()  # sends the close_notify, then wants the client's
            except (ssl.SSLError, OSError):
                pass
        with self.lock:
            self.idle_closed += 1
        if how == "notify":
            select.select([conn], [], [], 30)
        # The server's own shutdown of the connection sends the FIN.

    def wait_idle_closed(self, timeout=30):
        """Waits until no connection so far is open for requests: each was
        closed for idling or by the client."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if self.idle_closed and self.idle_closed + self.left == self.accepted:
                    return True
            time.sleep(0.02)
        return False

    @property
    def base(self):
        return f"https://127.0.0.1:{self.port}{UPSTREAM_PATH}"


class ConnectProxy(LoopbackPeer):
    """A forward proxy that only tunnels: CONNECT host:port, then bytes both
    ways. Records the CONNECT targets."""

    def __init__(self):
        self.targets = []
        proxy = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                got = recv_head(self.request)
                if not got:
                    return
                lines, rest = got
                method, target, _ = lines[0].split(" ")
                if method != "CONNECT":
                    self.request.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
                    return
                proxy.targets.append(target)
                host, port = target.rsplit(":", 1)
                up = socket.create_connection((host, int(port)))
                self.request.sendall(b"HTTP/1.1 200 Connection established\r\nProxy-Agent: test\r\n\r\n")
                if rest:
                    up.sendall(rest)

                def pump(src, dst):
                    try:
                        while b := src.recv(65536):
                            dst.sendall(b)
                    except OSError:
                        pass
                    for s in (src, dst):
                        try:
                            s.shutdown(socket.SHUT_RDWR)
                        except OSError:
                            pass

                t = threading.Thread(target=pump, args=(up, self.request), daemon=True)
                t.start()
                pump(self.request, up)
                t.join()
                up.close()

        self.serve(Handler)


def private_trust_command(ca, command):
    """The command run in a private mount namespace where the system's CA
    bundle is `ca`; None (with the reason) where such a namespace cannot be
    made here."""
    import shutil
    import subprocess
    bundle = "/etc/ssl/certs/ca-certificates.crt"
    unshare = shutil.which("unshare")
    if not unshare:
        return None, "unshare is not installed"
    script = 'mount --bind "$0" ' + bundle + ' && exec "$@"'
    probe = subprocess.run([unshare, "-m", "--propagation", "private", "sh", "-c", script, str(ca), "cat", bundle],
                           capture_output=True)
    if probe.returncode != 0 or probe.stdout != ca.read_bytes():
        return None, f"no private mount namespace here: {probe.stderr.decode(errors='replace').strip()}"
    return [unshare, "-m", "--propagation", "private", "sh", "-c", script, str(ca), *map(str, command)], None


def trusting(ca):
    """A `wrap` for start_relay that runs the relay with `ca` as the only
    trusted CA; the test is skipped where that cannot be set up."""
    import pytest

    def wrap(args):
        command, why = private_trust_command(ca, args)
        if command is None:
            pytest.skip(why)
        return command
    return wrap
