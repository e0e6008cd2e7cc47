// How many enrollment exchanges run at once. Anyone may log in to enroll and
// present a token of their own making; each exchange holds a connection to
// the machine the token names until it ends, so their number is bounded per
// client source (an IPv4 address or an IPv6 /64) and overall.
#pragma once

#include <cstddef>
#include <memory>

#include "core/source_limit.hpp"

namespace qs::enroll {

// Exchanges that may run at once for one client source (all clients whose
// address is unknown share one count). A person enrolls one machine at a
// time and an exchange with a machine that answers takes a moment, so this
// leaves room for a few people behind one address.
inline constexpr std::size_t kExchangesPerAddress = 4;
// Exchanges that may run at once over all clients.
inline constexpr std::size_t kExchangesOverall = 256;

using ExchangeAdmission = net::SourceLimit;

inline std::shared_ptr<ExchangeAdmission> make_exchange_admission(std::size_t per_address = kExchangesPerAddress,
                                                                  std::size_t overall = kExchangesOverall) {
  return std::make_shared<ExchangeAdmission>(overall, per_address);
}

}  // namespace qs::enroll
