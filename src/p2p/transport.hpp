// The peer-to-peer transport: QUIC v1 over UDP (ngtcp2) with TLS 1.3 raw
// public keys (GnuTLS). Each endpoint is known by its Ed25519 public key,
// its endpoint id; a dial names the id it expects and the handshake fails
// unless the peer proves that key. Each connection speaks one application
// protocol, chosen by ALPN.
//
// Threading: an Endpoint runs one or more shards, each a thread with a
// single-threaded io_context, UDP sockets of its own and the QUIC
// connections placed on it; a dial goes to the shard with the fewest
// connections and the connection stays there. Incoming connections arrive
// at the first shard. The asynchronous operations below may be awaited from
// any executor: they hand the work to the connection's shard and complete
// on the awaiting coroutine's executor.
// All of them are cancellable through Asio per-operation cancellation, so a
// caller can race one against a timer:
//   co_await (ep->connect(id, {}, alpn) || timer.async_wait(use_awaitable));
// A cancelled operation completes with an error; a cancelled connect
// abandons every attempt it started.
//
// Lifetimes: Connection and Stream objects keep the endpoint's machinery
// alive. Dropping the last reference to a Connection (and to every Stream
// of it) closes it with code 0 and an empty reason.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/error.hpp"
#include "p2p/endpoint_id.hpp"
#include "p2p/lookup.hpp"

namespace qs::p2p {

// Log target of the transport's own events and of its libraries' records.
inline constexpr std::string_view kLogTarget = "quillstream_p2p";

// The count of an endpoint's shards (threads running connections) when
// EndpointOptions::shards is not given.
inline constexpr const char* kShardsVariable = "QUILLSTREAM_TRANSPORT_SHARDS";
inline constexpr std::size_t kMaxShards = 256;

// Seconds a closing connection waits without any sign that the peer takes
// its bytes (acknowledgements, flow-control credit) before it gives them up;
// when not set, kDefaultStallLimit. Meant for tests, which cannot wait for the
// default.
inline constexpr const char* kStallLimitVariable = "QUILLSTREAM_TRANSPORT_STALL_LIMIT";

struct EndpointOptions {
  // The identity's 32-byte secret seed; none: fresh random bytes.
  std::optional<std::array<std::uint8_t, 32>> secret_seed;
  // Protocols accepted from incoming connections; empty: dial only.
  std::vector<std::string> accept_alpns;
  // UDP addresses to bind; empty: 0.0.0.0 and [::] on ephemeral ports (the
  // IPv6 one may fail on hosts without IPv6).
  std::vector<UdpEndpoint> bind_addrs;
  // Shards (threads running connections); none: kShardsVariable, else one
  // per CPU for an endpoint that only dials and one for an endpoint that
  // accepts. The first shard binds bind_addrs; each other shard binds
  // the same addresses on ports of its own, for its dials.
  std::optional<std::size_t> shards;
};

// How a connection ended.
struct CloseInfo {
  bool by_peer = false;      // the peer sent the close
  bool application = false;  // an application close (code and reason below)
  std::uint64_t code = 0;
  std::string reason;
  std::string text;  // a readable summary, e.g. "closed by peer: code 0 (done)"
};

class Connection;
class Stream;

class Endpoint {
 public:
  struct Impl;

  static Result<std::shared_ptr<Endpoint>> bind(EndpointOptions options);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  const EndpointId& id() const;
  // The bound socket addresses (wildcards as bound, with their ports).
  std::vector<UdpEndpoint> local_addrs() const;

  // Dials `id` speaking `alpn`. With no direct addresses the address lookup
  // (lookup.hpp) finds them. Every address is tried at once; the first
  // handshake that is confirmed wins and the others are abandoned.
  boost::asio::awaitable<Result<std::shared_ptr<Connection>>> connect(EndpointId id, std::vector<UdpEndpoint> direct_addrs,
                                                                      std::string alpn);
  // The next incoming connection whose handshake completed.
  boost::asio::awaitable<Result<std::shared_ptr<Connection>>> accept();
  // Ends every connection and joins the transport's threads; nothing is
  // posted to a caller's executor after it returns. Also done when dropped.
  void stop();

  explicit Endpoint(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

class Connection {
 public:
  struct Core;
  Connection(std::shared_ptr<Endpoint::Impl> ep, std::shared_ptr<Core> core);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const EndpointId& remote_id() const;
  const std::string& alpn() const;
  UdpEndpoint remote_addr() const;

  // Opens a bidirectional stream. The peer learns of it at once (an empty
  // frame at offset 0 announces it), before any byte is written.
  boost::asio::awaitable<Result<Stream>> open_bi();
  // The next bidirectional stream the peer opened; streams that arrived
  // before the connection ended are still handed out after its end.
  boost::asio::awaitable<Result<Stream>> accept_bi();

  // Closes with an application code and reason. Bytes already written, and
  // a finish, are delivered first: the close goes out once the peer has
  // acknowledged all of them. Any sign that the peer takes bytes (an
  // acknowledgement, more flow-control credit) is progress; only after the
  // stall limit (kStallLimitVariable) without any is the rest given up, and
  // a stream still sending is then reset, never finished. Pending
  // operations fail.
  void close(std::uint64_t code, std::string reason);
  // Waits until the connection has ended, by either side.
  boost::asio::awaitable<CloseInfo> closed();
  // The executor of the thread that runs this connection. A task that mostly
  // waits on the connection's streams costs a thread switch less per
  // operation when it runs here. It must not block that thread, and the
  // endpoint's shutdown stops the thread whether or not the task is done.
  boost::asio::any_io_executor executor() const;

 private:
  friend class Stream;
  std::shared_ptr<Endpoint::Impl> ep_;
  std::shared_ptr<Core> core_;
};

// A bidirectional stream. Copies refer to the same stream; one read and one
// write (write_all or finish) may be pending at the same time, from
// different coroutines. Dropping the last copy before finishing resets the
// sending side; unread incoming bytes are refused with STOP_SENDING.
class Stream {
 public:
  struct State;
  struct Handle;
  Stream() = default;
  explicit Stream(std::shared_ptr<Handle> h) : h_(std::move(h)) {}

  std::int64_t id() const;

  // Reads up to buf.size() bytes: the count read, 0 at the end of the
  // stream, or an error. Bytes left unread hold back the sender through
  // flow control.
  boost::asio::awaitable<Result<std::size_t>> read(std::span<std::byte> buf);
  // Queues all of `data`; waits while the stream's send buffer is full.
  boost::asio::awaitable<Result<void>> write_all(std::span<const std::byte> data);
  // Ends the sending direction after the bytes written so far.
  boost::asio::awaitable<Result<void>> finish();
  // From now on the send buffer takes all of a write at once instead of
  // waiting for room (a pending write completes). For a writer whose
  // remaining bytes are known to be few, such as a forward whose client has
  // left: they are then delivered by the connection's close.
  void lift_send_limit();

 private:
  std::shared_ptr<Handle> h_;
};

}  // namespace qs::p2p
