"""What a stranger can hold after logging in as `enroll` with any key:
connections logged in without a machine certificate are capped per source
and overall (a certificate holder from elsewhere still logs in and forwards
meanwhile), and requests a connection may repeat without end (refused
forwards, enrollment requests) write a bounded number of log lines."""
import re
import socket

import paramiko
import pytest

from test_before_login import count_fds, count_threads, limited_relay
from test_enroll_made_up_tokens import rss_kib
from test_faults import Site, needs_machine
from test_jump import Relay, keygen, wait_until

# At a descriptor limit of 1024: 128 logins as enroll at once, 16 of them
# from one source (the pre-login caps at that limit: 128 and 32).
NOFILE = 1024
ANONYMOUS_TOTAL = 128
ANONYMOUS_PER_SOURCE = 16
PER_SOURCE_REFUSAL = (f"too many logins as enroll from your address right now (at most {ANONYMOUS_PER_SOURCE} at "
                      "once); try again when one of them has ended")
TOTAL_REFUSAL = (f"too many logins as enroll on this relay right now (at most {ANONYMOUS_TOTAL} at once); "
                 "try again in a moment")


def enroll_login(port, source, key, host="127.0.0.1", family=socket.AF_INET, sock=None):
    """A paramiko connection from `source` logged in as enroll; None when
    the relay does not let it log in."""
    if sock is None:
        sock = socket.socket(family, socket.SOCK_STREAM)
        sock.settimeout(60)
        sock.bind((source, 0))
        sock.connect((host, port))
    t = paramiko.Transport(sock)
    try:
        t.start_client(timeout=60)
        t.auth_publickey("enroll", key)
    except (paramiko.SSHException, EOFError, OSError):
        t.close()
        return None
    if not t.is_authenticated():
        t.close()
        return None
    return t


def stock_enroll(relay, key, source):
    """Stock ssh from `source`, logged in as enroll: (exit status, stdout, stderr)."""
    r = relay.ssh("-T", "-b", source, "-i", key, "enroll@127.0.0.1")
    return r.returncode, r.stdout, r.stderr.decode(errors="replace")


@needs_machine
def test_logins_without_a_certificate_are_capped_per_source_and_overall(procs, relay_bin, tmp_path):
    site = Site(procs, tmp_path, "a")
    book = tmp_path / "addresses"
    book.write_text(site.machine.address_book.read_text())
    relay = limited_relay(procs, relay_bin, tmp_path, NOFILE, QUILLSTREAM_TRANSPORT_ADDRS=str(book))
    pid = relay.proc.p.pid
    key_path = keygen(tmp_path / "stranger")
    key = paramiko.Ed25519Key.from_private_key_file(str(key_path))
    fds_before, threads_before, rss_before = count_fds(pid), count_threads(pid), rss_kib(relay.proc)
    held = []
    try:
        # One address logs in far more often than its share, each login left
        # idle: 16 stay, every other one is refused.
        tries = [enroll_login(relay.port, "127.0.0.2", key) for _ in range(3 * ANONYMOUS_PER_SOURCE)]
        held += [t for t in tries if t]
        assert len(held) == ANONYMOUS_PER_SOURCE
        # A stock client from there is told why, in words.
        status, out, err = stock_enroll(relay, key_path, "127.0.0.2")
        assert (status, out) == (255, b""), err
        assert PER_SOURCE_REFUSAL in err, err
        # Seven more addresses take their shares: 128 in all, and a login
        # from yet another address is refused for the overall cap.
        for i in range(3, 10):
            more = [enroll_login(relay.port, f"127.0.0.{i}", key) for _ in range(ANONYMOUS_PER_SOURCE + 2)]
            assert sum(1 for t in more if t) == ANONYMOUS_PER_SOURCE
            held += [t for t in more if t]
        assert len(held) == ANONYMOUS_TOTAL
        status, out, err = stock_enroll(relay, key_path, "127.0.0.10")
        assert status == 255 and TOTAL_REFUSAL in err, err

        # A certificate holder is not counted there: it logs in and forwards.
        r = site.run(relay, "echo", "still-in")
        assert (r.returncode, r.stdout) == (0, b"still-in\n"), r.stderr

        # What the held logins take is bounded: two descriptors and a thread
        # each (the relay's forward and its transport's left some room).
        assert "Too many open files" not in relay.log()
        assert count_threads(pid) <= threads_before + ANONYMOUS_TOTAL + 8, count_threads(pid)
        assert count_fds(pid) <= fds_before + 2 * ANONYMOUS_TOTAL + 16, count_fds(pid)
        # Some 0.7 MiB each in the sanitizer build (128 held: +90 MiB).
        grown = rss_kib(relay.proc) - rss_before
        assert grown < ANONYMOUS_TOTAL * 1280, f"the relay grew by {grown} KiB"
        # The refusals are logged, a line at a time per interval.
        refusals = [l for l in relay.log().splitlines() if "login as enroll refused" in l]
        assert 1 <= len(refusals) <= 4, refusals
        assert re.search(r"  WARN quillstream_relay: Some\(127\.0\.0\.2:\d+\): login as enroll refused: too many "
                         rf"logins as enroll \({ANONYMOUS_PER_SOURCE} of at most {ANONYMOUS_TOTAL}; "
                         rf"{ANONYMOUS_PER_SOURCE} from this source, at most {ANONYMOUS_PER_SOURCE}\)\n",
                         relay.log()), relay.log()[-3000:]
    finally:
        for t in held:
            t.close()
    # Their places come back as they end.
    assert wait_until(lambda: stock_enroll(relay, key_path, "127.0.0.2")[1] == relay.banner(), 60)
    assert relay.proc.p.poll() is None


