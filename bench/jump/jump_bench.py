#!/usr/bin/python3
"""Benchmarks of the jump host, everything on loopback.

throughput: 1 GiB through `ssh -J` via the relay to a real sshd behind the
  test machine, side by side in one run with OpenSSH's sshd as the jump host
  for the same target; upload, download and echo, per cipher.
holders: N concurrent jump clients, each holding one forwarded channel open,
  and the relay's resident memory.

  bench/jump/jump_bench.py throughput [--size-mib 1024] [--build build/rel] [--runs N]
      [--cipher aes128-gcm@openssh.com|chacha20-poly1305@openssh.com]
      [--direction upload|download|echo] [--via relay|sshd]
  (--runs repeats every case and reports the median; each run is printed
  as it ends, so a slow outlier shows.)
  bench/jump/jump_bench.py holders [--clients 1000] [--build build/rel]

Every process it starts is stopped before it exits.
"""
import argparse
import base64
import getpass
import os
import re
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def keygen(path):
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", str(path)], check=True)
    return Path(path)


def ed25519_seed(path):
    body = "".join(l for l in Path(path).read_text().splitlines() if not l.startswith("-----"))
    data = base64.b64decode(body)
    pos = len(b"openssh-key-v1\0")

    def string():
        nonlocal pos
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        pos += 4
        pos += n
        return data[pos - n:pos]

    string(), string(), string()
    pos += 4
    string()
    private = string()
    p = 8
    for _ in range(2):
        (n,) = struct.unpack(">I", private[p:p + 4])
        p += 4 + n
    return private[p + 4:p + 36]


class Procs:
    def __init__(self, workdir):
        self.workdir = workdir
        self.started = []

    def start(self, args, name, env=None, **kw):
        out = open(self.workdir / f"{name}.out", "wb")
        err = open(self.workdir / f"{name}.err", "wb")
        p = subprocess.Popen([str(a) for a in args], stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                             env=env or os.environ.copy(), **kw)
        self.started.append(p)
        return p

    def stop_all(self):
        for p in self.started:
            if p.poll() is None:
                p.terminate()
        for p in self.started:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def wait_for_text(path, pattern, timeout=20):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if path.exists():
            m = re.search(pattern, path.read_text(errors="replace"))
            if m:
                return m
        time.sleep(0.05)
    raise RuntimeError(f"{path.name}: no {pattern!r}")


def sshd(procs, d, name, user_pub, extra=""):
    Path("/run/sshd").mkdir(exist_ok=True)
    host = keygen(d / f"{name}_host")
    port = free_port()
    (d / f"{name}_auth").write_text(Path(user_pub).read_text())
    cfg = d / f"{name}_config"
    cfg.write_text(f"Port {port}\nListenAddress 127.0.0.1\nHostKey {host}\nPidFile {d}/{name}.pid\n"
                   f"AuthorizedKeysFile {d}/{name}_auth\nStrictModes no\nUsePAM no\nMaxStartups 2000\n"
                   f"MaxSessions 2000\nPasswordAuthentication no\n{extra}")
    procs.start(["/usr/sbin/sshd", "-D", "-e", "-f", cfg], name)
    wait_for_text(d / f"{name}.err", "Server listening")
    return port


class Setup:
    def __init__(self, build, d, procs, relay_args=(), target=None):
        self.d = d
        self.user = keygen(d / "user")
        self.machine_key = keygen(d / "machine")
        (d / "seed").write_text(ed25519_seed(self.machine_key).hex())
        subprocess.run(["ssh-keygen", "-q", "-s", self.machine_key, "-I", "bench", "-n", "x", "-V", "-5m:+1d",
                        f"{self.user}.pub"], check=True)
        self.target_port = target if target else sshd(procs, d, "target", f"{self.user}.pub")
        procs.start([build / "tools/test-machine/test-machine", "--seed-file", d / "seed", "--bind",
                     "127.0.0.1:0", "--ssh-target", f"127.0.0.1:{self.target_port}"], "machine")
        m = wait_for_text(d / "machine.out", r"endpoint-id ([0-9a-f]{64})\naddr (\S+)")
        self.id, addr = m.group(1), m.group(2)
        (d / "book").write_text(f"{self.id} {addr}\n")
        self.relay_port = free_port()
        env = os.environ.copy()
        env["QUILLSTREAM_TRANSPORT_ADDRS"] = str(d / "book")
        env["NO_COLOR"] = "1"
        self.relay = procs.start([build / "quillstream-relay", "--listen", f"127.0.0.1:{self.relay_port}",
                                  "--state", d / "state", "--public", "bench.test", *relay_args], "relay", env=env)
        wait_for_text(d / "relay.out", "clients: ssh -J")
        self.jump_port = sshd(procs, d, "jump", f"{self.user}.pub", "AllowTcpForwarding yes\n")
        self.config = d / "ssh_config"
        self.config.write_text(f"Host *\n  BatchMode yes\n  StrictHostKeyChecking no\n"
                               f"  UserKnownHostsFile /dev/null\n  IdentityFile {self.user}\n"
                               f"  CertificateFile {self.user}-cert.pub\n  LogLevel ERROR\n")

    def ssh(self, via, cipher):
        # The cipher goes in the configuration so that both legs (the jump
        # connection and the one through it) use it.
        me = getpass.getuser()
        config = self.d / f"ssh_config_{cipher.split('@')[0]}"
        config.write_text(self.config.read_text() + f"  Ciphers {cipher}\n")
        base = ["ssh", "-F", config]
        if via == "relay":
            return base + ["-J", f"qs@127.0.0.1:{self.relay_port}", "-p", str(self.target_port), f"{me}@{self.id}"]
        return base + ["-J", f"{me}@127.0.0.1:{self.jump_port}", "-p", str(self.target_port), f"{me}@127.0.0.1"]


