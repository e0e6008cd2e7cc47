// The enrollment exchange: from a token to the three files a client needs,
// by asking the machine named in the token to sign the client's key.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "enroll/protocol.hpp"
#include "enroll/token.hpp"

namespace qs::enroll {

inline constexpr std::string_view kEnrollAlpn = "quillstream/0";
inline constexpr std::chrono::seconds kEnrollConnectDeadline{25};
inline constexpr std::chrono::seconds kEnrollReadTimeout{20};
// The whole exchange, from the dial to the last reply. A machine that keeps
// sending replies to be skipped is not timed out by the read timeout, so
// this bounds how long an exchange (and its place in the admission counts)
// can last. It leaves room for a full connect deadline and a full read
// timeout after it.
inline constexpr std::chrono::seconds kEnrollExchangeDeadline{60};
inline constexpr std::size_t kReadChunk = 16'384;
inline constexpr std::string_view kDefaultAlias = "host";

struct EnrollFile {
  std::string name;
  std::string content;
  bool operator==(const EnrollFile&) const = default;
};

struct Enrollment {
  std::string alias;
  std::vector<EnrollFile> files;  // cert.pub, known_hosts, config
  std::string summary;
  bool operator==(const Enrollment&) const = default;
};

// The alias a host name gives: its first label, lowercased, keeping ASCII
// letters, digits, '-' and '_'; "host" when nothing is left.
std::string sanitize_alias(std::string_view host_name);

// The files and summary of a successful reply.
Enrollment build_enrollment(const SshCertReply& reply, std::string_view relay_known_hosts_line);

// What the exchange needs of the transport. The relay's implementation is
// the peer-to-peer endpoint; tests supply scripted machines.
class MachineStream {
 public:
  virtual ~MachineStream() = default;
  // Count read, 0 at the end of the stream, or the transport's error.
  virtual boost::asio::awaitable<Result<std::size_t>> read(std::span<std::byte> buf) = 0;
  virtual boost::asio::awaitable<Result<void>> write_all(std::span<const std::byte> data) = 0;
  virtual boost::asio::awaitable<Result<void>> finish() = 0;
  // From now on a write is taken whole instead of waiting for room (see
  // p2p::Stream::lift_send_limit). Streams without a send limit ignore it.
  virtual void lift_send_limit() {}
};

class MachineConnection {
 public:
  virtual ~MachineConnection() = default;
  virtual boost::asio::awaitable<Result<std::unique_ptr<MachineStream>>> open_bi() = 0;
  virtual void close(std::uint64_t code, std::string reason) = 0;
};

class MachineDialer {
 public:
  virtual ~MachineDialer() = default;
  // Must be cancellable: the exchange abandons it at its deadline.
  virtual boost::asio::awaitable<Result<std::unique_ptr<MachineConnection>>> connect(const EndpointAddress& address,
                                                                                     std::string alpn) = 0;
};

// The exchange's time limits: the connect, each single read, and the whole.
struct ExchangeTimings {
  std::chrono::steady_clock::duration connect = kEnrollConnectDeadline;
  std::chrono::steady_clock::duration read = kEnrollReadTimeout;
  std::chrono::steady_clock::duration overall = kEnrollExchangeDeadline;
};

struct ExchangeRequest {
  std::string relay_public;
  std::string relay_known_hosts_line;
  std::string token;
  // The client's key in OpenSSH one-line form, or why it cannot be written.
  Result<std::string> public_key_text = Error("no key");
  std::string label;
  ExchangeTimings timings;
  // Whole seconds since the Unix epoch; none when the clock reads before it.
  std::function<std::optional<std::uint64_t>()> now_seconds;
};

// The wall clock in whole Unix seconds.
std::optional<std::uint64_t> unix_now_seconds();

// Runs one exchange through `dialer`. Nothing is logged. It ends, with
// whatever it holds, when `request.timings.overall` has passed, and when it
// is cancelled (Asio per-operation cancellation: its requester has gone).
boost::asio::awaitable<Result<Enrollment>> exchange_with_machine(MachineDialer& dialer, ExchangeRequest request);

}  // namespace qs::enroll
