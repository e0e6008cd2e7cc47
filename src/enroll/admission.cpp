/*
 * Counts running exchanges per address under one mutex. Admission raises the count and returns a
 * slot; destroying or overwriting that slot lowers it through release(). An address that falls to
 * zero is erased.
 */
#include "enroll/admission.hpp"

namespace qs::enroll {

ExchangeAdmission::Slot& ExchangeAdmission::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    if (owner_) owner_->release(ip_);
    owner_ = std::move(other.owner_);
    ip_ = std::move(other.ip_);
  }
  return *this;
}

ExchangeAdmission::Slot::~Slot() {
  if (owner_) owner_->release(ip_);
}

std::optional<ExchangeAdmission::Slot> ExchangeAdmission::try_admit(const Address& ip) {
  {
    std::lock_guard lk(mutex_);
    auto& count = running_[ip];
    if (count >= per_address_) {
      // With a limit of 0, the lookup above has just inserted a zero count; erasing it keeps
      // refused addresses out of the map.
      if (count == 0) running_.erase(ip);
      return std::nullopt;
    }
    ++count;
  }
  return Slot(shared_from_this(), ip);
}

std::size_t ExchangeAdmission::running(const Address& ip) {
  std::lock_guard lk(mutex_);
  auto it = running_.find(ip);
  return it == running_.end() ? 0 : it->second;
}

void ExchangeAdmission::release(const Address& ip) {
  std::lock_guard lk(mutex_);
  auto it = running_.find(ip);
  if (it == running_.end()) return;
  if (--it->second == 0) running_.erase(it);
}

}  // namespace qs::enroll
