/*
 * Turns one client request into an AiResponse. handle_ai_request sorts requests by path, origin
 * and method, and only those that pass every check reach proxy. That takes a slot from the counter
 * in the shared AiProxyState, reads the body, and waits for the upstream's head or the client's
 * departure. On success the response carries an UpstreamBody, which the caller polls for the rest
 * of the answer. Header names are compared byte for byte, so the lists must already hold
 * lower-case names.
 */
#include "aiproxy/handler.hpp"

#include <algorithm>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"

namespace qs::aiproxy {

namespace asio = boost::asio;

namespace {

// Matches UTF-8 byte patterns starting at s[i] and sets *len to the bytes matched, only when it
// returns true. The caller must ensure i < s.size().
bool is_unicode_space(std::string_view s, std::size_t i, std::size_t* len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b == ' ' || (b >= 0x09 && b <= 0x0d)) {
    *len = 1;
    return true;
  }
  // Bytes past the end read as 0, which fits no pattern below, so a sequence cut short is not
  // taken for a space.
  auto at = [&](std::size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  // U+0085, U+00A0
  if (b == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) {
    *len = 2;
    return true;
  }
  // U+1680
  if (b == 0xe1 && at(1) == 0x9a && at(2) == 0x80) {
    *len = 3;
    return true;
  }
  // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
  if (b == 0xe2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8a) || at(2) == 0xa8 || at(2) == 0xa9 || at(2) == 0xaf)) {
    *len = 3;
    return true;
  }
  if (b == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) {
    *len = 3;
    return true;
  }
  // U+3000
  if (b == 0xe3 && at(1) == 0x80 && at(2) == 0x80) {
    *len = 3;
    return true;
  }
  return false;
}

// Trims Unicode white space at both ends.
std::string_view trim_unicode(std::string_view s) {
  for (;;) {
    std::size_t len = 0;
    if (s.empty() || !is_unicode_space(s, 0, &len)) break;
    s.remove_prefix(len);
  }
  // From the back the start of the last character is unknown, so its last 1, 2 and 3 bytes are
  // tried. The match must reach exactly to the end: in "a b" the try with 2 bytes sees " b" and
  // gets 1, so "b" stays.
  for (;;) {
    if (s.empty()) break;
    bool cut = false;
    for (std::size_t len : {1u, 2u, 3u}) {
      if (s.size() < len) break;
      std::size_t got = 0;
      if (is_unicode_space(s, s.size() - len, &got) && got == len) {
        s.remove_suffix(len);
        cut = true;
        break;
      }
    }
    if (!cut) break;
  }
  return s;
}

// The result points into `headers` and lasts only as long as that list is unchanged; null means
// the name is absent.
const std::string* first_value(const HeaderList& headers, std::string_view name) {
  for (const auto& h : headers)
    if (h.name == name) return &h.value;
  return nullptr;
}

}  // namespace

std::vector<std::string> split_origins(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto comma = text.find(',', start);
    auto piece = trim_unicode(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string trim_upstream(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// A failed exchange reloads `cur`, so the limit is tested again against the newest count. With max
// 8 and count 7, one of two racing callers gets the slot and the other then sees 8 and gets
// nullopt. A max of 0 admits nobody. The guard keeps a pointer to `count`, which must outlive it.
std::optional<InflightGuard> InflightGuard::try_admit(std::atomic<std::uint64_t>& count, std::uint64_t max) {
  std::uint64_t cur = count.load(std::memory_order_acquire);
  while (cur < max) {
    if (count.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
      QS_DEBUG(kInflightTarget, "ai proxy in flight: admitted, {} of {}", cur + 1, max);
      return InflightGuard(&count);
    }
  }
  return std::nullopt;
}

void InflightGuard::note_release(std::uint64_t left) {
  QS_DEBUG(kInflightTarget, "ai proxy in flight: released, {} left", left);
}

// A fragment is dropped, and a '?' with nothing after it gives an empty query, not an absent one.
// The authority form leaves the path empty, which handle_ai_request answers with 404.
RequestTarget parse_target(std::string_view target) {
  RequestTarget out;
  std::string_view rest;
  if (target.starts_with('/')) {
    rest = target;
  } else if (auto scheme_end = target.find("://"); scheme_end != std::string_view::npos &&
                                                    target.find_first_of("/?#") >= scheme_end) {
    // Absolute form: only its path (and query) count.
    auto after = target.substr(scheme_end + 3);
    auto path_start = after.find_first_of("/?#");
    rest = path_start == std::string_view::npos ? std::string_view() : after.substr(path_start);
    auto path_end = rest.find_first_of("?#");
    std::string_view path = rest.substr(0, path_end);
    out.path = path.empty() ? "/" : std::string(path);
    if (path_end != std::string_view::npos && rest[path_end] == '?') {
      auto q = rest.substr(path_end + 1);
      out.query = std::string(q.substr(0, q.find('#')));
    }
    return out;
  } else if (target == "*") {
    out.path = "*";
    return out;
  } else {
    // Authority form.
    return out;
  }
  auto path_end = rest.find_first_of("?#");
  out.path = std::string(rest.substr(0, path_end));
  if (path_end != std::string_view::npos && rest[path_end] == '?') {
    auto q = rest.substr(path_end + 1);
    out.query = std::string(q.substr(0, q.find('#')));
  }
  return out;
}

// A value with any other byte counts as no origin at all. The accepted value is later echoed in a
// response header, so line breaks must not get through.
std::optional<std::string> request_origin(const HeaderList& headers) {
  const std::string* v = first_value(headers, "origin");
  if (!v) return std::nullopt;
  for (char c : *v) {
    auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b <= 0x7e))) return std::nullopt;
  }
  return *v;
}

