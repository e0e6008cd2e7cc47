#include "aiproxy/service.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "core/accept.hpp"
#include "core/log.hpp"
#include "core/source_limit.hpp"

namespace qs::aiproxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// After a refused request whose body was left unread, the connection is
// shut for sending and whatever the client still sends is read and dropped
// for this long, so the answer is not lost to a reset.
constexpr std::chrono::seconds kLingerTime{2};

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string http_date() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

bool bodiless_status(unsigned status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

void print_line(const std::string& line) {
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

// A task's failure is never dropped unseen.
template <class Awaitable>
void spawn_detached(asio::any_io_executor ex, Awaitable a) {
  asio::co_spawn(std::move(ex), std::move(a), [](std::exception_ptr e) {
    if (e) QS_WARN(log::kAiProxy, "ai proxy task failed: {}", exception_text(e));
  });
}

// A short answer of the server's own, for a request head it cannot take.
asio::awaitable<void> write_server_error(beast::tcp_stream& stream, http::status status) {
  http::response<http::empty_body> res{status, 11};
  res.insert("content-length", "0");
  res.insert("connection", "close");
  res.insert("date", http_date());
  stream.expires_after(std::chrono::seconds(5));
  co_await http::async_write(stream, res, use_tuple);
}

// Shuts the sending side, drops what the client still sends for a while,
// then closes.
asio::awaitable<void> lingering_close(beast::tcp_stream& stream) {
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(kLingerTime);
  char scratch[16384];
  for (;;) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(scratch), use_tuple);
    if (rec) break;
  }
  stream.close();
}

// Parses one request into our own header list and body. (Beast's own
// message container throws on a field value above 64 KiB, and a request
// head may be up to AI_HEAD_LIMIT bytes.)
class RequestParser final : public http::basic_parser<true> {
 public:
  http::verb verb = http::verb::unknown;
  std::string method;
  std::string target;
  int version = 11;
  HeaderList headers;
  std::string body;
  // A transfer-encoding field was present, and every coding it named was
  // chunked.
  bool transfer_encoding = false;
  bool only_chunked = true;

