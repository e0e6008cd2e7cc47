// The per-connection hooks: logins, session channels and the jump-host hint.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "core/hostkey.hpp"
#include "core/log.hpp"
#include "enroll/cache.hpp"
#include "relay/server.hpp"
#include "scp/exec_delivery.hpp"
#include "scp/scp_command.hpp"
#include "scp/scp_source.hpp"
#include "scp/ssh_channel.hpp"
#include "sftp/enroll_sftp_handler.hpp"
#include "relay/text.hpp"

namespace qs::relay {

RelayConnection::RelayConnection(const RelayServer& relay, ssh::Peer peer)
    : relay_(relay),
      enroll_(enroll::new_enroll_context(relay.public_name, relay.known_hosts_line, relay.endpoint)),
      peer_(std::move(peer)),
      forward_counts_(std::make_shared<ForwardCounts>(
          relay_.limits, peer_ ? std::optional<boost::asio::ip::address>(peer_->address()) : std::nullopt)) {
  if (relay_.next_executor) relay_.executor = relay_.next_executor();
  enroll_.admission = relay_.enroll_admission;
  if (peer_) enroll_.client_ip = peer_->address();
}

RelayConnection::~RelayConnection() { release_forward_counts(); }

// The counts of forwards that have ended come back now; each forward still
// running gives its own back when it ends.
void RelayConnection::release_forward_counts() { forward_counts_->connection_ended(); }

ssh::AuthDecision RelayConnection::publickey_auth(const std::string& user, const ssh::OfferedKey& key) {
  if (user != "enroll") return ssh::AuthDecision::reject;
  enroll::remember_offered_key(enroll_, user, enroll::OfferedPublicKey{key.type, key.blob, ""}, peer_);
  return ssh::AuthDecision::accept;
}

ssh::AuthDecision RelayConnection::certificate_auth(const std::string& user, const ssh::OfferedKey& cert) {
  auto checked = check_user_certificate(cert.blob, unix_now());
  if (!checked.ok()) return ssh::AuthDecision::reject;
  QS_INFO(log::kRelay, "{}: certificate {} for daemon {}", log::peer_debug(peer_), log::client_text(checked->key_id),
          checked->daemon_id);
  enroll::remember_offered_key(enroll_, user,
                               enroll::OfferedPublicKey{checked->key_type, checked->key_blob, ""}, peer_);
  proven_daemons_.insert(checked->daemon_id);
  return ssh::AuthDecision::accept;
}

bool RelayConnection::certificate_usable(const ssh::OfferedKey& cert) {
  return certificate_usable_for_query(cert.blob, unix_now());
}

Result<void> RelayConnection::session_channel_open(ssh::ChannelHandle channel) {
  channels_[channel.id()] = std::move(channel);
  return ok();
}

Result<void> RelayConnection::exec_request(ssh::ChannelId id, std::string_view command, ssh::RequestReply& reply) {
  auto action = delivery::classify_exec_command(command);
  if (std::holds_alternative<delivery::JumpHostBanner>(action)) return jump_host_banner(id, reply);
  auto it = channels_.find(id);
  if (it == channels_.end()) return ok();
  ssh::ChannelHandle channel = std::move(it->second);
  channels_.erase(it);
  QS_TRY(reply.success());
  if (auto* scp = std::get_if<delivery::ScpRequest>(&action)) {
    QS_INFO(log::kRelay, "{}: scp {} {}", log::peer_debug(peer_), scp->recursive ? "-r" : "",
            log::client_text(log::shorten_for_display(scp->path)));
    boost::asio::co_spawn(relay_.executor,
                          delivery::serve_scp_source(delivery::make_ssh_delivery_channel(std::move(channel)),
                                                     std::move(*scp), enrollment_source()),
                          boost::asio::detached);
  } else {
    auto& exec = std::get<delivery::ExecEnrollment>(action);
    QS_INFO(log::kRelay, "{}: exec enrollment {}", log::peer_debug(peer_),
            log::client_text(log::shorten_for_display(exec.token)));
    boost::asio::co_spawn(relay_.executor,
                          delivery::run_exec_enrollment(delivery::make_ssh_delivery_channel(std::move(channel)),
                                                        std::move(exec.token), enrollment_source()),
                          boost::asio::detached);
  }
  return ok();
}

Result<void> RelayConnection::shell_request(ssh::ChannelId id, ssh::RequestReply& reply) {
  return jump_host_banner(id, reply);
}

Result<void> RelayConnection::subsystem_request(ssh::ChannelId id, const std::string& name, ssh::RequestReply& reply) {
  if (name != "sftp") return reply.failure();
  auto it = channels_.find(id);
  if (it == channels_.end()) return ok();
  ssh::ChannelHandle channel = std::move(it->second);
  channels_.erase(it);
  QS_TRY(reply.success());
  QS_INFO(log::kRelay, "{}: sftp", log::peer_debug(peer_));
  auto handler = std::make_unique<sftp::EnrollSftpHandler>(enrollment_source(), delivery::ssh_stderr_writer(channel));
  sftp::run_sftp_server(relay_.executor, delivery::make_ssh_delivery_channel(std::move(channel)), std::move(handler));
  return ok();
}

// A copy of the connection's enrollment context for one task, looked up
// through the connection's cache.
delivery::FetchEnrollment RelayConnection::enrollment_source() const {
  return [ctx = enroll::clone_enroll_context(enroll_)](std::string token) {
    return enroll::fetch_enrollment_cached(ctx, std::move(token));
  };
}

Result<void> RelayConnection::channel_eof(ssh::ChannelId id) {
  auto it = channels_.find(id);
  if (it == channels_.end()) return ok();
  ssh::ChannelHandle ch = std::move(it->second);
  channels_.erase(it);
  ch.queue_close();
  return ok();
}

Result<void> RelayConnection::jump_host_banner(ssh::ChannelId id, ssh::RequestReply& reply) {
  channels_.erase(id);
  ssh::ChannelHandle ch = reply.channel();
  // Data, exit status and close are queued in this order; their results are
  // ignored and the request itself gets no reply.
  ch.queue_data(jump_host_banner_text(relay_.public_name));
  ch.queue_exit_status(1);
  ch.queue_close();
  return ok();
}

std::string scp_enroll_command(std::string_view public_name) {
  const auto [host, port] = split_public_address(public_name);
  if (port == 22) return fmt::format("scp -r enroll@{}:<token>", host);
  return fmt::format("scp -P {} -r enroll@{}:<token>", port, host);
}

std::string jump_host_banner_text(std::string_view p) {
  return fmt::format(
      "quillstream-relay: this is a jump host.\r\n"
      "  ssh -J qs@{} <endpoint-id>   with a quillstream certificate, or\r\n"
      "  {} ~/.ssh/quillstream/<machine>   to fetch one (`quillstream enroll` prints the exact command)\r\n",
      p, scp_enroll_command(p));
}

}  // namespace qs::relay
