// The relay's view of the machines it forwards to: dial by endpoint id with
// one protocol, open one bidirectional stream, copy bytes, close. The
// peer-to-peer transport implements it; tests use fakes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "enroll/exchange.hpp"

namespace qs::relay {

// The same stream the enrollment exchange reads and writes.
using MachineStream = enroll::MachineStream;

class MachineConnection {
 public:
  virtual ~MachineConnection() = default;
  virtual boost::asio::awaitable<Result<std::shared_ptr<MachineStream>>> open_bi() = 0;
  // Closes with an application code and reason. What was written is still
  // delivered, or given up when the machine takes none of it for a while.
  virtual void close(std::uint64_t code, std::string reason) = 0;
  // Waits until the connection has ended, by either side: after a close,
  // once what was written is delivered or given up.
  virtual boost::asio::awaitable<void> closed() = 0;
  // Where a task that mostly waits on this connection's streams runs best
  // (the thread that runs the connection); none: anywhere.
  virtual boost::asio::any_io_executor executor() { return {}; }
};

class MachineDialer {
 public:
  virtual ~MachineDialer() = default;
  // Whether the text names an endpoint id (64 lowercase hex digits or
  // unpadded base32 of 32 bytes, a valid Ed25519 point).
  virtual Result<void> check_endpoint_id(std::string_view text) = 0;
  // Connects to the endpoint id with the protocol identifier; the transport
  // finds the machine's addresses. Cancellable.
  virtual boost::asio::awaitable<Result<std::shared_ptr<MachineConnection>>> connect(std::string_view id,
                                                                                    std::string alpn) = 0;
};

}  // namespace qs::relay
