// A one-waiter readiness signal usable across threads.
//
// `wait()` completes when the signal is set (it stays set until `reset()`).
// To wait for several sources, let them all set one signal (a waiter resets
// it, checks its sources, then waits). A wait can also be raced against
// another operation: cancelling it (Asio per-operation cancellation, as
// `||` does for the loser) completes it with operation_aborted.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qs::ssh {

class Signal : public std::enable_shared_from_this<Signal> {
 public:
  using ErasedHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  struct Handler {
    boost::asio::any_io_executor ex;
    ErasedHandler h;
    std::uint64_t ticket = 0;  // tells this wait from later ones
  };

  // Sets the signal and wakes the waiter, if any.
  void set() {
    std::optional<Handler> h;
    {
      std::lock_guard lk(m_);
      set_ = true;
      h = take_waiter_locked();
    }
    if (h) complete(std::move(*h), {});
  }

  void reset() {
    std::lock_guard lk(m_);
    set_ = false;
  }

  bool is_set() const {
    std::lock_guard lk(m_);
    return set_;
  }

  template <class Token = boost::asio::use_awaitable_t<>>
  auto wait(Token&& token = {}) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [self = shared_from_this()](auto handler) {
          boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
          ErasedHandler erased(std::move(handler));
          // The erased handler puts its own hook into the waiter's slot; ours
          // goes into the slot it offers in turn.
          auto slot = boost::asio::get_associated_cancellation_slot(erased);
          std::uint64_t ticket = 0;
          {
            std::lock_guard lk(self->m_);
            ticket = ++self->tickets_;
          }
          // Assigned before the waiter is registered, so no completion can
          // race with it; a cancellation after completion finds no waiter.
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<Signal>(self), ticket](boost::asio::cancellation_type) {
              if (auto s = weak.lock()) s->cancel_wait(ticket);
            });
          }
          self->start_wait(Handler{std::move(ex), std::move(erased), ticket});
        }, token);
  }

 private:
  void start_wait(Handler h) {
    std::unique_lock lk(m_);
    if (set_ || waiter_) {
      // Read under the lock: another thread may set or reset meanwhile.
      const bool now_set = set_;
      lk.unlock();
      // A second waiter is a caller bug; it is answered at once rather than kept.
      complete(std::move(h), now_set ? boost::system::error_code{} : boost::asio::error::already_started);
      return;
    }
    waiter_.emplace(std::move(h));
  }

  void cancel_wait(std::uint64_t ticket) {
    std::optional<Handler> h;
    {
      std::lock_guard lk(m_);
      if (!waiter_ || waiter_->ticket != ticket) return;
      h = take_waiter_locked();
    }
    complete(std::move(*h), boost::asio::error::operation_aborted);
  }

  std::optional<Handler> take_waiter_locked() {
    if (!waiter_) return std::nullopt;
    std::optional<Handler> h(std::move(waiter_));
    waiter_.reset();
    return h;
  }

  static void complete(Handler h, boost::system::error_code ec) {
    auto ex = h.ex;
    boost::asio::post(ex, [h = std::move(h.h), ec]() mutable { std::move(h)(ec); });
  }

  mutable std::mutex m_;
  bool set_ = false;
  std::optional<Handler> waiter_;
  std::uint64_t tickets_ = 0;
};

}  // namespace qs::ssh
