// One SSH connection: its thread owns the libssh session and every channel.
// Internal to src/ssh.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <atomic>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include "ssh/channel.hpp"
#include "ssh/mailbox.hpp"
#include "ssh/server.hpp"
#include "core/source_limit.hpp"

namespace qs::ssh {

struct PendingOpen::State {
  std::shared_ptr<detail::Mailbox> mailbox;
  std::uint64_t key = 0;
  std::atomic<bool> answered{false};
  // Set when the SSH connection ends.
  std::shared_ptr<Signal> connection_ended = std::make_shared<Signal>();
  ~State();
};

class Connection {
 public:
  using ErrorSink = std::function<void(Error)>;

  // `startup` counts the connection until it logs in.
  Connection(std::shared_ptr<const Settings> settings, ssh_bind bind, int fd, Peer peer,
             std::unique_ptr<Handler> handler, ErrorSink on_error, net::SourceSlot startup = {});
  ~Connection();

  // The thread body: handshake, then the session until it ends.
  void run();
  // Any thread, when the server ends: shuts the client's socket down, so
  // that the thread body ends soon, also in the middle of the handshake.
  // (libssh may have closed the socket after an error and its number may be
  // taken again: harmless only because everything is ending.)
  void interrupt();

  // Mailbox work (connection thread).
  void enqueue(ChannelId id, detail::ChannelOp op);
  void pump(ChannelId id);
  // A request has taken a session channel: its window opens fully.
  void open_window(ChannelId id);
  // Gives session channels without a share of the window budget one, while
  // it has room.
  void share_session_windows();
  void release_handles(ChannelId id);
  void accept_open(std::uint64_t key, std::function<void(Result<ChannelHandle>)> done);
  void refuse_open(std::uint64_t key, OpenFailure reason);

  // libssh channel callbacks.
  int on_data(ChannelId id, const void* data, std::uint32_t len, int is_stderr);
  void on_eof(ChannelId id);
  void on_close(ChannelId id);

 private:
  struct Chan {
    Connection* conn = nullptr;
    ChannelId id = 0;
    ssh_channel ch = nullptr;
    std::shared_ptr<detail::ChannelShared> shared;
    std::deque<detail::ChannelOp> ops;
    bool session = false;      // a "session" channel (not a forward)
    bool window_held = false;  // a session channel no request has taken yet
    std::size_t held_window = 0;  // its share of the connection's budget
    bool handles_gone = false;
    bool closed_local = false;
    bool closed_remote = false;
    bool eof_seen = false;
    ssh_channel_callbacks_struct cb{};
  };
  struct DelayedRefusal {
    std::chrono::steady_clock::time_point due;
    ssh_message msg;
  };
  struct WaitingOpen {
    ssh_message msg;
    std::shared_ptr<Signal> connection_ended;
  };

  Result<void> serve();
  Result<void> closed_error();
  Result<void> login_grace_ended();
  // The socket is about to be closed: interrupt() leaves it alone from now on.
  void socket_closing();
  Result<void> handle_message(ssh_message msg);
  void handle_auth(ssh_message msg);
  void refuse_auth_later(ssh_message msg, bool first_none);
  // Moves the channel data libssh still holds into the inbound queue, past
  // its limit: what came before an EOF, a CLOSE or the connection's end.
  void take_held_data(Chan& c);
  void send_due_refusals();
  Result<void> handle_channel_open(ssh_message msg);
  Result<void> handle_channel_request(ssh_message msg);
  ChannelHandle register_channel(ssh_channel ch, bool session);
  // Refuses a channel open at once, with the reason's standard description.
  void refuse_now(ssh_message msg, OpenFailure reason);
 public:
  // A new handle on a registered channel.
  ChannelHandle make_handle(ChannelId id);

 private:
  void run_ops(Chan& c);
  void run_all_ops();
  void maybe_free(ChannelId id);
  Result<void> handle_incoming();
  Result<void> run_deferred();
  void finish();

  std::shared_ptr<const Settings> settings_;
  ssh_bind bind_;
  int fd_;
  Peer peer_;
  std::unique_ptr<Handler> handler_;
  ErrorSink on_error_;
  std::shared_ptr<detail::Mailbox> mailbox_;
  net::SourceSlot startup_;
  // When the login grace time ends (from the accept).
  std::chrono::steady_clock::time_point login_deadline_;
  std::mutex fd_mutex_;
  bool fd_open_ = true;

  ssh_session session_ = nullptr;
  ssh_event event_ = nullptr;
  bool mail_ = true;  // the poll saw the mailbox ready
  ssh_counter_struct sent_{};
  ssh_counter_struct received_{};
  bool authenticated_ = false;
  bool attempted_ = false;  // an authentication request has come before
  unsigned refusals_ = 0;
  // The connection ends once the refusals still delayed are out: the last
  // attempt was refused, or a login hook said disconnect.
  bool disconnect_after_refusals_ = false;
  std::deque<DelayedRefusal> delayed_;

  ChannelId next_id_ = 0;
  std::map<ChannelId, std::unique_ptr<Chan>> chans_;
  // The windows of the session channels, out of kSessionWindowsBudget.
  std::size_t session_windows_ = 0;
  std::unordered_map<ssh_channel, ChannelId> by_ptr_;
  std::vector<ChannelId> eofs_;    // EOFs seen inside callbacks, for the hook
  std::vector<ChannelId> closes_;  // client CLOSEs seen inside callbacks
  std::uint64_t next_open_ = 0;
  std::map<std::uint64_t, WaitingOpen> opens_;
};

}  // namespace qs::ssh