// Comparison is exact and case-sensitive. The entry "app:*" accepts "app" and "app:80", but not
// "app:" or "apple:80". An empty list refuses every origin.
bool origin_allowed(std::string_view origin, const std::vector<std::string>& origins) {
  for (const std::string& entry : origins) {
    std::string_view e = entry;
    if (e.size() >= 2 && e.ends_with(":*")) {
      std::string_view prefix = e.substr(0, e.size() - 2);
      if (origin == prefix) return true;
      // The + 1 demands at least one character after the colon, because all_of is true for an
      // empty range.
      if (origin.size() > prefix.size() + 1 && origin.starts_with(prefix) && origin[prefix.size()] == ':') {
        auto digits = origin.substr(prefix.size() + 1);
        if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
      }
    } else if (origin == e) {
      return true;
    }
  }
  return false;
}

// An exact match, so "models/" or "responses/x" is refused. proxy appends this text to the
// upstream URL, which makes this list the bound on reachable paths.
bool is_proxied_segment(std::string_view rest) { return rest == "models" || rest == "responses"; }

AiResponse plain_text_response(unsigned status, std::string_view body, std::optional<std::string_view> origin) {
  AiResponse r;
  r.status = status;
  r.headers.push_back({"content-type", "text/plain; charset=utf-8"});
  r.headers.push_back({"cache-control", "no-store"});
  // Without an origin no CORS header is sent, so a browser keeps the answer from a cross-origin
  // script. Vary tells caches that the answer depends on the origin.
  if (origin) {
    r.headers.push_back({"access-control-allow-origin", std::string(*origin)});
    r.headers.push_back({"vary", "Origin"});
  }
  r.body = std::string(body);
  return r;
}

// The order follows FORWARDED_REQUEST_HEADERS, not arrival, and repeated fields are all kept.
// Anything not listed is dropped, including the client's own user-agent.
HeaderList upstream_request_headers(const HeaderList& incoming, std::string_view user_agent) {
  HeaderList out;
  bool originator = false;
  for (std::string_view name : FORWARDED_REQUEST_HEADERS) {
    for (const auto& h : incoming) {
      if (h.name != name) continue;
      out.push_back({std::string(name), h.value});
      originator |= name == "originator";
    }
  }
  if (!originator) out.push_back({"originator", std::string(DEFAULT_ORIGINATOR)});
  out.push_back({"user-agent", std::string(user_agent)});
  return out;
}

// Upstream fields x-codex-b, content-type, x-codex-b come out with both x-codex-b first, then
// content-type, while the expose list is sorted: "content-type, x-codex-b". The upstream's own
// CORS and cache fields are not copied, so they cannot clash with those added here.
HeaderList success_headers(const HeaderList& upstream, std::string_view origin) {
  auto copied = [](std::string_view n) { return n == "content-type" || n == "x-request-id" || n.starts_with("x-codex-"); };
  // Names in the order of their first appearance, each with all its values.
  std::vector<std::string> names;
  for (const auto& h : upstream)
    if (copied(h.name) && std::find(names.begin(), names.end(), h.name) == names.end()) names.push_back(h.name);
  HeaderList out;
  for (const auto& n : names)
    for (const auto& h : upstream)
      if (h.name == n) out.push_back(h);
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  std::string expose;
  for (const auto& n : sorted) {
    if (!expose.empty()) expose += ", ";
    expose += n;
  }
  out.push_back({"access-control-allow-origin", std::string(origin)});
  out.push_back({"access-control-expose-headers", expose});
  out.push_back({"vary", "Origin"});
  out.push_back({"cache-control", "no-store"});
  return out;
}

asio::awaitable<BodyEvent> UpstreamBody::poll_upstream_body() {
  BodyEvent ev = co_await chunks_->next();
  // A cancelled read ends in a BodyError too, so the cancellation state is what tells it from a
  // real upstream failure.
  auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  if (cancelled != asio::cancellation_type::none) co_return ev;
  if (auto* err = std::get_if<BodyError>(&ev)) QS_WARN(log::kAiProxy, "ai proxy upstream body: {}", err->text);
  co_return ev;
}

std::optional<BodyEvent> UpstreamBody::poll_upstream_body_now() {
  auto ev = chunks_->try_next();
  if (ev)
    if (auto* err = std::get_if<BodyError>(&*ev)) QS_WARN(log::kAiProxy, "ai proxy upstream body: {}", err->text);
  return ev;
}

