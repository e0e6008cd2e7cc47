#include "ssh/connection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <utility>

#include <sodium.h>

#include "core/log.hpp"
#include "ssh/idle_timer.hpp"

// The message-queue API of libssh's server side is marked deprecated in favour
// of callbacks, but only queued messages can be answered later.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace qs::ssh {
namespace {

// A channel whose maximum packet size is below this is refused: each data
// packet would carry less than it costs to frame, encrypt and send (libssh
// keeps 10 bytes of every packet for its header).
constexpr std::uint32_t kMinChannelPacketSize = 1024;
// A session channel grants only this window (one packet of the largest size
// the relay takes), and holds no more than it: window and data not yet read
// together. Session channels serve enrollment alone, whose clients send only
// requests and acknowledgements, so a request that takes the channel keeps
// it; bulk data comes only over forwards.
constexpr std::uint32_t kSessionChannelWindow = 32 * 1024;
// What the session channels of one connection may hold in their windows
// together (32 channels' windows), taken or not: a channel opened beyond it
// grants no window until another gives its share back, however many a client
// opens. Channels a request has taken get a share first.
constexpr std::size_t kSessionWindowsBudget = 1024 * 1024;
// What a session channel's inbound queue may hold once a request has taken
// it: with its window, at most two of the largest packets.
constexpr std::size_t kSessionChannelQueue = 32 * 1024;
// Session channels open at once on one connection.
constexpr std::size_t kMaxSessionChannels = 1024;
// The client's socket is non-blocking: what it does not take waits in the
// session's output buffer. While this much waits there, no channel data is
// added (the writers wait for their writes, so a forward stops reading its
// machine) and libssh reads nothing from the client (so its requests add no
// answers). A client that takes nothing thus makes the connection hold
// about this much, and with nothing moving its inactivity timeout runs.
// Well above what one pass of the loop sends on a fast link.
constexpr std::uint32_t kOutputLimit = 1024 * 1024;
// Channel data handed to the session at once, so that the output buffer
// exceeds its limit by at most this much.
constexpr std::uint32_t kWriteStep = 64 * 1024;

std::mutex g_bind_mutex;  // ssh_bind_accept_fd touches the shared bind

constexpr std::string_view kLibsshTarget = "libssh";

void log_callback(int priority, const char*, const char* buffer, void*) {
  log::Level level = log::Level::Trace;
  switch (priority) {
    case SSH_LOG_WARN: level = log::Level::Warn; break;
    case SSH_LOG_INFO: level = log::Level::Info; break;
    case SSH_LOG_DEBUG: level = log::Level::Debug; break;
    default: level = log::Level::Trace; break;
  }
  log::bridge(level, kLibsshTarget, buffer ? buffer : "");
}

// libssh's log level and callback are per thread.
void install_thread_logging() {
  int lvl = SSH_LOG_NOLOG;
  switch (log::max_level()) {
    case log::Level::Off:
    case log::Level::Error: lvl = SSH_LOG_NOLOG; break;
    case log::Level::Warn: lvl = SSH_LOG_WARN; break;
    case log::Level::Info: lvl = SSH_LOG_INFO; break;
    case log::Level::Debug: lvl = SSH_LOG_DEBUG; break;
    case log::Level::Trace: lvl = SSH_LOG_TRACE; break;
  }
  ssh_set_log_level(lvl);
  ssh_set_log_callback(log_callback);
}

Result<OfferedKey> offered_key(ssh_key key) {
  if (key == nullptr) return Error("no key");
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr) return Error("key cannot be exported");
  std::string text(b64);
  ssh_string_free_char(b64);
  OfferedKey out;
  out.blob.resize(text.size());
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.blob.data()), out.blob.size(), text.data(),
                        text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return Error("key cannot be decoded");
  }
  out.blob.resize(len);
  const char* type = ssh_key_type_to_char(ssh_key_type(key));
  out.type = type ? type : "";
  out.is_certificate = ssh_key_is_public(key) && out.type.find("-cert-v01@openssh.com") != std::string::npos;
  return out;
}

