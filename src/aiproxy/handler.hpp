// The AI request handler: routes, the origin allow-list, CORS answers, the
// in-flight limit, the body limit, and forwarding to the upstream service.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "aiproxy/http_client.hpp"

namespace qs::aiproxy {

inline constexpr std::string_view AI_INFO_TEXT =
    "quillstream-relay: AI proxy for the web client (POST /ai/codex/responses).\n";
inline constexpr std::size_t AI_BODY_LIMIT = 8 * 1024 * 1024;
inline constexpr std::string_view FORWARDED_REQUEST_HEADERS[] = {
    "authorization", "chatgpt-account-id", "content-type",        "accept",
    "openai-beta",   "session-id",         "x-client-request-id", "originator",
};
inline constexpr std::string_view CORS_ALLOW_METHODS = "GET, POST, OPTIONS";
inline constexpr std::string_view CORS_ALLOW_HEADERS =
    "authorization, content-type, chatgpt-account-id, openai-beta, session-id, x-client-request-id, "
    "originator, accept, user-agent";
inline constexpr std::string_view CORS_MAX_AGE = "600";
inline constexpr std::string_view DEFAULT_ORIGINATOR = "quillstream";
inline constexpr std::string_view AI_USER_AGENT = "quillstream-relay/0.0.1";

// The longest field name or value the HTTP server can put in an answer's
// head; an upstream answer that would need a longer one cannot be passed on.
inline constexpr std::size_t MAX_ANSWER_FIELD_SIZE = 65533;

// The target of the in-flight count's DEBUG lines: diagnostics for soak
// runs, kept apart from the proxy's own events so that turning those up
// shows no line per request.
inline constexpr std::string_view kInflightTarget = "quillstream_relay::inflight";

struct AiProxyState {
  std::string upstream;
  std::vector<std::string> origins;
  std::string user_agent;
  std::shared_ptr<HttpClient> client;
  std::atomic<std::uint64_t> inflight{0};
  std::uint64_t max_inflight = 0;
};

// `--ai-origins` split at ',', each piece trimmed, empty pieces dropped.
std::vector<std::string> split_origins(std::string_view text);
// `--ai-upstream` without its trailing '/' characters.
std::string trim_upstream(std::string_view text);

// One in-flight slot; released exactly once, at the latest when dropped.
class InflightGuard {
 public:
  InflightGuard() = default;
  explicit InflightGuard(std::atomic<std::uint64_t>* count) : count_(count) {}
  InflightGuard(InflightGuard&& o) noexcept : count_(std::exchange(o.count_, nullptr)) {}
  InflightGuard& operator=(InflightGuard&& o) noexcept {
    if (this != &o) {
      release();
      count_ = std::exchange(o.count_, nullptr);
    }
    return *this;
  }
  ~InflightGuard() { release(); }
  void release() {
    if (count_) note_release(count_->fetch_sub(1, std::memory_order_acq_rel) - 1);
    count_ = nullptr;
  }
  bool held() const { return count_ != nullptr; }

  // Takes a slot when the count is below `max` (one atomic step).
  // Both steps write a DEBUG line (target kInflightTarget) with
  // the count right after the change: "ai proxy in flight: admitted, 3 of 8"
  // and "ai proxy in flight: released, 2 left".
  static std::optional<InflightGuard> try_admit(std::atomic<std::uint64_t>& count, std::uint64_t max);

 private:
  static void note_release(std::uint64_t left);

  std::atomic<std::uint64_t>* count_ = nullptr;
};

// Reads the next frame of an upstream body; a failure is logged here, but
// not a read given up because the caller stopped waiting.
class UpstreamBody {
 public:
  explicit UpstreamBody(std::unique_ptr<ResponseChunks> chunks) : chunks_(std::move(chunks)) {}
  boost::asio::awaitable<BodyEvent> poll_upstream_body();
  // The next event when it is already there (a failure is logged too).
  std::optional<BodyEvent> poll_upstream_body_now();

 private:
  std::unique_ptr<ResponseChunks> chunks_;
};

struct AiResponse {
  unsigned status = 200;
  HeaderList headers;
  // A fixed body, unless `stream` is set.
  std::string body;
  std::unique_ptr<UpstreamBody> stream;
  // The client went away while the request waited; nothing is to be sent.
  bool abandoned = false;
};

enum class BodyStatus { ok, failed, too_large };
struct BodyRead {
  BodyStatus status = BodyStatus::ok;
  std::string bytes;
};

struct AiRequest {
  std::string method;
  std::string target;
  // Names in lower case, values as received, in order.
  HeaderList headers;
  // Reads the whole body; more than `limit` bytes gives too_large.
  std::function<boost::asio::awaitable<BodyRead>(std::size_t limit)> read_body;
  // Completes when the client is seen to have gone away.
  std::function<boost::asio::awaitable<void>()> client_gone;
};

struct RequestTarget {
  std::string path;
  std::optional<std::string> query;
};
RequestTarget parse_target(std::string_view target);

// The first `origin` value when it is visible ASCII or tab only.
std::optional<std::string> request_origin(const HeaderList& headers);

bool origin_allowed(std::string_view origin, const std::vector<std::string>& origins);
bool is_proxied_segment(std::string_view rest);
AiResponse plain_text_response(unsigned status, std::string_view body, std::optional<std::string_view> origin);

// The headers sent upstream, in order.
HeaderList upstream_request_headers(const HeaderList& incoming, std::string_view user_agent);
// The success headers: copied upstream headers then the CORS ones.
HeaderList success_headers(const HeaderList& upstream, std::string_view origin);

boost::asio::awaitable<AiResponse> handle_ai_request(std::shared_ptr<AiProxyState> state, AiRequest request);

}  // namespace qs::aiproxy
