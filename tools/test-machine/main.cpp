// test-machine: a machine endpoint for tests, demos and benchmarks.
//
//   test-machine --seed-file FILE [--bind IP:PORT]... [--ssh-target HOST:PORT]
//                [--misbehave refuse|stall|close] [enrollment options]
//   test-machine --help
//
// FILE holds the identity seed as 64 hexadecimal digits (or 32 raw bytes);
// a missing file is created with a random seed. At start the program prints
// "endpoint-id <hex>" and one "addr <ip:port>" line per bound socket
// (wildcards shown as the loopback address of their family) on standard
// output, then serves until it is killed.
//
// With --ssh-target it accepts "quillstream-ssh/0": every stream the peer
// opens is connected to HOST:PORT over TCP and bytes are copied both ways
// until either side ends; a stream that is reset or lost instead of finished
// resets the TCP connection. --misbehave changes that for tests: "refuse"
// closes each connection at once (code 1, reason "refused"), "stall"
// accepts streams and never reads or writes them, "close" ends each stream
// at once.
//
// It always accepts "quillstream/0", the enrollment conversation, and prints
// "token <enrollment token>" after the "addr" lines: a token naming its id
// and its direct addresses. Enrollment options:
//   --enroll-secret HEX       the token's secret (default: 16 random bytes)
//   --enroll-expires-at SECS  expiry in Unix seconds (default: now + 3600)
//   --enroll-expires-in SECS  expiry relative to now
//   --enroll-read-only        access mode read-only (default read/write)
//   --enroll-host-name NAME   host name told to the relay (default test-machine.lan)
//   --enroll-ssh-host-key FILE  public key of the SSH server behind, for known_hosts
//   --enroll-misbehave rejected|error|unexpected|oversized|damaged|silent|close|trickle
// Each enrollment request is logged as an "enroll: ..." line on standard output.
// With --token-only it prints "endpoint-id" and a token that names only the
// --token-addr addresses, and ends without binding or serving anything.
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <ctime>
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
#include "enroll_serve.hpp"
#include "p2p/transport.hpp"

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using qs::p2p::Connection;
using qs::p2p::Stream;

