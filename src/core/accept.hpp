// What a listener does when accepting a connection fails: both the SSH
// listener and the AI proxy's listener go through here.
#pragma once

#include <chrono>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace qs::net {

// The wait before the next accept after a failure. A lasting failure (no
// descriptors left) then costs a few log lines a second, not a busy loop.
inline constexpr std::chrono::milliseconds kAcceptRetryPause{100};

// Whether an accept failure is worth retrying: it concerns one connection
// (aborted, reset) or a shortage that can clear (descriptors, memory).
bool is_transient_accept_error(const boost::system::error_code& ec);

// Emits `warning` (WARN, `target`), then waits kAcceptRetryPause on the
// awaiting executor.
boost::asio::awaitable<void> warn_and_pause_after_accept_failure(std::string_view target, std::string_view warning);

}  // namespace qs::net