# ---- log lines a logged-in client can repeat -------------------------------------------------

def test_repeated_refusals_write_a_bounded_log(procs, relay_bin, tmp_path):
    relay = Relay(procs, relay_bin, tmp_path)
    key = paramiko.Ed25519Key.from_private_key_file(str(keygen(tmp_path / "stranger")))
    t = enroll_login(relay.port, "127.0.0.1", key)
    assert t is not None
    forwards, execs = 2000, 100
    target = "ab" * 32
    try:
        # Every open is still refused with reason 1.
        for _ in range(forwards):
            with pytest.raises(paramiko.ChannelException) as refused:
                t.open_channel("direct-tcpip", (target, 22), ("127.0.0.1", 0), timeout=60)
            assert refused.value.code == 1
        # Enrollment requests with a token of nothing: each is answered.
        for _ in range(execs):
            ch = t.open_session(timeout=60)
            ch.exec_command("quillstream" + "a" * 40)
            assert ch.recv_exit_status() == 1
            ch.close()
    finally:
        t.close()

    def told(what):
        """Lines written one by one, and those said to be left out."""
        log = relay.log()
        left_out = sum(int(n) for n in re.findall(rf"Some\(127\.0\.0\.1:\d+\): (\d+) more {what} not logged one by "
                                                  r"one\n", log))
        return log, left_out

    # Five of each are written, then a count per ten seconds, and the rest
    # when the connection ends.
    assert wait_until(lambda: told(r"refused forwards \(not proven by certificate\)")[1] == forwards - 5, 30), \
        relay.log()[-3000:]
    log, _ = told("")
    assert len(re.findall(r"  WARN quillstream_relay: Some\(127\.0\.0\.1:\d+\): refused forward to " + target
                          + r":22 \(not proven by certificate\)\n", log)) == 5
    assert wait_until(lambda: told(r"enrollment requests \(exec, scp, sftp\)")[1] == execs - 5, 30), \
        relay.log()[-3000:]
    assert len(re.findall(r"  INFO quillstream_relay: Some\(127\.0\.0\.1:\d+\): exec enrollment ", log)) == 5
    # 2,100 requests: a few KiB of log, not one line each.
    assert len(log) < 16 * 1024, len(log)
    assert relay.proc.p.poll() is None
