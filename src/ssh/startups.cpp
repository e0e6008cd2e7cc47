/*
 * Counts connections that are still logging in and hands out move-only slots that give their place
 * back. admit raises the overall and per-source counts under one lock, and release or the slot's
 * destructor lowers them again through give_back.
 */
#include "ssh/startups.hpp"

#include <utility>

namespace qs::ssh {

StartupSlot::StartupSlot(StartupSlot&& other) noexcept
    : limits_(std::move(other.limits_)), source_(std::move(other.source_)) {
  other.limits_ = nullptr;
}

StartupSlot& StartupSlot::operator=(StartupSlot&& other) noexcept {
  if (this != &other) {
    // The place already held goes back first; overwriting it would leave it counted for good.
    release();
    limits_ = std::exchange(other.limits_, nullptr);
    source_ = std::move(other.source_);
  }
  return *this;
}

StartupSlot::~StartupSlot() { release(); }

void StartupSlot::release() {
  // Emptying limits_ first makes a second release, or the destructor after one, do nothing.
  if (auto limits = std::exchange(limits_, nullptr)) limits->give_back(source_);
}

boost::asio::ip::address source_address(const boost::asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  return a;
}

StartupSlot StartupLimits::admit(const std::optional<boost::asio::ip::tcp::endpoint>& peer) {
  std::optional<boost::asio::ip::address> source;
  if (peer) source = source_address(peer->address());
  std::lock_guard lk(m_);
  // A refusal by either cap returns before a count goes up, so it takes no place.
  if (count_ >= total_) return {};
  if (source) {
    auto& n = by_source_[*source];
    if (n >= per_source_) return {};
    ++n;
  }
  ++count_;
  return StartupSlot(shared_from_this(), std::move(source));
}

void StartupLimits::give_back(const std::optional<boost::asio::ip::address>& source) {
  std::lock_guard lk(m_);
  --count_;
  if (!source) return;
  auto it = by_source_.find(*source);
  // An address with no connections left is erased, so old addresses don't pile up in the map.
  if (it != by_source_.end() && --it->second == 0) by_source_.erase(it);
}

std::size_t StartupLimits::count() const {
  std::lock_guard lk(m_);
  return count_;
}

std::size_t StartupLimits::count(const boost::asio::ip::address& source) const {
  std::lock_guard lk(m_);
  auto it = by_source_.find(source_address(source));
  return it == by_source_.end() ? 0 : it->second;
}

}  // namespace qs::ssh
