// The per-connection hooks: logins, session channels and the jump-host hint.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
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

// forward_counts_ and the log budgets are built from relay_ and peer_, so the class must declare
// those two first: members are initialised in order of declaration. A connection without a peer
// address is counted with no source.
RelayConnection::RelayConnection(const RelayServer& relay, ssh::Peer peer)
    : relay_(relay),
      enroll_(enroll::new_enroll_context(relay.public_name, relay.known_hosts_line, relay.endpoint)),
      peer_(std::move(peer)),
      forward_counts_(std::make_shared<ForwardCounts>(
          relay_.limits, peer_ ? std::optional<boost::asio::ip::address>(peer_->address()) : std::nullopt)),
      refused_forwards_log_(log::Level::Warn, log::kRelay, log::peer_debug(peer_),
                            "refused forwards (not proven by certificate)"),
      enrollment_requests_log_(log::Level::Info, log::kRelay, log::peer_debug(peer_),
                               "enrollment requests (exec, scp, sftp)"),
      sftp_failures_log_(std::make_shared<log::LogBudget>(log::Level::Warn, log::kSftp, log::peer_debug(peer_),
                                                          "failed sftp enrollments")) {
  // When next_executor is set, it chooses where this connection's scp, exec and sftp tasks will
  // run, so this has to happen before any request is handled.
  if (relay_.next_executor) relay_.executor = relay_.next_executor();
  enroll_.admission = relay_.enroll_admission;
  if (peer_) enroll_.client_ip = peer_->address();
}

RelayConnection::~RelayConnection() { release_forward_counts(); }

// The counts of forwards that have ended come back now; each forward still
// running gives its own back when it ends.
void RelayConnection::release_forward_counts() { forward_counts_->connection_ended(); }

// Lets in any key under the name enroll, as long as there is a place free, and remembers the key
// for the enrollment. It proves no daemon; only certificate_auth does that.
ssh::AuthDecision RelayConnection::publickey_auth(const std::string& user, const ssh::OfferedKey& key) {
  if (user != "enroll") return ssh::AuthDecision::reject;
  // The place is kept in anonymous_, so a client that offers several keys on one connection is
  // counted once.
  if (relay_.anonymous && !anonymous_.held()) {
    std::optional<boost::asio::ip::address> ip;
    if (peer_) ip = peer_->address();
    anonymous_ = relay_.anonymous->admit(ip);
    if (!anonymous_.held()) {
      const net::SourceLimit& cap = *relay_.anonymous;
      const std::size_t from_source = cap.count(ip);
      // The budget limits only the log lines; the login is refused whether or not one is written.
      // Without a budget each refusal is logged.
      if (!relay_.anonymous_refusals || relay_.anonymous_refusals->take())
        QS_WARN(log::kRelay,
                "{}: login as enroll refused: too many logins as enroll ({} of at most {}; {} from this source, "
                "at most {})",
                log::peer_debug(peer_), cap.count(), cap.total(), from_source, cap.per_source());
      // The client is told which limit it ran into. With limits of 3 per source and 100 in all, a
      // source already holding 3 is told about its address, while one holding 1 is told that the
      // relay is full.
      disconnect_message_ =
          from_source >= cap.per_source()
              ? fmt::format("too many logins as enroll from your address right now (at most {} at once); "
                            "try again when one of them has ended",
                            cap.per_source())
              : fmt::format("too many logins as enroll on this relay right now (at most {} at once); "
                            "try again in a moment",
                            cap.total());
      return ssh::AuthDecision::disconnect;
    }
  }
  enroll::remember_offered_key(enroll_, user, enroll::OfferedPublicKey{key.type, key.blob, ""}, peer_);
  return ssh::AuthDecision::accept;
}

