// The relay's services after start-up: the peer-to-peer endpoint, the SSH
// server settings and accept loop, and the optional AI proxy.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include "core/cli.hpp"
#include "core/error.hpp"
#include "core/hostkey.hpp"
#include "relay/listener.hpp"
#include "ssh/settings.hpp"

namespace qs::p2p {
class Endpoint;
}

namespace qs::relay {

class MachineDialer;

// What start-up prepares before the listener is bound.
struct Services {
  std::shared_ptr<p2p::Endpoint> endpoint;
  std::shared_ptr<MachineDialer> dialer;  // forwards reach machines through it
  std::shared_ptr<const ssh::Settings> ssh_settings;
};

// Binds the peer-to-peer endpoint and builds the SSH server settings. The
// endpoint runs one transport thread per worker (at most one per CPU)
// unless the transport's shard variable says otherwise.
Result<Services> prepare_services(const Cli& cli, const HostKey& key, std::size_t workers);

// Builds the AI proxy's HTTP client, prints its line and starts its listener
// as a detached task. Only a failure to build the client is returned.
Result<void> start_ai_proxy(boost::asio::any_io_executor ex, const Cli& cli);

// Creates the connection limits and the server record, then runs the SSH
// accept loop on `ctx` until accepting fails; returns that failure. Each
// connection's tasks run on the executor `next_executor` gives it.
Result<void> serve(boost::asio::io_context& ctx, std::function<boost::asio::any_io_executor()> next_executor,
                   Services services, UniqueFd listener, const Cli& cli, const std::string& known_hosts_line);

}  // namespace qs::relay