 private:
  void on_request_impl(http::verb v, beast::string_view method_text, beast::string_view target_text, int ver,
                       error_code&) override {
    verb = v;
    method.assign(method_text.data(), method_text.size());
    target.assign(target_text.data(), target_text.size());
    version = ver;
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override { ec = http::error::bad_version; }
  void on_field_impl(http::field f, beast::string_view name, beast::string_view value, error_code& ec) override {
    if (headers.size() >= AI_FIELD_LIMIT) {
      ec = http::error::header_limit;
      return;
    }
    // The origin comes back in the answer's fields.
    if (f == http::field::origin && value.size() > AI_ORIGIN_LIMIT) {
      ec = http::error::header_limit;
      return;
    }
    if (f == http::field::transfer_encoding) {
      transfer_encoding = true;
      for (const auto& coding : http::token_list{value})
        only_chunked = only_chunked && beast::iequals(coding, "chunked");
    }
    headers.push_back({to_lower(name), std::string(value)});
  }
  void on_header_impl(error_code& ec) override {
    // A body whose codings do not end in chunked has no knowable end, and
    // no other coding is undone here.
    if (transfer_encoding && !(chunked() && only_chunked)) ec = http::error::bad_transfer_encoding;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (length && *length <= AI_BODY_LIMIT) body.reserve(*length);
  }
  std::size_t on_body_impl(beast::string_view data, error_code&) override {
    body.append(data.data(), data.size());
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, error_code&) override {
    body.append(data.data(), data.size());
    return data.size();
  }
  void on_finish_impl(error_code&) override {}
};

bool expects_continue(const HeaderList& headers) {
  for (const auto& h : headers)
    if (h.name == "expect" && beast::iequals(h.value, "100-continue")) return true;
  return false;
}

// Bytes gathered into one write before it is sent.
constexpr std::size_t kCoalesceLimit = 64 * 1024;

std::string serialize_head(http::response<http::empty_body>& res) {
  http::response_serializer<http::empty_body> sr(res);
  sr.split(true);
  std::string out;
  error_code ec;
  while (!sr.is_header_done() && !ec) {
    sr.next(ec, [&](error_code&, const auto& buffers) {
      out += beast::buffers_to_string(buffers);
      sr.consume(beast::buffer_bytes(buffers));
    });
  }
  return out;
}

// Completes when the client is seen to have gone away: its side of the
// connection ended or failed. What it sends meanwhile (next requests) is
// kept in the read buffer, so that its leaving is seen behind them too;
// once the buffer is full, this waits until cancelled.
asio::awaitable<void> client_gone(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
  auto& socket = stream.socket();
  for (;;) {
    std::size_t room = std::min<std::size_t>(8192, buffer.max_size() - buffer.size());
    if (room == 0) break;
    // Wait, then read only what is there: a read cut short by cancellation
    // would lose its bytes.
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
    if (ec) co_return;
    error_code rec;
    socket.non_blocking(true, rec);
    std::size_t n = rec ? 0 : socket.read_some(buffer.prepare(room), rec);
    buffer.commit(n);
    if (rec == asio::error::would_block) continue;
    if (rec) co_return;
  }
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(use_tuple);
}

// The capacity of a connection's read buffer when it holds no large head.
constexpr std::size_t kReadBufferCapacity = 8192;
// A read buffer grown beyond this (for a large head) goes back to the usual
// capacity once its bytes are consumed: between requests, and while a body
// comes and the answer goes out.
constexpr std::size_t kKeptBufferCapacity = 16 * 1024;

void release_large_buffer(beast::flat_buffer& buffer) {
  if (buffer.capacity() <= kKeptBufferCapacity || buffer.size() > kReadBufferCapacity) return;
  beast::flat_buffer small(buffer.max_size());
  small.commit(asio::buffer_copy(small.prepare(kReadBufferCapacity), buffer.data()));
  buffer = std::move(small);
}

struct ConnectionEnd {
  std::optional<std::string> error;  // none: the connection ended normally
};

asio::awaitable<ConnectionEnd> serve_requests(beast::tcp_stream& stream, const std::shared_ptr<AiProxyState>& state,
                                              const ConnectionTimeouts& to) {
  beast::flat_buffer buffer(AI_HEAD_LIMIT);
  bool first = true;
  for (;;) {
    // Between requests a connection holds what an idle one holds, whatever
    // the size of its earlier heads.
    release_large_buffer(buffer);
    if (buffer.size() == 0) {
      // Waiting for the next request: the idle limit applies (the head
      // limit for a connection's first request).
      stream.expires_after(first ? to.head : to.idle);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kReadBufferCapacity), use_tuple);
      buffer.commit(n);
      if (ec == beast::error::timeout) {
        if (first) co_return ConnectionEnd{"timed out waiting for a request"};
        co_return ConnectionEnd{};
      }
      if (ec == asio::error::eof) co_return ConnectionEnd{};
      if (ec) co_return ConnectionEnd{ec.message()};
    }
    first = false;

