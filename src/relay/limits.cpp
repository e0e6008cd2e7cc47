#include "relay/limits.hpp"

namespace qs::relay {

bool ConnectionLimits::admit(const std::optional<boost::asio::ip::address>& ip, std::size_t per_ip,
                             std::size_t max_conns) {
  std::lock_guard lk(by_ip_mutex);
  if (active.load() >= max_conns) return false;
  if (ip) {
    auto it = by_ip.find(*ip);
    std::size_t count = it == by_ip.end() ? 0 : it->second;
    if (count >= per_ip) return false;
    if (it == by_ip.end())
      by_ip.emplace(*ip, 1);
    else
      it->second = count + 1;
  }
  active.fetch_add(1);
  return true;
}

void ConnectionLimits::release(const std::optional<boost::asio::ip::address>& ip, std::size_t count) {
  if (count == 0) return;
  active.fetch_sub(count);
  if (!ip) return;
  std::lock_guard lk(by_ip_mutex);
  auto it = by_ip.find(*ip);
  if (it == by_ip.end()) return;
  std::size_t left = it->second > count ? it->second - count : 0;
  if (left == 0)
    by_ip.erase(it);
  else
    it->second = left;
}

std::size_t ConnectionLimits::count_for(const boost::asio::ip::address& ip) {
  std::lock_guard lk(by_ip_mutex);
  auto it = by_ip.find(ip);
  return it == by_ip.end() ? 0 : it->second;
}

}  // namespace qs::relay
