// test-machine: a machine endpoint for tests, demos and benchmarks.
//
//   test-machine --seed-file FILE [--bind IP:PORT]... [--ssh-target HOST:PORT]
//                [--misbehave refuse|stall|close]
//
// FILE holds the identity seed as 64 hexadecimal digits (or 32 raw bytes);
// a missing file is created with a random seed. At start the program prints
// "endpoint-id <hex>" and one "addr <ip:port>" line per bound socket
// (wildcards shown as the loopback address of their family) on standard
// output, then serves until it is killed.
//
// With --ssh-target it accepts "quillstream-ssh/0": every stream the peer
// opens is connected to HOST:PORT over TCP and bytes are copied both ways
// until either side ends. --misbehave changes that for tests: "refuse"
// closes each connection at once (code 1, reason "refused"), "stall"
// accepts streams and never reads or writes them, "close" ends each stream
// at once.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <sodium.h>

#include "core/log.hpp"
#include "p2p/transport.hpp"

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using qs::p2p::Connection;
using qs::p2p::Stream;

namespace {

constexpr const char* kSshAlpn = "quillstream-ssh/0";

struct Options {
  std::string seed_file;
  std::vector<qs::p2p::UdpEndpoint> binds;
  std::optional<std::pair<std::string, std::string>> ssh_target;  // host, port
  std::string misbehave;
};

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "test-machine: " << why << "\n"
            << "usage: test-machine --seed-file FILE [--bind IP:PORT]... [--ssh-target HOST:PORT]\n"
            << "                    [--misbehave refuse|stall|close]\n";
  std::exit(2);
}

Options parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--seed-file") {
      o.seed_file = value();
    } else if (a == "--bind") {
      auto ep = qs::p2p::parse_socket_address(value());
      if (!ep) {
        // Port 0 is fine for a bind.
        const std::string v = argv[i];
        const auto colon = v.rfind(':');
        boost::system::error_code ec;
        std::string host = v.substr(0, colon);
        if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
        auto addr = asio::ip::make_address(host, ec);
        if (colon == std::string::npos || ec || v.substr(colon + 1) != "0") usage(ep.error().one_line());
        o.binds.emplace_back(addr, 0);
      } else {
        o.binds.push_back(*ep);
      }
    } else if (a == "--ssh-target") {
      const std::string v = value();
      const auto colon = v.rfind(':');
      if (colon == std::string::npos || colon == 0 || colon + 1 == v.size()) usage("--ssh-target needs HOST:PORT");
      std::string host = v.substr(0, colon);
      if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
      o.ssh_target = {host, v.substr(colon + 1)};
    } else if (a == "--misbehave") {
      o.misbehave = value();
      if (o.misbehave != "refuse" && o.misbehave != "stall" && o.misbehave != "close")
        usage("--misbehave takes refuse, stall or close");
    } else {
      usage("unknown argument " + a);
    }
  }
  if (o.seed_file.empty()) usage("--seed-file is required");
  return o;
}

