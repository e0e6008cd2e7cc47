/*
 * Decides whether another forward may start and takes its count back later, on two levels.
 * ConnectionLimits holds the overall count and the per-address map, while ForwardCounts tracks one
 * connection's share of them. A successful admit yields a ForwardHold, whose release arrives at
 * forward_ended; connection_ended settles the forwards that finished earlier. Neither level's lock
 * is held while the other's is taken.
 */
#include "relay/limits.hpp"

#include <string>

#include "core/log.hpp"

namespace qs::relay {

namespace {

std::string address_text(const std::optional<boost::asio::ip::address>& ip) {
  return ip ? ip->to_string() : std::string("no address");
}

}  // namespace

bool ConnectionLimits::admit(const std::optional<boost::asio::ip::address>& ip, std::size_t per_ip,
                             std::size_t max_conns) {
  std::size_t now_active = 0, now_address = 0, addresses = 0;
  {
    std::lock_guard lk(by_ip_mutex);
    if (active.load() >= max_conns) return false;
    if (ip) {
      auto it = by_ip.find(*ip);
      std::size_t count = it == by_ip.end() ? 0 : it->second;
      // Both tests come before either count changes, so a refusal leaves nothing to undo. With
      // per_ip 2, an address at 1 goes to 2 and its next attempt is refused.
      if (count >= per_ip) return false;
      if (it == by_ip.end())
        by_ip.emplace(*ip, 1);
      else
        it->second = count + 1;
      now_address = count + 1;
    }
    now_active = active.fetch_add(1) + 1;
    addresses = by_ip.size();
  }
  // Written after the mutex is let go: a log write may block.
  QS_DEBUG(kLimitsTarget, "forward counts: admitted {}: active {}, address {}, addresses {}", address_text(ip),
           now_active, now_address, addresses);
  return true;
}

void ConnectionLimits::release(const std::optional<boost::asio::ip::address>& ip, std::size_t count) {
  if (count == 0) return;
  // Lowered before the address entry and outside the mutex, so an admit in between may still
  // refuse on the old address count.
  std::size_t now_active = active.fetch_sub(count) - count;
  if (!ip) {
    // No address, no entry and no lock.
    QS_DEBUG(kLimitsTarget, "forward counts: released {} of no address: active {}", count, now_active);
    return;
  }
  std::size_t now_address = 0, addresses = 0;
  {
    std::lock_guard lk(by_ip_mutex);
    auto it = by_ip.find(*ip);
    if (it != by_ip.end()) {
      // The comparison keeps the unsigned subtraction from wrapping; an entry reaching zero is
      // erased, so idle addresses take no room in the map.
      std::size_t left = it->second > count ? it->second - count : 0;
      if (left == 0)
        by_ip.erase(it);
      else
        it->second = left;
      now_address = left;
    }
    addresses = by_ip.size();
  }
  QS_DEBUG(kLimitsTarget, "forward counts: released {} of {}: active {}, address {}, addresses {}", count,
           ip->to_string(), now_active, now_address, addresses);
}

std::size_t ConnectionLimits::count_for(const boost::asio::ip::address& ip) {
  std::lock_guard lk(by_ip_mutex);
  auto it = by_ip.find(ip);
  return it == by_ip.end() ? 0 : it->second;
}

ForwardCounts::ForwardCounts(std::shared_ptr<ConnectionLimits> limits, std::optional<boost::asio::ip::address> ip)
    : limits_(std::move(limits)), ip_(std::move(ip)) {}

std::optional<ForwardHold> ForwardCounts::admit(std::size_t per_ip, std::size_t max_conns) {
  if (!limits_ || !limits_->admit(ip_, per_ip, max_conns)) return std::nullopt;
  {
    std::lock_guard lk(m_);
    ++counted_;
    ++running_;
  }
  return ForwardHold(shared_from_this());
}

void ForwardCounts::connection_ended() {
  std::size_t back = 0;
  {
    std::lock_guard lk(m_);
    if (std::exchange(connection_ended_, true)) return;
    // With 3 counted and 1 still running, 2 go back now and counted_ becomes 1, which
    // forward_ended returns later.
    back = counted_ - running_;
    counted_ = running_;
  }
  // Given back outside this lock: the limits take their own.
  if (back) limits_->release(ip_, back);
}

void ForwardCounts::forward_ended() {
  bool back = false;
  {
    std::lock_guard lk(m_);
    --running_;
    if (connection_ended_) {
      --counted_;
      back = true;
    }
  }
  if (back) limits_->release(ip_, 1);
}

std::size_t ForwardCounts::held() {
  std::lock_guard lk(m_);
  return counted_;
}

}  // namespace qs::relay
