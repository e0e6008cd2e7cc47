#include "p2p/transport.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include "p2p_test_util.hpp"

namespace qs::p2p {
namespace {

using namespace qs::p2p::testing;
using namespace asio::experimental::awaitable_operators;

constexpr const char* kAlpn = "quillstream-test/0";

std::vector<std::byte> pattern(std::size_t n, std::uint8_t salt) {
  std::vector<std::byte> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::byte>((i * 131 + salt + (i >> 12)) & 0xff);
  return v;
}

// Address lists built outside coroutines (GCC 12 miscompiles braced lists
// inside co_await expressions).
std::vector<UdpEndpoint> addrs(UdpEndpoint a) { return {a}; }
std::vector<UdpEndpoint> addrs(UdpEndpoint a, UdpEndpoint b) { return {a, b}; }
std::vector<UdpEndpoint> no_addrs() { return {}; }

std::string text_of(std::span<const std::byte> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

std::span<const std::byte> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// Reads until the end of the stream.
awaitable<Result<std::vector<std::byte>>> read_to_end(Stream s, std::size_t chunk = 32768) {
  std::vector<std::byte> all;
  std::vector<std::byte> buf(chunk);
  for (;;) {
    auto n = co_await s.read(buf);
    if (!n) co_return std::move(n).error();
    if (*n == 0) co_return all;
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Machine side: accepts connections and echoes each stream back, upper-
// casing nothing; ends the stream when the peer does. The endpoint is held
// by the test, not by the task: a task left waiting in accept() when the
// test ends would otherwise keep the endpoint (and its thread) alive, and
// that thread would later complete the wait on the test's dead io_context.
awaitable<void> echo_server(Endpoint& ep) {
  for (;;) {
    auto conn = co_await ep.accept();
    if (!conn) co_return;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex,
                   [](std::shared_ptr<Connection> c) -> awaitable<void> {
                     for (;;) {
                       auto s = co_await c->accept_bi();
                       if (!s) co_return;
                       auto data = co_await read_to_end(*s);
                       if (!data) co_return;
                       if (!(co_await s->write_all(*data))) co_return;
                       (void)co_await s->finish();
                     }
                   }(*conn),
                   asio::detached);
  }
}

struct Transport : ::testing::Test {
  asio::io_context ioc;
};

TEST_F(Transport, DialRoundTripsBytesAndBothSidesKnowEachOther) {
  auto m = machine(1, {"other/1", kAlpn});
  auto d = dialer();
  auto res = run_co(ioc, [&]() -> awaitable<std::string> {
    auto conn = co_await d->connect(m->id(), addrs(loopback_v4(*m)), kAlpn);
    if (!conn) co_return std::string("connect: ") + conn.error().one_line();
    auto accepted = co_await m->accept();
    if (!accepted) co_return std::string("accept: ") + accepted.error().one_line();
    EXPECT_EQ((*conn)->remote_id(), m->id());
    EXPECT_EQ((*conn)->alpn(), kAlpn);
    EXPECT_EQ((*accepted)->remote_id(), d->id());
    EXPECT_EQ((*accepted)->alpn(), kAlpn);
    auto s = co_await (*conn)->open_bi();
    if (!s) co_return std::string("open: ") + s.error().one_line();
    if (auto w = co_await s->write_all(bytes_of("hello ")); !w) co_return w.error().one_line();
    if (auto w = co_await s->write_all(bytes_of("machine")); !w) co_return w.error().one_line();
    if (auto f = co_await s->finish(); !f) co_return f.error().one_line();
    auto in = co_await (*accepted)->accept_bi();
    if (!in) co_return std::string("accept_bi: ") + in.error().one_line();
    auto got = co_await read_to_end(*in, 3);
    if (!got) co_return got.error().one_line();
    // Reading on after the end keeps giving 0.
    std::array<std::byte, 4> more{};
    auto again = co_await in->read(more);
    EXPECT_TRUE(again.ok() && *again == 0);
    if (auto w = co_await in->write_all(bytes_of("reply")); !w) co_return w.error().one_line();
    (void)co_await in->finish();
    auto back = co_await read_to_end(*s);
    if (!back) co_return back.error().one_line();
    co_return text_of(*got) + "|" + text_of(*back);
  }());
  EXPECT_EQ(res, "hello machine|reply");
}

TEST_F(Transport, DialOverIpv6Loopback) {
  auto m = machine(2, {kAlpn});
  UdpEndpoint v6;
  for (auto& a : m->local_addrs())
    if (a.address().is_v6()) v6 = UdpEndpoint(asio::ip::make_address("::1"), a.port());
  if (v6.port() == 0) GTEST_SKIP() << "no IPv6";
  auto d = dialer();
  auto res = run_co(ioc, [&]() -> awaitable<std::string> {
    asio::co_spawn(ioc, echo_server(*m), asio::detached);
    auto conn = co_await d->connect(m->id(), addrs(v6), kAlpn);
    if (!conn) co_return conn.error().one_line();
    auto s = co_await (*conn)->open_bi();
    if (!s) co_return s.error().one_line();
    (void)co_await s->write_all(bytes_of("six"));
    (void)co_await s->finish();
    auto back = co_await read_to_end(*s);
    co_return back ? text_of(*back) : back.error().one_line();
  }());
  EXPECT_EQ(res, "six");
}

TEST_F(Transport, WrongIdOrUnknownProtocolIsRefusedAndNothingIsDelivered) {
  auto m = machine(3, {kAlpn});
  auto d = dialer();
  const auto other = Identity::from_seed(seed_of(99)).id;
  const struct {
    EndpointId id;
    std::string alpn;
    std::string expect;
  } cases[] = {
      {other, kAlpn, "handshake failed: peer key does not match the dialed endpoint id"},
      {m->id(), "quillstream-unknown/0", "handshake failed: refused by peer (TLS alert: No supported application protocol could be negotiated)"},
  };
  for (const auto& c : cases) {
    auto res = run_co(ioc, [&]() -> awaitable<std::string> {
      auto conn = co_await d->connect(c.id, addrs(loopback_v4(*m)), c.alpn);
      if (conn) co_return std::string("connected");
      co_return conn.error().one_line();
    }());
    EXPECT_EQ(res, c.expect);
    ioc.restart();
  }
  // The machine never saw a finished handshake.
  auto accepted = run_co(ioc, [&]() -> awaitable<bool> {
    asio::steady_timer t(ioc, 300ms);
    auto r = co_await (m->accept() || t.async_wait(use_awaitable));
    co_return r.index() == 0;
  }());
  EXPECT_FALSE(accepted);
}

TEST_F(Transport, CloseCodeAndReasonReachThePeer) {
  auto m = machine(4, {kAlpn});
  auto d = dialer();
  const struct {
    bool dialer_closes;
    std::uint64_t code;
    std::string reason;
  } cases[] = {{true, 0, "done"}, {false, 42, "machine going away"}, {true, 7, ""}};
  for (const auto& c : cases) {
    auto info = run_co(ioc, [&]() -> awaitable<CloseInfo> {
      auto conn = co_await d->connect(m->id(), addrs(loopback_v4(*m)), kAlpn);
      auto acc = co_await m->accept();
      if (!conn || !acc) throw std::runtime_error("no connection");
      auto& closer = c.dialer_closes ? *conn : *acc;
      auto& peer = c.dialer_closes ? *acc : *conn;
      closer->close(c.code, c.reason);
      auto mine = co_await closer->closed();
      EXPECT_FALSE(mine.by_peer);
      co_return co_await peer->closed();
    }());
    EXPECT_TRUE(info.by_peer);
    EXPECT_TRUE(info.application);
    EXPECT_EQ(info.code, c.code);
    EXPECT_EQ(info.reason, c.reason);
    ioc.restart();
  }
}

TEST_F(Transport, BytesWrittenBeforeCloseStillArrive) {
  auto m = machine(5, {kAlpn});
  auto d = dialer();
  const auto data = pattern(3 << 20, 5);
  auto res = run_co(ioc, [&]() -> awaitable<std::string> {
    auto conn = co_await d->connect(m->id(), addrs(loopback_v4(*m)), kAlpn);
    auto acc = co_await m->accept();
    if (!conn || !acc) co_return std::string("no connection");
    auto s = co_await (*conn)->open_bi();
    (void)co_await s->write_all(data);
    (void)co_await s->finish();
    (*conn)->close(0, "done");
    auto in = co_await (*acc)->accept_bi();
    if (!in) co_return in.error().one_line();
    auto got = co_await read_to_end(*in);
    if (!got) co_return got.error().one_line();
    auto info = co_await (*acc)->closed();
    co_return (*got == data ? std::string("same") : std::string("differs")) + "|" + info.text;
  }());
  EXPECT_EQ(res, "same|closed by peer: code 0 (done)");
}

// The writer finishes and closes while megabytes still wait for the peer's
// flow-control credit; the peer's reader starts only after `pause`. What it
// reads, and how the read ended.
std::string read_after_close(asio::io_context& ioc, std::uint8_t seed, std::chrono::seconds pause) {
  auto m = machine(seed, {kAlpn});
  auto d = dialer();
  // More than the peer's stream window, less than that plus the send buffer:
  // the writes complete, and the rest waits in the closing connection.
  const auto data = pattern(5 << 20, seed);
  return run_co(ioc, [&]() -> awaitable<std::string> {
    auto conn = co_await d->connect(m->id(), addrs(loopback_v4(*m)), kAlpn);
    auto acc = co_await m->accept();
    if (!conn || !acc) co_return std::string("no connection");
    auto s = co_await (*conn)->open_bi();
    if (auto w = co_await s->write_all(data); !w) co_return w.error().one_line();
    (void)co_await s->finish();
    (*conn)->close(0, "done");
    auto in = co_await (*acc)->accept_bi();
    if (!in) co_return in.error().one_line();
    asio::steady_timer t(ioc, pause);
    co_await t.async_wait(use_awaitable);
    auto got = co_await read_to_end(*in);
    if (!got) co_return got.error().one_line();
    co_return *got == data ? std::string("same") : std::string("differs");
  }(), pause + std::chrono::seconds(60));
}

TEST_F(Transport, ClosingWaitsForAPeerThatPausesAndThenReads) {
  // A pause longer than any fixed flush limit, shorter than the idle timeout.
  EXPECT_EQ(read_after_close(ioc, 31, 8s), "same");
}

TEST_F(Transport, ClosingGivesUpOnAPeerThatTakesNothingAndResetsTheStream) {
  // No progress for the whole stall limit (shortened here): the rest is lost,
  // and the reader learns it from a reset, never from a clean end of the
  // stream.
  ::setenv(kStallLimitVariable, "10", 1);
  const auto got = read_after_close(ioc, 32, 40s);
  ::unsetenv(kStallLimitVariable);
  EXPECT_EQ(got, "stream reset by peer (code 1)");
}

TEST_F(Transport, SilentAddressIsCancelledByADeadlineAndAnotherCandidateWins) {
  asio::ip::udp::socket silent(ioc, UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0));
  const UdpEndpoint silent_addr = silent.local_endpoint();
  auto m = machine(6, {kAlpn});
  auto d = dialer();
  auto res = run_co(ioc, [&]() -> awaitable<std::string> {
    asio::steady_timer t(ioc, 300ms);
    const auto start = std::chrono::steady_clock::now();
    auto r = co_await (d->connect(m->id(), addrs(silent_addr), kAlpn) || t.async_wait(use_awaitable));
    const auto took = std::chrono::steady_clock::now() - start;
    if (r.index() != 1) co_return std::string("connect finished first");
    if (took > 3s) co_return std::string("deadline not honoured");
    // Both a silent and a live address: the live one wins.
    auto both = co_await d->connect(m->id(), addrs(silent_addr, loopback_v4(*m)), kAlpn);
    if (!both) co_return both.error().one_line();
    co_return std::string("ok");
  }());
  EXPECT_EQ(res, "ok");
}

TEST_F(Transport, SixteenMebibytesSurvivePacketLoss) {
  auto m = machine(7, {kAlpn});
  auto d = dialer();
  LossyRelay relay(ioc, loopback_v4(*m), 0.05);
  const auto data = pattern(16 << 20, 7);
  auto res = run_co(ioc, [&]() -> awaitable<std::string> {
    asio::co_spawn(ioc, echo_server(*m), asio::detached);
    auto conn = co_await d->connect(m->id(), addrs(relay.address()), kAlpn);
    if (!conn) co_return conn.error().one_line();
    auto s = co_await (*conn)->open_bi();
    if (!s) co_return s.error().one_line();
    // Write and read at the same time from two coroutines.
    std::optional<Result<std::vector<std::byte>>> back;
    asio::co_spawn(
        ioc, [&]() -> awaitable<void> { back = co_await read_to_end(*s); }, asio::detached);
    for (std::size_t off = 0; off < data.size(); off += 1 << 20) {
      auto w = co_await s->write_all(std::span(data).subspan(off, 1 << 20));
      if (!w) co_return w.error().one_line();
    }
    (void)co_await s->finish();
    co_await until_set(back);
    if (!*back) co_return back->error().one_line();
    co_return **back == data ? "same" : "differs";
  }(), std::chrono::seconds(120));
  relay.stop();
  EXPECT_EQ(res, "same");
  EXPECT_GT(relay.dropped(), 100u);
}

TEST_F(Transport, ASlowReaderHoldsTheWriterBack) {
  auto m = machine(8, {kAlpn});
  auto d = dialer();
  const auto chunk = pattern(1 << 20, 8);
  auto res = run_co(ioc, [&]() -> awaitable<std::string> {
    auto conn = co_await d->connect(m->id(), addrs(loopback_v4(*m)), kAlpn);
    auto acc = co_await m->accept();
    if (!conn || !acc) co_return std::string("no connection");
    auto s = co_await (*conn)->open_bi();
    std::size_t written = 0;
    bool stalled = false;
    while (written < (256u << 20)) {
      asio::steady_timer t(ioc, 500ms);
      auto r = co_await (s->write_all(chunk) || t.async_wait(use_awaitable));
      if (r.index() == 1) {
        stalled = true;
        break;
      }
      if (!std::get<0>(r)) co_return std::get<0>(r).error().one_line();
      written += chunk.size();
    }
    if (!stalled) co_return std::string("writer never stalled");
    // Window and buffers bound what went out unread.
    if (written > (48u << 20)) co_return std::string("too much accepted: ") + std::to_string(written);
    // The cancelled write left the stream usable: drain and write more.
    auto in = co_await (*acc)->accept_bi();
    if (!in) co_return in.error().one_line();
    std::optional<Result<std::vector<std::byte>>> got;
    asio::co_spawn(ioc, [&]() -> awaitable<void> { got = co_await read_to_end(*in); }, asio::detached);
    if (auto w = co_await s->write_all(bytes_of("tail")); !w) co_return w.error().one_line();
    (void)co_await s->finish();
    co_await until_set(got);
    if (!*got) co_return got->error().one_line();
    co_return text_of(std::span(**got).last(4)) + " " + std::to_string((**got).size() >= written);
  }());
  EXPECT_EQ(res, "tail 1");
}

// Streams on one connection whose echo has wholly arrived (and so has
// ended) before it is read: reading it must still give the connection's
// credit back, or after a few mebibytes the peer may send nothing more.
TEST_F(Transport, StreamsReadAfterTheyEndedGiveTheConnectionsCreditBack) {
  auto m = machine(23, {kAlpn});
  auto d = dialer();
  asio::co_spawn(ioc, echo_server(*m), asio::detached);
  auto res = run_co(ioc, [&]() -> awaitable<std::string> {
    auto conn = co_await d->connect(m->id(), addrs(loopback_v4(*m)), kAlpn);
    if (!conn) co_return conn.error().one_line();
    std::string out;
    for (int round = 0; round < 12; ++round) {
      const auto data = pattern(1'000'000 + 977 * static_cast<std::size_t>(round), static_cast<std::uint8_t>(round));
      auto s = co_await (*conn)->open_bi();
      if (!s) co_return s.error().one_line();
      if (auto w = co_await s->write_all(data); !w) co_return w.error().one_line();
      if (auto f = co_await s->finish(); !f) co_return f.error().one_line();
      // Let the whole echo arrive and the stream end before reading it.
      asio::steady_timer pause(ioc, 200ms);
      co_await pause.async_wait(use_awaitable);
      asio::steady_timer guard(ioc, 20s);
      auto back = co_await (read_to_end(*s) || guard.async_wait(use_awaitable));
      if (back.index() == 1) co_return out + "stalled in round " + std::to_string(round);
      auto& got = std::get<0>(back);
      if (!got) co_return got.error().one_line();
      out += *got == data ? "=" : "x";
    }
    co_return out;
  }());
  EXPECT_EQ(res, std::string(12, '='));
}

TEST_F(Transport, DroppingTheConnectionClosesItAndPendingReadsFail) {
  auto m = machine(9, {kAlpn});
  auto d = dialer();
  auto res = run_co(ioc, [&]() -> awaitable<std::string> {
    auto acc_task = m->accept();
    auto conn = co_await d->connect(m->id(), addrs(loopback_v4(*m)), kAlpn);
    auto acc = co_await std::move(acc_task);
    if (!conn || !acc) co_return std::string("no connection");
    auto s = co_await (*acc)->open_bi();
    if (!s) co_return s.error().one_line();
    (void)co_await s->write_all(bytes_of("x"));
    auto in = co_await (*conn)->accept_bi();
    if (!in) co_return in.error().one_line();
    std::array<std::byte, 8> buf{};
    auto first = co_await in->read(buf);
    if (!first || *first != 1) co_return std::string("first read");
    std::optional<Result<std::size_t>> pending;
    asio::co_spawn(ioc, [&]() -> awaitable<void> { pending = co_await s->read(buf); }, asio::detached);
    in = Result<Stream>(Error("dropped"));
    conn->reset();
    auto info = co_await (*acc)->closed();
    co_await until_set(pending);
    co_return info.text + "|" + (pending->ok() ? "read ok" : pending->error().one_line());
  }());
  EXPECT_EQ(res.substr(0, res.find('|')), "closed by peer: code 0") << res;
  // The dialer's stream went first (its unfinished side is reset), then the
  // connection; whichever the machine learns of first fails the read.
  const auto read_error = res.substr(res.find('|') + 1);
  EXPECT_TRUE(read_error == "stream reset by peer (code 0)" ||
              read_error == "connection closed: closed by peer: code 0")
      << read_error;
}

TEST_F(Transport, DialOnlyEndpointRefusesIncomingAndAccept) {
  auto relay_side = dialer();
  auto d = dialer();
  auto res = run_co(ioc, [&]() -> awaitable<std::string> {
    auto acc = co_await relay_side->accept();
    EXPECT_FALSE(acc.ok());
    asio::steady_timer t(ioc, 400ms);
    auto r = co_await (d->connect(relay_side->id(), addrs(loopback_v4(*relay_side)), kAlpn) ||
                       t.async_wait(use_awaitable));
    co_return r.index() == 1 ? "no answer" : "answered";
  }());
  EXPECT_EQ(res, "no answer");
}

// --- address lookup --------------------------------------------------------

struct EnvGuard {
  explicit EnvGuard(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
  ~EnvGuard() { unsetenv(name_); }
  const char* name_;
};

std::filesystem::path temp_file(const std::string& text) {
  char tmpl[] = "/tmp/qs-p2p-test-XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd < 0) throw std::runtime_error("mkstemp");
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) throw std::runtime_error("write");
  close(fd);
  return tmpl;
}

TEST_F(Transport, AddressBookFindsTheMachineDespiteBadLines) {
  auto m = machine(10, {kAlpn});
  auto d = dialer();
  const auto addr = socket_address_text(loopback_v4(*m));
  const auto path = temp_file("garbage line\n" + m->id().to_hex() + " not-an-address\n" + m->id().to_hex() + " " +
                              addr + "\n");
  EnvGuard env(kAddressBookVariable, path.string());
  auto res = run_co(ioc, [&]() -> awaitable<std::string> {
    auto conn = co_await d->connect(m->id(), no_addrs(), kAlpn);
    if (!conn) co_return conn.error().one_line();
    auto unknown = co_await d->connect(Identity::from_seed(seed_of(77)).id, no_addrs(), kAlpn);
    co_return unknown ? "found an unknown id" : unknown.error().one_line();
  }());
  std::filesystem::remove(path);
  EXPECT_EQ(res, "no address known for endpoint " + Identity::from_seed(seed_of(77)).id.to_hex() +
                     " (not in the address book, no DNS zone set)");
}

// A dnsmasq serving TXT records on a free loopback port.
class Dnsmasq {
 public:
  Dnsmasq(const std::string& zone, const std::vector<std::pair<std::string, std::string>>& txt) {
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
      {
        asio::io_context io;
        asio::ip::udp::socket probe(io, UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0));
        port_ = probe.local_endpoint().port();
      }
      std::vector<std::string> args = {"/usr/sbin/dnsmasq",      "--keep-in-foreground",   "--no-resolv",
                                       "--no-hosts",             "--conf-file=/dev/null",  "--bind-interfaces",
                                       "--listen-address=127.0.0.1", "--port=" + std::to_string(port_),
                                       "--pid-file",             "--user=" + std::string(getuid() == 0 ? "root" : ""),
                                       "--log-facility=-"};
      if (args[9] == "--user=") args.erase(args.begin() + 9);
      args.push_back("--local=/" + zone + "/");
      for (const auto& [name, value] : txt) args.push_back("--txt-record=" + name + "," + value);
      // The child only calls async-signal-safe functions: the endpoint threads
      // of earlier tests may hold the allocator's lock at the fork.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      const pid_t pid = fork();
      if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 2);
        execv(argv[0], argv.data());
        _exit(127);
      }
      pid_ = pid;
      // Ready when it answers on the port.
      bool up = false;
      for (int i = 0; i < 100 && !up; ++i) {
        std::this_thread::sleep_for(20ms);
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        up = answers();
      }
      if (!up && pid_ > 0) stop();
    }
  }
  ~Dnsmasq() { stop(); }
  bool running() const { return pid_ > 0; }
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  bool answers() {
    // A bound UDP port that refuses a connect-and-send means nobody listens.
    asio::io_context io;
    asio::ip::udp::socket s(io, UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0));
    boost::system::error_code ec;
    s.connect(UdpEndpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    const unsigned char q[] = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1};
    s.send(asio::buffer(q), 0, ec);
    std::this_thread::sleep_for(20ms);
    unsigned char a[512];
    s.non_blocking(true);
    s.receive(asio::buffer(a), 0, ec);
    return !ec;
  }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  pid_t pid_ = -1;
  unsigned short port_ = 0;
};