def timed(cmd, stdin=None):
    start = time.monotonic()
    r = subprocess.run([str(c) for c in cmd], stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if r.returncode != 0:
        raise RuntimeError(f"{cmd}: {r.stderr.decode(errors='replace')}")
    return time.monotonic() - start


CIPHERS = ("aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com")
DIRECTIONS = ("upload", "download", "echo")
VIAS = ("relay", "sshd")


def transfer(s, via, cipher, direction, size):
    ssh = " ".join(map(str, s.ssh(via, cipher)))
    if direction == "upload":
        return timed(["sh", "-c", f"head -c {size} /dev/zero | {ssh} 'cat > /dev/null'"])
    if direction == "download":
        return timed(["sh", "-c", f"{ssh} 'head -c {size} /dev/zero'"])
    return timed(["sh", "-c", f"head -c {size} /dev/zero | {ssh} cat > /dev/null"])


def throughput(args):
    size = args.size_mib * 1024 * 1024
    mib = size / (1024 * 1024)
    ciphers = [args.cipher] if args.cipher else CIPHERS
    directions = [args.direction] if args.direction else DIRECTIONS
    vias = [args.via] if args.via else VIAS
    with tempfile.TemporaryDirectory() as tmp:
        d = Path(tmp)
        procs = Procs(d)
        try:
            s = Setup(Path(args.build).resolve(), d, procs)
            # rate[(cipher, via, direction)] = MiB/s of each run
            rate = {}
            for run in range(args.runs):
                for cipher in ciphers:
                    for via in vias:
                        for direction in directions:
                            secs = transfer(s, via, cipher, direction, size)
                            rate.setdefault((cipher, via, direction), []).append(mib / secs)
                            if args.runs > 1:
                                print(f"run {run + 1}: {cipher:32} {via:6} {direction:8} {mib / secs:7.0f} MiB/s ({secs:.2f} s)",
                                      flush=True)
            med = {k: statistics.median(v) for k, v in rate.items()}
            label = "MiB/s" if args.runs == 1 else f"MiB/s, median of {args.runs}"
            print(f"{'cipher':32} {'jump host':9} " + " ".join(f"{d:>9}" for d in directions) + f"   ({label})")
            for cipher in ciphers:
                for via in vias:
                    print(f"{cipher:32} {via:9} " + " ".join(f"{med[(cipher, via, d)]:9.0f}" for d in directions))
            if len(vias) == 2:
                print("ratio relay/sshd (higher is better for the relay):")
                for cipher in ciphers:
                    print(f"  {cipher:32} " + "  ".join(
                        f"{d} {med[(cipher, 'relay', d)] / med[(cipher, 'sshd', d)]:.2f}" for d in directions))
        finally:
            procs.stop_all()


def holders(args):
    import asyncio
    n = args.clients
    with tempfile.TemporaryDirectory() as tmp:
        d = Path(tmp)
        procs = Procs(d)
        sink_port = free_port()

        # A TCP server standing in for the machine's SSH daemon: it keeps every
        # connection open and greets it with one line.
        sink = subprocess.Popen([sys.executable, "-c", f"""
import asyncio
async def handle(r, w):
    w.write(b"SSH-2.0-hold\\r\\n")
    await w.drain()
    await r.read()
async def main():
    s = await asyncio.start_server(handle, "127.0.0.1", {sink_port}, backlog=4096)
    async with s:
        await s.serve_forever()
asyncio.run(main())
"""])
        procs.started.append(sink)
        try:
            s = Setup(Path(args.build).resolve(), d, procs, ("--per-ip", str(n + 10), "--max-conns", str(n + 10)),
                      target=sink_port)
            base_rss = rss_mib(s.relay.pid)
            clients = []
            for i in range(n):
                cmd = ["ssh", "-F", s.config, "-p", str(s.relay_port), "-W", f"{s.id}:22", "qs@127.0.0.1"]
                p = subprocess.Popen([str(c) for c in cmd], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
                # The machine learns of a stream with its first bytes: the
                # client speaks first, as an SSH client does.
                p.stdin.write(b"SSH-2.0-bench\r\n")
                p.stdin.flush()
                clients.append(p)
                procs.started.append(p)
                if i % 50 == 49:
                    time.sleep(0.5)
            held = 0
            for p in clients:
                line = p.stdout.readline()
                held += line.startswith(b"SSH-2.0-hold")
            time.sleep(2)
            rss = rss_mib(s.relay.pid)
            threads = len(os.listdir(f"/proc/{s.relay.pid}/task"))
            print(f"clients {n}, forwards holding a greeted channel {held}, relay threads {threads}")
            print(f"relay resident memory: {rss:.0f} MiB (idle before the clients: {base_rss:.0f} MiB)")
        finally:
            procs.stop_all()


def rss_mib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0


def main():
    # A terminated benchmark still stops what it started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=["throughput", "holders"])
    ap.add_argument("--build", default=str(ROOT / "build" / "rel"))
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--clients", type=int, default=1000)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--cipher", choices=CIPHERS)
    ap.add_argument("--direction", choices=DIRECTIONS)
    ap.add_argument("--via", choices=VIAS)
    args = ap.parse_args()
    throughput(args) if args.what == "throughput" else holders(args)


if __name__ == "__main__":
    main()
