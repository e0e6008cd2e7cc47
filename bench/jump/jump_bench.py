#!/usr/bin/python3
"""Benchmarks of the jump host, everything on loopback.

throughput: 1 GiB through `ssh -J` via the relay to a real sshd behind the
  test machine, side by side in one run with OpenSSH's sshd as the jump host
  for the same target; upload, download and echo, per cipher.
holders: N concurrent jump clients, each holding one forwarded channel open,
  and the relay's resident memory.
concurrent: N clients forwarding at once (N = 1, 4, 8, 16), all to one
  machine and each to its own machine, via the relay and via sshd in one
  run: aggregate MiB/s, the ratio, and the CPU-seconds each jump host spent
  per GiB forwarded (from /proc). Each run's line also gives the machines'
  CPU-seconds per GiB and the whole system's (every process: clients,
  machines, target); the relay's path has two QUIC ends more than sshd's,
  and once the CPUs are all busy the whole system's cost per GiB is what
  sets the aggregate. --baseline runs a second relay built from other
  sources (e.g. the commit before a change) alongside. --jump-cpus puts the
  jump hosts on those CPUs and everything else (clients, machines, target)
  on the rest, as if the machines and clients were other hosts: the jump
  host is then measured at the capacity of the CPUs it was given.

  bench/jump/jump_bench.py throughput [--size-mib 1024] [--build build/rel] [--runs N]
      [--cipher aes128-gcm@openssh.com|chacha20-poly1305@openssh.com]
      [--direction upload|download|echo] [--via relay|sshd]
  (--runs repeats every case and reports the median; each run is printed
  as it ends, so a slow outlier shows.)
  bench/jump/jump_bench.py holders [--clients 1000] [--build build/rel]
  bench/jump/jump_bench.py concurrent [--counts 1,4,8,16] [--size-mib 256] [--build build/rel]
      [--baseline build/before] [--targets one,each] [--direction upload|download] [--runs N]
      [--jump-cpus 0-1]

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


def pinned(args, cpus):
    """`args` run on the given CPUs (a taskset list such as "0-1"), or anywhere."""
    return ["taskset", "-c", cpus, *args] if cpus else list(args)


def cpu_set(cpus):
    """The CPU numbers of a taskset list such as "0-1,4"."""
    out = set()
    for part in cpus.split(","):
        lo, _, hi = part.partition("-")
        out.update(range(int(lo), int(hi or lo) + 1))
    return out


def other_cpus(cpus):
    """The CPUs not in the taskset list `cpus`, as a list for taskset."""
    rest = sorted(set(os.sched_getaffinity(0)) - cpu_set(cpus))
    if not rest:
        raise SystemExit(f"--jump-cpus {cpus} leaves no CPU for the clients and machines")
    return ",".join(map(str, rest))


def sshd(procs, d, name, user_pub, extra="", cpus=None):
    # SHLVL=1 in the sessions: bash then skips the user's ~/.bashrc, which it
    # otherwise runs for every command over SSH. On a developer machine that
    # file can cost more CPU than the transfer itself (pyenv's set-up: 1.4 s
    # a login here), and it would be charged to every client in the batch.
    Path("/run/sshd").mkdir(exist_ok=True)
    host = keygen(d / f"{name}_host")
    port = free_port()
    (d / f"{name}_auth").write_text(Path(user_pub).read_text())
    cfg = d / f"{name}_config"
    cfg.write_text(f"Port {port}\nListenAddress 127.0.0.1\nHostKey {host}\nPidFile {d}/{name}.pid\n"
                   f"AuthorizedKeysFile {d}/{name}_auth\nStrictModes no\nUsePAM no\nMaxStartups 2000\n"
                   f"MaxSessions 2000\nPasswordAuthentication no\nSetEnv SHLVL=1\n{extra}")
    procs.start(pinned(["/usr/sbin/sshd", "-D", "-e", "-f", cfg], cpus), name)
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
    args.size_mib = args.size_mib or 1024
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


def cpu_seconds(pid):
    """CPU time of a process and of its children it has reaped."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    utime, stime, cutime, cstime = (int(x) for x in fields[11:15])
    return (utime + stime + cutime + cstime) / os.sysconf("SC_CLK_TCK")


def busy_cpu_seconds():
    """CPU time the whole machine spent busy (everything but idle and I/O wait)."""
    fields = [int(x) for x in Path("/proc/stat").read_text().split("\n", 1)[0].split()[1:]]
    return (sum(fields[:8]) - fields[3] - fields[4]) / os.sysconf("SC_CLK_TCK")


def wait_children_gone(pid, timeout=20):
    """Waits until `pid` has reaped its children (their time is then counted)."""
    end = time.monotonic() + timeout
    path = Path(f"/proc/{pid}/task/{pid}/children")
    while time.monotonic() < end and path.read_text().strip():
        time.sleep(0.05)


