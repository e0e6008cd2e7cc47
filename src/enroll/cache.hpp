// The per-connection enrollment cache: one exchange with the machine per
// token and SSH connection; later requests are answered from memory.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "enroll/context.hpp"
#include "enroll/exchange.hpp"

namespace qs::enroll {

// At most this many tokens are remembered per connection; the oldest entry
// makes room for a new one, so a client cannot grow the relay's memory by
// asking for endless distinct tokens.
inline constexpr std::size_t kMaxCachedTokens = 64;

struct CachedEnrollment {
  struct Ready {
    Enrollment enrollment;
  };
  struct Failed {
    std::string message;  // the failure's one-line form
  };
  std::variant<Ready, Failed> value;
};

Enrollment clone_enrollment(const Enrollment& e);

// The exchange as the cache runs it: context, token, the offered key and the
// label (both copied from the context).
using ExchangeRunner = std::function<boost::asio::awaitable<Result<Enrollment>>(
    const EnrollContext& ctx, std::string token, OfferedPublicKey key, std::string label)>;

// Answers from the context's cache, or runs `run` and stores its outcome.
// `run` starts only when the context's admission has room for one more
// exchange of the client's address; otherwise the fetch fails at once and
// nothing is stored.
boost::asio::awaitable<Result<Enrollment>> fetch_enrollment_cached_with(EnrollContext ctx, std::string token,
                                                                        ExchangeRunner run);

// The same with the relay's exchange over the context's endpoint.
boost::asio::awaitable<Result<Enrollment>> fetch_enrollment_cached(EnrollContext ctx, std::string token);

}  // namespace qs::enroll
