// The inactivity timer of one SSH connection: closed once no byte or packet
// has moved in either direction for the whole timeout.
#pragma once

#include <chrono>
#include <cstdint>

namespace qs::ssh {

class IdleTimer {
 public:
  using Clock = std::chrono::steady_clock;

  // `traffic` is the connection's running count of bytes and packets.
  IdleTimer(std::chrono::milliseconds timeout, Clock::time_point now, std::uint64_t traffic)
      : timeout_(timeout), last_(now), seen_(traffic) {}

  // Takes the count seen at `now`; any change counts as traffic at `now`.
  void observe(Clock::time_point now, std::uint64_t traffic) {
    if (traffic != seen_) {
      seen_ = traffic;
      last_ = now;
    }
  }

  // When the connection is due to be closed if nothing moves before then.
  Clock::time_point deadline() const { return last_ + timeout_; }
  bool expired(Clock::time_point now) const { return now >= deadline(); }

 private:
  std::chrono::milliseconds timeout_;
  Clock::time_point last_;
  std::uint64_t seen_;
};

}  // namespace qs::ssh