TEST_F(Transport, DnsTxtRecordsFindTheMachineAndBadEntriesAreSkipped) {
  auto m = machine(11, {kAlpn});
  auto d = dialer();
  const std::string zone = "machines.test";
  const auto name = dns_query_name(m->id(), zone);
  const auto broken = Identity::from_seed(seed_of(12)).id;
  Dnsmasq dns(zone, {{name, "addr=bogus relay=https://relay.example addr=" + socket_address_text(loopback_v4(*m))},
               {dns_query_name(broken, zone), "addr=999.1.1.1:1,junk"}});
  ASSERT_TRUE(dns.running()) << "dnsmasq did not start";
  EnvGuard e1(kDnsZoneVariable, zone);
  EnvGuard e2(kDnsServerVariable, dns.server());
  auto res = run_co(ioc, [&]() -> awaitable<std::string> {
    auto conn = co_await d->connect(m->id(), no_addrs(), kAlpn);
    if (!conn) co_return conn.error().one_line();
    if ((*conn)->remote_id() != m->id()) co_return std::string("wrong peer");
    auto bad = co_await d->connect(broken, no_addrs(), kAlpn);
    if (bad) co_return std::string("connected to broken");
    auto missing = co_await d->connect(Identity::from_seed(seed_of(13)).id, no_addrs(), kAlpn);
    if (missing) co_return std::string("connected to missing");
    co_return bad.error().one_line() + "\n" + missing.error().one_line();
  }());
  EXPECT_EQ(res, "no address known for endpoint " + broken.to_hex() + " (no usable addr= entry at " +
                     dns_query_name(broken, zone) + ")\nno address known for endpoint " +
                     Identity::from_seed(seed_of(13)).id.to_hex() + " (no TXT record at " +
                     dns_query_name(Identity::from_seed(seed_of(13)).id, zone) + ")");
}