    stream.expires_after(to.head);
    RequestParser parser;
    parser.header_limit(AI_HEAD_LIMIT);
    parser.body_limit(boost::none);
    {
      auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        co_await write_server_error(stream, http::status::request_header_fields_too_large);
        co_return ConnectionEnd{ec.message()};
      }
      if (ec == beast::error::timeout) co_return ConnectionEnd{"timed out reading a request head"};
      if (ec && ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        co_await write_server_error(stream, http::status::bad_request);
        co_return ConnectionEnd{ec.message()};
      }
      if (ec) co_return ConnectionEnd{ec.message()};
    }
    stream.expires_never();

    const unsigned version = static_cast<unsigned>(parser.version);
    if (version != 10 && version != 11) {
      co_await write_server_error(stream, http::status::http_version_not_supported);
      co_return ConnectionEnd{"unsupported HTTP version"};
    }

    // The head's bytes are consumed; a buffer grown for a large head is
    // not kept while the body comes and the answer goes out.
    release_large_buffer(buffer);

    // The parsed head moves into the request, which lives as long as the
    // handler: it is not kept while the answer streams.
    bool expect_continue = version == 11 && expects_continue(parser.headers);
    AiRequest request;
    request.method = std::move(parser.method);
    request.target = std::move(parser.target);
    request.headers = std::move(parser.headers);
    bool body_unusable = false;
    bool body_stalled = false;

    request.read_body = [&](std::size_t limit) -> asio::awaitable<BodyRead> {
      if (parser.is_done()) co_return BodyRead{BodyStatus::ok, std::move(parser.body)};
      if (auto len = parser.content_length(); len && *len > limit) {
        body_unusable = true;
        co_return BodyRead{BodyStatus::too_large, {}};
      }
      if (expect_continue) {
        expect_continue = false;
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(kContinue), use_tuple);
        if (wec) {
          body_unusable = true;
          co_return BodyRead{BodyStatus::failed, {}};
        }
      }
      parser.body_limit(limit);
      // Each read must bring something within the body's idle limit, and
      // the body as a whole must keep up a minimum average rate after the
      // same time of grace: a trickle cannot hold the slot.
      const auto started = std::chrono::steady_clock::now();
      error_code ec;
      while (!ec && !parser.is_done()) {
        auto earned = std::chrono::milliseconds(parser.body.size() * 1000 / AI_BODY_MIN_RATE);
        stream.expires_at(std::min(std::chrono::steady_clock::now() + to.body, started + to.body + earned));
        auto [rec, n] = co_await http::async_read_some(stream, buffer, parser, use_tuple);
        ec = rec;
      }
      stream.expires_never();
      if (ec == beast::error::timeout) {
        // The stream closed the socket: there is nobody left to answer.
        body_unusable = body_stalled = true;
        co_return BodyRead{BodyStatus::failed, {}};
      }
      if (ec == http::error::body_limit) {
        body_unusable = true;
        co_return BodyRead{BodyStatus::too_large, {}};
      }
      if (ec) {
        body_unusable = true;
        co_return BodyRead{BodyStatus::failed, {}};
      }
      co_return BodyRead{BodyStatus::ok, std::move(parser.body)};
    };

    request.client_gone = [&]() -> asio::awaitable<void> { return client_gone(stream, buffer); };

    bool head_request = parser.verb == http::verb::head;
    // An HTTP/1.0 message with transfer-encoding is not to be trusted with
    // what follows it.
    bool client_keep_alive = parser.keep_alive() && !(version == 10 && parser.transfer_encoding);
    AiResponse resp = co_await handle_ai_request(state, std::move(request));
    if (resp.abandoned) co_return ConnectionEnd{"connection closed before the response"};
    if (body_stalled) co_return ConnectionEnd{"timed out reading a request body"};

    // A body left unread (or unreadable) leaves the connection out of step.
    bool unread_body = !parser.is_done() || body_unusable;
    bool keep = client_keep_alive && !unread_body;
    bool no_body = head_request || bodiless_status(resp.status);

    http::response<http::empty_body> res;
    res.version(version);
    res.result(resp.status);
    for (const auto& h : resp.headers) res.insert(h.name, h.value);
    if (!resp.stream) {
      if (!bodiless_status(resp.status)) res.insert("content-length", std::to_string(resp.body.size()));
    } else if (!no_body) {
      if (version == 11)
        res.insert("transfer-encoding", "chunked");
      else
        keep = false;  // the body ends with the connection
    }
    if (!keep && version == 11) res.insert("connection", "close");
    if (keep && version == 10) res.insert("connection", "keep-alive");
    res.insert("date", http_date());

    // The head and whatever of the body is already there go out in one
    // write: a second small write would wait for the client's delayed ACK.
    std::string out = serialize_head(res);
    bool ended = false;
    std::optional<std::string> failure;
    // Takes one body event into `out`; false once the body is over.
    auto take = [&](BodyEvent& ev) {
      if (auto* chunk = std::get_if<BodyChunk>(&ev)) {
        if (!chunk->bytes.empty()) {
          if (version == 11)
            out += beast::buffers_to_string(http::make_chunk(asio::buffer(chunk->bytes)));
          else
            out += chunk->bytes;
        }
        return true;
      }
      if (auto* err = std::get_if<BodyError>(&ev)) {
        failure = "upstream body: " + err->text;
        return false;
      }
      if (version == 11) out += beast::buffers_to_string(http::make_chunk_last());
      ended = true;
      return false;
    };
    // Adds the events that are ready now, up to a bound, so a fast upstream
    // cannot pile up memory here.
    auto take_ready = [&] {
      while (out.size() < kCoalesceLimit) {
        auto ev = resp.stream->poll_upstream_body_now();
        if (!ev || !take(*ev)) return;
      }
    };
    if (!resp.stream) {
      if (!no_body) out += resp.body;
      ended = true;
    } else if (no_body) {
      ended = true;
    } else {
      take_ready();
    }
    // Each write completes before more of the body is taken, so a slow
    // client holds the upstream transfer back.
    for (;;) {
      if (!out.empty()) {
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out), use_tuple);
        if (ec) co_return ConnectionEnd{ec.message()};
        out.clear();
      }
      if (failure) {
        // A body that ends with the connection must not end like a whole
        // one: a reset, not a FIN, tells the client it is cut.
        if (version == 10) {
          error_code ec;
          stream.socket().set_option(asio::socket_base::linger(true, 0), ec);
          stream.socket().close(ec);
        }
        co_return ConnectionEnd{*failure};
      }
      if (ended) break;
      // While the upstream is quiet, the client's side is watched: a
      // client that left drops the upstream transfer now, not at the next
      // write.
      using namespace asio::experimental::awaitable_operators;
      auto next = co_await (resp.stream->poll_upstream_body() || client_gone(stream, buffer));
      if (std::holds_alternative<std::monostate>(next)) co_return ConnectionEnd{"connection closed during the response"};
      BodyEvent ev;
      std::visit(
          [&](auto& v) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) ev = std::move(v);
          },
          next);
      if (take(ev)) take_ready();
    }
    resp.stream.reset();

    if (!keep) {
      if (unread_body) {
        co_await lingering_close(stream);
      } else {
        error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      }
      co_return ConnectionEnd{};
    }
  }
}

}  // namespace

