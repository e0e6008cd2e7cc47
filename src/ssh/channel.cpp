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

ChannelShared::ChannelShared(std::shared_ptr<Mailbox> mailbox, ChannelId id)
    : mailbox_(std::move(mailbox)), id_(id) {}

ChannelShared::~ChannelShared() = default;

void ChannelShared::push(ChannelMessage m) {
  std::shared_ptr<Signal> listener;
  {
    std::lock_guard lk(m_);
    if (gone_) return;
    // Readers skip these: a run of them is kept as one.
    if (m.kind == ChannelMessage::Kind::other && !inbound_.empty() &&
        inbound_.back().kind == ChannelMessage::Kind::other)
      return;
    inbound_bytes_ += m.data.size();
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
    const std::size_t room = inbound_bytes_ >= kInboundLimit ? 0 : kInboundLimit - inbound_bytes_;
    n = std::min(room, len);
    // Marked under the same lock as the bytes are counted: the reader's
    // next take sees it, however quickly it drains the queue.
    if (n < len) starved_ = true;
    if (n == 0) return 0;
    inbound_bytes_ += n;
    // A busy channel's packets join the data message still waiting at the
    // back, so the reader takes a few large messages instead of many.
    auto* last = inbound_.empty() ? nullptr : &inbound_.back();
    if (last && last->kind == ChannelMessage::Kind::data && last->data.size() + n <= kJoinLimit) {
      last->data.append(data, n);
    } else {
      std::string bytes;
      if (n >= kJoinFrom) bytes.reserve(kJoinLimit);
      bytes.assign(data, n);
      inbound_.push_back({ChannelMessage::Kind::data, std::move(bytes)});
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
  if (inbound_bytes_ >= kInboundLimit) {
    const_cast<ChannelShared*>(this)->starved_ = true;
    return 0;
  }
  return kInboundLimit - inbound_bytes_;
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
      out.emplace(std::move(inbound_.front()));
      inbound_.pop_front();
      inbound_bytes_ -= out->data.size();
      if (starved_ && inbound_bytes_ <= kInboundLimit / 2) {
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