class Reply final : public RequestReply {
 public:
  Reply(Connection& conn, ChannelId id, ssh_session session, ssh_message msg)
      : conn_(conn), id_(id), session_(session), msg_(msg) {}
  ChannelHandle channel() override {
    conn_.open_window(id_);
    return conn_.make_handle(id_);
  }
  Result<void> success() override {
    if (std::exchange(answered_, true)) return ok();
    if (ssh_message_channel_request_reply_success(msg_) != SSH_OK)
      return Error(ssh_get_error(session_));
    conn_.open_window(id_);
    return ok();
  }
  Result<void> failure() override {
    if (std::exchange(answered_, true)) return ok();
    // The default answer to a channel request is a failure when a reply was asked for.
    if (ssh_message_reply_default(msg_) != SSH_OK) return Error(ssh_get_error(session_));
    return ok();
  }

 private:
  Connection& conn_;
  ChannelId id_;
  ssh_session session_;
  ssh_message msg_;
  bool answered_ = false;
};

std::uint64_t traffic(const ssh_counter_struct& a, const ssh_counter_struct& b) {
  return a.in_bytes + a.out_bytes + b.in_bytes + b.out_bytes + a.in_packets + b.in_packets;
}

// Whole seconds from now until `t`, at least 1 (libssh's timeouts).
long seconds_until(std::chrono::steady_clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::seconds>(t - std::chrono::steady_clock::now()).count();
  return static_cast<long>(std::max<std::int64_t>(1, left));
}

}  // namespace

PendingOpen::State::~State() {
  if (!answered.exchange(true)) {
    mailbox->post([key = key](Connection& c) { c.refuse_open(key, OpenFailure::connect_failed); });
  }
}

Connection::Connection(std::shared_ptr<const Settings> settings, ssh_bind bind, int fd, Peer peer,
                       std::unique_ptr<Handler> handler, ErrorSink on_error, net::SourceSlot startup)
    : settings_(std::move(settings)),
      bind_(bind),
      fd_(fd),
      peer_(std::move(peer)),
      handler_(std::move(handler)),
      on_error_(std::move(on_error)),
      mailbox_(std::make_shared<detail::Mailbox>()),
      startup_(std::move(startup)),
      login_deadline_(std::chrono::steady_clock::now() + settings_->login_grace_time) {}

Connection::~Connection() = default;

void Connection::run() {
  install_thread_logging();
  Result<void> r = serve();
  finish();
  if (!r.ok() && on_error_) on_error_(std::move(r).error());
}