TEST_F(Transport, SilentDnsServerGivesAClearError) {
  asio::ip::udp::socket silent(ioc, UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto d = dialer();
  EnvGuard e1(kDnsZoneVariable, "machines.test");
  EnvGuard e2(kDnsServerVariable, socket_address_text(silent.local_endpoint()));
  auto res = run_co(ioc, [&]() -> awaitable<std::string> {
    auto r = co_await d->connect(Identity::from_seed(seed_of(14)).id, no_addrs(), kAlpn);
    co_return r ? "connected" : r.error().one_line();
  }());
  EXPECT_NE(res.find("no answer from DNS server " + socket_address_text(silent.local_endpoint())), std::string::npos)
      << res;
  EXPECT_EQ(res.rfind("looking up _quillstream.", 0), 0u) << res;
}

// Several io_contexts, each run by its own thread, like callers of the
// transport on other executors. Declared before the endpoints of a test so
// that the endpoints stop (completing what waits on these loops) first.
class Loops {
 public:
  explicit Loops(int n) {
    for (int i = 0; i < n; ++i) {
      ios_.push_back(std::make_unique<asio::io_context>());
      work_.push_back(asio::make_work_guard(*ios_.back()));
    }
    for (auto& io : ios_) threads_.emplace_back([&io = *io] { io.run(); });
  }
  ~Loops() {
    for (auto& w : work_) w.reset();
    for (auto& io : ios_) io->stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& operator[](std::size_t i) { return *ios_[i]; }

 private:
  std::vector<std::unique_ptr<asio::io_context>> ios_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

template <class T>
awaitable<std::optional<T>> as_optional(awaitable<T> aw) {
  co_return std::optional<T>(co_await std::move(aw));
}

// Starts `aw` on `io`; the future gives its result on any thread (results
// need not be default-constructible).
template <class T>
std::future<std::optional<T>> start_on(asio::io_context& io, awaitable<T> aw) {
  return asio::co_spawn(io, as_optional(std::move(aw)), asio::use_future);
}

// Runs `aw` on `io` and waits for its result on this thread.
template <class T>
T await_on(asio::io_context& io, awaitable<T> aw) {
  return std::move(*start_on(io, std::move(aw)).get());
}

using Digest = std::array<unsigned char, crypto_generichash_BYTES>;

Digest digest_of(std::span<const std::byte> b) {
  Digest d{};
  crypto_generichash(d.data(), d.size(), reinterpret_cast<const unsigned char*>(b.data()), b.size(), nullptr, 0);
  return d;
}

// Sends `data` on a new stream of `c` and reads the echo back: "=" when
// the echo equals what was sent, else what went wrong.
awaitable<std::string> round_trip(std::shared_ptr<Connection> c, std::vector<std::byte> data) {
  auto s = co_await c->open_bi();
  if (!s) co_return s.error().one_line();
  if (auto w = co_await s->write_all(data); !w) co_return w.error().one_line();
  if (auto f = co_await s->finish(); !f) co_return f.error().one_line();
  auto back = co_await read_to_end(*s);
  if (!back) co_return back.error().one_line();
  co_return digest_of(*back) == digest_of(data) ? "=" : "echo differs (" + std::to_string(back->size()) + " bytes)";
}

// One connection used at once from four threads: each opens streams of its
// own, writes a distinct pattern and reads the echo back.
TEST(TransportThreads, StreamsOfOneConnectionFromSeveralExecutors) {
  constexpr int kCallers = 4;
  constexpr int kStreamsEach = 6;
  Loops loops(kCallers + 1);
  auto m = machine(20, {kAlpn});
  auto d = dialer();
  asio::co_spawn(loops[kCallers], echo_server(*m), asio::detached);
  auto conn = await_on(loops[0], d->connect(m->id(), addrs(loopback_v4(*m)), kAlpn));
  ASSERT_TRUE(conn.ok()) << conn.error().one_line();
  std::shared_ptr<Connection> c = *conn;
  std::vector<std::future<std::string>> results;
  for (int k = 0; k < kCallers; ++k) {
    results.push_back(asio::co_spawn(loops[static_cast<std::size_t>(k)], [c, k]() -> awaitable<std::string> {
      std::string out;
      for (int i = 0; i < kStreamsEach; ++i) {
        const auto data = pattern(static_cast<std::size_t>(100'000 + 7'919 * (k * kStreamsEach + i)),
                                  static_cast<std::uint8_t>(k * 16 + i));
        const std::string r = co_await round_trip(c, data);
        if (r != "=") co_return r;
        out += r;
      }
      co_return out;
    }, asio::use_future));
  }
  for (auto& r : results) EXPECT_EQ(r.get(), std::string(kStreamsEach, '='));
}

// A read waits on one thread while another thread closes the connection:
// the read ends with the close (whichever comes first), and the peer gets
// the code and reason.
TEST(TransportThreads, CloseFromAnotherThreadEndsAPendingRead) {
  Loops loops(2);
  auto m = machine(21, {kAlpn});
  auto d = dialer();
  for (int round = 0; round < 5; ++round) {
    auto accepting = start_on(loops[1], m->accept());
    auto conn = await_on(loops[0], d->connect(m->id(), addrs(loopback_v4(*m)), kAlpn));
    auto acc = std::move(*accepting.get());
    ASSERT_TRUE(conn.ok() && acc.ok());
    // The machine opens a stream; the dialer's side reads it on loop 0.
    auto s = await_on(loops[1], (*acc)->open_bi());
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(await_on(loops[1], s->write_all(bytes_of("x"))).ok());
    auto in = await_on(loops[0], (*conn)->accept_bi());
    ASSERT_TRUE(in.ok());
    Stream reading = *in;
    auto pending = asio::co_spawn(loops[0], [reading]() mutable -> awaitable<std::string> {
      std::array<std::byte, 16> buf{};
      auto first = co_await reading.read(buf);
      if (!first || *first != 1) co_return std::string("first read failed");
      auto next = co_await reading.read(buf);  // nothing more comes: waits for the close
      co_return next ? "read " + std::to_string(*next) : next.error().one_line();
    }, asio::use_future);
    // This thread is neither loop: the dialer closes from here.
    (*conn)->close(7, "bye");
    const std::string read_end = pending.get();
    EXPECT_EQ(read_end.rfind("connection closed", 0), 0u) << read_end;
    auto info = await_on(loops[1], (*acc)->closed());
    EXPECT_TRUE(info.by_peer && info.application) << info.text;
    EXPECT_EQ(info.code, 7u);
    EXPECT_EQ(info.reason, "bye");
  }
}

// One stream, a read pending on one thread while another thread writes and
// finishes it: the reader gets exactly the echo of what was written.
TEST(TransportThreads, FinishOnOneThreadWhileAnotherReads) {
  Loops loops(3);
  auto m = machine(22, {kAlpn});
  auto d = dialer();
  asio::co_spawn(loops[2], echo_server(*m), asio::detached);
  auto conn = await_on(loops[0], d->connect(m->id(), addrs(loopback_v4(*m)), kAlpn));
  ASSERT_TRUE(conn.ok());
  for (int round = 0; round < 8; ++round) {
    auto s = await_on(loops[0], (*conn)->open_bi());
    ASSERT_TRUE(s.ok());
    const auto data = pattern(static_cast<std::size_t>(50'000 * (round + 1)), static_cast<std::uint8_t>(round));
    auto reader = start_on(loops[0], read_to_end(*s));
    auto writer = asio::co_spawn(loops[1], [s = *s, &data]() mutable -> awaitable<std::string> {
      if (auto w = co_await s.write_all(data); !w) co_return w.error().one_line();
      auto f = co_await s.finish();
      co_return f ? std::string("finished") : f.error().one_line();
    }, asio::use_future);
    EXPECT_EQ(writer.get(), "finished");
    auto back = std::move(*reader.get());
    ASSERT_TRUE(back.ok()) << back.error().one_line();
    EXPECT_TRUE(*back == data) << "round " << round << ": " << back->size() << " bytes back";
  }
}

// --- shards ----------------------------------------------------------------

std::shared_ptr<Endpoint> dialer_with_shards(std::size_t n) {
  EndpointOptions o;
  o.shards = n;
  return bind_ok(std::move(o));
}

// Machine side of the shard tests: every accepted connection, in the order
// of acceptance, with the checksum of each stream it received (the stream
// is then echoed back).
struct Received {
  std::mutex mu;
  std::vector<std::shared_ptr<Connection>> conns;
  std::vector<std::pair<std::size_t, Digest>> digests;  // (connection index, checksum)
};

awaitable<void> digest_echo_server(Endpoint& ep, std::shared_ptr<Received> rx) {
  for (;;) {
    auto conn = co_await ep.accept();
    if (!conn) co_return;
    std::size_t index;
    {
      std::lock_guard lk(rx->mu);
      index = rx->conns.size();
      rx->conns.push_back(*conn);
    }
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex,
                   [](std::shared_ptr<Connection> c, std::shared_ptr<Received> rx, std::size_t index) -> awaitable<void> {
                     for (;;) {
                       auto s = co_await c->accept_bi();
                       if (!s) co_return;
                       auto data = co_await read_to_end(*s);
                       if (!data) co_return;
                       {
                         std::lock_guard lk(rx->mu);
                         rx->digests.emplace_back(index, digest_of(*data));
                       }
                       if (!(co_await s->write_all(*data))) co_return;
                       (void)co_await s->finish();
                     }
                   }(*conn, rx, index),
                   asio::detached);
  }
}

// Dials `count` connections one after another; returns them with the
// port each arrived from at the machine (the socket of its shard).
std::vector<std::pair<std::shared_ptr<Connection>, std::uint16_t>> dial_in_turn(Loops& loops, Endpoint& d,
                                                                                Endpoint& m, Received& rx,
                                                                                std::size_t count) {
  std::size_t base;
  {
    std::lock_guard lk(rx.mu);
    base = rx.conns.size();
  }
  std::vector<std::pair<std::shared_ptr<Connection>, std::uint16_t>> out;
  for (std::size_t i = 0; i < count; ++i) {
    auto conn = await_on(loops[0], d.connect(m.id(), addrs(loopback_v4(m)), kAlpn));
    if (!conn) throw std::runtime_error(conn.error().one_line());
    // The machine's accept loop records the connection right after the
    // handshake, before or soon after the dialer learns of it.
    for (;;) {
      {
        std::lock_guard lk(rx.mu);
        if (rx.conns.size() > base + i) {
          out.emplace_back(*conn, rx.conns[base + i]->remote_addr().port());
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return out;
}

// Connections dialed in turn from an endpoint with three shards land on
// the three shards in turn (three source ports, two connections each); all
// six then carry data at once from three caller threads, and the machine
// receives exactly what each sent (checksums compared on both ends).
TEST(TransportShards, ConnectionsOnDifferentShardsCarryDataAtOnce) {
  constexpr std::size_t kShards = 3;
  constexpr std::size_t kConns = 6;
  Loops loops(4);
  auto m = machine(30, {kAlpn});
  auto d = dialer_with_shards(kShards);
  auto rx = std::make_shared<Received>();
  asio::co_spawn(loops[3], digest_echo_server(*m, rx), asio::detached);
  auto conns = dial_in_turn(loops, *d, *m, *rx, kConns);
  std::map<std::uint16_t, std::vector<std::size_t>> per_port;
  for (std::size_t i = 0; i < kConns; ++i) per_port[conns[i].second].push_back(i);
  ASSERT_EQ(per_port.size(), kShards);
  for (auto& [port, which] : per_port) EXPECT_EQ(which.size(), 2u) << "port " << port;

  for (int round = 0; round < 5; ++round) {
    std::vector<std::future<std::string>> results;
    std::vector<Digest> sent;
    for (std::size_t i = 0; i < kConns; ++i) {
      auto data = pattern(1'000'000 + 65'537 * i + 4'099 * static_cast<std::size_t>(round),
                          static_cast<std::uint8_t>(round * 8 + static_cast<int>(i)));
      sent.push_back(digest_of(data));
      results.push_back(asio::co_spawn(loops[i % 3], round_trip(conns[i].first, std::move(data)), asio::use_future));
    }
    for (auto& r : results) EXPECT_EQ(r.get(), "=") << "round " << round;
    std::lock_guard lk(rx->mu);
    ASSERT_EQ(rx->digests.size(), kConns * static_cast<std::size_t>(round + 1));
    for (std::size_t k = kConns * static_cast<std::size_t>(round); k < rx->digests.size(); ++k) {
      const auto& [index, digest] = rx->digests[k];
      EXPECT_TRUE(digest == sent[index]) << "round " << round << ", connection " << index;
    }
  }
}

// Writes on a new stream of `c` without end until the stream fails;
// `written` counts what was queued. Gives the error text.
awaitable<std::string> write_until_failure(std::shared_ptr<Connection> c, std::shared_ptr<std::atomic<std::size_t>> written) {
  auto s = co_await c->open_bi();
  if (!s) co_return s.error().one_line();
  const auto chunk = pattern(64 << 10, 9);
  for (;;) {
    if (auto w = co_await s->write_all(chunk); !w) co_return w.error().one_line();
    written->fetch_add(chunk.size());
  }
}

// Accepts one stream of `c` and reads it until it fails; gives the error.
awaitable<std::string> read_until_failure(std::shared_ptr<Connection> c) {
  auto s = co_await c->accept_bi();
  if (!s) co_return s.error().one_line();
  std::vector<std::byte> buf(64 << 10);
  for (;;) {
    auto n = co_await s->read(buf);
    if (!n) co_return n.error().one_line();
    if (*n == 0) co_return std::string("the stream ended");
  }
}

// Two shards, two connections each (dialed in turn: 0 and 2 on the first
// shard, 1 and 3 on the second). The first shard's connections close in
// the middle of endless streams, one closed by the dialer and one by the
// machine, while the second shard's connections carry large transfers:
// those arrive intact (checksums on both ends), the endless streams end
// with the close, and the first shard then takes the next dial and serves
// it.
TEST(TransportShards, OneShardsConnectionsCloseWhileTheOthersCarryData) {
  for (std::uint8_t round = 0; round < 5; ++round) {
    Loops loops(4);
    auto m = machine(static_cast<std::uint8_t>(40 + round), {kAlpn});
    auto d = dialer_with_shards(2);
    auto rx = std::make_shared<Received>();
    asio::co_spawn(loops[3], digest_echo_server(*m, rx), asio::detached);
    auto conns = dial_in_turn(loops, *d, *m, *rx, 4);
    ASSERT_EQ(conns[0].second, conns[2].second);
    ASSERT_EQ(conns[1].second, conns[3].second);
    ASSERT_NE(conns[0].second, conns[1].second);
    std::shared_ptr<Connection> machine0, machine2;
    {
      std::lock_guard lk(rx->mu);
      machine0 = rx->conns[0];
      machine2 = rx->conns[2];
    }

    std::vector<Digest> sent;
    std::vector<std::future<std::string>> transfers;
    for (std::size_t i : {1u, 3u}) {
      auto data = pattern((12 << 20) + 1'021 * i, static_cast<std::uint8_t>(round * 4 + i));
      sent.push_back(digest_of(data));
      transfers.push_back(asio::co_spawn(loops[i == 1 ? 1 : 2], round_trip(conns[i].first, std::move(data)),
                                         asio::use_future));
    }
    // Connection 0: the machine writes, the dialer reads; connection 2: the
    // dialer writes, the machine reads (its echo waits for an end).
    auto written0 = std::make_shared<std::atomic<std::size_t>>(0);
    auto written2 = std::make_shared<std::atomic<std::size_t>>(0);
    auto reading0 = asio::co_spawn(loops[0], read_until_failure(conns[0].first), asio::use_future);
    auto writing0 = asio::co_spawn(loops[3], write_until_failure(machine0, written0), asio::use_future);
    auto writing2 = asio::co_spawn(loops[0], write_until_failure(conns[2].first, written2), asio::use_future);
    while (*written0 < (2u << 20) || *written2 < (2u << 20)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    conns[0].first->close(5, "by the dialer");
    machine2->close(6, "by the machine");

    EXPECT_EQ(reading0.get(), "connection closed: closed locally: code 5 (by the dialer)");
    EXPECT_EQ(writing0.get(), "connection closed: closed by peer: code 5 (by the dialer)");
    EXPECT_EQ(writing2.get(), "connection closed: closed by peer: code 6 (by the machine)");
    for (auto& r : transfers) EXPECT_EQ(r.get(), "=") << "round " << int(round);
    {
      std::lock_guard lk(rx->mu);
      ASSERT_EQ(rx->digests.size(), 2u);
      for (const auto& [index, digest] : rx->digests) {
        ASSERT_TRUE(index == 1 || index == 3) << "connection " << index << " ended a stream";
        EXPECT_TRUE(digest == sent[index == 1 ? 0 : 1]) << "round " << int(round) << ", connection " << index;
      }
    }

    auto next = dial_in_turn(loops, *d, *m, *rx, 1).front();
    EXPECT_EQ(next.second, conns[0].second) << "the next dial goes to the emptied shard";
    EXPECT_EQ(await_on(loops[1], round_trip(next.first, pattern(300'000, round))), "=");
  }
}

}  // namespace
}  // namespace qs::p2p
