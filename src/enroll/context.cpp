/*
 * Sets up the enrollment context of a connection, including the label derived from its login, and
 * implements the coroutine mutex that guards the enrollment cache. The mutex keeps a flag and a
 * queue of waiters under a briefly held std::mutex. Destroying a guard unlocks, which hands
 * ownership to the first waiter or, with none queued, clears the flag.
 */
#include "enroll/context.hpp"

#include "core/sshkey.hpp"

#include <array>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace qs::enroll {

// One suspended lock() call: the handler that resumes it and the executor it has to resume on.
struct AsyncMutex::Waiter {
  asio::any_io_executor ex;
  asio::any_completion_handler<void()> handler;
};

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    // The mutex held so far is released before the other guard's is taken over; without the
    // self-check, a self-move would unlock a mutex still in use.
    if (m_) m_->unlock();
    m_ = std::exchange(o.m_, nullptr);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() {
  if (m_) m_->unlock();
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lk(m_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto g = try_lock()) co_return std::move(*g);
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [this](auto handler) {
        // The handler is moved into the waiter as it is built: move-assigning
        // an any_completion_handler (Boost 1.81) wraps it in itself without
        // end and overflows the stack.
        asio::any_io_executor ex = asio::get_associated_executor(handler, asio::system_executor());
        auto w = std::make_shared<Waiter>(Waiter{std::move(ex), asio::any_completion_handler<void()>(std::move(handler))});
        bool now = false;
        {
          std::lock_guard lk(m_);
          // The mutex may have been freed since try_lock() failed. Testing the flag and queueing
          // under the same lock leaves no gap in which an unlock could miss this waiter and leave
          // it suspended.
          if (!locked_) {
            locked_ = true;
            now = true;
          } else {
            waiters_.push_back(w);
          }
        }
        // Posting keeps the coroutine from being resumed inside its own initiation.
        if (now) asio::post(w->ex, [w] { std::move(w->handler)(); });
      },
      asio::use_awaitable);
  // Ownership was handed over by unlock() (or taken above).
  co_return Guard(this);
}

void AsyncMutex::unlock() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lk(m_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // The flag stays true here: ownership passes directly to the longest waiting coroutine, so a
    // try_lock() in between cannot overtake it.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  // Posted after the lock is released, and to the waiter's own executor, which may differ from
  // that of the coroutine unlocking.
  asio::post(next->ex, [next] { std::move(next->handler)(); });
}

EnrollContext new_enroll_context(std::string relay_public, std::string known_hosts_line,
                                 std::shared_ptr<p2p::Endpoint> endpoint) {
  EnrollContext ctx;
  ctx.relay_public = std::move(relay_public);
  ctx.known_hosts_line = std::move(known_hosts_line);
  ctx.label = "ssh";
  ctx.endpoint = std::move(endpoint);
  ctx.cache = std::make_shared<EnrollmentCache>();
  return ctx;
}

EnrollContext clone_enroll_context(const EnrollContext& ctx) { return ctx; }

std::string label_user_part(std::string_view user) {
  std::string out;
  for (unsigned char c : user) {
    // The limit counts kept characters only, as dropped ones never reach the output.
    if (out.size() == 32) break;
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.';
    // Bytes of non-ASCII characters are all >= 0x80 and never kept.
    if (keep) out.push_back(static_cast<char>(c));
  }
  return out.empty() ? "ssh" : out;
}

std::string label_host_part(const std::optional<asio::ip::tcp::endpoint>& peer) {
  if (!peer) return "relay";
  auto addr = peer->address();
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    // The address alone: no scope, no brackets, no port.
    return asio::ip::address_v6(v6.to_bytes()).to_string();
  }
  return addr.to_string();
}


void remember_offered_key(EnrollContext& ctx, std::string_view user, const OfferedPublicKey& key,
                          const std::optional<asio::ip::tcp::endpoint>& peer) {
  ctx.offered_key = key;
  // The 8 characters after "SHA256:" in the key's fingerprint.
  std::string fp8 = sshkey::fingerprint(sshkey::as_bytes(key.blob)).substr(7, 8);
  // User "dev" with no known peer gives "dev@relay " followed by the 8 characters.
  ctx.label = label_user_part(user) + "@" + label_host_part(peer) + " " + fp8;
}

}  // namespace qs::enroll
