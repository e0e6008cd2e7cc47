// The per-connection hooks: logins, session channels and the jump-host hint.
#include <fmt/format.h>

#include "core/log.hpp"
#include "relay/server.hpp"
#include "relay/text.hpp"

namespace qs::relay {

RelayConnection::RelayConnection(const RelayServer& relay, ssh::Peer peer)
    : relay_(relay),
      enroll_(enroll::new_enroll_context(relay.public_name, relay.known_hosts_line, relay.endpoint)),
      peer_(std::move(peer)) {}

RelayConnection::~RelayConnection() { release_forward_counts(); }

void RelayConnection::release_forward_counts() {
  std::size_t fc = std::exchange(forward_count_, 0);
  if (fc == 0 || !relay_.limits) return;
  std::optional<boost::asio::ip::address> ip;
  if (peer_) ip = peer_->address();
  relay_.limits->release(ip, fc);
}

ssh::AuthDecision RelayConnection::publickey_auth(const std::string& user, const ssh::OfferedKey& key) {
  if (user != "enroll") return ssh::AuthDecision::reject;
  enroll::remember_offered_key(enroll_, user, enroll::OfferedPublicKey{key.type, key.blob, ""}, peer_);
  return ssh::AuthDecision::accept;
}

ssh::AuthDecision RelayConnection::certificate_auth(const std::string& user, const ssh::OfferedKey& cert) {
  auto checked = check_user_certificate(cert.blob, unix_now());
  if (!checked.ok()) return ssh::AuthDecision::reject;
  QS_INFO(log::kRelay, "{}: certificate {} for daemon {}", log::peer_debug(peer_), checked->key_id,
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

Result<void> RelayConnection::exec_request(ssh::ChannelId id, std::string_view, ssh::RequestReply& reply) {
  // Enrollment by scp and by exec are served by the enrollment tasks; every
  // other command gets the hint.
  return jump_host_banner(id, reply);
}

Result<void> RelayConnection::shell_request(ssh::ChannelId id, ssh::RequestReply& reply) {
  return jump_host_banner(id, reply);
}

Result<void> RelayConnection::subsystem_request(ssh::ChannelId, const std::string&, ssh::RequestReply& reply) {
  // No subsystem is served here; the channel keeps waiting for another request.
  return reply.failure();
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

std::string jump_host_banner_text(std::string_view p) {
  return fmt::format(
      "quillstream-relay: this is a jump host.\r\n"
      "  ssh -J qs@{} <endpoint-id>   with a quillstream certificate, or\r\n"
      "  scp -r enroll@{}:<token> ~/.ssh/quillstream/<machine>   to fetch one (`quillstream enroll` prints the exact "
      "command)\r\n",
      p, p);
}

}  // namespace qs::relay