Result<std::shared_ptr<AiProxyState>> build_ai_proxy_state(const AiProxyOptions& o) {
  HttpClient::Options copts;
  copts.user_agent = std::string(AI_USER_AGENT);
  copts.connect_timeout = AI_CONNECT_TIMEOUT;
  auto client = HttpClient::build(std::move(copts), ProxyEnv::from_environment());
  if (!client.ok()) return std::move(client).error();
  auto state = std::make_shared<AiProxyState>();
  state->origins = split_origins(o.ai_origins);
  state->upstream = trim_upstream(o.ai_upstream);
  state->user_agent = std::string(AI_USER_AGENT);
  state->client = std::move(*client);
  state->max_inflight = o.ai_max_inflight;
  return state;
}

Result<void> start_ai_proxy(asio::any_io_executor ex, const AiProxyOptions& o) {
  std::string address = o.http;
  auto state = build_ai_proxy_state(o);
  if (!state.ok()) return std::move(state).error();
  print_line(fmt::format("ai proxy: http://{}/ai/codex/* -> {}\n", o.http, o.ai_upstream));
  spawn_detached(ex, serve_ai_proxy(std::move(address), std::move(*state)));
  return {};
}

Result<tcp::acceptor> bind_tcp_listener(asio::any_io_executor ex, const std::string& address) {
  std::string host;
  std::string port;
  if (address.starts_with('[')) {
    auto close = address.find(']');
    if (close == std::string::npos || address.size() < close + 2 || address[close + 1] != ':')
      return Error("invalid socket address");
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return Error("invalid socket address");
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535)
    return Error("invalid port value");

  tcp::resolver resolver(ex);
  error_code ec;
  auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
  if (ec) return Error(ec.message());
  if (results.empty()) return Error("could not resolve to any address");
  error_code last;
  for (const auto& entry : results) {
    tcp::acceptor acceptor(ex);
    acceptor.open(entry.endpoint().protocol(), last);
    if (!last) acceptor.set_option(tcp::acceptor::reuse_address(true), last);
    if (!last) acceptor.bind(entry.endpoint(), last);
    if (!last) acceptor.listen(128, last);
    if (!last) return acceptor;
  }
  return Error(last.message());
}

