// Transport benchmark on loopback: one stream carrying SIZE bytes (default
// 1 GiB) from a dialer to a machine, and the latency of COUNT handshakes.
//
//   p2p-bench [--bytes N] [--handshakes COUNT]
//
// Prints "throughput <MB/s> MB/s (<bytes> bytes in <s> s)" and
// "handshake min/median/p90 <ms>/<ms>/<ms> ms over <COUNT>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "p2p/transport.hpp"

namespace asio = boost::asio;
using asio::awaitable;
using namespace qs::p2p;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kAlpn = "quillstream-bench/0";

// Machine side: counts the bytes of each stream and answers with the count
// once the stream ends.
awaitable<void> sink(std::shared_ptr<Endpoint> ep) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto conn = co_await ep->accept();
    if (!conn) co_return;
    // The lambda captures nothing and takes the connection as a parameter, which the coroutine
    // frame keeps. A capture would live in the lambda object, which is gone after this loop round
    // while the coroutine still runs.
    auto serve = [](std::shared_ptr<Connection> c) -> awaitable<void> {
      for (;;) {
        auto s = co_await c->accept_bi();
        if (!s) co_return;
        std::vector<std::byte> buf(256 << 10);
        std::uint64_t total = 0;
        // A read error and a zero-byte read both end the count, so the dialer is told whatever
        // arrived up to then.
        for (;;) {
          auto n = co_await s->read(buf);
          if (!n || *n == 0) break;
          total += *n;
        }
        // The count travels in the host's own byte order, which works because both endpoints run
        // in this process.
        std::memcpy(buf.data(), &total, sizeof total);
        (void)co_await s->write_all(std::span(buf).first(sizeof total));
        (void)co_await s->finish();
      }
    };
    asio::co_spawn(ex, serve(*conn), asio::detached);
  }
}

// Takes the port of the first IPv4 address the endpoint reports and pairs it with 127.0.0.1. The
// list is empty when there is no IPv4 address.
std::vector<UdpEndpoint> loopback_of(const Endpoint& m) {
  for (auto& a : m.local_addrs())
    if (a.address().is_v4()) return {UdpEndpoint(asio::ip::make_address("127.0.0.1"), a.port())};
  return {};
}

// Runs the throughput part, then the handshakes, and returns the process exit code. Any failed
// step ends it with 1.
awaitable<int> bench(std::shared_ptr<Endpoint> m, std::shared_ptr<Endpoint> d, std::uint64_t bytes, int count) {
  const auto addrs = loopback_of(*m);
  auto conn = co_await d->connect(m->id(), addrs, kAlpn);
  if (!conn) {
    std::fprintf(stderr, "connect: %s\n", conn.error().one_line().c_str());
    co_return 1;
  }
  auto s = co_await (*conn)->open_bi();
  if (!s) co_return 1;
  std::vector<std::byte> chunk(1 << 20);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::byte>(i * 7);
  const auto start = Clock::now();
  std::uint64_t sent = 0;
  while (sent < bytes) {
    // The last write is cut to what remains: 2,500,000 bytes go out as two chunks of 1,048,576 and
    // one of 402,848.
    const auto n = std::min<std::uint64_t>(chunk.size(), bytes - sent);
    auto w = co_await s->write_all(std::span(chunk).first(n));
    if (!w) {
      std::fprintf(stderr, "write: %s\n", w.error().one_line().c_str());
      co_return 1;
    }
    sent += n;
  }
  (void)co_await s->finish();
  std::uint64_t got = 0;
  std::array<std::byte, 8> ack{};
  std::size_t have = 0;
  // The 8-byte count may arrive in pieces, so reading goes on until it is whole or the stream
  // ends.
  while (have < ack.size()) {
    auto n = co_await s->read(std::span(ack).subspan(have));
    if (!n || *n == 0) break;
    have += *n;
  }
  // The clock stops only after the count is back, so the time covers delivery to the sink and not
  // just handing bytes to the local stream.
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::memcpy(&got, ack.data(), sizeof got);
  if (got != bytes) {
    std::fprintf(stderr, "machine counted %llu bytes of %llu\n", static_cast<unsigned long long>(got),
                 static_cast<unsigned long long>(bytes));
    co_return 1;
  }
  std::printf("throughput %.0f MB/s (%llu bytes in %.3f s)\n", static_cast<double>(bytes) / secs / 1e6,
              static_cast<unsigned long long>(bytes), secs);
  (*conn)->close(0, "done");

  std::vector<double> ms;
  // Handshakes run one after another, and each close comes after t1, outside the measured span.
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    auto c = co_await d->connect(m->id(), addrs, kAlpn);
    const auto t1 = Clock::now();
    if (!c) {
      std::fprintf(stderr, "handshake %d: %s\n", i, c.error().one_line().c_str());
      co_return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    (*c)->close(0, "done");
  }
  std::sort(ms.begin(), ms.end());
  // Indexes into the sorted times: with 200 samples the median is entry 100 and p90 is entry 180.
  // A count of 0 leaves nothing to index, so the line is skipped.
  if (!ms.empty())
    std::printf("handshake min/median/p90 %.2f/%.2f/%.2f ms over %d\n", ms.front(), ms[ms.size() / 2],
                ms[ms.size() * 9 / 10], count);
  std::fflush(stdout);
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  qs::log::init_logging();
  std::uint64_t bytes = 1ull << 30;
  int count = 200;
  // Arguments are read as flag and value pairs. An unknown flag is skipped along with its value,
  // and a last flag without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--bytes")) bytes = std::stoull(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--handshakes")) count = std::stoi(argv[i + 1]);
  }
  EndpointOptions mo;
  mo.accept_alpns = {kAlpn};
  // Port 0 lets the system pick a free port; loopback_of later reads the chosen one from the
  // endpoint.
  mo.bind_addrs = {UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0)};
  auto m = Endpoint::bind(mo);
  EndpointOptions dopt;
  dopt.bind_addrs = {UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0)};
  auto d = Endpoint::bind(dopt);
  if (!m || !d) return 1;
  asio::io_context ioc;
  asio::co_spawn(ioc, sink(*m), asio::detached);
  int rc = 1;
  asio::co_spawn(ioc, bench(*m, *d, bytes, count), [&](std::exception_ptr, int r) {
    rc = r;
    // The sink keeps waiting for another connection, so run would not return by itself once the
    // benchmark is done.
    ioc.stop();
  });
  ioc.run();
  return rc;
}
