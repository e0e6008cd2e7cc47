// Forward counts shared by every connection: an overall count and one per
// client IP address, admitted and given back as one step each.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

#include "relay/keyed_hash.hpp"

namespace qs::relay {

// Log target of the count changes below: DEBUG lines, off unless the filter
// names this target (e.g. SPDLOG_LEVEL=quillstream_relay::limits=debug).
// Each line shows the counts as they stood right after its own change:
//   forward counts: admitted 127.0.0.1: active 3, address 2, addresses 2
//   forward counts: released 2 of 127.0.0.1: active 1, address 0, addresses 1
inline constexpr std::string_view kLimitsTarget = "quillstream_relay::limits";

struct ConnectionLimits {
  std::atomic<std::size_t> active{0};
  std::mutex by_ip_mutex;
  std::unordered_map<boost::asio::ip::address, std::size_t, KeyedHash> by_ip;

  // Counts one forward for the address (none: the overall limit only) when
  // both limits allow it. The tests and the update happen under the mutex.
  bool admit(const std::optional<boost::asio::ip::address>& ip, std::size_t per_ip, std::size_t max_conns);
  // Gives back `count` forwards of the address.
  void release(const std::optional<boost::asio::ip::address>& ip, std::size_t count);
  // The count of an address (0 when it has no entry).
  std::size_t count_for(const boost::asio::ip::address& ip);
};

}  // namespace qs::relay