std::array<std::uint8_t, 32> load_seed(const std::string& path) {
  std::array<std::uint8_t, 32> seed{};
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    randombytes_buf(seed.data(), seed.size());
    char hex[65];
    sodium_bin2hex(hex, sizeof hex, seed.data(), seed.size());
    const mode_t old = umask(077);
    std::ofstream out(path);
    umask(old);
    out << hex << "\n";
    if (!out) {
      std::cerr << "test-machine: cannot write " << path << "\n";
      std::exit(1);
    }
    return seed;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  if (text.size() == 32) {
    std::copy(text.begin(), text.end(), seed.begin());
    return seed;
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  std::size_t len = 0;
  if (text.size() != 64 ||
      sodium_hex2bin(seed.data(), seed.size(), text.data(), text.size(), nullptr, &len, nullptr) != 0 || len != 32) {
    std::cerr << "test-machine: " << path << " holds neither 64 hexadecimal digits nor 32 bytes\n";
    std::exit(1);
  }
  return seed;
}

// Copies the stream into the socket until the stream ends.
awaitable<void> stream_to_tcp(Stream s, std::shared_ptr<asio::ip::tcp::socket> sock) {
  std::vector<std::byte> buf(32768);
  for (;;) {
    auto n = co_await s.read(buf);
    if (!n || *n == 0) break;
    auto [ec, w] = co_await asio::async_write(*sock, asio::buffer(buf.data(), *n), asio::as_tuple(use_awaitable));
    if (ec) break;
  }
  boost::system::error_code ec;
  sock->shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

awaitable<void> tcp_to_stream(Stream s, std::shared_ptr<asio::ip::tcp::socket> sock) {
  std::vector<std::byte> buf(32768);
  for (;;) {
    auto [ec, n] = co_await sock->async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
    if (ec || n == 0) break;
    auto w = co_await s.write_all(std::span(buf).first(n));
    if (!w) break;
  }
  (void)co_await s.finish();
}

awaitable<void> serve_ssh_stream(Stream s, std::shared_ptr<Connection> conn, Options opts) {
  if (opts.misbehave == "close") {
    (void)co_await s.finish();
    co_return;
  }
  if (opts.misbehave == "stall") {
    // Hold the stream (and the connection) until the peer ends it.
    (void)co_await conn->closed();
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  auto sock = std::make_shared<asio::ip::tcp::socket>(ex);
  asio::ip::tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(opts.ssh_target->first, opts.ssh_target->second,
                                                        asio::as_tuple(use_awaitable));
  boost::system::error_code cec = rec;
  if (!rec) std::tie(cec, std::ignore) = co_await asio::async_connect(*sock, results, asio::as_tuple(use_awaitable));
  if (cec) {
    std::cerr << "test-machine: connecting to " << opts.ssh_target->first << ":" << opts.ssh_target->second << ": "
              << cec.message() << "\n";
    (void)co_await s.finish();
    co_return;
  }
  // Both directions run; the stream handle copies keep it open.
  asio::co_spawn(ex, stream_to_tcp(s, sock), asio::detached);
  co_await tcp_to_stream(s, sock);
}

awaitable<void> serve_connection(std::shared_ptr<Connection> conn, Options opts) {
  if (opts.misbehave == "refuse") {
    conn->close(1, "refused");
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await conn->accept_bi();
    if (!s) co_return;
    if (conn->alpn() == kSshAlpn) asio::co_spawn(ex, serve_ssh_stream(*s, conn, opts), asio::detached);
  }
}

awaitable<void> accept_loop(std::shared_ptr<qs::p2p::Endpoint> ep, Options opts) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto conn = co_await ep->accept();
    if (!conn) {
      std::cerr << "test-machine: " << conn.error().one_line() << "\n";
      co_return;
    }
    asio::co_spawn(ex, serve_connection(*conn, opts), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  qs::log::init_logging();
  Options opts = parse_args(argc, argv);
  qs::p2p::EndpointOptions eo;
  eo.secret_seed = load_seed(opts.seed_file);
  eo.bind_addrs = opts.binds;
  if (opts.ssh_target) eo.accept_alpns.push_back(kSshAlpn);
  if (eo.accept_alpns.empty()) usage("nothing to serve: give --ssh-target");
  auto ep = qs::p2p::Endpoint::bind(std::move(eo));
  if (!ep) {
    std::cerr << "test-machine: " << ep.error().one_line() << "\n";
    return 1;
  }
  std::printf("endpoint-id %s\n", (*ep)->id().to_hex().c_str());
  for (auto a : (*ep)->local_addrs()) {
    if (a.address().is_unspecified())
      a.address(a.address().is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                                    : asio::ip::address(asio::ip::address_v4::loopback()));
    std::printf("addr %s\n", qs::p2p::socket_address_text(a).c_str());
  }
  std::fflush(stdout);
  asio::io_context ioc;
  asio::co_spawn(ioc, accept_loop(*ep, opts), asio::detached);
  ioc.run();
  return 1;
}
