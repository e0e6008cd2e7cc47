// Forward counts shared by every connection: an overall count and one per
// client IP address, admitted and given back as one step each.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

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

class ForwardHold;

// The forwards one SSH connection has counted in ConnectionLimits. They stay
// counted while the connection lives, ended or not. When it ends, the counts
// of the forwards that have ended come back at once, and each forward still
// running (a machine connection still handing over the bytes the client
// sent) gives its own back when it ends: one address never holds more than
// its limit of forwards, whether their clients are there or not.
class ForwardCounts : public std::enable_shared_from_this<ForwardCounts> {
 public:
  ForwardCounts(std::shared_ptr<ConnectionLimits> limits, std::optional<boost::asio::ip::address> ip);
  ForwardCounts(const ForwardCounts&) = delete;
  ForwardCounts& operator=(const ForwardCounts&) = delete;

  // Counts one forward when both limits allow it; the forward runs until
  // the hold is let go.
  std::optional<ForwardHold> admit(std::size_t per_ip, std::size_t max_conns);
  // The connection has ended: gives back the counts of the forwards that
  // have ended. Only the first call does anything.
  void connection_ended();
  // Forwards this connection has counted and not given back yet.
  std::size_t held();

 private:
  friend class ForwardHold;
  void forward_ended();

  std::shared_ptr<ConnectionLimits> limits_;
  std::optional<boost::asio::ip::address> ip_;
  std::mutex m_;
  std::size_t counted_ = 0;  // counted in limits_ and not given back
  std::size_t running_ = 0;  // of those, forwards that have not ended
  bool connection_ended_ = false;
};

// One running forward of a connection: letting go of it (destroying it)
// ends the forward, once.
class ForwardHold {
 public:
  explicit ForwardHold(std::shared_ptr<ForwardCounts> counts) : counts_(std::move(counts)) {}
  ForwardHold(ForwardHold&&) noexcept = default;
  ForwardHold& operator=(ForwardHold&& o) noexcept {
    if (this != &o) {
      release();
      counts_ = std::move(o.counts_);
    }
    return *this;
  }
  ForwardHold(const ForwardHold&) = delete;
  ForwardHold& operator=(const ForwardHold&) = delete;
  ~ForwardHold() { release(); }
  // Ends the forward now.
  void release() {
    if (auto c = std::exchange(counts_, nullptr)) c->forward_ended();
  }

 private:
  std::shared_ptr<ForwardCounts> counts_;
};

}  // namespace qs::relay