class Fleet:
    """The jump hosts and machines of the concurrent case: one user key and
    certificate per machine, every machine forwarding to one target sshd,
    a relay (and optionally a baseline relay) and an sshd jump host."""

    def __init__(self, build, baseline, d, procs, machines, jump_cpus=None):
        self.d = d
        self.procs = procs
        self.jump_cpus = jump_cpus
        self.far_cpus = other_cpus(jump_cpus) if jump_cpus else None
        self.keys = []
        self.ids = []
        self.machine_pids = []
        users = []
        for i in range(machines):
            user = keygen(d / f"user{i}")
            mkey = keygen(d / f"machine{i}")
            (d / f"seed{i}").write_text(ed25519_seed(mkey).hex())
            subprocess.run(["ssh-keygen", "-q", "-s", mkey, "-I", f"bench{i}", "-n", "x", "-V", "-5m:+1d",
                            f"{user}.pub"], check=True)
            self.keys.append(user)
            users.append(Path(f"{user}.pub").read_text())
        (d / "users.pub").write_text("".join(users))
        self.target_port = sshd(procs, d, "target", d / "users.pub", cpus=self.far_cpus)
        book = []
        for i in range(machines):
            self.machine_pids.append(procs.start(pinned([build / "tools/test-machine/test-machine", "--seed-file",
                                                         d / f"seed{i}", "--bind", "127.0.0.1:0", "--ssh-target",
                                                         f"127.0.0.1:{self.target_port}"], self.far_cpus),
                                                 f"machine{i}").pid)
            m = wait_for_text(d / f"machine{i}.out", r"endpoint-id ([0-9a-f]{64})\naddr (\S+)")
            self.ids.append(m.group(1))
            book.append(f"{m.group(1)} {m.group(2)}\n")
        (d / "book").write_text("".join(book))
        self.relays = {"relay": self.relay(build, "relay")}
        if baseline:
            self.relays["baseline"] = self.relay(baseline, "baseline")
        self.jump_port = sshd(procs, d, "jump", d / "users.pub", "AllowTcpForwarding yes\n", cpus=jump_cpus)
        self.jump_pid = procs.started[-1].pid

    def relay(self, build, name):
        port = free_port()
        env = os.environ.copy()
        env["QUILLSTREAM_TRANSPORT_ADDRS"] = str(self.d / "book")
        env["NO_COLOR"] = "1"
        if self.jump_cpus:
            # As many workers (and so transport threads) as CPUs it was given.
            env["QUILLSTREAM_RELAY_WORKER_THREADS"] = str(len(cpu_set(self.jump_cpus)))
        p = self.procs.start(pinned([build / "quillstream-relay", "--listen", f"127.0.0.1:{port}", "--state",
                                     self.d / f"state-{name}", "--public", "bench.test", "--per-ip", "1000",
                                     "--max-conns", "1000"], self.jump_cpus), name, env=env)
        wait_for_text(self.d / f"{name}.out", "clients: ssh -J")
        return port, p.pid

    def ssh(self, via, cipher, machine):
        me = getpass.getuser()
        key = self.keys[machine]
        config = self.d / f"ssh_config_{machine}"
        if not config.exists():
            config.write_text(f"Host *\n  BatchMode yes\n  StrictHostKeyChecking no\n"
                              f"  UserKnownHostsFile /dev/null\n  IdentityFile {key}\n"
                              f"  CertificateFile {key}-cert.pub\n  LogLevel ERROR\n  Ciphers {cipher}\n")
        base = ["ssh", "-F", str(config)]
        if via == "sshd":
            return base + ["-J", f"{me}@127.0.0.1:{self.jump_port}", "-p", str(self.target_port), f"{me}@127.0.0.1"]
        port = self.relays[via][0]
        return base + ["-J", f"qs@127.0.0.1:{port}", "-p", str(self.target_port), f"{me}@{self.ids[machine]}"]

    def jump_cpu(self, via):
        if via == "sshd":
            wait_children_gone(self.jump_pid)
            return cpu_seconds(self.jump_pid)
        return cpu_seconds(self.relays[via][1])

    def machines_cpu(self):
        return sum(cpu_seconds(p) for p in self.machine_pids)

    def run(self, via, cipher, direction, n, spread, size):
        """N transfers at once; returns (aggregate MiB/s, jump host CPU-s per GiB,
        the machines' CPU-s per GiB, the whole system's busy CPU-s per GiB)."""
        cmds = []
        for i in range(n):
            ssh = " ".join(self.ssh(via, cipher, i if spread else 0))
            if direction == "upload":
                cmds.append(f"head -c {size} /dev/zero | {ssh} 'cat > /dev/null'")
            else:
                cmds.append(f"{ssh} 'head -c {size} /dev/zero' > /dev/null")
        cpu0 = self.jump_cpu(via)
        mcpu0 = self.machines_cpu()
        busy0 = busy_cpu_seconds()
        start = time.monotonic()
        ps = [subprocess.Popen(pinned(["sh", "-c", c], self.far_cpus), stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE) for c in cmds]
        self.procs.started.extend(ps)
        errs = [p.communicate()[1] for p in ps]
        secs = time.monotonic() - start
        for p, e in zip(ps, errs):
            if p.returncode != 0:
                raise RuntimeError(f"{via}: a client failed: {e.decode(errors='replace')}")
        busy = busy_cpu_seconds() - busy0
        time.sleep(0.3)  # let the jump host finish its share of the closing
        cpu = self.jump_cpu(via) - cpu0
        mcpu = self.machines_cpu() - mcpu0
        gib = n * size / (1 << 30)
        return n * size / (1 << 20) / secs, cpu / gib, mcpu / gib, busy / gib


