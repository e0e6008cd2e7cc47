/*
 * Answers an enrollment request from the connection's cache, or runs the given exchange and keeps
 * its outcome. The cache mutex is held for the lookup and again for the store but not during the
 * exchange, so requests for other tokens can go on meanwhile. Successes and failures are both
 * kept, while a missing key, a refused admission or a cancelled fetch leaves no entry.
 */
#include "enroll/cache.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "enroll/machine_link.hpp"

namespace qs::enroll {

namespace asio = boost::asio;

namespace {

Error busy_error(const ExchangeAdmission& admission, const std::optional<asio::ip::address>& ip) {
  // A source still below its own limit was refused because of the overall one, so the message
  // names that limit instead.
  if (admission.count(ip) < admission.per_source())
    return Error(fmt::format(
        "too many enrollments are running on this relay (at most {} at once); try again in a moment",
        admission.total()));
  return Error(fmt::format(
      "too many enrollments are running for {} (at most {} at once); try again when one has finished",
      ip ? ip->to_string() : std::string("clients of unknown address"), admission.per_source()));
}

}  // namespace

Enrollment clone_enrollment(const Enrollment& e) { return Enrollment{e.alias, e.files, e.summary}; }

asio::awaitable<Result<Enrollment>> fetch_enrollment_cached_with(EnrollContext ctx, std::string token,
                                                                 ExchangeRunner run) {
  EnrollmentCache& cache = *ctx.cache;
  {
    auto guard = co_await cache.mutex.lock();
    auto found = cache.entries.find(token);
    if (found != cache.entries.end()) {
      const auto& value = found->second->value;
      if (const auto* ready = std::get_if<CachedEnrollment::Ready>(&value)) {
        co_return clone_enrollment(ready->enrollment);
      }
      co_return Error(std::get<CachedEnrollment::Failed>(value).message);
    }
  }

  if (!ctx.offered_key) co_return Error("no public key was offered for this connection");
  // A refusal here says nothing about the token: it is not stored.
  net::SourceSlot slot;
  // The slot is declared outside this block so that it lives in the coroutine until the fetch
  // returns, which covers the whole exchange.
  if (ctx.admission) {
    slot = ctx.admission->admit(ctx.client_ip);
    if (!slot) co_return busy_error(*ctx.admission, ctx.client_ip);
  }
  OfferedPublicKey key = *ctx.offered_key;
  std::string label = ctx.label;
  // The operation is made first and awaited by name: g++ 12 mishandles
  // temporaries inside co_await expressions.
  auto exchange = run(ctx, token, std::move(key), std::move(label));
  Result<Enrollment> result = co_await std::move(exchange);
  // A fetch abandoned by its requester stores nothing: its exchange was cut
  // short, which says nothing about the token.
  auto cancelled = co_await asio::this_coro::cancellation_state;
  if (cancelled.cancelled() != asio::cancellation_type::none) co_return result;

  auto entry = std::make_shared<CachedEnrollment>();
  // Failures are stored as well: asking again with the same token on this connection gives the
  // same message without another exchange.
  if (result.ok()) entry->value = CachedEnrollment::Ready{clone_enrollment(result.value())};
  else entry->value = CachedEnrollment::Failed{result.error().one_line()};

  {
    auto guard = co_await cache.mutex.lock();
    auto found = cache.entries.find(token);
    // Another fetch of the same token may have stored its result while this one was running.
    // Replacing the value without queueing the token again keeps each token in the order list
    // once.
    if (found != cache.entries.end()) {
      found->second = std::move(entry);
    } else {
      // Once 64 tokens are stored, a 65th pushes out the one added first; being read from the
      // cache does not renew an entry.
      while (cache.entries.size() >= kMaxCachedTokens && !cache.order.empty()) {
        cache.entries.erase(cache.order.front());
        cache.order.pop_front();
      }
      cache.entries.emplace(token, std::move(entry));
      cache.order.push_back(token);
    }
  }
  co_return result;
}

asio::awaitable<Result<Enrollment>> fetch_enrollment_cached(EnrollContext ctx, std::string token) {
  return fetch_enrollment_cached_with(
      std::move(ctx), std::move(token),
      [](const EnrollContext& c, std::string t, OfferedPublicKey key, std::string label) {
        // The context reference points into the coroutine that awaits this exchange, so it stays
        // valid until the exchange ends.
        return run_enrollment_exchange(c.endpoint, c, std::move(t), std::move(key), std::move(label));
      });
}

}  // namespace qs::enroll
