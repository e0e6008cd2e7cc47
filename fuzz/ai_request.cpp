// The AI request handler on arbitrary request heads: method, target and
// header fields. No slot is ever free, so a request that would go upstream
// stops at the in-flight limit and nothing leaves the process.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "aiproxy/handler.hpp"
#include "check.hpp"

using namespace qs::aiproxy;
namespace asio = boost::asio;

namespace {

// Drives the handler to its end on a private io_context. run returns once no work is left, so an
// empty out means the handler was left suspended without finishing.
AiResponse run(asio::awaitable<AiResponse> handler) {
  asio::io_context ctx;
  std::optional<AiResponse> out;
  asio::co_spawn(ctx, std::move(handler), [&](std::exception_ptr e, AiResponse r) {
    QS_FUZZ_CHECK(!e);
    out.emplace(std::move(r));
  });
  ctx.run();
  QS_FUZZ_CHECK(out.has_value());
  return std::move(*out);
}

// Splits at the first occurrence of `sep`; the input is consumed.
std::string take_until(std::string_view& in, char sep) {
  const auto at = in.find(sep);
  std::string out(in.substr(0, at));
  // A missing separator needs its own case: npos + 1 wraps to 0, nothing would be consumed, and
  // the header loop below would never end.
  in.remove_prefix(at == std::string_view::npos ? in.size() : at + 1);
  return out;
}

// Returns the first field whose name matches exactly, case included, or null. The pointer refers
// into the list and is valid only while that list is unchanged.
const HeaderField* find(const HeaderList& headers, std::string_view name) {
  for (const auto& h : headers)
    if (h.name == name) return &h;
  return nullptr;
}

}  // namespace

// "<method>\n<target>\n<name>:<value>\n..." with names taken as given.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  AiRequest request;
  request.method = take_until(in, '\n');
  request.target = take_until(in, '\n');
  while (!in.empty()) {
    std::string line = take_until(in, '\n');
    std::string_view l = line;
    std::string name = take_until(l, ':');
    request.headers.push_back({std::move(name), std::string(l)});
  }
  const RequestTarget target = parse_target(request.target);
  if (request.target.starts_with('/')) {
    QS_FUZZ_CHECK(request.target.starts_with(target.path));
    QS_FUZZ_CHECK(target.path.find_first_of("?#") == std::string::npos);
  }
  if (target.query) QS_FUZZ_CHECK(target.query->find('#') == std::string::npos);
  // The target and origin are worked out before the request is moved into the handler, so the
  // checks can compare the response with them.
  const auto origin = request_origin(request.headers);

  auto state = std::make_shared<AiProxyState>();
  state->upstream = "http://127.0.0.1:9";
  state->origins = split_origins("https://app.example, http://localhost:*, null");
  state->user_agent = std::string(AI_USER_AGENT);
  state->max_inflight = 0;
  bool body_read = false;
  // The flag is captured by reference, which holds because run finishes the handler before this
  // function returns.
  request.read_body = [&body_read](std::size_t) -> asio::awaitable<BodyRead> {
    body_read = true;
    co_return BodyRead{};
  };
  request.client_gone = []() -> asio::awaitable<void> { co_return; };

  // Copied because the move on the next line takes the request's own method away.
  const std::string method = request.method;
  AiResponse response = run(handle_ai_request(state, std::move(request)));
  QS_FUZZ_CHECK(!body_read && !response.stream && !response.abandoned);
  // Whatever path the handler took, the in-flight count must be back at zero.
  QS_FUZZ_CHECK(state->inflight.load() == 0);
  const bool allowed = origin && origin_allowed(*origin, state->origins);
  const HeaderField* allow = find(response.headers, "access-control-allow-origin");
  // Each status carries its own promise about the request and the allow-origin header.
  switch (response.status) {
    case 200:
      QS_FUZZ_CHECK(allow && allow->value == "*");
      break;
    case 204:
      // A 204 is bound to OPTIONS, then falls through because it must also meet the conditions
      // shared by 405 and 503.
      QS_FUZZ_CHECK(method == "OPTIONS" && allowed);
      [[fallthrough]];
    case 405:
    case 503:
      QS_FUZZ_CHECK(allowed && target.path.starts_with("/ai/codex/"));
      QS_FUZZ_CHECK(allow && allow->value == *origin);
      break;
    case 403:
    case 404:
      // A refusal may omit the header, but if it is present it must repeat an origin that is on
      // the list.
      QS_FUZZ_CHECK(!allow || (allowed && allow->value == *origin));
      break;
    default:
      // Any other status, such as a 500, counts as a failed property.
      QS_FUZZ_CHECK(false);
  }
  // A header value sent back is one line of visible text.
  for (const auto& h : response.headers)
    for (char c : h.value) QS_FUZZ_CHECK(c != '\n' && c != '\r' && c != '\0');
  return 0;
}
