// The jump host: the record shared by every connection (RelayServer), the
// per-connection handler (RelayConnection) whose hooks the SSH layer calls,
// and the accept loop that ties them together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.hpp"
#include "core/log_budget.hpp"
#include "core/source_limit.hpp"
#include "enroll/context.hpp"
#include "relay/keyed_hash.hpp"
#include "relay/limits.hpp"
#include "relay/machine.hpp"
#include "scp/delivery.hpp"
#include "ssh/server.hpp"

namespace qs::p2p {
class Endpoint;
}

namespace qs::relay {

inline constexpr std::string_view kJumpAlpn = "quillstream-ssh/0";
inline constexpr std::chrono::seconds kDialTimeout{20};
// A bridge's step: the most the machine-to-client direction reads at once
// (two such writes may be in flight), and twice what the client-to-machine
// direction joins into one write. A jump client's data arrives in bursts of
// a whole SSH window: small steps (each a round trip between threads) would
// stretch every burst and so the window's round trip.
inline constexpr std::size_t kBridgeBufferSize = 256 * 1024;

struct RelayServer {
  std::string public_name;  // the --public text as given
  std::string known_hosts_line;
  std::shared_ptr<p2p::Endpoint> endpoint;
  std::shared_ptr<ConnectionLimits> limits;
  // Enrollment exchanges running per client address, counted apart from
  // the forwards (none: not counted).
  std::shared_ptr<enroll::ExchangeAdmission> enroll_admission;
  // Connections logged in as `enroll` (without a machine certificate), per
  // client source and overall; each holds its place until it ends (none:
  // not counted). Certificate logins are never counted here.
  std::shared_ptr<net::SourceLimit> anonymous;
  // The warnings about `enroll` logins refused for the cap above, shared by
  // all connections: one line at a time per interval.
  std::shared_ptr<log::LogBudget> anonymous_refusals;
  std::size_t per_ip = 16;
  std::size_t max_conns = 4096;
  // How forwards reach machines (over `endpoint` in the relay).
  std::shared_ptr<MachineDialer> dialer;
  // Where the tasks a connection starts (dials, bridges) run.
  boost::asio::any_io_executor executor;
  // When set, each connection takes its `executor` from here, so that all of
  // one connection's tasks run on one worker thread.
  std::function<boost::asio::any_io_executor()> next_executor;
  // The dial's limit; the relay uses kDialTimeout.
  std::chrono::milliseconds dial_timeout = kDialTimeout;
};

class RelayConnection final : public ssh::Handler {
 public:
  RelayConnection(const RelayServer& relay, ssh::Peer peer);
  ~RelayConnection() override;
  RelayConnection(const RelayConnection&) = delete;
  RelayConnection& operator=(const RelayConnection&) = delete;

  ssh::AuthDecision publickey_auth(const std::string& user, const ssh::OfferedKey& key) override;
  ssh::AuthDecision certificate_auth(const std::string& user, const ssh::OfferedKey& cert) override;
  bool certificate_usable(const ssh::OfferedKey& cert) override;
  std::string disconnect_message() const override { return disconnect_message_; }
  Result<void> session_channel_open(ssh::ChannelHandle channel) override;
  Result<void> direct_tcpip_open(ssh::PendingOpen open, const std::string& host, std::uint32_t port,
                                 const std::string& originator, std::uint32_t originator_port) override;
  Result<void> exec_request(ssh::ChannelId id, std::string_view command, ssh::RequestReply& reply) override;
  Result<void> shell_request(ssh::ChannelId id, ssh::RequestReply& reply) override;
  Result<void> subsystem_request(ssh::ChannelId id, const std::string& name, ssh::RequestReply& reply) override;
  Result<void> channel_eof(ssh::ChannelId id) override;

  // Writes the jump-host hint, exit status 1 and CLOSE on the request's channel.
  Result<void> jump_host_banner(ssh::ChannelId id, ssh::RequestReply& request);

  // Read access for tests.
  const std::unordered_set<std::string, KeyedHash>& proven_daemons() const { return proven_daemons_; }
  const enroll::EnrollContext& enroll_context() const { return enroll_; }
  std::size_t forward_count() const { return forward_counts_->held(); }
  bool has_channel(ssh::ChannelId id) const { return channels_.count(id) != 0; }

 private:
  void release_forward_counts();
  // How the task on `channel` looks enrollments up: a copy of the
  // connection's context, through the connection's cache, given up when the
  // channel is gone.
  delivery::FetchEnrollment enrollment_source(const ssh::ChannelHandle& channel) const;

  RelayServer relay_;
  enroll::EnrollContext enroll_;
  ssh::Peer peer_;
  std::unordered_set<std::string, KeyedHash> proven_daemons_;
  std::unordered_map<ssh::ChannelId, ssh::ChannelHandle, KeyedHash> channels_;
  // The forwards this connection holds in the limits; shared with its
  // running forwards, which may outlive it.
  std::shared_ptr<ForwardCounts> forward_counts_;
  // Held from an `enroll` login until the connection ends.
  net::SourceSlot anonymous_;
  std::string disconnect_message_;
  // What a client can make this connection log by repeating its requests.
  log::LogBudget refused_forwards_log_;
  log::LogBudget enrollment_requests_log_;
  // Shared with the connection's SFTP servers, which run on other threads.
  std::shared_ptr<log::LogBudget> sftp_failures_log_;
};

// The scp command that fetches an enrollment from the relay at the public
// address text, with "<token>" as the token: "scp -r enroll@host:<token>",
// with "-P <port>" when the port is not 22 (scp takes no port in its
// "host:path" form).
std::string scp_enroll_command(std::string_view public_name);

// The three lines of the jump-host hint, each ended by CR LF.
std::string jump_host_banner_text(std::string_view public_name);


// The certificate checks of a signed certificate login, in order; the
// daemon id (64 lowercase hex digits) of an acceptable certificate.
struct CertificateCheck {
  std::string daemon_id;
  std::string key_id;
  std::string key_type;  // the certified key's plain type
  std::string key_blob;  // the certified key's wire encoding
};
Result<CertificateCheck> check_user_certificate(std::string_view blob, std::optional<std::uint64_t> now);
// Whether an unsigned query with this certificate gets "key acceptable": it
// parses, its signature verifies and its validity period holds now.
bool certificate_usable_for_query(std::string_view blob, std::optional<std::uint64_t> now);
// The current wall-clock time in whole Unix seconds; none before 1970.
std::optional<std::uint64_t> unix_now();

// Copies bytes between a forwarded channel and a machine stream until
// either side ends, then closes both and logs the forward's end.
struct ForwardBridge {
  ssh::ChannelHandle channel;
  std::shared_ptr<MachineStream> stream;
  std::shared_ptr<MachineConnection> connection;
  std::string daemon;
  ssh::Peer peer;
};
boost::asio::awaitable<void> bridge_forward(ForwardBridge bridge);

// Serves SSH on the listener until accepting fails for good.
boost::asio::awaitable<Error> run_ssh_server(std::shared_ptr<const ssh::Settings> settings,
                                                   boost::asio::ip::tcp::acceptor& listener, RelayServer relay);

}  // namespace qs::relay
