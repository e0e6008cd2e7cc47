// Helpers for loopback tests of the transport.
#pragma once

#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "p2p/transport.hpp"

namespace qs::p2p::testing {

// With the log filter variable set, tests log like the program does.
inline const bool kLogging = [] {
  // An inline variable has one instance in the whole program, so the setup runs once however many
  // test sources include this header.
  if (std::getenv(qs::log::kFilterVariable)) qs::log::init_logging();
  return true;
}();

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;

// Runs a coroutine to its end on a fresh io_context (at most `limit`).
template <class T>
T run_co(asio::io_context& ioc, awaitable<T> aw, std::chrono::seconds limit = std::chrono::seconds(60)) {
  // Held in an optional so that T needs no default constructor.
  std::optional<T> out;
  std::exception_ptr err;
  bool finished = false;
  asio::co_spawn(ioc, std::move(aw), [&](std::exception_ptr e, T v) {
    finished = true;
    err = e;
    if (!e) out.emplace(std::move(v));
    // Ends run_for as soon as the result is in, even while spawned servers still wait. The context
    // stays stopped afterwards, so a caller must call restart() before the next run_co on it, or
    // that run returns at once and is reported as not finished.
    ioc.stop();
  });
  ioc.run_for(limit);
  if (err) std::rethrow_exception(err);
  if (!finished) throw std::runtime_error("test coroutine did not finish in time");
  return std::move(*out);
}

// Waits (polling the test's own loop) until a spawned task filled `slot`.
template <class T>
awaitable<void> until_set(const std::optional<T>& slot) {
  // The slot is read without a lock, so the task that fills it must run on this same loop. Each
  // timer wait hands control back to the loop so that the task can progress.
  while (!slot) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
    co_await t.async_wait(use_awaitable);
  }
}

inline std::array<std::uint8_t, 32> seed_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> s{};
  s.fill(b);
  return s;
}

inline UdpEndpoint loopback_v4(const Endpoint& ep) {
  for (auto& a : ep.local_addrs())
    if (a.address().is_v4()) return UdpEndpoint(asio::ip::make_address("127.0.0.1"), a.port());
  throw std::runtime_error("no IPv4 socket");
}

inline std::shared_ptr<Endpoint> bind_ok(EndpointOptions opts) {
  auto r = Endpoint::bind(std::move(opts));
  if (!r) throw std::runtime_error(r.error().one_line());
  return *r;
}

inline std::shared_ptr<Endpoint> machine(std::uint8_t seed, std::vector<std::string> alpns) {
  EndpointOptions o;
  o.secret_seed = seed_of(seed);
  o.accept_alpns = std::move(alpns);
  return bind_ok(std::move(o));
}

// Keeps the default options; the tests expect accept() to fail on such an endpoint.
inline std::shared_ptr<Endpoint> dialer() { return bind_ok({}); }

// A UDP relay between one client and one server that drops a share of the
// datagrams in each direction.
class LossyRelay {
 public:
  LossyRelay(asio::io_context& ioc, UdpEndpoint server, double loss)
      : front_(ioc, UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0)),
        back_(ioc, UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0)),
        server_(server),
        loss_(loss) {
    // Both pumps use this object until a receive fails, so it must stay in place while ioc runs.
    // stop() closes the sockets, which makes the waiting receives fail and the pumps return.
    asio::co_spawn(ioc, pump_front(), asio::detached);
    asio::co_spawn(ioc, pump_back(), asio::detached);
  }
  UdpEndpoint address() const { return front_.local_endpoint(); }
  std::size_t dropped() const { return dropped_; }
  void stop() {
    boost::system::error_code ec;
    front_.close(ec);
    back_.close(ec);
  }

 private:
  bool drop() {
    // One draw per datagram, so a loss of 0.05 drops about one in twenty. Both directions share
    // the generator; its fixed seed repeats the draws, but which datagram meets which draw depends
    // on timing.
    if (std::uniform_real_distribution<double>(0, 1)(rng_) < loss_) {
      ++dropped_;
      return true;
    }
    return false;
  }
  awaitable<void> pump_front() {
    // Larger than the biggest UDP payload, so no datagram is cut short.
    std::vector<char> buf(70000);
    for (;;) {
      UdpEndpoint from;
      auto [ec, n] = co_await front_.async_receive_from(asio::buffer(buf), from, asio::as_tuple(use_awaitable));
      if (ec) co_return;
      // Noted even if the datagram is then dropped. Replies go to the latest sender, so the relay
      // serves one client at a time.
      client_ = from;
      // The server sees back_ as the client's address and answers there. A send error is ignored
      // and acts as more loss, without being counted in dropped_.
      if (!drop()) back_.send_to(asio::buffer(buf.data(), n), server_, 0, ec);
    }
  }
  awaitable<void> pump_back() {
    std::vector<char> buf(70000);
    for (;;) {
      UdpEndpoint from;
      auto [ec, n] = co_await back_.async_receive_from(asio::buffer(buf), from, asio::as_tuple(use_awaitable));
      if (ec) co_return;
      // A datagram that arrives before any client is known is discarded uncounted, as client_ is
      // tested before drop().
      if (client_ && !drop()) front_.send_to(asio::buffer(buf.data(), n), *client_, 0, ec);
    }
  }
  asio::ip::udp::socket front_;
  asio::ip::udp::socket back_;
  UdpEndpoint server_;
  std::optional<UdpEndpoint> client_;
  double loss_;
  std::mt19937 rng_{12345};
  std::size_t dropped_ = 0;
};

}  // namespace qs::p2p::testing
