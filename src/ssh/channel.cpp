#include "ssh/channel.hpp"

#include <algorithm>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ssh/connection.hpp"
#include "ssh/mailbox.hpp"

namespace asio = boost::asio;

namespace qs::ssh {
namespace detail {

namespace {

// What a queued message takes from the allocator: the message itself and, for
// bytes too many to be kept inside it, their heap block (its whole capacity,
// the terminating NUL and the allocator's header). Tiny messages thus count
// for what they cost, not for the one byte they carry.
std::size_t message_cost(const ChannelMessage& m) {
  static const std::size_t inline_capacity = std::string().capacity();
  constexpr std::size_t kAllocatorHeader = 16;
  const std::size_t heap = m.data.capacity() > inline_capacity ? m.data.capacity() + 1 + kAllocatorHeader : 0;
  return sizeof(ChannelMessage) + heap;
}

}  // namespace

ChannelShared::ChannelShared(std::shared_ptr<Mailbox> mailbox, ChannelId id, std::size_t inbound_limit)
    : mailbox_(std::move(mailbox)), id_(id), inbound_limit_(inbound_limit) {}

ChannelShared::~ChannelShared() = default;

void ChannelShared::push(ChannelMessage m) {
  std::shared_ptr<Signal> listener;
  {
    std::lock_guard lk(m_);
    if (gone_) return;
    // Readers skip these: one waiting in the queue stands for any number.
    if (m.kind == ChannelMessage::Kind::other) {
      if (others_ > 0) return;
      ++others_;
    }
    inbound_cost_ += message_cost(m);
    inbound_.push_back(std::move(m));
    listener = listener_;
  }
  ready_->set();
  if (listener) listener->set();
}

std::size_t ChannelShared::offer(const char* data, std::size_t len) {
  std::shared_ptr<Signal> listener;
  std::size_t n = 0;
  {
    std::lock_guard lk(m_);
    if (gone_) return len;
    const std::size_t room = inbound_cost_ >= inbound_limit_ ? 0 : inbound_limit_ - inbound_cost_;
    n = std::min(room, len);
    // Marked under the same lock as the cost is counted: the reader's next
    // take sees it, however quickly it drains the queue.
    if (n < len) starved_ = true;
    if (n == 0) return 0;
    // A busy channel's packets join the data message still waiting at the
    // back, so the reader takes a few large messages instead of many. (The
    // message's growth may take the queue past its limit by at most one
    // message's size; then nothing more is taken until the reader drains it.)
    auto* last = inbound_.empty() ? nullptr : &inbound_.back();
    if (last && last->kind == ChannelMessage::Kind::data && last->data.size() + n <= kJoinLimit) {
      inbound_cost_ -= message_cost(*last);
      last->data.append(data, n);
      inbound_cost_ += message_cost(*last);
    } else {
      std::string bytes;
      if (n >= kJoinFrom) bytes.reserve(kJoinLimit);
      bytes.assign(data, n);
      ChannelMessage m{ChannelMessage::Kind::data, std::move(bytes)};
      inbound_cost_ += message_cost(m);
      inbound_.push_back(std::move(m));
    }
    listener = listener_;
  }
  ready_->set();
  if (listener) listener->set();
  return n;
}

void ChannelShared::set_listener(std::shared_ptr<Signal> s) {
  bool now = false;
  {
    std::lock_guard lk(m_);
    listener_ = s;
    now = gone_ || !inbound_.empty();
  }
  if (now && s) s->set();
}

std::size_t ChannelShared::inbound_room() const {
  std::lock_guard lk(m_);
  if (inbound_cost_ >= inbound_limit_) {
    const_cast<ChannelShared*>(this)->starved_ = true;
    return 0;
  }
  return inbound_limit_ - inbound_cost_;
}

void ChannelShared::mark_gone() {
  std::shared_ptr<Signal> listener;
  {
    std::lock_guard lk(m_);
    gone_ = true;
    listener = listener_;
  }
  ready_->set();
  gone_signal_->set();
  if (listener) listener->set();
}

void ChannelShared::mark_connection_ended() {
  mark_gone();
  ended_->set();
}

std::optional<ChannelMessage> ChannelShared::try_next() {
  bool pump = false;
  std::optional<ChannelMessage> out;
  {
    std::lock_guard lk(m_);
    if (!inbound_.empty()) {
      inbound_cost_ -= message_cost(inbound_.front());
      if (inbound_.front().kind == ChannelMessage::Kind::other) --others_;
      out.emplace(std::move(inbound_.front()));
      inbound_.pop_front();
      if (starved_ && inbound_cost_ <= inbound_limit_ / 2) {
        starved_ = false;
        pump = true;
      }
    } else if (gone_) {
      out.emplace(ChannelMessage{ChannelMessage::Kind::none, {}});
    }
    if (inbound_.empty() && !gone_) ready_->reset();
  }
  if (pump) {
    mailbox_->post([id = id_](Connection& c) { c.pump(id); });
  }
  return out;
}

void ChannelShared::post_op(ChannelOp op) {
  auto done = op.done;
  auto shared = std::make_shared<ChannelOp>(std::move(op));
  bool posted = mailbox_->post([id = id_, shared](Connection& c) { c.enqueue(id, std::move(*shared)); });
  if (!posted && done) done(Error("the SSH connection has ended"));
}

}  // namespace detail

asio::awaitable<void> ChannelHandle::wait_message() {
  if (!s_) co_return;
  auto ready = s_->ready();
  if (ready->is_set()) co_return;
  auto r = co_await ready->wait(asio::as_tuple(asio::use_awaitable));
  (void)r;
}

asio::awaitable<void> ChannelHandle::wait_connection_end() {
  if (!s_) co_return;
  auto ended = s_->connection_ended();
  auto r = co_await ended->wait(asio::as_tuple(asio::use_awaitable));
  (void)r;
}

asio::awaitable<void> ChannelHandle::wait_gone() {
  if (!s_) co_return;
  auto gone = s_->gone();
  auto r = co_await gone->wait(asio::as_tuple(asio::use_awaitable));
  (void)r;
}

asio::awaitable<ChannelMessage> ChannelHandle::next_message() {
  if (!s_) co_return ChannelMessage{};
  for (;;) {
    if (auto m = s_->try_next()) co_return std::move(*m);
    co_await wait_message();
  }
}

asio::awaitable<Result<void>> ChannelHandle::run(std::shared_ptr<detail::ChannelOp> op) {
  auto shared = s_;
  if (!shared) co_return Error("no channel");
  // Only shared pointers are captured: objects moved into a lambda inside a
  // co_await expression are destroyed twice by g++ 12.
  auto init = [shared, op](auto handler) {
    asio::any_io_executor ex = asio::get_associated_executor(handler, asio::system_executor());
    auto h = std::make_shared<asio::any_completion_handler<void(Result<void>)>>(std::move(handler));
    op->done = [h, ex](Result<void> r) {
      asio::post(ex, [h, r = std::move(r)]() mutable { std::move (*h)(std::move(r)); });
    };
    shared->post_op(std::move(*op));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Result<void>)>(init, asio::use_awaitable);
}

namespace {

std::shared_ptr<detail::ChannelOp> make_op(detail::ChannelOp::Kind kind, std::string_view bytes = {},
                                           std::uint32_t status = 0) {
  auto op = std::make_shared<detail::ChannelOp>();
  op->kind = kind;
  op->bytes.assign(bytes);
  op->status = status;
  return op;
}

}  // namespace

asio::awaitable<Result<void>> ChannelHandle::write(std::string_view bytes) {
  return run(make_op(detail::ChannelOp::Kind::data, bytes));
}

asio::awaitable<Result<void>> ChannelHandle::write_stderr(std::string_view bytes) {
  return run(make_op(detail::ChannelOp::Kind::stderr_data, bytes));
}

asio::awaitable<Result<void>> ChannelHandle::send_exit_status(std::uint32_t status) {
  return run(make_op(detail::ChannelOp::Kind::exit_status, {}, status));
}

asio::awaitable<Result<void>> ChannelHandle::send_eof() { return run(make_op(detail::ChannelOp::Kind::eof)); }

asio::awaitable<Result<void>> ChannelHandle::close() { return run(make_op(detail::ChannelOp::Kind::close)); }

void ChannelHandle::queue_data(std::string bytes) { queue_data(std::move(bytes), {}); }

void ChannelHandle::queue_data(std::string bytes, std::function<void(Result<void>)> done) {
  queue_data(std::move(bytes), std::move(done), {});
}

void ChannelHandle::queue_data(std::string bytes, std::function<void(Result<void>)> done,
                               std::function<void(std::string)> give_back) {
  if (!s_) {
    if (done) done(Error("no channel"));
    return;
  }
  detail::ChannelOp op;
  op.kind = detail::ChannelOp::Kind::data;
  op.bytes = std::move(bytes);
  op.done = std::move(done);
  op.give_back = std::move(give_back);
  s_->post_op(std::move(op));
}

void ChannelHandle::queue_exit_status(std::uint32_t status) {
  if (!s_) return;
  detail::ChannelOp op;
  op.kind = detail::ChannelOp::Kind::exit_status;
  op.status = status;
  s_->post_op(std::move(op));
}

void ChannelHandle::queue_close() {
  if (!s_) return;
  detail::ChannelOp op;
  op.kind = detail::ChannelOp::Kind::close;
  s_->post_op(std::move(op));
}

}  // namespace qs::ssh