namespace {

constexpr const char* kSshAlpn = "quillstream-ssh/0";
constexpr const char* kEnrollAlpn = "quillstream/0";

struct Options {
  std::string seed_file;
  std::vector<qs::p2p::UdpEndpoint> binds;
  std::optional<std::pair<std::string, std::string>> ssh_target;  // host, port
  std::string misbehave;
  std::vector<qs::p2p::UdpEndpoint> token_addrs;  // added to the token as given
  bool token_only = false;
  qs::testmachine::EnrollOptions enroll;
  std::optional<std::uint64_t> enroll_expires_at, enroll_expires_in;
  std::shared_ptr<const qs::sshkey::Ed25519KeyPair> identity;
};

constexpr const char* kUsage =
    "usage: test-machine --seed-file FILE [--bind IP:PORT]... [--ssh-target HOST:PORT]\n"
    "                    [--misbehave refuse|stall|close] [--enroll-... options]\n";

constexpr const char* kHelp =
    "A machine endpoint on the peer-to-peer transport, for tests and demos. It prints\n"
    "\"endpoint-id <hex>\", one \"addr <ip:port>\" line per bound socket and \"token <token>\",\n"
    "then serves until it is killed.\n"
    "\n"
    "  --seed-file FILE          identity seed: 64 hexadecimal digits or 32 bytes; a missing\n"
    "                            file is created with a random seed (required)\n"
    "  --bind IP:PORT            UDP address to bind, port 0 for any (repeatable;\n"
    "                            default: 0.0.0.0 and [::], any port)\n"
    "  --ssh-target HOST:PORT    accept SSH streams and connect each to this TCP address\n"
    "                            (e.g. a local sshd)\n"
    "  --misbehave MODE          refuse (close each connection), stall (never read or\n"
    "                            write) or close (end each stream at once)\n"
    "  --enroll-secret HEX       the token's secret (default: 16 random bytes)\n"
    "  --enroll-expires-at SECS  the token's expiry in Unix seconds (default: now + 3600)\n"
    "  --enroll-expires-in SECS  the token's expiry relative to now\n"
    "  --enroll-read-only        read-only access in issued certificates (default read/write)\n"
    "  --enroll-host-name NAME   host name told to the relay (default test-machine.lan)\n"
    "  --enroll-ssh-host-key FILE  public host key of the SSH server behind, for known_hosts\n"
    "  --enroll-misbehave MODE   rejected, error, unexpected, oversized, damaged, silent,\n"
    "                            close or trickle (one skipped reply a second, for ever):\n"
    "                            a faulty enrollment answer\n"
    "  --token-addr IP:PORT      one more direct address for the token, as given (port 0\n"
    "                            and wildcards allowed; repeatable)\n"
    "  --token-only              print the endpoint id and a token naming only the\n"
    "                            --token-addr addresses, then end without serving\n"
    "  -h, --help                this text\n";

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "test-machine: " << why << "\n" << kUsage << "(test-machine --help lists the options)\n";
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
    if (a == "--help" || a == "-h") {
      std::cout << kUsage << "\n" << kHelp;
      std::exit(0);
    } else if (a == "--seed-file") {
      o.seed_file = value();
    } else if (a == "--bind") {
      // Port 0 is fine for a bind.
      auto ep = qs::p2p::parse_any_socket_address(value());
      if (!ep) usage(ep.error().one_line());
      o.binds.push_back(*ep);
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
    } else if (a == "--enroll-secret") {
      const std::string v = value();
      o.enroll.secret.assign(v.size() / 2, 0);
      std::size_t len = 0;
      if (v.size() % 2 || sodium_hex2bin(o.enroll.secret.data(), o.enroll.secret.size(), v.data(), v.size(), nullptr,
                                         &len, nullptr) != 0)
        usage("--enroll-secret takes hexadecimal digits");
    } else if (a == "--enroll-expires-at" || a == "--enroll-expires-in") {
      const std::string v = value();
      if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) usage(a + " takes seconds");
      (a == "--enroll-expires-at" ? o.enroll_expires_at : o.enroll_expires_in) = std::stoull(v);
    } else if (a == "--enroll-read-only") {
      o.enroll.access_mode = 1;
    } else if (a == "--enroll-host-name") {
      o.enroll.host_name = value();
    } else if (a == "--enroll-ssh-host-key") {
      const std::string path = value();
      std::ifstream in(path);
      std::getline(in, o.enroll.ssh_host_key);
      if (!in && o.enroll.ssh_host_key.empty()) usage("cannot read " + path);
    } else if (a == "--enroll-misbehave") {
      auto m = qs::testmachine::parse_enroll_misbehaviour(value());
      if (!m) {
        usage("--enroll-misbehave takes rejected, error, unexpected, oversized, damaged, silent, close or trickle");
      }
      o.enroll.misbehaviour = *m;
    } else if (a == "--token-addr") {
      auto ep = qs::p2p::parse_any_socket_address(value());
      if (!ep) usage(ep.error().one_line());
      o.token_addrs.push_back(*ep);
    } else if (a == "--token-only") {
      o.token_only = true;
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

// Bytes copied in one step each way: an SSH window arrives as one burst,
// and every step costs a round trip to the transport's thread.
constexpr std::size_t kCopyBufferSize = 256 * 1024;

// Copies the stream into the socket until the stream ends. A stream that
// breaks off (reset by the peer, or its connection lost) reaches the service
// as a TCP reset, never as an orderly end: a cut transfer must not look whole.
awaitable<void> stream_to_tcp(Stream s, std::shared_ptr<asio::ip::tcp::socket> sock) {
  std::vector<std::byte> buf(kCopyBufferSize);
  boost::system::error_code ec;
  for (;;) {
    auto n = co_await s.read(buf);
    if (!n) {
      sock->set_option(asio::socket_base::linger(true, 0), ec);
      sock->close(ec);
      co_return;
    }
    if (*n == 0) break;
    auto [wec, w] = co_await asio::async_write(*sock, asio::buffer(buf.data(), *n), asio::as_tuple(use_awaitable));
    if (wec) break;
  }
  sock->shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

awaitable<void> tcp_to_stream(Stream s, std::shared_ptr<asio::ip::tcp::socket> sock) {
  std::vector<std::byte> buf(kCopyBufferSize);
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
  // The SSH daemon waits for the client's small window adjustments: no
  // holding them back until earlier bytes are acknowledged.
  boost::system::error_code nec;
  sock->set_option(asio::ip::tcp::no_delay(true), nec);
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

awaitable<void> serve_any(std::shared_ptr<Connection> conn, Options opts) {
  if (conn->alpn() == kEnrollAlpn) {
    co_await qs::testmachine::serve_enroll_connection(conn, *opts.identity, opts.enroll);
  } else {
    co_await serve_connection(conn, opts);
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
    asio::co_spawn(ex, serve_any(*conn, opts), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  // A test that stops reading our output must not end the machine.
  std::signal(SIGPIPE, SIG_IGN);
  qs::log::init_logging();
  Options opts = parse_args(argc, argv);
  qs::p2p::EndpointOptions eo;
  eo.secret_seed = load_seed(opts.seed_file);
  opts.identity = std::make_shared<const qs::sshkey::Ed25519KeyPair>(
      qs::sshkey::Ed25519KeyPair::from_seed(*eo.secret_seed).value());
  if (opts.enroll.secret.empty()) {
    opts.enroll.secret.resize(16);
    randombytes_buf(opts.enroll.secret.data(), opts.enroll.secret.size());
  }
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  opts.enroll.expires_at = opts.enroll_expires_at ? *opts.enroll_expires_at
                                                  : now + (opts.enroll_expires_in ? *opts.enroll_expires_in : 3600);
  if (opts.token_only) {
    const qs::p2p::EndpointId id(opts.identity->public_key());
    std::printf("endpoint-id %s\ntoken %s\n", id.to_hex().c_str(),
                qs::testmachine::enroll_token(id.bytes(), opts.token_addrs, opts.enroll).c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  eo.bind_addrs = opts.binds;
  if (opts.ssh_target) eo.accept_alpns.push_back(kSshAlpn);
  eo.accept_alpns.push_back(kEnrollAlpn);
  auto ep = qs::p2p::Endpoint::bind(std::move(eo));
  if (!ep) {
    std::cerr << "test-machine: " << ep.error().one_line() << "\n";
    return 1;
  }
  std::printf("endpoint-id %s\n", (*ep)->id().to_hex().c_str());
  std::vector<qs::p2p::UdpEndpoint> shown;
  for (auto a : (*ep)->local_addrs()) {
    if (a.address().is_unspecified())
      a.address(a.address().is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                                    : asio::ip::address(asio::ip::address_v4::loopback()));
    std::printf("addr %s\n", qs::p2p::socket_address_text(a).c_str());
    shown.push_back(a);
  }
  shown.insert(shown.end(), opts.token_addrs.begin(), opts.token_addrs.end());
  std::printf("token %s\n", qs::testmachine::enroll_token((*ep)->id().bytes(), shown, opts.enroll).c_str());
  std::fflush(stdout);
  asio::io_context ioc;
  asio::co_spawn(ioc, accept_loop(*ep, opts), asio::detached);
  ioc.run();
  return 1;
}
