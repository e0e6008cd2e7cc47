#!/usr/bin/python3
"""Load and soak suite for the relay, everything on loopback.

It starts a real sshd, the test machine in front of it (machine A), a second
test machine for enrollment only (machine B), the AI proxy's benchmark
upstream and the relay with tight limits, then runs cycles until the time is
up (always at least one). Each cycle:

  jump    one real `ssh -J` login through the relay to the sshd; then a wave
          of many libssh connections (soak_driver) from several loopback
          addresses opening forwards at once, so that the per-address or the
          overall limit refuses part of them with reason 4; then every
          connection ends (some abruptly, some with a forward still open).
          The relay's DEBUG count lines (target quillstream_relay::limits)
          must show the limits held, the counts must come back to zero, the
          relay's threads must return to their idle number and every
          "forwarding to" must have its "closed" line. A probe connection from
          an address of its own then finds exactly its own count.
  enroll  one SSH connection (an OpenSSH control master) carries exec, scp -O,
          scp (SFTP mode) and sftp channels at once, for two machines' tokens
          and one bad token, twice: the first burst may run an exchange per
          overlapping request, up to the relay's few exchanges at once for
          one address (requests it refuses for that are asked again after
          the burst and must then succeed); the second must be served from
          the cache without the machines hearing of it.
  ai      wrk against the AI proxy with the in-flight limit saturated (a
          delayed upstream answer keeps requests in flight), clients that
          leave while waiting or while a body streams, then a probe that must
          find the in-flight count at zero (DEBUG lines of
          quillstream_relay::inflight).
  memory  the relay's VmRSS, threads and descriptors sampled throughout; the
          idle figures after each cycle show whether memory stays flat.

  bench/soak/soak.py [--minutes 2] [--build build/rel] [--connections 2000]
                     [--forwards 2] [--json FILE] [--smoke]

--smoke runs one small cycle (for the end-to-end tests). --leak-check, with a
sanitizer build (-DQS_SANITIZE=ON), preloads bench/soak's leak-check trigger
into the relay and, once the cycles are over and the relay is idle, has it
check the live process for leaked memory; a leak is a problem. Exit status 0 when
every check held, 1 otherwise (the problems are listed). Every process it
starts is stopped before it exits.
"""
import argparse
import getpass
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench" / "jump"))
from jump_bench import Procs, ed25519_seed, free_port, keygen, sshd, wait_for_text  # noqa: E402

ORIGIN = "http://soak.local"
PROBE_SOURCE = "127.0.0.254"
# What an enrollment request refused for too many exchanges at once says.
EXCHANGES_BUSY = "too many enrollments are running for"
# Where each kind of file delivery puts its files (inside the burst's folder).
DELIVERY_FOLDER = {"scp-classic": "classic", "scp-sftp": "sftpmode", "sftp": "sftp"}
BAD_TOKEN = "quillstream" + "a" * 32
SETTLE_SECONDS = 90


def status_of(pid):
    """VmRSS in KiB, thread count and descriptor count of a process."""
    rss = 0
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            rss = int(line.split()[1])
    return rss, len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))


class RelayLog:
    """Reads the relay's log as it grows and keeps what the checks need."""

    ADMIT = re.compile(r"forward counts: admitted (\S+): active (\d+), address (\d+), addresses (\d+)$")
    RELEASE = re.compile(r"forward counts: released (\d+) of (.+?): active (\d+)(?:, address (\d+), addresses (\d+))?$")
    IN_ADMIT = re.compile(r"ai proxy in flight: admitted, (\d+) of (\d+)$")
    IN_RELEASE = re.compile(r"ai proxy in flight: released, (\d+) left$")

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.partial = b""
        self.lines = 0
        self.admits = []       # (line number, address, active, address count, addresses)
        self.releases = []     # (line number, count, address, active, address count, addresses)
        self.inflight = []     # (line number, "admit"/"release", count)
        self.forwarding = 0
        self.closed = 0
        self.warnings = []

    def poll(self):
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            data = f.read()
        self.offset += len(data)
        data = self.partial + data
        *whole, self.partial = data.split(b"\n")
        for raw in whole:
            self.lines += 1
            line = raw.decode(errors="replace")
            if " WARN " in line[:40]:
                self.warnings.append(line)
            if m := self.ADMIT.search(line):
                self.admits.append((self.lines, m[1], int(m[2]), int(m[3]), int(m[4])))
            elif m := self.RELEASE.search(line):
                self.releases.append((self.lines, int(m[1]), m[2], int(m[3]),
                                      int(m[4] or 0), int(m[5] or 0)))
            elif m := self.IN_ADMIT.search(line):
                self.inflight.append((self.lines, "admit", int(m[1]), int(m[2])))
            elif m := self.IN_RELEASE.search(line):
                self.inflight.append((self.lines, "release", int(m[1]), None))
            elif re.search(r"INFO quillstream_relay: .*: forwarding to ", line):
                self.forwarding += 1
            elif re.search(r"INFO quillstream_relay: .*: forward to \S+ closed$", line):
                self.closed += 1