// The user name is not checked here, only passed on with the key. The certificate must be an
// Ed25519-signed user certificate that is valid now.
ssh::AuthDecision RelayConnection::certificate_auth(const std::string& user, const ssh::OfferedKey& cert) {
  auto checked = check_user_certificate(cert.blob, unix_now());
  if (!checked.ok()) return ssh::AuthDecision::reject;
  QS_INFO(log::kRelay, "{}: certificate {} for daemon {}", log::peer_debug(peer_), log::client_text(checked->key_id),
          checked->daemon_id);
  enroll::remember_offered_key(enroll_, user,
                               enroll::OfferedPublicKey{checked->key_type, checked->key_blob, ""}, peer_);
  // The signing key, as hex, names the daemon this connection has proven. Names add up when
  // several certificates are accepted, and nothing is added for a rejected one.
  proven_daemons_.insert(checked->daemon_id);
  return ssh::AuthDecision::accept;
}

// Answers the query before a login and is looser than certificate_auth: neither the certificate
// type nor the kind of signing key is checked, and the end time itself still counts. With
// valid_before at 1000 and the clock at 1000, the query says yes and the login is rejected.
bool RelayConnection::certificate_usable(const ssh::OfferedKey& cert) {
  return certificate_usable_for_query(cert.blob, unix_now());
}

Result<void> RelayConnection::session_channel_open(ssh::ChannelHandle channel) {
  channels_[channel.id()] = std::move(channel);
  return ok();
}

// The first exec or sftp request takes the channel out of channels_ and gives it to a task. A
// later request on the same id finds no entry and returns ok without calling reply, so one channel
// never feeds two tasks.
Result<void> RelayConnection::exec_request(ssh::ChannelId id, std::string_view command, ssh::RequestReply& reply) {
  auto action = delivery::classify_exec_command(command);
  if (std::holds_alternative<delivery::JumpHostBanner>(action)) return jump_host_banner(id, reply);
  auto it = channels_.find(id);
  if (it == channels_.end()) return ok();
  ssh::ChannelHandle channel = std::move(it->second);
  channels_.erase(it);
  // The success reply comes before the task starts, so that it precedes any output the task writes
  // to the channel. If it fails, no task is started.
  QS_TRY(reply.success());
  if (auto* scp = std::get_if<delivery::ScpRequest>(&action)) {
    if (enrollment_requests_log_.take())
      QS_INFO(log::kRelay, "{}: scp {} {}", log::peer_debug(peer_), scp->recursive ? "-r" : "",
              log::client_text(log::shorten_for_display(scp->path)));
    // Made before the channel is moved into the delivery object below, because the fetch needs its
    // own copy of the handle to notice the client leaving.
    auto fetch = enrollment_source(channel);
    boost::asio::co_spawn(relay_.executor,
                          delivery::serve_scp_source(delivery::make_ssh_delivery_channel(std::move(channel)),
                                                     std::move(*scp), std::move(fetch)),
                          boost::asio::detached);
  } else {
    // Whatever is neither the banner nor scp must be an enrollment by token; std::get throws on
    // anything else, so a new kind of action needs a branch of its own.
    auto& exec = std::get<delivery::ExecEnrollment>(action);
    if (enrollment_requests_log_.take())
      QS_INFO(log::kRelay, "{}: exec enrollment {}", log::peer_debug(peer_),
              log::client_text(log::shorten_for_display(exec.token)));
    auto fetch = enrollment_source(channel);
    boost::asio::co_spawn(relay_.executor,
                          delivery::run_exec_enrollment(delivery::make_ssh_delivery_channel(std::move(channel)),
                                                        std::move(exec.token), std::move(fetch)),
                          boost::asio::detached);
  }
  return ok();
}

Result<void> RelayConnection::shell_request(ssh::ChannelId id, ssh::RequestReply& reply) {
  return jump_host_banner(id, reply);
}

Result<void> RelayConnection::subsystem_request(ssh::ChannelId id, const std::string& name, ssh::RequestReply& reply) {
  // The name is tested before the channel is looked up, so after a refused subsystem the channel
  // is still there for another request.
  if (name != "sftp") return reply.failure();
  auto it = channels_.find(id);
  if (it == channels_.end()) return ok();
  ssh::ChannelHandle channel = std::move(it->second);
  channels_.erase(it);
  QS_TRY(reply.success());
  if (enrollment_requests_log_.take()) QS_INFO(log::kRelay, "{}: sftp", log::peer_debug(peer_));
  // Both the fetch and the stderr writer take the channel here, so the handler must be built
  // before the channel is moved into the server.
  auto handler = std::make_unique<sftp::EnrollSftpHandler>(enrollment_source(channel), delivery::ssh_stderr_writer(channel),
                                                           sftp::kMaxOpenHandles, sftp_failures_log_);
  sftp::run_sftp_server(relay_.executor, delivery::make_ssh_delivery_channel(std::move(channel)), std::move(handler));
  return ok();
}