asio::awaitable<void> serve_ai_proxy(std::string address, std::shared_ptr<AiProxyState> state,
                                     ConnectionTimeouts timeouts) {
  auto ex = co_await asio::this_coro::executor;
  auto acceptor = bind_tcp_listener(ex, address);
  if (!acceptor.ok()) {
    Error e = std::move(acceptor).error().context("binding " + address);
    QS_WARN(log::kRelay, "ai proxy: {}", e.one_line());
    co_return;
  }
  QS_INFO(log::kAiProxy, "ai proxy on http://{}/ai/ -> {}", address, state->upstream);
  co_await accept_ai_proxy(std::move(*acceptor), std::move(state), timeouts);
}

std::size_t ai_connection_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 1u << 20;
  return std::max<std::size_t>(1, static_cast<std::size_t>(lim.rlim_cur / 8));
}

namespace {

asio::awaitable<void> serve_counted(tcp::socket socket, tcp::endpoint peer, std::shared_ptr<AiProxyState> state,
                                    ConnectionTimeouts timeouts, [[maybe_unused]] net::SourceSlot slot) {
  co_await serve_ai_proxy_connection(std::move(socket), peer, std::move(state), timeouts);
}

// A refusal's whole answer (a fixed body) for a connection that closes
// after it.
std::string closing_answer(const AiResponse& r, bool head_request) {
  http::response<http::empty_body> res;
  res.version(11);
  res.result(r.status);
  for (const auto& h : r.headers) res.insert(h.name, h.value);
  if (!bodiless_status(r.status)) res.insert("content-length", std::to_string(r.body.size()));
  res.insert("connection", "close");
  res.insert("date", http_date());
  std::string out = serialize_head(res);
  if (!head_request && !bodiless_status(r.status)) out += r.body;
  return out;
}

AiResponse plain_busy() { return plain_text_response(503, "busy\n", std::nullopt); }

// Turns a connection over the limit away at once, without a task or a
// timer: what the client already sent is dropped (so that closing does not
// reset the connection under the answer), then 503 "busy" goes out, which
// fits the empty send buffer, and the connection is closed.
template <class Socket>
void refuse_connection(Socket& socket) {
  error_code ec;
  socket.non_blocking(true, ec);
  char scratch[16384];
  while (!ec) socket.receive(asio::buffer(scratch), 0, ec);
  std::string out = closing_answer(plain_busy(), false);
  socket.send(asio::buffer(out), 0, ec);
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

// Turns a connection over the limit away in a form a browser can read: its
// request head is read first, and for an allowed origin the 503 "busy"
// carries the CORS fields, while a preflight gets its usual answer (it takes
// no slot, and the browser needs it to read the 503 that follows). A head
// that does not come in time or does not fit gets the plain 503 "busy".
asio::awaitable<void> refuse_after_head(tcp::socket socket, std::shared_ptr<AiProxyState> state,
                                        std::chrono::milliseconds time, [[maybe_unused]] net::SourceSlot slot) {
  using namespace asio::experimental::awaitable_operators;
  beast::flat_buffer buffer(AI_REFUSAL_HEAD_LIMIT);
  RequestParser parser;
  parser.header_limit(AI_REFUSAL_HEAD_LIMIT);
  asio::steady_timer timer(socket.get_executor(), time);
  auto read = co_await (http::async_read_header(socket, buffer, parser, use_tuple) || timer.async_wait(use_tuple));
  AiResponse answer = plain_busy();
  bool head_request = false;
  if (read.index() == 0 && !std::get<0>(std::get<0>(read))) {
    head_request = parser.verb == http::verb::head;
    std::optional<std::string> origin = request_origin(parser.headers);
    if (origin && origin_allowed(*origin, state->origins)) {
      answer = plain_text_response(503, "busy\n", *origin);
      if (parser.verb == http::verb::options) {
        AiRequest request;
        request.method = parser.method;
        request.target = parser.target;
        request.headers = std::move(parser.headers);
        AiResponse preflight = co_await handle_ai_request(std::move(state), std::move(request));
        if (preflight.status == 204) answer = std::move(preflight);
      }
    }
  }
  beast::tcp_stream stream(std::move(socket));
  stream.expires_after(time);
  std::string out = closing_answer(answer, head_request);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out), use_tuple);
  if (!ec) co_await lingering_close(stream);
}

