#include "core/source_limit.hpp"

#include <utility>

namespace qs::net {

namespace ip = boost::asio::ip;

Source source_of(const Source& client) {
  if (!client) return std::nullopt;
  const ip::address& a = *client;
  if (!a.is_v6()) return a;
  ip::address_v6 v6 = a.to_v6();
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6);
  ip::address_v6::bytes_type bytes = v6.to_bytes();
  for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return ip::address_v6(bytes);
}

SourceSlot::SourceSlot(SourceSlot&& other) noexcept
    : limit_(std::exchange(other.limit_, nullptr)), source_(std::move(other.source_)) {}

SourceSlot& SourceSlot::operator=(SourceSlot&& other) noexcept {
  if (this != &other) {
    release();
    limit_ = std::exchange(other.limit_, nullptr);
    source_ = std::move(other.source_);
  }
  return *this;
}

SourceSlot::~SourceSlot() { release(); }

void SourceSlot::release() {
  if (auto limit = std::exchange(limit_, nullptr)) limit->give_back(source_);
}

SourceSlot SourceLimit::admit(const Source& client) {
  Source source = source_of(client);
  {
    std::lock_guard lk(m_);
    if (count_ >= total_) return {};
    auto [it, added] = by_source_.try_emplace(source, 0);
    if (it->second >= per_source_) {
      if (added) by_source_.erase(it);
      return {};
    }
    ++it->second;
    ++count_;
  }
  return SourceSlot(shared_from_this(), std::move(source));
}

void SourceLimit::give_back(const Source& source) {
  std::lock_guard lk(m_);
  --count_;
  auto it = by_source_.find(source);
  if (it != by_source_.end() && --it->second == 0) by_source_.erase(it);
}

std::size_t SourceLimit::count() const {
  std::lock_guard lk(m_);
  return count_;
}

std::size_t SourceLimit::count(const Source& client) const {
  Source source = source_of(client);
  std::lock_guard lk(m_);
  auto it = by_source_.find(source);
  return it == by_source_.end() ? 0 : it->second;
}

}  // namespace qs::net