namespace {

// The fetch for a task on `channel`, given up when the channel is gone (the
// client closed it or left): its exchange then ends at once, gives its
// admission place back and stores nothing, instead of running on for
// nobody. The cache runs one exchange per fetch, so nobody else waits for it.
boost::asio::awaitable<Result<enroll::Enrollment>> fetch_while_present(enroll::EnrollContext ctx, std::string token,
                                                                       ssh::ChannelHandle channel) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Made first and awaited by name: g++ 12 mishandles temporaries inside
  // co_await expressions.
  auto fetch = enroll::fetch_enrollment_cached(std::move(ctx), std::move(token));
  auto gone = channel.wait_gone();
  // Whichever finishes first wins and the other is cancelled. Index 0 holds the fetch's own
  // result, which may itself be an error; index 1 means the channel went first.
  auto raced = co_await (std::move(fetch) || std::move(gone));
  if (raced.index() == 1) co_return Error("the client has gone");
  co_return std::move(std::get<0>(raced));
}

}  // namespace

// A copy of the connection's enrollment context for one task on `channel`,
// looked up through the connection's cache.
delivery::FetchEnrollment RelayConnection::enrollment_source(const ssh::ChannelHandle& channel) const {
  // The lambda owns copies of the context and the channel handle, so it does not depend on this
  // object and can be called repeatedly, as an sftp session may do. Each call hands the coroutine
  // its own copies, since that runs on after the call returns.
  return [ctx = enroll::clone_enroll_context(enroll_), channel](std::string token) {
    return fetch_while_present(ctx, std::move(token), channel);
  };
}

// Closes a channel whose input ended before any request claimed it. One already handed to a task
// is no longer in channels_, so the end of input does not cut off its output.
Result<void> RelayConnection::channel_eof(ssh::ChannelId id) {
  auto it = channels_.find(id);
  if (it == channels_.end()) return ok();
  ssh::ChannelHandle ch = std::move(it->second);
  channels_.erase(it);
  ch.queue_close();
  return ok();
}

// Takes the channel from the reply and not from channels_, so it works whether or not the id is
// still listed. The entry is erased first, so that a later end of input does not queue a second
// close.
Result<void> RelayConnection::jump_host_banner(ssh::ChannelId id, ssh::RequestReply& reply) {
  channels_.erase(id);
  ssh::ChannelHandle ch = reply.channel();
  // Data, exit status and close are queued in this order; their results are
  // ignored and the request itself gets no reply.
  ch.queue_data(jump_host_banner_text(relay_.public_name));
  // A non-zero status lets scripts see that no command was run.
  ch.queue_exit_status(1);
  ch.queue_close();
  return ok();
}

// Port 22 is scp's default and is left out; any other is given with -P, as in "scp -P 2222 -r
// enroll@host:<token>". The token stays a placeholder for the user to fill in.
std::string scp_enroll_command(std::string_view public_name) {
  const auto [host, port] = split_public_address(public_name);
  if (port == 22) return fmt::format("scp -r enroll@{}:<token>", host);
  return fmt::format("scp -P {} -r enroll@{}:<token>", port, host);
}

// Lines end in a carriage return and a newline because the text goes to the client's terminal as
// it is, and a terminal in raw mode would not return to the left margin on a newline alone.
std::string jump_host_banner_text(std::string_view p) {
  return fmt::format(
      "quillstream-relay: this is a jump host.\r\n"
      "  ssh -J qs@{} <endpoint-id>   with a quillstream certificate, or\r\n"
      "  {} ~/.ssh/quillstream/<machine>   to fetch one (`quillstream enroll` prints the exact command)\r\n",
      p, scp_enroll_command(p));
}

}  // namespace qs::relay
