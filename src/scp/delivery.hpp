// What the three delivery paths (exec script, scp source, SFTP) share: the
// channel they own while they run, the enrollment they serve, and the way
// they ask for it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "enroll/exchange.hpp"

// Propagates a failed Result from the enclosing coroutine.
#ifndef QS_CO_TRY
#define QS_CO_TRY(expr)                                          \
  do {                                                           \
    auto qs_co_try_r_ = (expr);                                  \
    if (!qs_co_try_r_.ok()) co_return std::move(qs_co_try_r_).error(); \
  } while (0)
#endif

namespace qs::delivery {

namespace asio = boost::asio;

using EnrollFile = enroll::EnrollFile;
using Enrollment = enroll::Enrollment;

// Looks an enrollment up for a token (normally through the connection's cache).
using FetchEnrollment = std::function<asio::awaitable<Result<Enrollment>>(std::string token)>;

// Writes bytes somewhere asynchronously (e.g. a channel's standard error).
using ByteWriter = std::function<asio::awaitable<Result<void>>(std::string bytes)>;

// One message the client sent on a channel, as a delivery task sees it.
struct ChannelEvent {
  enum class Kind {
    Data,    // channel data (not extended data)
    Eof,     // the client's EOF
    Closed,  // the client's close
    Other,   // anything else: extended data, requests, window changes
  };
  Kind kind = Kind::Other;
  std::string data;
};

// A session channel owned by one delivery task. Every operation completes
// on the caller's executor; an error from next_event means the channel is gone.
class DeliveryChannel {
 public:
  virtual ~DeliveryChannel() = default;
  virtual asio::awaitable<Result<ChannelEvent>> next_event() = 0;
  // Channel data; completes when every byte has been handed over.
  virtual asio::awaitable<Result<void>> write(std::string bytes) = 0;
  // Extended data of type 1 (standard error).
  virtual asio::awaitable<Result<void>> write_stderr(std::string bytes) = 0;
  virtual asio::awaitable<Result<void>> send_exit_status(std::uint32_t code) = 0;
  virtual asio::awaitable<Result<void>> send_eof() = 0;
  virtual asio::awaitable<Result<void>> close() = 0;
};

// Sends the exit status, then EOF, then closes the channel; failures are
// ignored (the client may be gone already).
asio::awaitable<void> finish_channel(DeliveryChannel& channel, std::uint32_t exit_status);

// The program name that prefixes errors shown to the client.
inline constexpr std::string_view kProgramPrefix = "quillstream-relay: ";

}  // namespace qs::delivery