// A source as the log shows it: an IPv4 address, or an IPv6 /64.
std::string source_text(const net::Source& source) {
  if (!source) return "an unknown address";
  return source->is_v6() ? source->to_string() + "/64" : source->to_string();
}

// Connections turned away for one reason, reported at most once a minute
// with their number.
struct RefusalReport {
  std::size_t refused = 0;
  std::optional<std::chrono::steady_clock::time_point> last;

  // True when a report is due now; the count then starts again.
  bool due(std::size_t& count) {
    ++refused;
    auto now = std::chrono::steady_clock::now();
    if (last && now - *last < std::chrono::minutes(1)) return false;
    count = std::exchange(refused, 0);
    last = now;
    return true;
  }
};

}  // namespace

asio::awaitable<void> accept_ai_proxy(tcp::acceptor acceptor, std::shared_ptr<AiProxyState> state,
                                      ConnectionTimeouts timeouts, std::size_t max_connections,
                                      std::size_t per_source) {
  auto ex = co_await asio::this_coro::executor;
  if (max_connections == 0) max_connections = ai_connection_limit();
  per_source = std::min(per_source, max_connections);
  auto open = std::make_shared<net::SourceLimit>(max_connections, per_source);
  const std::size_t max_refusing = std::min(max_connections, AI_REFUSALS_READ_AT_ONCE);
  auto refusing = std::make_shared<net::SourceLimit>(max_refusing, max_refusing);
  RefusalReport over_limit;
  RefusalReport over_share;
  for (;;) {
    // Each connection runs on a strand of its own.
    auto strand = asio::make_strand(ex);
    tcp::endpoint peer;
    auto [ec, socket] = co_await acceptor.async_accept(strand, peer, use_tuple);
    if (ec) {
      if (!acceptor.is_open()) co_return;
      co_await net::warn_and_pause_after_accept_failure(log::kAiProxy, fmt::format("ai proxy accept: {}", ec.message()));
      continue;
    }
    const net::Source source = peer.address();
    net::SourceSlot slot = open->admit(source);
    if (!slot && open->count() < max_connections) {
      // Its source's share is taken: the connection is turned away at once,
      // without a task.
      const std::size_t held = open->count(source);
      refuse_connection(socket);
      if (std::size_t n = 0; over_share.due(n))
        QS_WARN(log::kAiProxy, "ai proxy: {} connections open from {}, the most one source may hold; {} refused",
                held, source_text(net::source_of(source)), n);
      continue;
    }
    if (!slot) {
      if (net::SourceSlot refusal = refusing->admit(std::nullopt))
        spawn_detached(strand, refuse_after_head(std::move(socket), state, timeouts.refusal, std::move(refusal)));
      else
        refuse_connection(socket);
      if (std::size_t n = 0; over_limit.due(n))
        QS_WARN(log::kAiProxy, "ai proxy: {} connections open, the limit; {} refused", max_connections, n);
      continue;
    }
    spawn_detached(strand, serve_counted(std::move(socket), peer, state, timeouts, std::move(slot)));
  }
}

asio::awaitable<void> serve_ai_proxy_connection(tcp::socket socket, tcp::endpoint peer,
                                                std::shared_ptr<AiProxyState> state, ConnectionTimeouts timeouts) {
  beast::tcp_stream stream(std::move(socket));
  ConnectionEnd end;
  try {
    end = co_await serve_requests(stream, state, timeouts);
  } catch (const std::exception& e) {
    // Not an ordinary end: a fault of the relay's own.
    QS_WARN(log::kAiProxy, "ai proxy {}: {}", log::endpoint_text(peer), e.what());
    co_return;
  }
  if (end.error) QS_DEBUG(log::kAiProxy, "ai proxy {}: {}", log::endpoint_text(peer), *end.error);
}

}  // namespace qs::aiproxy
