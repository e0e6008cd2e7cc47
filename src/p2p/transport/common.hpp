// Shared pieces of the transport's implementation: limits, clock and
// address helpers, and the waiters that complete public operations.
// Internal to src/p2p: callers include p2p/transport.hpp only.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "p2p/transport.hpp"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace qs::p2p {
namespace asio = boost::asio;

inline constexpr std::size_t kCidLen = 16;
inline constexpr std::size_t kMaxUdpPayload = 1452;
inline constexpr std::size_t kMaxGsoBytes = 65000;
inline constexpr std::size_t kMaxGsoSegments = 64;
inline constexpr std::size_t kRecvBufSize = 65536;
inline constexpr std::uint64_t kStreamWindow = 2 << 20;
inline constexpr std::uint64_t kConnWindow = 6 << 20;
inline constexpr std::uint64_t kMaxStreamWindow = 16 << 20;
inline constexpr std::uint64_t kMaxConnWindow = 24 << 20;
inline constexpr std::size_t kAckThreshold = 8;
// Bytes of one stream held before write_all waits (not yet acknowledged).
inline constexpr std::size_t kSendBufferLimit = 4 << 20;
inline constexpr std::size_t kChunkSize = 64 << 10;
inline constexpr auto kIdleTimeout = std::chrono::seconds(30);
inline constexpr auto kKeepAlive = std::chrono::seconds(10);
inline constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
// A closing connection goes on sending what was written for as long as the
// peer shows that it takes it: acknowledgements, or more flow-control credit.
// A reader's credit comes in steps of half its window (1 MiB with ours), so a
// slow reader may show nothing for a long while; three minutes let a reader
// of about 6 KB/s through. After this long without any sign the rest is given
// up: streams still sending are reset with kFlushAbandonedCode (never
// finished), then the close goes out. kStallLimitVariable overrides it.
inline constexpr auto kDefaultStallLimit = std::chrono::minutes(3);
// kStallLimitVariable's value in whole seconds (1 or more), else the default.
std::chrono::nanoseconds stall_limit_setting();
inline constexpr std::uint64_t kFlushAbandonedCode = 1;

inline ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

inline std::chrono::steady_clock::time_point ts_to_time(ngtcp2_tstamp ts) {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ts));
}

inline std::uint64_t ns(std::chrono::nanoseconds d) { return static_cast<std::uint64_t>(d.count()); }

// Name of a TLS alert.
std::string alert_text(std::uint8_t alert);
// Text for a close the peer sent or the stack decided.
std::string close_error_text(const ngtcp2_connection_close_error& cc);

socklen_t sockaddr_len(const sockaddr* sa);
UdpEndpoint to_endpoint(const ngtcp2_sockaddr_union& su);
void from_endpoint(const UdpEndpoint& ep, ngtcp2_sockaddr_union& su);

// ---------------------------------------------------------------------------
// Completion of public operations: the work runs on the endpoint's thread,
// the result is posted to the awaiting coroutine's executor.

template <class T>
struct Waiter {
  virtual ~Waiter() = default;
  // Loop thread (or the caller's when the endpoint is gone); once.
  virtual void complete(Result<T> r) = 0;
  bool done = false;
  std::function<void()> on_cancel;
};

template <class T, class Handler>
struct WaiterImpl final : Waiter<T> {
  explicit WaiterImpl(Handler h) : handler(std::move(h)), work(asio::make_work_guard(handler)) {}
  ~WaiterImpl() override {
    if (!this->done) complete(Error("operation abandoned"));
  }
  void complete(Result<T> r) override {
    if (this->done) return;
    this->done = true;
    this->on_cancel = nullptr;
    auto ex = work.get_executor();
    asio::post(ex, [h = std::move(handler), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
    work.reset();
  }
  Handler handler;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
};

template <class T>
using WaiterPtr = std::shared_ptr<Waiter<T>>;

}  // namespace qs::p2p
