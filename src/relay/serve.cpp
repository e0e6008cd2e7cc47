/*
 * Prepares what the relay needs before it listens, then runs the SSH accept loop and takes
 * everything down again. prepare_services() makes the endpoint, the dialer that reaches machines
 * through it and the SSH settings; serve() joins them with the bound listener in one RelayServer
 * record and blocks until accepting fails. The optional AI proxy is started separately and runs
 * beside the loop.
 */
#include "relay/serve.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "aiproxy/service.hpp"
#include "relay/memory.hpp"
#include "relay/server.hpp"
#include "relay/startup.hpp"
#include "ssh/server.hpp"

#if QS_WITH_P2P
#include "p2p/transport.hpp"
#include "relay/p2p_machine.hpp"
#endif

namespace qs::relay {

namespace asio = boost::asio;

// How long the end of the relay waits for its connection threads.
constexpr std::chrono::seconds kConnectionsEndWait{10};


#if !QS_WITH_P2P
namespace {

// Without the peer-to-peer transport no machine can be reached: every dial
// fails, so proven forwards get "Connect failed" and the failed-connect WARN.
class NoTransport final : public MachineDialer {
 public:
  // Accepts any text, so a malformed id is not told apart here and fails in connect() like a valid
  // one.
  Result<void> check_endpoint_id(std::string_view) override { return ok(); }
  asio::awaitable<Result<std::shared_ptr<MachineConnection>>> connect(std::string_view, std::string) override {
    co_return Error("the peer-to-peer transport is not part of this build");
  }
};

}  // namespace
#endif

Result<Services> prepare_services(const Cli&, const HostKey& key, [[maybe_unused]] std::size_t workers) {
  Services s;
#if QS_WITH_P2P
  // A fresh random identity at every start; no accepted protocols: the
  // relay only dials.
  p2p::EndpointOptions options;
  // A set variable leaves options.shards untouched. Otherwise 16 workers on 8 CPUs give 8 shards,
  // and an unknown CPU count, reported as 0, is taken as 1.
  if (!std::getenv(p2p::kShardsVariable)) {
    const std::size_t cpus = std::max(1u, std::thread::hardware_concurrency());
    options.shards = std::clamp<std::size_t>(workers, 1, cpus);
  }
  // Binding can throw as well as return an error; the lambda turns both into one Result for the
  // check below.
  auto endpoint = [&options]() -> Result<std::shared_ptr<p2p::Endpoint>> {
    try {
      return p2p::Endpoint::bind(std::move(options));
    } catch (const std::exception& e) {
      // Out of descriptors, memory or threads while making its sockets or thread.
      return Error(e.what());
    }
  }();
  if (!endpoint.ok()) return std::move(endpoint).error().context("binding the peer-to-peer endpoint");
  s.endpoint = std::move(*endpoint);
  s.dialer = p2p_dialer(s.endpoint);
#else
  s.dialer = std::make_shared<NoTransport>();
#endif
  auto grace = login_grace_time(std::getenv(kLoginGraceVariable));
  if (!grace) return std::move(grace).error();
  auto idle = inactivity_timeout(std::getenv(kInactivityTimeoutVariable));
  if (!idle) return std::move(idle).error();
  s.ssh_settings = ssh::relay_settings(private_key_text(key), *grace, *idle);
  return s;
}

Result<void> start_ai_proxy(asio::any_io_executor ex, const Cli& cli) {
  aiproxy::AiProxyOptions o;
  o.http = cli.http.value_or("");
  o.ai_upstream = cli.ai_upstream;
  o.ai_origins = cli.ai_origins;
  o.ai_max_inflight = cli.ai_max_inflight;
  return aiproxy::start_ai_proxy(std::move(ex), o);
}

Result<void> serve(asio::io_context& ctx, std::function<asio::any_io_executor()> next_executor, Services services,
                   UniqueFd listener, const Cli& cli, const std::string& known_hosts_line) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  // The acceptor must be told the protocol of the descriptor it adopts, so the family is read from
  // the bound socket. release() then leaves `listener` holding -1, and the acceptor alone owns the
  // descriptor.
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) < 0) return Error::from_errno(errno);
  asio::ip::tcp::acceptor acceptor(ctx, addr.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(),
                                   listener.release());
  RelayServer relay;
  relay.public_name = cli.public_name;
  relay.known_hosts_line = known_hosts_line;
  relay.endpoint = services.endpoint;
  // Each RelayConnection keeps its own copy of this record; limits held by shared_ptr are counted
  // in one place across all the copies.
  relay.limits = std::make_shared<ConnectionLimits>();
  relay.enroll_admission = enroll::make_exchange_admission();
  relay.anonymous = std::make_shared<net::SourceLimit>(services.ssh_settings->max_anonymous,
                                                       services.ssh_settings->max_anonymous_per_source);
  relay.anonymous_refusals =
      std::make_shared<log::LogBudget>(log::Level::Warn, log::kRelay, "", "refused logins as enroll", 1);
  relay.per_ip = static_cast<std::size_t>(cli.per_ip);
  relay.max_conns = static_cast<std::size_t>(cli.max_conns);
  relay.dialer = services.dialer;
  relay.executor = ctx.get_executor();
  relay.next_executor = std::move(next_executor);
  return_free_memory_periodically(ctx.get_executor(), std::chrono::seconds(10));
  // Blocks the calling thread, so another thread must be running `ctx`, or the loop never starts.
  // The loop holds `acceptor` by reference, which this wait keeps alive.
  Error failure =
      asio::co_spawn(ctx, run_ssh_server(services.ssh_settings, acceptor, std::move(relay)), asio::use_future).get();
  // The runtime's executors go once this returns: first every thread that
  // posts to them ends (the connection threads, then the transport's).
  boost::system::error_code ec;
  // The error_code form does not throw, so a failed close cannot skip the steps below.
  acceptor.close(ec);
  // The wait is bounded: relay_main() checks for connections still live afterwards and then keeps
  // the runtime.
  ssh::end_connections(kConnectionsEndWait);
#if QS_WITH_P2P
  if (services.endpoint) services.endpoint->stop();
#endif
  return failure;
}

}  // namespace qs::relay