namespace {

void warn_ai_upstream_failed(const std::string& message) { QS_WARN(log::kAiProxy, "{}", message); }

// The reference and view parameters point into handle_ai_request's frame, which stays alive
// because it awaits this coroutine.
asio::awaitable<AiResponse> proxy(std::shared_ptr<AiProxyState> state, AiRequest& request, const std::string& origin,
                                  std::string_view rest, const std::optional<std::string>& query) {
  // The slot is taken before the body is read, so max_inflight also bounds how many bodies of up
  // to 8 MiB are buffered here at once. Each early return frees it through the guard's destructor.
  auto guard = InflightGuard::try_admit(state->inflight, state->max_inflight);
  if (!guard) co_return plain_text_response(503, "busy\n", origin);

  BodyRead body = co_await request.read_body(AI_BODY_LIMIT);
  if (body.status == BodyStatus::failed) co_return plain_text_response(400, "body\n", origin);
  if (body.status == BodyStatus::too_large) co_return plain_text_response(413, "body too large\n", origin);

  std::string url = state->upstream + "/" + std::string(rest);
  if (query) url += "?" + *query;
  std::optional<std::string> upstream_body;
  // An empty body is passed as none, which lets HttpClient send a plain GET.
  if (!body.bytes.empty()) upstream_body = std::move(body.bytes);

  using namespace asio::experimental::awaitable_operators;
  // Whichever side finishes first cancels the other. Index 1 means the client left, and cancelling
  // the send aborts its transfer.
  auto outcome = co_await (state->client->send(request.method, url, upstream_request_headers(request.headers, state->user_agent),
                                               std::move(upstream_body)) ||
                           request.client_gone());
  if (outcome.index() == 1) {
    AiResponse gone;
    gone.abandoned = true;
    co_return gone;
  }
  auto head = std::move(std::get<0>(outcome));
  auto failed = [&](const std::string& text) {
    warn_ai_upstream_failed(fmt::format("ai proxy upstream {}: {}", url, text));
    return plain_text_response(502, fmt::format("upstream: {}\n", text), origin);
  };
  if (!head.ok()) co_return failed(head.error().one_line());
  AiResponse r;
  r.status = head->status;
  r.headers = success_headers(head->headers, origin);
  // The finished list is checked, not the upstream's, because many short names can join into one
  // overlong expose value. Failing here drops the head, and its body's destructor aborts the
  // transfer.
  for (const auto& h : r.headers) {
    std::size_t size = std::max(h.name.size(), h.value.size());
    if (size > MAX_ANSWER_FIELD_SIZE)
      co_return failed(fmt::format("the answer would have a field of {} bytes, more than {}", size, MAX_ANSWER_FIELD_SIZE));
  }
  r.stream = std::make_unique<UpstreamBody>(std::move(head->body));
  // From here the answer only streams, so the limit covers requests up to their head, not open
  // streams. The destructor then finds no slot to release.
  guard->release();
  co_return r;
}

}  // namespace

asio::awaitable<AiResponse> handle_ai_request(std::shared_ptr<AiProxyState> state, AiRequest request) {
  std::optional<std::string> origin = request_origin(request.headers);
  RequestTarget target = parse_target(request.target);
  const std::string& path = target.path;

  // The info page is open to any origin; it only reports whether the caller's origin would be
  // accepted.
  if (path == "/" || path == "/ai" || path == "/ai/") {
    bool allowed = origin && origin_allowed(*origin, state->origins);
    AiResponse r = plain_text_response(200, AI_INFO_TEXT, "*");
    r.headers.push_back({"x-quillstream-origin", allowed ? "allowed" : "refused"});
    r.headers.push_back({"access-control-expose-headers", "x-quillstream-origin"});
    co_return r;
  }
  constexpr std::string_view prefix = "/ai/codex/";
  if (!path.starts_with(prefix)) co_return plain_text_response(404, "not found\n", std::nullopt);
  // A view into target.path, so `target` must stay in place until proxy is done.
  std::string_view rest = std::string_view(path).substr(prefix.size());

  if (!origin || !origin_allowed(*origin, state->origins))
    co_return plain_text_response(403, "origin not allowed\n", std::nullopt);
  // Preflights are answered before the segment check, so one for an unproxied path still gets 204
  // and the real request then gets a 404 the page can read.
  if (request.method == "OPTIONS") {
    AiResponse r = plain_text_response(204, "", *origin);
    r.headers.push_back({"access-control-allow-methods", std::string(CORS_ALLOW_METHODS)});
    r.headers.push_back({"access-control-allow-headers", std::string(CORS_ALLOW_HEADERS)});
    r.headers.push_back({"access-control-max-age", std::string(CORS_MAX_AGE)});
    co_return r;
  }
  if (!is_proxied_segment(rest)) co_return plain_text_response(404, "path not proxied\n", *origin);
  if (request.method != "GET" && request.method != "POST") co_return plain_text_response(405, "method\n", *origin);
  co_return co_await proxy(std::move(state), request, *origin, rest, target.query);
}

}  // namespace qs::aiproxy