def concurrent(args):
    args.size_mib = args.size_mib or 256
    size = args.size_mib * 1024 * 1024
    counts = [int(x) for x in args.counts.split(",")]
    targets = args.targets.split(",")
    directions = [args.direction] if args.direction else ["upload", "download"]
    cipher = args.cipher or CIPHERS[0]
    with tempfile.TemporaryDirectory() as tmp:
        d = Path(tmp)
        procs = Procs(d)
        try:
            machines = max(counts) if "each" in targets else 1
            f = Fleet(Path(args.build).resolve(), Path(args.baseline).resolve() if args.baseline else None, d,
                      procs, machines, args.jump_cpus)
            vias = list(f.relays) + ["sshd"]
            # res[(n, target, direction, via)] = [(MiB/s, CPU-s/GiB), ...]
            res = {}
            for run in range(args.runs):
                for n in counts:
                    for target in targets:
                        if n == 1 and target == "each" and "one" in targets:
                            continue  # the same as one client to one machine
                        for direction in directions:
                            for via in vias:
                                r = f.run(via, cipher, direction, n, target == "each", size)
                                res.setdefault((n, target, direction, via), []).append(r)
                                print(f"run {run + 1}: N={n:2} {target:4} {direction:8} {via:8} {r[0]:7.0f} MiB/s "
                                      f"{r[1]:5.2f} CPU-s/GiB (machines {r[2]:5.2f}, whole system {r[3]:5.2f})",
                                      flush=True)
            print(f"\n{cipher}, {args.size_mib} MiB per client, "
                  f"median of {args.runs}; load {os.getloadavg()[0]:.1f}"
                  + (f"; jump hosts on CPUs {args.jump_cpus}, the rest on {f.far_cpus}" if args.jump_cpus else ""))
            head = "".join(f" {v + ' MiB/s':>15}" for v in vias) + "".join(f" {v + '/sshd':>14}" for v in vias[:-1])
            head += "".join(f" {v + ' CPU-s/GiB':>19}" for v in vias)
            head += "".join(f" {v + ' system':>16}" for v in vias)
            print(f"{'N':>3} {'machines':8} {'direction':9}" + head)
            for n in counts:
                for target in targets:
                    if (n, target, directions[0], vias[0]) not in res:
                        continue
                    for direction in directions:
                        med = {v: [statistics.median(x[i] for x in res[(n, target, direction, v)]) for i in range(4)]
                               for v in vias}
                        line = "".join(f" {med[v][0]:15.0f}" for v in vias)
                        line += "".join(f" {med[v][0] / med['sshd'][0]:14.2f}" for v in vias[:-1])
                        line += "".join(f" {med[v][1]:19.2f}" for v in vias)
                        line += "".join(f" {med[v][3]:16.2f}" for v in vias)
                        print(f"{n:3} {('1' if target == 'one' else str(n)):8} {direction:9}" + line)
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
    ap.add_argument("what", choices=["throughput", "holders", "concurrent"])
    ap.add_argument("--build", default=str(ROOT / "build" / "rel"))
    ap.add_argument("--size-mib", type=int, help="per transfer (default: 1024; concurrent: 256 per client)")
    ap.add_argument("--clients", type=int, default=1000)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--cipher", choices=CIPHERS)
    ap.add_argument("--direction", choices=DIRECTIONS)
    ap.add_argument("--via", choices=VIAS)
    ap.add_argument("--counts", default="1,4,8,16")
    ap.add_argument("--targets", default="one,each")
    ap.add_argument("--baseline")
    ap.add_argument("--jump-cpus", help="concurrent: the jump hosts' CPUs (taskset list); the rest run elsewhere")
    args = ap.parse_args()
    {"throughput": throughput, "holders": holders, "concurrent": concurrent}[args.what](args)


if __name__ == "__main__":
    main()