Result<void> Connection::serve() {
  session_ = ssh_new();
  if (session_ == nullptr) {
    socket_closing();
    ::close(fd_);
    return Error("cannot create an SSH session");
  }
  if (!mailbox_->valid()) {
    socket_closing();
    ::close(fd_);
    return Error("cannot create an eventfd");
  }
  std::uint64_t rekey_data = settings_->rekey_data;
  std::uint32_t rekey_time = settings_->rekey_time_seconds;
  long timeout = static_cast<long>(
      std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(settings_->inactivity_timeout).count()));
  ssh_options_set(session_, SSH_OPTIONS_REKEY_DATA, &rekey_data);
  ssh_options_set(session_, SSH_OPTIONS_REKEY_TIME, &rekey_time);
  // The handshake may take the rest of the login grace time, no more.
  long login_timeout = seconds_until(login_deadline_);
  ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &login_timeout);
  {
    std::lock_guard lk(g_bind_mutex);
    if (ssh_bind_accept_fd(bind_, session_, fd_) != SSH_OK) {
      socket_closing();
      ::close(fd_);
      return Error(ssh_get_error(bind_));
    }
  }
  ssh_set_counters(session_, &sent_, &received_);
  // The handshake blocks this thread, bounded by the login grace time
  // (SSH_AGAIN when that ran out).
  int kex = ssh_handle_key_exchange(session_);
  if (kex == SSH_AGAIN) return login_grace_ended();
  if (kex != SSH_OK) return Error(ssh_get_error(session_));
  ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout);

  ssh_set_blocking(session_, 0);
  ssh_set_output_limit(session_, kOutputLimit);
  event_ = ssh_event_new();
  if (event_ == nullptr || ssh_event_add_session(event_, session_) != SSH_OK)
    return Error("cannot poll the SSH session");
  // The mailbox is read only when the poll saw it ready: reading an empty
  // eventfd would cost a system call on every pass of the loop.
  auto mailbox_ready = [](socket_t, int, void* flag) -> int {
    *static_cast<bool*>(flag) = true;
    return 0;
  };
  if (ssh_event_add_fd(event_, mailbox_->fd(), POLLIN, mailbox_ready, &mail_) != SSH_OK)
    return Error("cannot poll the mailbox");

  using clock = std::chrono::steady_clock;
  IdleTimer idle(settings_->inactivity_timeout, clock::now(), traffic(sent_, received_));
  for (;;) {
    // Messages first: libssh may have queued some during the handshake.
    QS_TRY(handle_incoming());
    if (std::exchange(mail_, false))
      for (auto& work : mailbox_->take()) work(*this);
    send_due_refusals();
    run_all_ops();
    // Sending may have read packets too (libssh flushes, and reads while it
    // does, on EOF and CLOSE).
    QS_TRY(handle_incoming());

    int status = ssh_get_status(session_);
    if (status & SSH_CLOSED_ERROR) return closed_error();
    if ((status & SSH_CLOSED) || !ssh_is_connected(session_)) return ok();
    // Ending the session here is enough: finish() lets go of the channels
    // before it disconnects (libssh frees every channel on disconnect).
    if (disconnect_after_refusals_ && delayed_.empty()) return ok();

    auto now = clock::now();
    if (!authenticated_ && now >= login_deadline_) return login_grace_ended();
    idle.observe(now, traffic(sent_, received_));
    if (idle.expired(now)) return ok();
    auto wake = idle.deadline();
    if (!authenticated_) wake = std::min(wake, login_deadline_);
    if (!delayed_.empty()) wake = std::min(wake, delayed_.front().due);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
    int timeout_ms = static_cast<int>(std::clamp<std::int64_t>(ms, 0, 60'000));
    if (ssh_event_dopoll(event_, timeout_ms) == SSH_ERROR) {
      status = ssh_get_status(session_);
      if (status & SSH_CLOSED_ERROR) return closed_error();
      if (!ssh_is_connected(session_)) return ok();
    }
  }
}

Result<void> Connection::login_grace_ended() {
  return Error(fmt::format("no login within {} s",
                           std::chrono::ceil<std::chrono::seconds>(settings_->login_grace_time).count()));
}

void Connection::interrupt() {
  std::lock_guard lk(fd_mutex_);
  if (fd_open_) ::shutdown(fd_, SHUT_RDWR);
}

void Connection::socket_closing() {
  std::lock_guard lk(fd_mutex_);
  fd_open_ = false;
}

Result<void> Connection::closed_error() {
  std::string text = ssh_get_error(session_);
  // After the handshake, a client that disconnects or simply closes its
  // socket ends the session normally.
  if (text == "Socket error: disconnected" || text.rfind("Received SSH_MSG_DISCONNECT", 0) == 0) return ok();
  return Error(std::move(text));
}

Result<void> Connection::handle_message(ssh_message msg) {
  int type = ssh_message_type(msg);
  if (type == SSH_REQUEST_AUTH) {
    handle_auth(msg);
    return ok();
  }
  if (!authenticated_) {
    ssh_message_reply_default(msg);
    ssh_message_free(msg);
    return ok();
  }
  if (type == SSH_REQUEST_CHANNEL_OPEN) return handle_channel_open(msg);
  if (type == SSH_REQUEST_CHANNEL) return handle_channel_request(msg);
  ssh_message_reply_default(msg);
  ssh_message_free(msg);
  return ok();
}

void Connection::handle_auth(ssh_message msg) {
  if (disconnect_after_refusals_) {
    // The last allowed attempt has been refused: the connection ends once
    // that refusal is out, and a fast client's next attempt, already here,
    // must not be answered (let alone succeed).
    ssh_message_free(msg);
    return;
  }
  // Only the very first request of a connection, in practice a client's
  // "none" probe, is refused at once and left uncounted.
  const bool first = !std::exchange(attempted_, true);
  if (authenticated_) {
    // Nothing more to authenticate; answered like any refusal.
    refuse_auth_later(msg, false);
    return;
  }
  int method = ssh_message_subtype(msg);
  if (method == SSH_AUTH_METHOD_NONE) {
    refuse_auth_later(msg, first);
    return;
  }
  if (method != SSH_AUTH_METHOD_PUBLICKEY) {
    refuse_auth_later(msg, false);
    return;
  }
  auto key = offered_key(ssh_message_auth_pubkey(msg));
  if (!key.ok()) {
    refuse_auth_later(msg, false);
    return;
  }
  int state = ssh_message_auth_publickey_state(msg);
  if (state == SSH_PUBLICKEY_STATE_NONE) {
    if (key->is_certificate && !handler_->certificate_usable(*key)) {
      refuse_auth_later(msg, false);
      return;
    }
    ssh_message_auth_reply_pk_ok_simple(msg);
    ssh_message_free(msg);
    return;
  }
  if (state != SSH_PUBLICKEY_STATE_VALID) {
    // A signature that does not verify, or a request libssh could not read.
    refuse_auth_later(msg, false);
    return;
  }
  const char* u = ssh_message_auth_user(msg);
  std::string user = u ? u : "";
  AuthDecision d = key->is_certificate ? handler_->certificate_auth(user, *key) : handler_->publickey_auth(user, *key);
  if (d == AuthDecision::accept) {
    authenticated_ = true;
    startup_.release();
    ssh_message_auth_reply_success(msg, 0);
    ssh_message_free(msg);
    return;
  }
  if (d == AuthDecision::disconnect) {
    // Ends the connection once earlier refusals are out; requests that come
    // meanwhile are not answered.
    ssh_message_free(msg);
    ssh_session_set_disconnect_message(session_, handler_->disconnect_message().c_str());
    disconnect_after_refusals_ = true;
    return;
  }
  refuse_auth_later(msg, false);
}

void Connection::refuse_auth_later(ssh_message msg, bool first_none) {
  auto delay = first_none ? settings_->first_auth_rejection_delay : settings_->auth_rejection_delay;
  if (!first_none) {
    if (++refusals_ >= settings_->max_auth_attempts) disconnect_after_refusals_ = true;
  }
  delayed_.push_back({std::chrono::steady_clock::now() + delay, msg});
  // Keep them in order of their due time (the two delays can interleave).
  std::stable_sort(delayed_.begin(), delayed_.end(), [](const auto& a, const auto& b) { return a.due < b.due; });
}

void Connection::send_due_refusals() {
  auto now = std::chrono::steady_clock::now();
  while (!delayed_.empty() && delayed_.front().due <= now) {
    ssh_message msg = delayed_.front().msg;
    delayed_.pop_front();
    ssh_message_reply_default(msg);
    ssh_message_free(msg);
  }
}

ChannelHandle Connection::register_channel(ssh_channel ch, bool session) {
  auto c = std::make_unique<Chan>();
  c->conn = this;
  c->session = session;
  c->window_held = session;
  c->id = next_id_++;
  c->ch = ch;
  c->shared = std::make_shared<detail::ChannelShared>(
      mailbox_, c->id, session ? kSessionChannelQueue : detail::ChannelShared::kInboundLimit);
  ssh_callbacks_init(&c->cb);
  c->cb.userdata = c.get();
  c->cb.channel_data_function = [](ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr,
                                   void* userdata) -> int {
    auto* ch = static_cast<Chan*>(userdata);
    return ch->conn->on_data(ch->id, data, len, is_stderr);
  };
  c->cb.channel_eof_function = [](ssh_session, ssh_channel, void* userdata) {
    auto* ch = static_cast<Chan*>(userdata);
    ch->conn->on_eof(ch->id);
  };
  c->cb.channel_close_function = [](ssh_session, ssh_channel, void* userdata) {
    auto* ch = static_cast<Chan*>(userdata);
    ch->conn->on_close(ch->id);
  };
  ssh_set_channel_callbacks(ch, &c->cb);
  ChannelId id = c->id;
  by_ptr_[ch] = id;
  chans_[id] = std::move(c);
  return make_handle(id);
}

ChannelHandle Connection::make_handle(ChannelId id) {
  auto it = chans_.find(id);
  if (it == chans_.end()) return {};
  auto shared = it->second->shared;
  it->second->handles_gone = false;
  // The handle's last copy going away tells this thread, which may then free
  // a channel that is closed both ways. Operations on a freed channel fail.
  std::weak_ptr<detail::Mailbox> mb = mailbox_;
  std::shared_ptr<detail::ChannelShared> handle(shared.get(), [shared, mb, id](detail::ChannelShared*) {
    if (auto m = mb.lock()) m->post([id](Connection& conn) { conn.release_handles(id); });
  });
  return ChannelHandle(std::move(handle));
}

int Connection::on_data(ChannelId id, const void* data, std::uint32_t len, int is_stderr) {
  auto it = chans_.find(id);
  if (it == chans_.end()) return static_cast<int>(len);
  auto& c = *it->second;
  if (is_stderr) {
    c.shared->push({ChannelMessage::Kind::other, {}});
    return static_cast<int>(len);
  }
  // Kept by libssh, inside the small window, until a request takes the channel.
  if (c.window_held) return 0;
  return static_cast<int>(c.shared->offer(static_cast<const char*>(data), len));
}

void Connection::take_held_data(Chan& c) {
  std::array<char, 32 * 1024> buf;
  for (;;) {
    int n = ssh_channel_read_buffered(c.ch, buf.data(), static_cast<std::uint32_t>(buf.size()), 0);
    if (n <= 0) return;
    c.shared->push({ChannelMessage::Kind::data, std::string(buf.data(), static_cast<std::size_t>(n))});
  }
}

// The queue may have refused data that libssh then keeps for a later pump:
// it goes in first, so that the reader sees every byte before the EOF or
// the CLOSE that followed it.
void Connection::on_eof(ChannelId id) {
  auto it = chans_.find(id);
  // A repeated EOF says nothing new (and libssh keeps no data after the first).
  if (it == chans_.end() || std::exchange(it->second->eof_seen, true)) return;
  take_held_data(*it->second);
  it->second->shared->push({ChannelMessage::Kind::eof, {}});
  eofs_.push_back(id);
}

void Connection::on_close(ChannelId id) {
  auto it = chans_.find(id);
  if (it == chans_.end()) return;
  take_held_data(*it->second);
  it->second->closed_remote = true;
  it->second->shared->push({ChannelMessage::Kind::close, {}});
  closes_.push_back(id);
}

Result<void> Connection::handle_incoming() {
  // A channel's EOF or CLOSE is seen in a callback the moment libssh reads
  // it, while the requests read before it wait in the message queue: the
  // queue is emptied first, so that an exec request is never overtaken by
  // the EOF that the client sent right after it.
  for (;;) {
    while (ssh_message msg = ssh_message_get(session_)) {
      QS_TRY(handle_message(msg));
    }
    if (eofs_.empty() && closes_.empty()) return ok();
    QS_TRY(run_deferred());
  }
}

Result<void> Connection::run_deferred() {
  auto eofs = std::exchange(eofs_, {});
  for (ChannelId id : eofs) QS_TRY(handler_->channel_eof(id));
  auto closes = std::exchange(closes_, {});
  for (ChannelId id : closes) {
    auto it = chans_.find(id);
    if (it == chans_.end()) continue;
    auto& c = *it->second;
    // Nothing can be sent after the client's CLOSE: answer it and fail
    // whatever is still queued.
    if (!c.closed_local) {
      ssh_channel_close_without_eof(c.ch);
      c.closed_local = true;
    }
    for (auto& op : c.ops)
      if (op.done) op.done(Error("channel closed"));
    c.ops.clear();
    c.shared->mark_gone();
    maybe_free(id);
  }
  return ok();
}

void Connection::open_window(ChannelId id) {
  auto it = chans_.find(id);
  if (it == chans_.end() || !std::exchange(it->second->window_held, false)) return;
  // A taken channel keeps its share; one opened past the budget gets one as
  // soon as the budget has room.
  share_session_windows();
  // What came inside the small window goes to the new owner first.
  pump(id);
}

void Connection::share_session_windows() {
  // Channels a request has taken first, then those still waiting for one.
  for (bool taken : {true, false}) {
    for (auto& [id, c] : chans_) {
      if (session_windows_ + kSessionChannelWindow > kSessionWindowsBudget) return;
      if (!c->session || c->held_window != 0 || c->window_held == taken || c->closed_remote) continue;
      ssh_channel_set_window_limit(c->ch, kSessionChannelWindow);
      c->held_window = kSessionChannelWindow;
      session_windows_ += kSessionChannelWindow;
    }
  }
}

void Connection::pump(ChannelId id) {
  auto it = chans_.find(id);
  if (it == chans_.end()) return;
  auto& c = *it->second;
  std::array<char, 32 * 1024> buf;
  for (;;) {
    std::size_t room = c.shared->inbound_room();
    if (room == 0) return;
    int avail = ssh_channel_poll(c.ch, 0);
    if (avail <= 0) return;
    std::size_t want = std::min({room, buf.size(), static_cast<std::size_t>(avail)});
    int n = ssh_channel_read_nonblocking(c.ch, buf.data(), static_cast<std::uint32_t>(want), 0);
    if (n <= 0) return;
    c.shared->push({ChannelMessage::Kind::data, std::string(buf.data(), static_cast<std::size_t>(n))});
  }
}

void Connection::enqueue(ChannelId id, detail::ChannelOp op) {
  auto it = chans_.find(id);
  if (it == chans_.end() || it->second->closed_remote) {
    if (op.done) op.done(Error("channel closed"));
    return;
  }
  it->second->ops.push_back(std::move(op));
  run_ops(*it->second);
}

void Connection::run_all_ops() {
  // run_ops may free its channel: the ids are taken before any runs.
  std::vector<ChannelId> waiting;
  for (auto& [id, c] : chans_)
    if (!c->ops.empty()) waiting.push_back(id);
  for (ChannelId id : waiting) {
    auto it = chans_.find(id);
    if (it != chans_.end() && !it->second->ops.empty()) run_ops(*it->second);
  }
}

void Connection::run_ops(Chan& c) {
  using Kind = detail::ChannelOp::Kind;
  while (!c.ops.empty()) {
    auto& op = c.ops.front();
    Result<void> result;
    if (c.closed_local) {
      result = Error("channel closed");
    } else if (op.kind == Kind::data || op.kind == Kind::stderr_data) {
      while (op.offset < op.bytes.size()) {
        // Wait until the client has taken what waits for it (the loop
        // comes back here whenever the socket took some).
        if (ssh_get_output_pending(session_) >= kOutputLimit) return;
        std::uint32_t window = ssh_channel_window_size(c.ch);
        std::size_t n = std::min<std::size_t>({op.bytes.size() - op.offset, window, kWriteStep});
        if (n == 0) return;  // wait for the client's window
        const char* p = op.bytes.data() + op.offset;
        int rc = op.kind == Kind::data ? ssh_channel_write(c.ch, p, static_cast<std::uint32_t>(n))
                                       : ssh_channel_write_stderr(c.ch, p, static_cast<std::uint32_t>(n));
        if (rc < 0) {
          result = Error(ssh_get_error(session_));
          break;
        }
        op.offset += static_cast<std::size_t>(rc);
        if (static_cast<std::size_t>(rc) < n) return;  // a key exchange is running: try later
      }
    } else if (op.kind == Kind::exit_status) {
      if (ssh_channel_request_send_exit_status(c.ch, static_cast<int>(op.status)) != SSH_OK)
        result = Error(ssh_get_error(session_));
    } else if (op.kind == Kind::eof) {
      if (ssh_channel_send_eof(c.ch) != SSH_OK) result = Error(ssh_get_error(session_));
    } else if (op.kind == Kind::close) {
      if (ssh_channel_close_without_eof(c.ch) != SSH_OK) result = Error(ssh_get_error(session_));
      c.closed_local = true;
    }
    if (op.give_back && result.ok()) {
      op.bytes.clear();
      op.give_back(std::move(op.bytes));
    }
    auto done = std::move(op.done);
    c.ops.pop_front();
    if (done) done(std::move(result));
  }
  maybe_free(c.id);
}

void Connection::release_handles(ChannelId id) {
  auto it = chans_.find(id);
  if (it == chans_.end()) return;
  it->second->handles_gone = true;
  maybe_free(id);
}

void Connection::maybe_free(ChannelId id) {
  auto it = chans_.find(id);
  if (it == chans_.end()) return;
  auto& c = *it->second;
  if (!(c.handles_gone && c.closed_local && c.closed_remote && c.ops.empty())) return;
  const bool shared = c.held_window != 0;
  session_windows_ -= c.held_window;
  ssh_remove_channel_callbacks(c.ch, &c.cb);
  by_ptr_.erase(c.ch);
  ssh_channel_free(c.ch);
  chans_.erase(it);
  if (shared) share_session_windows();
}

Result<void> Connection::handle_channel_open(ssh_message msg) {
  int kind = ssh_message_subtype(msg);
  if ((kind == SSH_CHANNEL_SESSION || kind == SSH_CHANNEL_DIRECT_TCPIP) &&
      ssh_message_channel_request_open_packet_size(msg) < kMinChannelPacketSize) {
    refuse_now(msg, OpenFailure::administratively_prohibited);
    return ok();
  }
  if (kind == SSH_CHANNEL_SESSION) {
    auto open = std::count_if(chans_.begin(), chans_.end(), [](const auto& e) { return e.second->session; });
    if (static_cast<std::size_t>(open) >= kMaxSessionChannels) {
      refuse_now(msg, OpenFailure::resource_shortage);
      return ok();
    }
    ssh_channel ch = ssh_channel_new(session_);
    if (ch == nullptr) {
      ssh_message_free(msg);
      return Error("cannot create a channel");
    }
    // The window is taken from the connection's budget until a request
    // takes the channel or the channel is freed.
    auto window = static_cast<std::uint32_t>(
        std::min<std::size_t>(kSessionChannelWindow, kSessionWindowsBudget - session_windows_));
    ssh_channel_set_window_limit(ch, window);
    int rc = ssh_message_channel_request_open_reply_accept_channel(msg, ch);
    ssh_message_free(msg);
    if (rc != SSH_OK) {
      ssh_channel_free(ch);
      return Error(ssh_get_error(session_));
    }
    ChannelHandle handle = register_channel(ch, true);
    chans_.at(handle.id())->held_window = window;
    session_windows_ += window;
    return handler_->session_channel_open(std::move(handle));
  }
  if (kind == SSH_CHANNEL_DIRECT_TCPIP) {
    const char* host = ssh_message_channel_request_open_destination(msg);
    const char* orig = ssh_message_channel_request_open_originator(msg);
    std::string h = host ? host : "";
    std::string o = orig ? orig : "";
    auto port = static_cast<std::uint32_t>(ssh_message_channel_request_open_destination_port(msg));
    auto oport = static_cast<std::uint32_t>(ssh_message_channel_request_open_originator_port(msg));
    std::uint64_t key = next_open_++;
    auto state = std::make_shared<PendingOpen::State>();
    state->mailbox = mailbox_;
    state->key = key;
    opens_[key] = WaitingOpen{msg, state->connection_ended};
    return handler_->direct_tcpip_open(PendingOpen(std::move(state)), h, port, o, oport);
  }
  ssh_message_reply_default(msg);
  ssh_message_free(msg);
  return ok();
}

void Connection::accept_open(std::uint64_t key, std::function<void(Result<ChannelHandle>)> done) {
  auto it = opens_.find(key);
  if (it == opens_.end()) {
    done(Error("the channel open was already answered"));
    return;
  }
  ssh_message msg = it->second.msg;
  opens_.erase(it);
  ssh_channel ch = ssh_message_channel_request_open_reply_accept(msg);
  ssh_message_free(msg);
  if (ch == nullptr) {
    done(Error(ssh_get_error(session_)));
    return;
  }
  done(register_channel(ch, false));
}

void Connection::refuse_open(std::uint64_t key, OpenFailure reason) {
  auto it = opens_.find(key);
  if (it == opens_.end()) return;
  ssh_message msg = it->second.msg;
  opens_.erase(it);
  refuse_now(msg, reason);
}

void Connection::refuse_now(ssh_message msg, OpenFailure reason) {
  std::string desc(open_failure_description(reason));
  ssh_message_channel_request_open_reply_failure(msg, static_cast<std::uint32_t>(reason), desc.c_str());
  ssh_message_free(msg);
}

Result<void> Connection::handle_channel_request(ssh_message msg) {
  ssh_channel ch = ssh_message_channel_request_channel(msg);
  auto it = by_ptr_.find(ch);
  int kind = ssh_message_subtype(msg);
  // Exec, shell and subsystem belong to session channels: on a forward they
  // get the default failure and the forward's bytes are left alone.
  if (it == by_ptr_.end() || !chans_.at(it->second)->session ||
      (kind != SSH_CHANNEL_REQUEST_EXEC && kind != SSH_CHANNEL_REQUEST_SHELL &&
       kind != SSH_CHANNEL_REQUEST_SUBSYSTEM)) {
    ssh_message_reply_default(msg);
    ssh_message_free(msg);
    return ok();
  }
  ChannelId id = it->second;
  Reply reply(*this, id, session_, msg);
  Result<void> r;
  if (kind == SSH_CHANNEL_REQUEST_EXEC) {
    // Both texts are taken with their length: a NUL byte must not cut them short.
    std::size_t len = 0;
    const char* cmd = ssh_message_channel_request_command_bytes(msg, &len);
    r = handler_->exec_request(id, cmd ? std::string_view(cmd, len) : std::string_view(), reply);
  } else if (kind == SSH_CHANNEL_REQUEST_SHELL) {
    r = handler_->shell_request(id, reply);
  } else {
    std::size_t len = 0;
    const char* name = ssh_message_channel_request_subsystem_bytes(msg, &len);
    r = handler_->subsystem_request(id, name ? std::string(name, len) : std::string(), reply);
  }
  ssh_message_free(msg);
  return r;
}

void Connection::finish() {
  // Waiting work is answered first, so no awaiting coroutine hangs.
  for (auto& work : mailbox_->close()) work(*this);
  for (auto& [id, c] : chans_) {
    for (auto& op : c->ops)
      if (op.done) op.done(Error("the SSH connection has ended"));
    c->ops.clear();
    // Bytes the client sent before it left still reach their reader.
    take_held_data(*c);
    c->shared->mark_connection_ended();
    ssh_remove_channel_callbacks(c->ch, &c->cb);
  }
  // Whoever waits to answer an open (a dial) learns that nobody is left to
  // answer.
  for (auto& [key, open] : opens_) {
    ssh_message_free(open.msg);
    open.connection_ended->set();
  }
  opens_.clear();
  for (auto& d : delayed_) ssh_message_free(d.msg);
  delayed_.clear();
  // The hooks' record goes first (it gives back what it counted).
  handler_.reset();
  if (event_) {
    ssh_event_remove_fd(event_, mailbox_->fd());
    if (session_) ssh_event_remove_session(event_, session_);
    ssh_event_free(event_);
    event_ = nullptr;
  }
  if (session_) {
    socket_closing();
    ssh_disconnect(session_);
    ssh_free(session_);
    session_ = nullptr;
  }
  chans_.clear();
  by_ptr_.clear();
}

}  // namespace qs::ssh
