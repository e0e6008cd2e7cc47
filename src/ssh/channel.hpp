// Thread-safe handles on the channels of an SSH connection.
//
// Every libssh object of a connection is owned by that connection's thread.
// A handle posts its operations to the connection's mailbox; awaiting
// operations complete on the awaiting coroutine's executor.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "ssh/signal.hpp"

namespace qs::ssh {

using ChannelId = std::uint32_t;

struct ChannelMessage {
  enum class Kind {
    data,   // bytes of ordinary channel data
    eof,    // the client sent EOF
    close,  // the client sent CLOSE
    other,  // anything else (extended data among them)
    none,   // the channel is gone (the SSH connection ended)
  };
  Kind kind = Kind::none;
  std::string data;
};

class Connection;

namespace detail {

class Mailbox;

// One operation queued for a channel on the connection thread.
struct ChannelOp {
  enum class Kind { data, stderr_data, exit_status, eof, close };
  Kind kind = Kind::data;
  std::string bytes;
  std::uint32_t status = 0;
  std::size_t offset = 0;
  // Called on the connection thread when the operation is done or failed.
  std::function<void(Result<void>)> done;
  // Data operations: handed the emptied bytes (capacity kept) once they are
  // all written, just before `done`, so a busy writer can reuse its buffers.
  std::function<void(std::string)> give_back;
};

// State shared between a channel's handles and its connection thread.
class ChannelShared : public std::enable_shared_from_this<ChannelShared> {
 public:
  // `inbound_limit`: what the inbound queue may take (see kInboundLimit).
  ChannelShared(std::shared_ptr<Mailbox> mailbox, ChannelId id, std::size_t inbound_limit = kInboundLimit);
  ~ChannelShared();

  ChannelId id() const { return id_; }

  // Connection thread: add an incoming message (any size, past the limit).
  void push(ChannelMessage m);
  // Connection thread: takes as much of `len` bytes of channel data as the
  // inbound queue has room for and returns the count. Bytes left over stay
  // with libssh; the reader's draining then asks for them (Connection::pump).
  std::size_t offer(const char* data, std::size_t len);
  // Connection thread: room left in the inbound queue, in bytes of memory;
  // none left means the reader's draining asks for more, as after a partial
  // offer.
  std::size_t inbound_room() const;
  // Connection thread: the channel is gone; readers get `none` from now on.
  void mark_gone();
  // Connection thread: the SSH connection has ended (the channel is gone too).
  void mark_connection_ended();
  std::shared_ptr<Signal> connection_ended() const { return ended_; }
  std::shared_ptr<Signal> gone() const { return gone_signal_; }

  std::optional<ChannelMessage> try_next();
  std::shared_ptr<Signal> ready() const { return ready_; }
  // A further signal set whenever a message arrives (or the channel goes).
  void set_listener(std::shared_ptr<Signal> s);

  // Any thread: queue an operation; `done` runs on the connection thread.
  void post_op(ChannelOp op);

  // What the inbound queue may take from the allocator by default: every
  // message's own size and its bytes' heap block, whatever their mix.
  static constexpr std::size_t kInboundLimit = 256 * 1024;
  // Data offered while a data message still waits joins it up to this size;
  // a message begun with at least kJoinFrom bytes is made that large at once.
  static constexpr std::size_t kJoinLimit = 64 * 1024;
  static constexpr std::size_t kJoinFrom = 8 * 1024;

 private:
  std::shared_ptr<Mailbox> mailbox_;
  ChannelId id_;
  mutable std::mutex m_;
  std::deque<ChannelMessage> inbound_;
  const std::size_t inbound_limit_;
  std::size_t inbound_cost_ = 0;  // see kInboundLimit
  std::size_t others_ = 0;        // `other` messages queued (one at most)
  bool gone_ = false;
  bool starved_ = false;  // the connection thread stopped reading for lack of room
  std::shared_ptr<Signal> ready_ = std::make_shared<Signal>();
  std::shared_ptr<Signal> listener_;
  std::shared_ptr<Signal> ended_ = std::make_shared<Signal>();
  std::shared_ptr<Signal> gone_signal_ = std::make_shared<Signal>();
};

}  // namespace detail

class ChannelHandle {
 public:
  ChannelHandle() = default;
  explicit ChannelHandle(std::shared_ptr<detail::ChannelShared> s) : s_(std::move(s)) {}

  bool valid() const { return s_ != nullptr; }
  ChannelId id() const { return s_->id(); }

  // The next message if one is there, without waiting.
  std::optional<ChannelMessage> try_next() {
    if (!s_) return ChannelMessage{};
    return s_->try_next();
  }
  // Whether try_next() may have something.
  bool has_message() const { return s_ && s_->ready()->is_set(); }
  // Completes when try_next() has something.
  boost::asio::awaitable<void> wait_message();
  // `s` is set too whenever a message arrives, so one waiter can wait for
  // this channel and other sources at once.
  void set_listener(std::shared_ptr<Signal> s) {
    if (s_) s_->set_listener(std::move(s));
  }
  // Waits for and takes the next message.
  boost::asio::awaitable<ChannelMessage> next_message();
  // Completes when the channel's SSH connection has ended (at once without a
  // channel); cancellable, so that it can be raced against an operation
  // that only the client's presence makes worth waiting for. One waiter.
  boost::asio::awaitable<void> wait_connection_end();
  // Completes when the channel is gone: the client closed it or the SSH
  // connection ended (at once without a channel). Unlike waiting for a
  // message, it takes nothing from the channel; cancellable; one waiter.
  boost::asio::awaitable<void> wait_gone();

  // Channel data, cut into packets within the window and packet size; waits
  // until every byte has been handed to the session.
  boost::asio::awaitable<Result<void>> write(std::string_view bytes);
  // Extended data of type 1 (standard error).
  boost::asio::awaitable<Result<void>> write_stderr(std::string_view bytes);
  boost::asio::awaitable<Result<void>> send_exit_status(std::uint32_t status);
  boost::asio::awaitable<Result<void>> send_eof();
  // CLOSE, with no EOF before it.
  boost::asio::awaitable<Result<void>> close();

  // The same without waiting; results are ignored. Operations of one channel
  // run in the order they were queued, waiting ones included.
  void queue_data(std::string bytes);
  // Channel data without waiting; `done` runs on the connection thread once
  // every byte has been handed to the session, or the write failed.
  void queue_data(std::string bytes, std::function<void(Result<void>)> done);
  // The same; `give_back` receives the string's storage once its bytes are
  // written (not when the write fails), before `done` runs.
  void queue_data(std::string bytes, std::function<void(Result<void>)> done,
                  std::function<void(std::string)> give_back);
  void queue_exit_status(std::uint32_t status);
  void queue_close();

 private:
  boost::asio::awaitable<Result<void>> run(std::shared_ptr<detail::ChannelOp> op);
  std::shared_ptr<detail::ChannelShared> s_;
};

}  // namespace qs::ssh