class Soak:
    def __init__(self, args, d, procs):
        self.args = args
        self.d = d
        self.procs = procs
        self.build = Path(args.build).resolve()
        self.problems = []
        self.figures = {"waves": [], "enroll": [], "ai": [], "probes": [], "idle": [], "samples": []}
        self.stop_sampling = threading.Event()

    def problem(self, text):
        print(f"PROBLEM: {text}", flush=True)
        self.problems.append(text)

    def check(self, ok, text):
        if not ok:
            self.problem(text)
        return ok

    # ----------------------------------------------------------------- setup
    def start(self):
        d, a = self.d, self.args
        self.user = keygen(d / "user")
        self.machine_key = keygen(d / "machine")
        (d / "seed_a").write_text(ed25519_seed(self.machine_key).hex())
        subprocess.run(["ssh-keygen", "-q", "-s", self.machine_key, "-I", "soak", "-n", "soak", "-V", "-5m:+1d",
                        f"{self.user}.pub"], check=True)
        self.cert = Path(f"{self.user}-cert.pub")
        self.sshd_port = sshd(self.procs, d, "target", f"{self.user}.pub")
        test_machine = self.build / "tools/test-machine/test-machine"
        self.machine_a = self.procs.start([test_machine, "--seed-file", d / "seed_a", "--bind", "127.0.0.1:0",
                                           "--ssh-target", f"127.0.0.1:{self.sshd_port}",
                                           "--enroll-host-name", "soak-a.lan"], "machine_a")
        m = wait_for_text(d / "machine_a.out", r"endpoint-id ([0-9a-f]{64})\naddr (\S+)\ntoken (\S+)\n")
        self.machine_id, addr, self.token_a = m[1], m[2], m[3]
        self.procs.start([test_machine, "--seed-file", d / "seed_b", "--bind", "127.0.0.1:0",
                          "--enroll-host-name", "soak-b.lan"], "machine_b")
        self.token_b = wait_for_text(d / "machine_b.out", r"token (\S+)\n")[1]
        (d / "book").write_text(f"{self.machine_id} {addr}\n")

        self.upstream_port = free_port()
        self.procs.start([self.build / "bench/aiproxy/aiproxy_bench_upstream", self.upstream_port], "upstream")
        wait_for_text(d / "upstream.out", "listening")

        self.relay_port, self.http_port = free_port(), free_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLSTREAM_")}
        env.update(NO_COLOR="1", QUILLSTREAM_TRANSPORT_ADDRS=str(d / "book"),
                   SPDLOG_LEVEL="quillstream_relay::limits=debug,quillstream_relay::inflight=debug")
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        if a.leak_check:
            trigger = self.build / "bench/soak/soak_lsan_trigger.so"
            if not trigger.exists():
                raise RuntimeError(f"{trigger} is missing: --leak-check needs a -DQS_SANITIZE=ON build")
            libasan = subprocess.run(["gcc", "-print-file-name=libasan.so"], capture_output=True, text=True,
                                     check=True).stdout.strip()
            env.update(LD_PRELOAD=f"{libasan} {trigger}", ASAN_OPTIONS="detect_leaks=1")
        self.relay = self.procs.start(
            [self.build / "quillstream-relay", "--listen", f"127.0.0.1:{self.relay_port}", "--state", d / "state",
             "--public", "soak.test", "--per-ip", a.per_ip, "--max-conns", a.max_conns,
             "--http", f"127.0.0.1:{self.http_port}",
             "--ai-upstream", f"http://127.0.0.1:{self.upstream_port}/backend-api/codex",
             "--ai-origins", ORIGIN, "--ai-max-inflight", a.max_inflight], "relay", env=env)
        wait_for_text(d / "relay.out", "ai proxy on http://")
        self.log = RelayLog(d / "relay.out")
        self.ssh_config = d / "ssh_config"
        self.ssh_config.write_text(f"Host *\n  BatchMode yes\n  StrictHostKeyChecking no\n"
                                   f"  UserKnownHostsFile /dev/null\n  IdentityFile {self.user}\n"
                                   f"  CertificateFile {self.cert}\n  LogLevel ERROR\n")
        self.rss_start = status_of(self.relay.pid)
        threading.Thread(target=self.sample, daemon=True).start()

    def sample(self):
        t0 = time.monotonic()
        while not self.stop_sampling.wait(2.0):
            if self.relay.poll() is not None:
                return
            rss, threads, fds = status_of(self.relay.pid)
            self.figures["samples"].append((round(time.monotonic() - t0, 1), rss, threads, fds))

    def relay_alive(self):
        if self.relay.poll() is not None:
            self.problem(f"the relay exited with status {self.relay.returncode}")
            raise SystemExit(1)

    # ------------------------------------------------------------ jump waves
    def driver(self, connections, forwards, sources):
        cmd = [self.build / "bench/soak/soak_driver", "--port", self.relay_port, "--target", self.machine_id,
               "--key", self.user, "--cert", self.cert, "--connections", connections, "--forwards", forwards,
               "--sources", ",".join(sources)]
        r = subprocess.run([str(c) for c in cmd], capture_output=True, text=True, timeout=600)
        if r.returncode != 0:
            raise RuntimeError(f"soak_driver: {r.stderr}")
        return json.loads(r.stdout)

    def settle(self, what, idle_threads):
        """Waits until every count is given back, every forward has closed and
        the relay is back to its idle threads; a problem when that never comes."""
        deadline = time.monotonic() + SETTLE_SECONDS
        while True:
            self.log.poll()
            self.relay_alive()
            last_admit = self.log.admits[-1][0] if self.log.admits else 0
            zero = any(r[3] == 0 and r[0] > last_admit for r in self.log.releases) or not self.log.admits
            _, threads, fds = status_of(self.relay.pid)
            if zero and self.log.forwarding == self.log.closed and threads <= idle_threads:
                return True
            if time.monotonic() > deadline:
                self.problem(f"{what}: not settled after {SETTLE_SECONDS} s: counts back to zero {zero}, "
                             f"forwards opened {self.log.forwarding} closed {self.log.closed}, "
                             f"relay threads {threads} (idle {idle_threads})")
                return False
            time.sleep(0.2)

    def probe(self, what):
        """One connection from an address of its own, one forward: its count
        line must show nothing but itself, its release line zero."""
        mark = self.log.lines
        out = self.driver(1, 1, [PROBE_SOURCE])
        self.check(out["accepted"] == 1 and out["greeted"] == 1, f"{what}: probe forward failed: {out}")
        deadline = time.monotonic() + SETTLE_SECONDS
        while time.monotonic() < deadline:
            self.log.poll()
            admits = [a for a in self.log.admits if a[0] > mark and a[1] == PROBE_SOURCE]
            releases = [r for r in self.log.releases if r[0] > mark and r[2] == PROBE_SOURCE]
            if admits and releases:
                self.figures["probes"].append({"after": what, "admit": admits[0][2:], "release": releases[0][3:]})
                self.check(admits[0][2:] == (1, 1, 1),
                           f"{what}: probe found counts left over: active {admits[0][2]}, "
                           f"address {admits[0][3]}, addresses {admits[0][4]} (expected 1, 1, 1)")
                self.check(releases[0][3:] == (0, 0, 0), f"{what}: probe release left {releases[0][3:]}")
                return
            time.sleep(0.1)
        self.problem(f"{what}: no count lines for the probe")

    def real_ssh(self, what):
        me = getpass.getuser()
        r = subprocess.run(["ssh", "-F", str(self.ssh_config), "-J", f"qs@127.0.0.1:{self.relay_port}",
                            "-p", str(self.sshd_port), f"{me}@{self.machine_id}", "echo soak-ok"],
                           capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
        self.check(r.returncode == 0 and r.stdout == "soak-ok\n",
                   f"{what}: ssh -J through the relay failed ({r.returncode}): {r.stderr.strip()}")

    def jump_wave(self, n, idle_threads):
        a = self.args
        # Waves alternate between fewer addresses (the per-address limit
        # binds) and more (the overall limit binds).
        count = a.sources_few if n % 2 == 0 else a.sources_many
        sources = [f"127.0.0.{2 + i}" for i in range(count)]
        what = f"wave {n}"
        self.real_ssh(what)
        self.settle(f"{what} (before)", idle_threads)
        mark = self.log.lines
        out = self.driver(a.connections, a.forwards, sources)
        refused = {int(k): v for k, v in out["refused"].items()}
        admitted = out["accepted"] + refused.get(2, 0)
        expected = min(a.max_conns, sum(min(a.per_ip, s["opens"]) for s in out["per_source"].values()))
        self.check(out["logged_in"] == a.connections, f"{what}: {a.connections - out['logged_in']} logins failed: "
                                                      f"{out['errors']}")
        self.check(set(refused) <= {4}, f"{what}: refusals other than reason 4: {refused} {out['errors']}")
        self.check(admitted == expected, f"{what}: {admitted} forwards admitted, the limits allow exactly {expected}")
        self.check(out["greeted"] == out["accepted"],
                   f"{what}: {out['accepted'] - out['greeted']} accepted forwards never carried the sshd greeting: "
                   f"{out['errors']}")
        for src, s in out["per_source"].items():
            got = s["accepted"] + s["refused"].get("2", 0)
            self.check(got <= a.per_ip, f"{what}: {src} got {got} forwards, more than --per-ip {a.per_ip}")
        self.log.poll()
        wave_admits = [x for x in self.log.admits if x[0] > mark]
        peak_active = max((x[2] for x in wave_admits), default=0)
        peak_address = max((x[3] for x in wave_admits), default=0)
        self.check(len(wave_admits) == admitted, f"{what}: {len(wave_admits)} count lines for {admitted} admissions")
        self.check(peak_active <= a.max_conns, f"{what}: active reached {peak_active} > {a.max_conns}")
        self.check(peak_address <= a.per_ip, f"{what}: an address reached {peak_address} > {a.per_ip}")
        t0 = time.monotonic()
        settled = self.settle(what, idle_threads)
        settle_s = time.monotonic() - t0
        self.probe(what)
        fig = {"wave": n, "sources": count, "connections": a.connections, "opens": out["opens"],
               "accepted": out["accepted"], "refused": refused, "expected_admitted": expected,
               "peak_active": peak_active, "peak_address": peak_address,
               "login_seconds": out["login_seconds"], "open_seconds": out["open_seconds"],
               "total_seconds": out["total_seconds"], "settle_seconds": round(settle_s, 2), "settled": settled,
               "connections_per_second": round(a.connections / out["total_seconds"], 1)}
        self.figures["waves"].append(fig)
        print(f"{what}: {a.connections} connections from {count} addresses in {out['total_seconds']:.1f} s "
              f"(logins {out['login_seconds']:.1f} s), {out['opens']} opens: {out['accepted']} accepted, "
              f"refused {refused}, limits allow {expected}; peak active {peak_active}, address {peak_address}; "
              f"settled in {settle_s:.1f} s", flush=True)

    # ------------------------------------------------------------ enrollment
    def exchanges(self):
        counts = []
        for name in ("machine_a", "machine_b"):
            counts.append((self.d / f"{name}.out").read_text(errors="replace").count("enroll: connection"))
        return counts

    def enroll_burst(self, n, ctl, burst):
        """Every kind of delivery for both tokens and the bad one, at once."""
        base = self.d / f"enroll{n}_{burst}"
        base.mkdir()
        ssh_opts = ["-F", str(self.ssh_config), "-o", f"ControlPath={ctl}", "-i", str(self.user)]
        jobs = []
        for t, token in (("a", self.token_a), ("b", self.token_b), ("bad", BAD_TOKEN)):
            for k in range(self.args.enroll_copies):
                tag = f"{t}{k}"
                jobs.append((t, "exec", tag, ["ssh", *ssh_opts, "-p", str(self.relay_port), "enroll@127.0.0.1",
                                              token]))
                jobs.append((t, "scp-classic", tag, ["scp", *ssh_opts, "-P", str(self.relay_port), "-O", "-r",
                                                     f"enroll@127.0.0.1:{token}", str(base / f"classic_{tag}")]))
                jobs.append((t, "scp-sftp", tag, ["scp", *ssh_opts, "-P", str(self.relay_port), "-r",
                                                  f"enroll@127.0.0.1:{token}", str(base / f"sftpmode_{tag}")]))
                batch = base / f"batch_{tag}"
                batch.write_text(f"get -r {token} {base / f'sftp_{tag}'}\n")
                jobs.append((t, "sftp", tag, ["sftp", *ssh_opts, "-P", str(self.relay_port), "-b", str(batch),
                                              "enroll@127.0.0.1"]))
        results = self.run_enroll_jobs(n, burst, jobs)
        # The relay runs only a few exchanges at once for one client address
        # and refuses the rest at once (the bad token's too, as it is read
        # only once admitted): those are asked again, a few at a time, once
        # the burst is over (by then the cache may answer them).
        refused = [i for i, r in enumerate(results) if r[3] != 0 and (r[0] != "bad" or EXCHANGES_BUSY in r[5])]
        for i in refused:
            t, kind, tag, rc, out, err = results[i]
            if kind in ("exec", "scp-classic"):
                self.check(EXCHANGES_BUSY in err, f"enroll {n}/{burst}: {kind} for token {t} failed ({rc}): "
                                                  f"{err.strip()}")
        for i in refused:
            t, kind, tag = jobs[i][:3]
            if kind != "exec":
                shutil.rmtree(base / f"{DELIVERY_FOLDER[kind]}_{tag}", ignore_errors=True)
        for start in range(0, len(refused), 4):
            again = [jobs[i] for i in refused[start:start + 4]]
            for i, r in zip(refused[start:start + 4], self.run_enroll_jobs(n, burst, again)):
                results[i] = r
        self.refused_in_burst = len(refused)
        return base, results, len(jobs) // 3

    def run_enroll_jobs(self, n, burst, jobs):
        """Runs the jobs at once; their (token, kind, tag, status, stdout, stderr)."""
        running = [(t, kind, tag, subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                                   stdin=subprocess.DEVNULL))
                   for t, kind, tag, cmd in jobs]
        results = []
        for t, kind, tag, p in running:
            try:
                out, err = p.communicate(timeout=120)
            except subprocess.TimeoutExpired:
                p.kill()
                out, err = p.communicate()
                self.problem(f"enroll {n}/{burst}: {kind} for token {t} hung")
            results.append((t, kind, tag, p.returncode, out, err.decode(errors="replace")))
        return results

    def delivered(self, base, kind, tag, out):
        """The three files one delivery gave, as {name: bytes}."""
        if kind == "exec":
            files = {}
            for m in re.finditer(rb"cat > ~/\.ssh/quillstream/[^/]+/(\S+) <<'QUILLSTREAM_EOF'\n(.*?)QUILLSTREAM_EOF\n",
                                 out, re.S):
                files[m[1].decode()] = m[2]
            return files
        d = base / f"{DELIVERY_FOLDER[kind]}_{tag}"
        return {p.name: p.read_bytes() for p in d.iterdir()} if d.is_dir() else {}

    def enroll_round(self, n):
        what = f"enroll {n}"
        ctl = self.d / f"ctl{n}"
        master = subprocess.Popen(["ssh", "-F", str(self.ssh_config), "-M", "-S", str(ctl), "-N",
                                   "-o", "ControlPersist=no", "-i", str(self.user), "-p", str(self.relay_port),
                                   "enroll@127.0.0.1"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE)
        self.procs.started.append(master)
        deadline = time.monotonic() + 30
        while not ctl.exists() and time.monotonic() < deadline and master.poll() is None:
            time.sleep(0.05)
        if not self.check(ctl.exists(), f"{what}: the control master never came up"):
            return
        fig = {"round": n}
        try:
            certs = {}   # (burst, token) -> the cert.pub contents served
            same = {}    # (token, file name) -> the first contents seen
            for burst in (1, 2):
                before = self.exchanges()
                base, results, per_token = self.enroll_burst(n, ctl, burst)
                after = self.exchanges()
                grew = [y - x for x, y in zip(before, after)]
                fig[f"burst{burst}_requests_per_token"] = per_token
                fig[f"burst{burst}_exchanges"] = grew
                fig[f"burst{burst}_refused_then_asked_again"] = self.refused_in_burst
                bad_texts = set()
                for t, kind, tag, rc, out, err in results:
                    if t == "bad":
                        self.check(rc != 0, f"{what}/{burst}: {kind} with the bad token succeeded")
                        if kind in ("exec", "scp-classic"):
                            bad_texts.add(err.strip())
                        continue
                    if not self.check(rc == 0, f"{what}/{burst}: {kind} for token {t} failed ({rc}): {err.strip()}"):
                        continue
                    files = self.delivered(base, kind, tag, out)
                    if not self.check(sorted(files) == ["cert.pub", "config", "known_hosts"],
                                      f"{what}/{burst}: {kind} for token {t} gave {sorted(files)}"):
                        continue
                    certs.setdefault((burst, t), set()).add(files["cert.pub"])
                    for name in ("config", "known_hosts"):
                        first = same.setdefault((t, name), files[name])
                        self.check(first == files[name], f"{what}/{burst}: {kind} for token {t}: {name} differs")
                self.check(len(bad_texts) == 1, f"{what}/{burst}: the bad token failed with {bad_texts}")
                if burst == 1:
                    for t, g in zip("ab", grew):
                        self.check(1 <= g <= per_token, f"{what}: token {t}: {g} exchanges for {per_token} requests")
                else:
                    self.check(grew == [0, 0], f"{what}: the second burst reached the machines: {grew} exchanges")
                    for t in "ab":
                        served = certs.get((2, t), set())
                        self.check(len(served) == 1 and served <= certs.get((1, t), set()),
                                   f"{what}: token {t}: the cache served {len(served)} different certificates, "
                                   f"not one of the first burst's")
        finally:
            subprocess.run(["ssh", "-S", str(ctl), "-O", "exit", "x"], capture_output=True, timeout=30)
            try:
                master.wait(30)
            except subprocess.TimeoutExpired:
                self.problem(f"{what}: the control master did not end")
        self.figures["enroll"].append(fig)
        print(f"{what}: {fig}", flush=True)

    # -------------------------------------------------------------- AI proxy
    def ai_round(self, n, idle_threads):
        what = f"ai {n}"
        a = self.args
        mark = self.log.lines
        base = f"http://127.0.0.1:{self.http_port}/ai/codex"
        r = subprocess.run(["wrk", "-t2", f"-c{a.wrk_connections}", f"-d{a.wrk_seconds}s", "-H", f"Origin: {ORIGIN}",
                            f"{base}/models?delay"], capture_output=True, text=True, timeout=a.wrk_seconds + 60)
        if not self.check(r.returncode == 0, f"{what}: wrk failed: {r.stderr}"):
            return
        total = int(re.search(r"(\d+) requests in", r.stdout)[1])
        non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", r.stdout)
        busy = int(non2xx[1]) if non2xx else 0
        rps = float(re.search(r"Requests/sec:\s+([\d.]+)", r.stdout)[1])
        errors = re.search(r"Socket errors: (.*)", r.stdout)
        # Clients that leave while their request waits for the upstream, and
        # while a body streams.
        left = 0
        for path in ("models?delay",) * a.leavers + ("responses?slow",) * (a.leavers // 4):
            s = socket.create_connection(("127.0.0.1", self.http_port))
            s.sendall(f"GET /ai/codex/{path} HTTP/1.1\r\nHost: soak\r\nOrigin: {ORIGIN}\r\n\r\n".encode())
            if "slow" in path:
                s.settimeout(10)
                try:
                    s.recv(1)
                except OSError:
                    pass
            s.close()
            left += 1
        # In flight again: every slot given back? A request a leaver sent
        # just before closing may still be read late (a slow sanitizer
        # build): zero counts once no line has come for a second.
        deadline = time.monotonic() + SETTLE_SECONDS
        zero = False
        seen, quiet_since = -1, time.monotonic()
        while time.monotonic() < deadline:
            self.log.poll()
            ev = [x for x in self.log.inflight if x[0] > mark]
            if len(ev) != seen:
                seen, quiet_since = len(ev), time.monotonic()
            last_admit = max((x[0] for x in ev if x[1] == "admit"), default=0)
            at_zero = any(x[1] == "release" and x[2] == 0 and x[0] > last_admit for x in ev)
            if at_zero and time.monotonic() - quiet_since >= 1.0:
                zero = True
                break
            time.sleep(0.2)
        self.check(zero, f"{what}: the in-flight count never came back to zero")
        ev = [x for x in self.log.inflight if x[0] > mark]
        admitted = sum(1 for x in ev if x[1] == "admit")
        released = sum(1 for x in ev if x[1] == "release")
        peak = max((x[2] for x in ev if x[1] == "admit"), default=0)
        self.check(peak <= a.max_inflight, f"{what}: in flight reached {peak} > {a.max_inflight}")
        self.check(admitted == released, f"{what}: {admitted} admissions, {released} releases")
        self.check(busy > 0, f"{what}: the in-flight limit was never reached (no 503 among {total} answers)")
        # The probe: one request finds every slot free.
        pmark = self.log.lines
        with socket.create_connection(("127.0.0.1", self.http_port)) as s:
            s.sendall(f"GET /ai/codex/models?delay HTTP/1.1\r\nHost: soak\r\nOrigin: {ORIGIN}\r\n"
                      f"Connection: close\r\n\r\n".encode())
            answer = b""
            while chunk := s.recv(65536):
                answer += chunk
        self.check(answer.startswith(b"HTTP/1.1 200"), f"{what}: probe answer {answer[:40]!r}")
        deadline = time.monotonic() + 10
        while True:
            self.log.poll()
            pev = [x[1:3] for x in self.log.inflight if x[0] > pmark]
            if len(pev) >= 2 or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.check(pev == [("admit", 1), ("release", 0)], f"{what}: probe in-flight lines {pev}")
        _, threads, _ = status_of(self.relay.pid)
        fig = {"round": n, "requests": total, "requests_per_second": rps, "busy_503": busy,
               "admitted": admitted, "peak_inflight": peak, "clients_left": left,
               "socket_errors": errors[1] if errors else "", "probe": pev}
        self.figures["ai"].append(fig)
        print(f"{what}: {total} requests ({rps:.0f}/s), {busy} answered 503 busy, {admitted} admitted, "
              f"peak in flight {peak} of {a.max_inflight}, {left} clients left early; count back to zero: {zero}",
              flush=True)

    # ------------------------------------------------------------------ run
    def run(self):
        a = self.args
        self.start()
        # Idle threads: measured once the relay has served one of everything.
        self.real_ssh("warm-up")
        time.sleep(1)
        self.log.poll()
        self.settle("warm-up", 10 ** 6)
        _, idle_threads, _ = status_of(self.relay.pid)
        end = time.monotonic() + a.minutes * 60
        n = 0
        t0 = time.monotonic()
        parts = set(a.parts.split(","))
        while True:
            if "jump" in parts:
                self.jump_wave(2 * n, idle_threads)
                self.jump_wave(2 * n + 1, idle_threads)
            if "enroll" in parts:
                self.enroll_round(n)
            if "ai" in parts:
                self.ai_round(n, idle_threads)
            self.settle(f"cycle {n}", idle_threads)
            rss, threads, fds = status_of(self.relay.pid)
            self.figures["idle"].append({"cycle": n, "seconds": round(time.monotonic() - t0, 1), "rss_kib": rss,
                                         "threads": threads, "fds": fds})
            print(f"cycle {n} idle: RSS {rss / 1024:.1f} MiB, threads {threads}, descriptors {fds}", flush=True)
            n += 1
            if time.monotonic() >= end:
                break
        self.stop_sampling.set()
        self.log.poll()
        if a.leak_check:
            self.leak_check()
        self.report(idle_threads)

    def leak_check(self):
        err = self.d / "relay.err"
        start = err.stat().st_size
        self.relay.send_signal(signal.SIGUSR2)
        end = time.monotonic() + 600
        while time.monotonic() < end:
            text = err.read_bytes()[start:].decode(errors="replace")
            m = re.search(r"leak check: (.*)\n", text)
            if m:
                verdict = m[1]
                self.figures["leak_check"] = {"verdict": verdict, "report": text[:m.start()]}
                print(f"leak check of the idle relay: {verdict}", flush=True)
                summary = re.search(r"SUMMARY: \S+: .*", text)
                self.check(verdict == "no leaks", f"leak check: {verdict}" + (f" ({summary[0]})" if summary else ""))
                return
            time.sleep(0.5)
        self.problem("leak check: no answer from the relay within 10 minutes")

    def report(self, idle_threads):
        f = self.figures
        waves = f["waves"]
        total_conns = sum(w["connections"] for w in waves)
        total_time = sum(w["total_seconds"] for w in waves)
        idle = f["idle"]
        warm = idle[min(1, len(idle) - 1)]["rss_kib"] if idle else 0
        end_rss = idle[-1]["rss_kib"] if idle else 0
        peak = max((s[1] for s in f["samples"]), default=0)
        last_admit = self.log.admits[-1] if self.log.admits else None
        last_release = self.log.releases[-1] if self.log.releases else None
        summary = {
            "cycles": len(idle), "jump_waves": len(waves), "connections": total_conns,
            "connections_per_second": round(total_conns / total_time, 1) if total_time else 0,
            "forward_opens": sum(w["opens"] for w in waves),
            "forwards_accepted": sum(w["accepted"] for w in waves),
            "forwards_refused_4": sum(w["refused"].get(4, 0) for w in waves),
            "rss_kib_start": self.rss_start[0], "rss_kib_after_warmup": warm, "rss_kib_end": end_rss,
            "rss_kib_peak": peak, "idle_threads": idle_threads,
            "limits_at_end": {"active": last_release[3], "addresses": last_release[5]} if last_release else None,
            "last_admit": last_admit[1:] if last_admit else None,
            "forwards_opened": self.log.forwarding, "forwards_closed": self.log.closed,
            "inflight_at_end": next((x[2] for x in reversed(self.log.inflight) if x[1] == "release"), None),
            "relay_warnings": len(self.log.warnings), "problems": self.problems,
        }
        f["summary"] = summary
        print("\n== soak summary ==")
        for k, v in summary.items():
            if k != "problems":
                print(f"{k}: {v}")
        print("idle RSS per cycle (MiB): " + " ".join(f"{i['rss_kib'] / 1024:.1f}" for i in idle))
        if self.log.warnings:
            print("relay warnings (first 5):\n  " + "\n  ".join(self.log.warnings[:5]))
        print("problems: " + ("none" if not self.problems else "\n  " + "\n  ".join(self.problems)))
        if self.args.json:
            Path(self.args.json).write_text(json.dumps(f, indent=1))


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--minutes", type=float, default=2.0)
    ap.add_argument("--build", default=str(ROOT / "build" / "rel"))
    ap.add_argument("--connections", type=int, default=2000)
    ap.add_argument("--forwards", type=int, default=2)
    ap.add_argument("--per-ip", type=int, default=30)
    ap.add_argument("--max-conns", type=int, default=256)
    ap.add_argument("--sources-few", type=int, default=8, help="addresses of even waves (per-address limit binds)")
    ap.add_argument("--sources-many", type=int, default=10, help="addresses of odd waves (overall limit binds)")
    ap.add_argument("--enroll-copies", type=int, default=3, help="requests of each kind per token and burst")
    ap.add_argument("--max-inflight", type=int, default=8)
    ap.add_argument("--wrk-connections", type=int, default=64)
    ap.add_argument("--wrk-seconds", type=int, default=8)
    ap.add_argument("--leavers", type=int, default=40)
    ap.add_argument("--parts", default="jump,enroll,ai", help="which parts each cycle runs")
    ap.add_argument("--json")
    ap.add_argument("--workdir", help="keep every process's output in this new directory")
    ap.add_argument("--smoke", action="store_true", help="one small cycle")
    ap.add_argument("--leak-check", action="store_true",
                    help="sanitizer build only: check the idle relay for leaked memory at the end")
    args = ap.parse_args()
    if args.smoke:
        args.minutes, args.connections, args.forwards = 0, 120, 2
        args.per_ip, args.max_conns, args.sources_few, args.sources_many = 6, 40, 4, 8
        args.enroll_copies, args.wrk_connections, args.wrk_seconds, args.leavers = 1, 16, 2, 8
    if args.workdir:
        Path(args.workdir).mkdir(parents=True)
    with tempfile.TemporaryDirectory(prefix="qs-soak-") as tmp:
        tmp = args.workdir or tmp
        procs = Procs(Path(tmp))
        soak = Soak(args, Path(tmp), procs)
        try:
            soak.run()
        except Exception as e:  # a broken run is a problem, reported like the others
            soak.problem(f"run aborted: {type(e).__name__}: {e}")
            if args.json:
                Path(args.json).write_text(json.dumps({**soak.figures, "summary": {"problems": soak.problems}}))
        finally:
            soak.stop_sampling.set()
            procs.stop_all()
    sys.exit(1 if soak.problems else 0)


if __name__ == "__main__":
    main()
