// The AI proxy service: the start step, the listener task and the HTTP/1.1
// connection task that runs the request handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "aiproxy/handler.hpp"
#include "core/error.hpp"

namespace qs::aiproxy {

inline constexpr std::chrono::seconds AI_CONNECT_TIMEOUT{20};
// A request head must arrive within this time once its first byte is in.
inline constexpr std::chrono::seconds AI_HEAD_TIMEOUT{30};
// A kept-alive connection may wait this long for its next request.
inline constexpr std::chrono::seconds AI_IDLE_TIMEOUT{120};
// A request body that stalls this long (no byte arrives) is given up: the
// connection is closed and its in-flight slot freed. After the same time,
// the body must also have come at AI_BODY_MIN_RATE bytes a second on
// average since it began, or it is given up the same way.
inline constexpr std::chrono::seconds AI_BODY_IDLE_TIMEOUT{30};
inline constexpr std::size_t AI_BODY_MIN_RATE = 64 * 1024;
// Largest request head accepted, and the most a connection's read buffer
// holds (chunk-size lines and trailers included).
inline constexpr std::size_t AI_HEAD_LIMIT = 417792;
// Most fields a request head may have; a head with more is answered 431.
// (Each field costs a list entry beyond its bytes: without a cap, a head of
// tiny fields would cost many times its size.)
inline constexpr std::size_t AI_FIELD_LIMIT = 100;
// Longest `origin` value accepted (it is sent back in
// access-control-allow-origin); a longer one is answered 431.
inline constexpr std::size_t AI_ORIGIN_LIMIT = 8192;

struct AiProxyOptions {
  std::string http;
  std::string ai_upstream;
  std::string ai_origins;
  std::uint64_t ai_max_inflight = 256;
};

// Most connections open at once from one source (an IPv4 address or an
// IPv6 /64), a share of the connection limit: a connection holds at most
// about AI_HEAD_LIMIT bytes (a head still arriving, or its parsed fields
// while the body comes), so one source cannot make the relay hold more
// than about 64 MiB in its connections. A browser opens a handful of
// connections per origin, so many users behind one address still fit.
// A connection beyond the share is answered 503 "busy" at once and closed.
inline constexpr std::size_t AI_CONNECTIONS_PER_SOURCE = 128;

// How long, and how much of, the request head of a connection over the
// connection limit is read before it is refused (see ai_connection_limit),
// and how many such heads are read at once at most.
inline constexpr std::chrono::seconds AI_REFUSAL_TIMEOUT{2};
inline constexpr std::size_t AI_REFUSAL_HEAD_LIMIT = 16 * 1024;
inline constexpr std::size_t AI_REFUSALS_READ_AT_ONCE = 256;

// Timers of one connection (the defaults above; tests shorten them).
struct ConnectionTimeouts {
  std::chrono::milliseconds head{AI_HEAD_TIMEOUT};
  std::chrono::milliseconds idle{AI_IDLE_TIMEOUT};
  std::chrono::milliseconds body{AI_BODY_IDLE_TIMEOUT};
  std::chrono::milliseconds refusal{AI_REFUSAL_TIMEOUT};
};

// How many AI connections may be open at once: an eighth of the process's
// descriptor limit (soft RLIMIT_NOFILE), at least 1. A connection may hold
// up to three descriptors (the browser's, an upstream socket and the HTTP
// client's watch on it), and the refusals below hold one each for a few
// seconds, so the AI side never takes more than about half of them and the
// SSH side keeps room. A connection over the limit is answered 503 "busy"
// and closed; its request head is read first (within AI_REFUSAL_TIMEOUT
// and AI_REFUSAL_HEAD_LIMIT bytes) so that for an allowed origin the 503
// carries the CORS fields and a preflight gets its usual 204. At most as
// many heads as the limit, and no more than AI_REFUSALS_READ_AT_ONCE, are
// read at once; beyond that a plain 503 "busy" goes out at once, as it
// does for a head that does not come in time.
std::size_t ai_connection_limit();

// Builds the HTTP client and the shared state, prints the start line and
// starts the listener task detached on `ex`. Only a client build failure is
// returned (start-up gives it its context).
Result<void> start_ai_proxy(boost::asio::any_io_executor ex, const AiProxyOptions& o);

// The state `start_ai_proxy` shares with every connection.
Result<std::shared_ptr<AiProxyState>> build_ai_proxy_state(const AiProxyOptions& o);

// Resolves the address text and binds the first address that works.
Result<boost::asio::ip::tcp::acceptor> bind_tcp_listener(boost::asio::any_io_executor ex, const std::string& address);

// The listener task: binds, then accepts until the process ends. A failed
// bind is logged and ends the task.
boost::asio::awaitable<void> serve_ai_proxy(std::string address, std::shared_ptr<AiProxyState> state,
                                            ConnectionTimeouts timeouts = {});

// Accepts on an already bound listener, with at most `max_connections`
// open at once (0: ai_connection_limit()) and at most `per_source` of them
// from one source. A failed accept is logged and retried after a short
// pause.
boost::asio::awaitable<void> accept_ai_proxy(boost::asio::ip::tcp::acceptor acceptor,
                                             std::shared_ptr<AiProxyState> state, ConnectionTimeouts timeouts = {},
                                             std::size_t max_connections = 0,
                                             std::size_t per_source = AI_CONNECTIONS_PER_SOURCE);

// Serves one accepted connection as HTTP/1.1.
boost::asio::awaitable<void> serve_ai_proxy_connection(boost::asio::ip::tcp::socket socket,
                                                       boost::asio::ip::tcp::endpoint peer,
                                                       std::shared_ptr<AiProxyState> state,
                                                       ConnectionTimeouts timeouts = {});

}  // namespace qs::aiproxy
