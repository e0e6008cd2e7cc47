// The AI proxy's HTTP client: libcurl's multi interface driven by Asio.
//
// One client serves the whole relay. Its transfers run on one private thread
// that owns the multi handle and its sockets (libcurl handles are not
// thread-safe); requests and body reads are started from any executor and
// complete back on the caller's executor. Idle upstream connections stay in
// the multi handle's cache and are reused.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace qs::aiproxy {

struct HeaderField {
  std::string name;
  std::string value;
  bool operator==(const HeaderField&) const = default;
};
using HeaderList = std::vector<HeaderField>;

// The proxy variables, read once when the client is built. Empty values
// count as unset; the lower-case variable wins over the upper-case one.
struct ProxyEnv {
  std::string http;   // HTTP_PROXY
  std::string https;  // HTTPS_PROXY
  std::string all;    // ALL_PROXY
  std::string no;     // NO_PROXY

  static ProxyEnv from_environment();
  // The proxy for a URL of this scheme ("http" or "https"); empty for none.
  std::string proxy_for_scheme(std::string_view scheme) const;
};

// One event of a response body: a chunk of bytes, the end, or a failure.
struct BodyChunk {
  std::string bytes;
};
struct BodyEnd {};
struct BodyError {
  std::string text;
};
using BodyEvent = std::variant<BodyChunk, BodyEnd, BodyError>;

class Transfer;

// The body of an upstream response as a stream of chunks. Reading a chunk
// lets the transfer go on; while nobody reads, the transfer is paused, so a
// slow reader holds back the upstream instead of filling memory. Dropping
// the stream aborts the transfer.
class ResponseChunks {
 public:
  explicit ResponseChunks(std::shared_ptr<Transfer> t);
  ~ResponseChunks();
  ResponseChunks(const ResponseChunks&) = delete;
  ResponseChunks& operator=(const ResponseChunks&) = delete;

  boost::asio::awaitable<BodyEvent> next();
  // The next event when it is already there, without waiting.
  std::optional<BodyEvent> try_next();

 private:
  std::shared_ptr<Transfer> transfer_;
};

struct ResponseHead {
  unsigned status = 0;
  // Names in lower case, in the order received.
  HeaderList headers;
  std::unique_ptr<ResponseChunks> body;
};

class ClientCore;

class HttpClient {
 public:
  struct Options {
    std::string user_agent;
    std::chrono::milliseconds connect_timeout{20000};
  };

  static Result<std::shared_ptr<HttpClient>> build(Options options, ProxyEnv env);
  ~HttpClient();

  // Sends one request and waits for the final response head (redirects are
  // followed, at most 10). `headers` are sent in order, after the client's
  // own; a header the caller sends replaces the client's default of that
  // name. The URL is parsed here; an unparsable URL is an error. Cancelling
  // the wait aborts the request.
  boost::asio::awaitable<Result<ResponseHead>> send(std::string method, std::string url, HeaderList headers,
                                                    std::optional<std::string> body);

  // Transfers currently owned by the client thread (tests and benchmarks).
  std::size_t active_transfers() const;

 private:
  explicit HttpClient(std::shared_ptr<ClientCore> core);
  std::shared_ptr<ClientCore> core_;
};

}  // namespace qs::aiproxy
