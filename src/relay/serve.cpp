#include "relay/serve.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "aiproxy/service.hpp"

namespace qs::relay {

namespace asio = boost::asio;

Result<Services> prepare_services(const Cli&, const HostKey&) { return Services{}; }

Result<void> start_ai_proxy(asio::any_io_executor ex, const Cli& cli) {
  aiproxy::AiProxyOptions o;
  o.http = cli.http.value_or("");
  o.ai_upstream = cli.ai_upstream;
  o.ai_origins = cli.ai_origins;
  o.ai_max_inflight = cli.ai_max_inflight;
  return aiproxy::start_ai_proxy(std::move(ex), o);
}

namespace {

// Accepts connections until accepting fails. The SSH service is not part of
// this build yet, so each connection is closed at once.
asio::awaitable<Result<void>> accept_loop(asio::ip::tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error(ec.message());
    socket.close();
  }
}

}  // namespace

Result<void> serve(asio::io_context& ctx, Services, UniqueFd listener, const Cli&, const std::string&) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) < 0) return Error::from_errno(errno);
  asio::ip::tcp::acceptor acceptor(ctx, addr.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(),
                                   listener.release());
  return asio::co_spawn(ctx, accept_loop(acceptor), asio::use_future).get();
}

}  // namespace qs::relay
