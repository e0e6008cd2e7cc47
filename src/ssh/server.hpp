// The SSH server: accept loop, one thread per connection owning its libssh
// session, and the hooks through which the relay answers a connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/accept.hpp"
#include "core/error.hpp"
#include "ssh/channel.hpp"
#include "ssh/settings.hpp"

namespace qs::ssh {

// Initialises the SSH library once per process.
void init_library();

// A public key or certificate as the client offered it.
struct OfferedKey {
  std::string type;  // e.g. "ssh-ed25519", "ssh-ed25519-cert-v01@openssh.com"
  std::string blob;  // wire encoding (for a certificate: the whole certificate)
  bool is_certificate = false;
};

// A hook's answer to a signed login: `disconnect` refuses it and ends the
// connection with the handler's `disconnect_message`, which the client shows
// (a refusal the user can do nothing about but wait, told in words).
enum class AuthDecision { accept, reject, disconnect };

// Reasons for refusing a channel open.
enum class OpenFailure : std::uint32_t {
  administratively_prohibited = 1,
  connect_failed = 2,
  resource_shortage = 4,
};
// The standard description of a reason, e.g. "Connect failed".
std::string_view open_failure_description(OpenFailure reason);

// A channel open waiting for its answer. Thread-safe; answered at most once.
// Dropped unanswered, it is refused with `connect_failed`.
class PendingOpen {
 public:
  struct State;
  PendingOpen() = default;
  explicit PendingOpen(std::shared_ptr<State> s) : s_(std::move(s)) {}

  bool valid() const { return s_ != nullptr; }
  // Confirms the open; the handle, or an error when the connection or the
  // open is gone.
  boost::asio::awaitable<Result<ChannelHandle>> accept();
  // Refuses it with the reason, its description and language tag "en".
  void refuse(OpenFailure reason);
  // Completes when the SSH connection has ended (at once without an open);
  // cancellable, so that the work that would answer the open can be raced
  // against it and given up with the connection. One waiter.
  boost::asio::awaitable<void> wait_connection_end();

 private:
  std::shared_ptr<State> s_;
};

// The answer to a channel request. Sent only when the client asked for a
// reply, and at most once; a request left unanswered gets no reply.
class RequestReply {
 public:
  virtual ~RequestReply() = default;
  virtual Result<void> success() = 0;
  virtual Result<void> failure() = 0;
  // A handle on the request's channel.
  virtual ChannelHandle channel() = 0;
};

// The relay's hooks for one connection, called one at a time on the
// connection thread.
class Handler {
 public:
  virtual ~Handler() = default;
  // A signed login with a plain key / a certificate, after the library has
  // verified the signature with the offered (certified) key.
  virtual AuthDecision publickey_auth(const std::string& user, const OfferedKey& key) = 0;
  virtual AuthDecision certificate_auth(const std::string& user, const OfferedKey& cert) = 0;
  // An unsigned query for a certificate: whether it may be used at all.
  virtual bool certificate_usable(const OfferedKey& cert) = 0;
  // The text sent with the disconnect after a login hook said `disconnect`.
  virtual std::string disconnect_message() const { return "login refused"; }

  // Every hook below may fail; the error ends the session.
  virtual Result<void> session_channel_open(ChannelHandle channel) = 0;
  virtual Result<void> direct_tcpip_open(PendingOpen open, const std::string& host, std::uint32_t port,
                                         const std::string& originator, std::uint32_t originator_port) = 0;
  virtual Result<void> exec_request(ChannelId id, std::string_view command, RequestReply& reply) = 0;
  virtual Result<void> shell_request(ChannelId id, RequestReply& reply) = 0;
  virtual Result<void> subsystem_request(ChannelId id, const std::string& name, RequestReply& reply) = 0;
  virtual Result<void> channel_eof(ChannelId id) = 0;
};

using Peer = std::optional<boost::asio::ip::tcp::endpoint>;
using NewClient = std::function<std::unique_ptr<Handler>(const Peer& peer)>;
using SessionErrorHook = std::function<void(const Error& error)>;

// Whether an accept error is worth retrying rather than ending the server.
using net::is_transient_accept_error;

// Serves SSH on the listener until accepting fails for good; returns that
// failure. `on_session_error` runs on the awaiting executor, between accepts.
boost::asio::awaitable<Error> run_ssh_server(std::shared_ptr<const Settings> settings,
                                             boost::asio::ip::tcp::acceptor& listener, NewClient new_client,
                                             SessionErrorHook on_session_error);

// The number of connection threads running now (for tests and benchmarks).
std::size_t live_connections();

// Shuts every connection's socket down and waits, at most `wait`, until all
// connection threads have ended; whether they have. For the server's end,
// after its accept loop has returned: their work no longer reaches the
// executors that go next.
bool end_connections(std::chrono::milliseconds wait);

}  // namespace qs::ssh
