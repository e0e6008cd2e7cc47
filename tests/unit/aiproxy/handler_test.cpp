/*
 * Checks the AI proxy's request handling from its text helpers up to whole answers, without an
 * upstream server. The first tests call the helpers for origins, targets and header lists
 * directly, and the next ones exercise the in-flight guard across threads and through its log
 * lines. The last group sends requests through run, which drives the handler coroutine to its end
 * on a private io_context with a stubbed body reader. Those tests compare complete header lists,
 * so an extra, missing or reordered header fails them.
 */
#include "aiproxy/handler.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/fields.hpp>

namespace qs::aiproxy {
namespace {

namespace asio = boost::asio;

TEST(OriginAllowed, Cases) {
  struct Case {
    std::string origin;
    std::vector<std::string> origins;
    bool allowed;
  };
  const std::string P = "http://localhost";
  const Case cases[] = {
      {P, {P + ":*"}, true},
      {P + ":8443", {P + ":*"}, true},
      {P + ":443", {P + ":*"}, true},
      {P + ":0008", {P + ":*"}, true},
      {P + ":99999999", {P + ":*"}, true},
      {P + ":", {P + ":*"}, false},
      {P + ":443/", {P + ":*"}, false},
      {P + ":a", {P + ":*"}, false},
      {P + ":44a", {P + ":*"}, false},
      {P + ".evil.com", {P + ":*"}, false},
      {P + ".evil.com:443", {P + ":*"}, false},
      {P, {P}, true},
      {"http://Localhost", {P}, false},
      {P + "/", {P}, false},
      {P + ":8080", {P}, false},
      {"*", {"*"}, true},
      {"https://a.example", {"*"}, false},
      {"", {":*"}, true},
      {"", {}, false},
      {P, {}, false},
      {"https://b.example", {"https://a.example", "https://b.example"}, true},
      {"https://b.example:1", {"https://a.example", "https://b.example:*"}, true},
      // An entry of exactly ":*" is a pattern with an empty prefix.
      {":5", {":*"}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(origin_allowed(c.origin, c.origins), c.allowed) << "origin " << c.origin;
}

// The segment is compared as raw text. "m%6Fdels" would decode to "models" but is refused, as are
// other letter cases and extra slashes.
TEST(IsProxiedSegment, OnlyExactNames) {
  EXPECT_TRUE(is_proxied_segment("models"));
  EXPECT_TRUE(is_proxied_segment("responses"));
  for (const char* rest : {"", "models/", "Models", "RESPONSES", "m%6Fdels", "responses/x", "/models", "modelsx"})
    EXPECT_FALSE(is_proxied_segment(rest)) << rest;
}

// The target is split at its first question mark, so "/a?b?c" gives the query "b?c". An absolute
// URL loses its scheme and host, and its missing path becomes "/", whereas "relay.example:443" has
// no path at all and gives an empty one. Dot segments and percent escapes stay as they were sent.
// An empty query differs from none: "responses?" gives an empty string, "responses" gives nullopt.
TEST(ParseTarget, Forms) {
  struct Case {
    std::string target;
    std::string path;
    std::optional<std::string> query;
  };
  const Case cases[] = {
      {"/ai/codex/responses", "/ai/codex/responses", std::nullopt},
      {"/ai/codex/responses?", "/ai/codex/responses", ""},
      {"/ai/codex/models?client_version=1&x=%20", "/ai/codex/models", "client_version=1&x=%20"},
      {"/a?b?c", "/a", "b?c"},
      {"/ai/codex/m%6Fdels", "/ai/codex/m%6Fdels", std::nullopt},
      {"/ai/../ai/codex/models", "/ai/../ai/codex/models", std::nullopt},
      {"http://relay.example/ai/codex/models?q", "/ai/codex/models", "q"},
      {"http://relay.example", "/", std::nullopt},
      {"http://relay.example?x=1", "/", "x=1"},
      {"relay.example:443", "", std::nullopt},
      {"*", "*", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = parse_target(c.target);
    EXPECT_EQ(t.path, c.path) << c.target;
    EXPECT_EQ(t.query, c.query) << c.target;
  }
}

// With repeated headers the first value counts. An empty value is still a value and is kept apart
// from a missing header. Tabs and spaces pass, but a byte outside ASCII or the DEL character makes
// the whole value count as absent.
TEST(RequestOrigin, VisibleAsciiOnlyFirstValue) {
  EXPECT_EQ(request_origin({{"origin", "https://a.example"}, {"origin", "https://b.example"}}), "https://a.example");
  EXPECT_EQ(request_origin({{"origin", ""}}), "");
  EXPECT_EQ(request_origin({{"origin", "a\tb ~"}}), "a\tb ~");
  EXPECT_EQ(request_origin({}), std::nullopt);
  EXPECT_EQ(request_origin({{"origin", "https://\xc3\xa9.example"}}), std::nullopt);
  EXPECT_EQ(request_origin({{"origin", std::string("a\x7f", 2)}}), std::nullopt);
}

TEST(SplitOrigins, TrimsAndDropsEmptyPieces) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_origins(" https://a.example , ,https://b.example:*,\t,https://a.example,"),
            (V{"https://a.example", "https://b.example:*", "https://a.example"}));
  EXPECT_EQ(split_origins(""), V{});
  EXPECT_EQ(split_origins("  ,  , "), V{});
  // Unicode white space (no-break space, ideographic space) is trimmed too.
  EXPECT_EQ(split_origins("\xc2\xa0https://a.example\xe3\x80\x80"), V{"https://a.example"});
}

// Slashes inside the address stay, and a lone "/" shrinks to an empty string.
TEST(TrimUpstream, RemovesEveryTrailingSlash) {
  EXPECT_EQ(trim_upstream("http://u.example/api///"), "http://u.example/api");
  EXPECT_EQ(trim_upstream("/"), "");
  EXPECT_EQ(trim_upstream("http://u.example/a/b"), "http://u.example/a/b");
}

TEST(UpstreamRequestHeaders, ForwardsListedNamesInListOrder) {
  // The input order is mixed on purpose: accept arrives before content-type but leaves after it,
  // and the two authorization values end up together in their order of arrival. Cookie, origin,
  // referer and accept-encoding are dropped, and the browser's user-agent gives way to the one
  // passed in.
  HeaderList in = {
      {"cookie", "c=1"},          {"authorization", "Bearer a"}, {"user-agent", "Browser/1"},
      {"accept", "text/event-stream"}, {"origin", "https://a.example"}, {"authorization", "Bearer b"},
      {"content-type", "application/json"}, {"referer", "https://a.example/x"}, {"session-id", "s"},
      {"accept-encoding", "gzip"},
  };
  HeaderList want = {
      {"authorization", "Bearer a"}, {"authorization", "Bearer b"}, {"content-type", "application/json"},
      {"accept", "text/event-stream"}, {"session-id", "s"}, {"originator", "quillstream"},
      {"user-agent", "quillstream-relay/0.0.1"},
  };
  EXPECT_EQ(upstream_request_headers(in, AI_USER_AGENT), want);
}

// The presence of the header decides, not its content, so an empty originator still displaces the
// default "quillstream".
TEST(UpstreamRequestHeaders, BrowserOriginatorReplacesDefaultEvenWhenEmpty) {
  HeaderList want = {{"originator", ""}, {"user-agent", "ua"}};
  EXPECT_EQ(upstream_request_headers({{"originator", ""}}, "ua"), want);
}

TEST(SuccessHeaders, CopiesGroupsAndSortsExposedNames) {
  HeaderList up = {
      {"x-codex-b", "1"}, {"content-type", "text/event-stream"}, {"set-cookie", "s=1"}, {"x-codex-a", "2"},
      {"x-codex-b", "3"}, {"access-control-allow-origin", "*"}, {"content-length", "5"}, {"x-request-id", "r"},
  };
  // Values of one name are grouped where that name first appears, so the second x-codex-b moves up
  // beside the first. The exposed list names each copied header once, in alphabetical order. The
  // upstream's own access-control-allow-origin gives way to the caller's origin, and its cookie
  // and content length are left out.
  HeaderList want = {
      {"x-codex-b", "1"},
      {"x-codex-b", "3"},
      {"content-type", "text/event-stream"},
      {"x-codex-a", "2"},
      {"x-request-id", "r"},
      {"access-control-allow-origin", "https://a.example"},
      {"access-control-expose-headers", "content-type, x-codex-a, x-codex-b, x-request-id"},
      {"vary", "Origin"},
      {"cache-control", "no-store"},
  };
  EXPECT_EQ(success_headers(up, "https://a.example"), want);
  // With nothing copied, the expose header is still sent, with an empty value.
  HeaderList none = {
      {"access-control-allow-origin", "o"},
      {"access-control-expose-headers", ""},
      {"vary", "Origin"},
      {"cache-control", "no-store"},
  };
  EXPECT_EQ(success_headers({{"date", "x"}}, "o"), none);
}

// The bound the handler checks upstream fields against is the one of the
// server's response head.
TEST(SuccessHeaders, LongestFieldTheServerCanSend) {
  // Names and values are tried separately, each at the bound and one byte above it, so the
  // constant has to equal Beast's limit for both. If it were larger, a field could pass the
  // handler's check and then throw while the answer is built.
  boost::beast::http::fields f;
  const std::string longest(MAX_ANSWER_FIELD_SIZE, 'v');
  const std::string longer(MAX_ANSWER_FIELD_SIZE + 1, 'v');
  EXPECT_NO_THROW(f.insert("x-codex-a", longest));
  EXPECT_NO_THROW(f.insert(longest, "1"));
  EXPECT_THROW(f.insert("x-codex-a", longer), std::length_error);
  EXPECT_THROW(f.insert(longer, "1"), std::length_error);
}

TEST(InflightGuard, ConcurrentAdmissionsNeverExceedTheLimit) {
  std::atomic<std::uint64_t> count{0};
  std::atomic<std::uint64_t> peak{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 20000; ++k) {
        // The guard lives for one round of the loop, so its slot is given back before the next
        // attempt.
        auto g = InflightGuard::try_admit(count, 3);
        if (!g) {
          ++refused;
          continue;
        }
        // Read while this thread still holds its slot, so the value includes its own admission.
        auto now = count.load();
        auto p = peak.load();
        // Raises peak to now without losing a higher value from another thread. A failed exchange
        // reloads p, and the loop ends once peak is at least now.
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // The peak is taken from the counter itself, so an admission that went over the limit for a
  // moment and then backed out could show up here as well.
  EXPECT_LE(peak.load(), 3u);
  EXPECT_EQ(count.load(), 0u);
  // A limit of zero refuses even when no slot is in use.
  EXPECT_EQ(InflightGuard::try_admit(count, 0), std::nullopt);
}

// Follows two slots through a limit of 2: admissions log 1 and 2, the refused third logs nothing,
// and the releases log 1 and 0 left.
TEST(InflightGuard, AdmissionAndReleaseWriteTheCountAfterEachChange) {
  std::vector<std::string> lines;
  log::install(log::Filter::from_env_text("quillstream_relay::inflight=debug", nullptr), false,
               [&](std::string_view line) {
                 auto at = line.find(" DEBUG quillstream_relay::inflight: ai proxy in flight: ");
                 // The first search picks out the guard's own lines; this one moves to the start
                 // of the message, so the prefix before it doesn't enter the comparison. The
                 // line's last character is cut off too.
                 if (at != std::string_view::npos) at = line.find("ai proxy");
                 if (at != std::string_view::npos) lines.emplace_back(line.substr(at, line.size() - at - 1));
               });
  // Declared outside the block so that it outlives the guards, which lower it when they are
  // destroyed.
  std::atomic<std::uint64_t> count{0};
  {
    auto first = InflightGuard::try_admit(count, 2);
    auto second = InflightGuard::try_admit(count, 2);
    EXPECT_EQ(InflightGuard::try_admit(count, 2), std::nullopt);  // refused: no line
    first->release();
    first->release();  // a second release is no change and writes nothing
    InflightGuard moved = std::move(*second);
  }  // `moved` gives its slot back here; the moved-from guard holds none
  // The callback holds a reference to lines, so it has to be replaced before this test returns.
  log::install(log::Filter::from_env_text("", nullptr), false);
  EXPECT_EQ(count.load(), 0u);
  EXPECT_EQ(lines, (std::vector<std::string>{"ai proxy in flight: admitted, 1 of 2", "ai proxy in flight: admitted, 2 of 2",
                                             "ai proxy in flight: released, 1 left",
                                             "ai proxy in flight: released, 0 left"}));
}

// ---------------------------------------------------------------------------
// The handler's answers that never reach the upstream.

struct Answer {
  // The response, together with whether the handler asked for the request body.
  AiResponse response;
  bool body_read = false;
};

// Runs one request to completion on the calling thread. The default body reads successfully and is
// empty.
Answer run(AiProxyState& state, std::string method, std::string target, HeaderList headers,
           BodyRead body = {BodyStatus::ok, {}}) {
  asio::io_context ioc;
  // The deleter does nothing because the caller owns the state. This is sound as long as the state
  // outlives the handler's run.
  auto shared = std::shared_ptr<AiProxyState>(&state, [](AiProxyState*) {});
  Answer a;
  AiRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  // Stands in for the server's body reader: it checks the limit the handler passes, notes the call
  // and returns the prepared result. It writes to a by reference, which works because the
  // coroutine ends before run returns.
  r.read_body = [&a, body](std::size_t limit) -> asio::awaitable<BodyRead> {
    EXPECT_EQ(limit, AI_BODY_LIMIT);
    a.body_read = true;
    co_return body;
  };
  // Completes as soon as it is awaited, so it can't keep ioc.run() from returning.
  r.client_gone = []() -> asio::awaitable<void> { co_return; };
  auto fut = asio::co_spawn(ioc, handle_ai_request(shared, std::move(r)), asio::use_future);
  // This thread does all the work, so it has to come before fut.get(), which would otherwise wait
  // forever. An exception from the handler is rethrown by get and fails the test.
  ioc.run();
  a.response = fut.get();
  return a;
}

// Builds the expected headers of a plain text answer in the order they are sent. Without an origin
// the two cross-origin headers are absent.
HeaderList text_headers(std::optional<std::string> origin) {
  HeaderList h = {{"content-type", "text/plain; charset=utf-8"}, {"cache-control", "no-store"}};
  if (origin) {
    h.push_back({"access-control-allow-origin", *origin});
    h.push_back({"vary", "Origin"});
  }
  return h;
}

class HandlerTest : public ::testing::Test {
 protected:
  // Each test gets a fresh state, so lowering max_inflight in one doesn't affect another. The two
  // origins cover both kinds of entry, a port pattern and an exact match.
  HandlerTest() {
    state.upstream = "http://127.0.0.1:9";
    state.origins = {"http://localhost:*", "https://app.example"};
    state.user_agent = std::string(AI_USER_AGENT);
    state.max_inflight = 4;
  }
  AiProxyState state;
  const std::string allowed = "http://localhost:5173";
};

// The page is served whatever the method, and a query or an absolute URL doesn't change that. A
// refused origin still gets status 200, since the verdict is only reported in
// x-quillstream-origin.
TEST_F(HandlerTest, InformationPage) {
  struct Case {
    std::string method, target;
    HeaderList headers;
    std::string verdict;
  };
  const Case cases[] = {
      {"GET", "/", {}, "refused"},
      {"DELETE", "/ai", {{"origin", allowed}}, "allowed"},
      {"POST", "/ai/?x=1", {{"origin", "https://evil.example"}}, "refused"},
      {"HEAD", "http://relay.example", {{"origin", "https://app.example"}}, "allowed"},
  };
  for (const auto& c : cases) {
    auto a = run(state, c.method, c.target, c.headers);
    // The page may be read from any origin, so a refused site can see its verdict too; that also
    // needs the header to be exposed.
    HeaderList want = text_headers(std::string("*"));
    want.push_back({"x-quillstream-origin", c.verdict});
    want.push_back({"access-control-expose-headers", "x-quillstream-origin"});
    EXPECT_EQ(a.response.status, 200u) << c.target;
    EXPECT_EQ(a.response.headers, want) << c.target;
    EXPECT_EQ(a.response.body, AI_INFO_TEXT);
    EXPECT_FALSE(a.body_read);
  }
  // Pins the lengths of both constants, so an edit that changes their size is noticed here.
  EXPECT_EQ(AI_INFO_TEXT.size(), 75u);
  EXPECT_EQ(CORS_ALLOW_HEADERS.size(), 125u);
}

TEST_F(HandlerTest, RefusalsCarryExactlyTheirHeaders) {
  // With no slots to give, a request that passes the other checks ends in 503. The 403, 404 and
  // 405 rows therefore show that those answers are settled before a slot is asked for.
  state.max_inflight = 0;
  struct Case {
    std::string method, target;
    HeaderList headers;
    unsigned status;
    std::string body;
    std::optional<std::string> cors_origin;
  };
  // Begins like the localhost pattern but goes on with a dot instead of a colon, so it must not
  // match.
  const std::string bad_origin = "http://localhost.evil:1";
  const Case cases[] = {
      {"GET", "/ai/codex", {{"origin", allowed}}, 404, "not found\n", std::nullopt},
      {"GET", "/AI/", {}, 404, "not found\n", std::nullopt},
      {"GET", "/x", {{"origin", allowed}}, 404, "not found\n", std::nullopt},
      {"GET", "/ai/codex/models", {}, 403, "origin not allowed\n", std::nullopt},
      {"OPTIONS", "/ai/codex/models", {}, 403, "origin not allowed\n", std::nullopt},
      {"POST", "/ai/codex/responses", {{"origin", bad_origin}}, 403, "origin not allowed\n", std::nullopt},
      {"POST", "/ai/codex/responses", {{"origin", "http://localhost:\xff"}}, 403, "origin not allowed\n",
       std::nullopt},
      {"GET", "/ai/codex/models/", {{"origin", allowed}}, 404, "path not proxied\n", allowed},
      {"GET", "/ai/codex/Models", {{"origin", allowed}}, 404, "path not proxied\n", allowed},
      {"GET", "/ai/codex/m%6Fdels", {{"origin", allowed}}, 404, "path not proxied\n", allowed},
      {"PUT", "/ai/codex/models", {{"origin", allowed}}, 405, "method\n", allowed},
      {"HEAD", "/ai/codex/models", {{"origin", allowed}}, 405, "method\n", allowed},
      {"get", "/ai/codex/models", {{"origin", allowed}}, 405, "method\n", allowed},
      {"GET", "/ai/codex/models", {{"origin", allowed}}, 503, "busy\n", allowed},
      {"POST", "/ai/codex/responses", {{"origin", allowed}}, 503, "busy\n", allowed},
  };
  for (const auto& c : cases) {
    auto a = run(state, c.method, c.target, c.headers);
    EXPECT_EQ(a.response.status, c.status) << c.method << " " << c.target;
    // The cross-origin headers appear once the origin has been accepted. Paths outside /ai/codex/
    // are answered before that check, so even an allowed origin gets a 404 without them.
    EXPECT_EQ(a.response.headers, text_headers(c.cors_origin)) << c.method << " " << c.target;
    EXPECT_EQ(a.response.body, c.body) << c.method << " " << c.target;
    // Holds for the POST answered with 503 as well: the slot is asked for before the body is read.
    EXPECT_FALSE(a.body_read);
    EXPECT_EQ(state.inflight.load(), 0u);
  }
}

TEST_F(HandlerTest, PreflightNeedsNoSlotAndAnyRest) {
  // No slot is available, so a preflight that needed one would get 503 instead of 204.
  state.max_inflight = 0;
  for (const char* target : {"/ai/codex/", "/ai/codex/models", "/ai/codex/anything/else"}) {
    // The requested method PUT isn't in the list sent back, yet the answer is still 204; the
    // browser is left to compare the two. The path after /ai/codex/ may be empty or unknown.
    auto a = run(state, "OPTIONS", target, {{"origin", allowed}, {"access-control-request-method", "PUT"}});
    HeaderList want = text_headers(allowed);
    want.push_back({"access-control-allow-methods", "GET, POST, OPTIONS"});
    want.push_back({"access-control-allow-headers", std::string(CORS_ALLOW_HEADERS)});
    want.push_back({"access-control-max-age", "600"});
    EXPECT_EQ(a.response.status, 204u) << target;
    EXPECT_EQ(a.response.headers, want) << target;
    EXPECT_EQ(a.response.body, "");
  }
}

// These requests are admitted first and fail afterwards, while the body is read.
TEST_F(HandlerTest, BodyFailuresReleaseTheSlot) {
  struct Case {
    BodyStatus status;
    unsigned code;
    std::string body;
  };
  const Case cases[] = {{BodyStatus::failed, 400, "body\n"}, {BodyStatus::too_large, 413, "body too large\n"}};
  for (const auto& c : cases) {
    auto a = run(state, "POST", "/ai/codex/responses", {{"origin", allowed}}, {c.status, {}});
    EXPECT_TRUE(a.body_read);
    EXPECT_EQ(a.response.status, c.code);
    EXPECT_EQ(a.response.headers, text_headers(allowed));
    EXPECT_EQ(a.response.body, c.body);
    // The state is shared by both cases, so a slot kept after the first failure would show here,
    // and four such failures would use up the limit.
    EXPECT_EQ(state.inflight.load(), 0u);
  }
}

}  // namespace
}  // namespace qs::aiproxy
