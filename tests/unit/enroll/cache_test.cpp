#include "enroll/cache.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "fake_machine.hpp"

namespace qs::enroll {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

EnrollContext keyed_context() {
  EnrollContext ctx = new_enroll_context("relay.example", "relay-line", nullptr);
  ctx.offered_key = OfferedPublicKey{"ssh-ed25519", "blob", ""};
  ctx.label = "enroll@127.0.0.1 AbCdEfGh";
  return ctx;
}

Enrollment sample(std::string alias) {
  return {alias, {{"cert.pub", "c\n"}, {"known_hosts", "k\n"}, {"config", "x\n"}}, "summary"};
}

// A scripted exchange: counts calls, waits `delay`, then gives `outcome`.
struct Exchanges {
  int calls = 0;
  std::vector<std::string> tokens, labels;
  std::function<Result<Enrollment>(const std::string& token, int call)> outcome = [](const std::string& t, int) {
    return Result<Enrollment>(sample(t.substr(0, 4)));
  };
  std::function<std::chrono::milliseconds(int call)> delay = [](int) { return 0ms; };

  ExchangeRunner runner() {
    return [this](const EnrollContext&, std::string token, OfferedPublicKey key,
                  std::string label) -> asio::awaitable<Result<Enrollment>> {
      const int call = ++calls;
      tokens.push_back(token);
      labels.push_back(label + " " + key.type);
      if (auto d = delay(call); d.count()) co_await pause(d);
      co_return outcome(token, call);
    };
  }
};

Result<Enrollment> fetch(EnrollContext& ctx, Exchanges& ex, std::string token) {
  asio::io_context io;
  return run_to_end(io, fetch_enrollment_cached_with(ctx, std::move(token), ex.runner()));
}

TEST(Cache, SecondFetchIsAnsweredFromMemory) {
  EnrollContext ctx = keyed_context();
  Exchanges ex;
  auto first = fetch(ctx, ex, "tokA");
  auto second = fetch(ctx, ex, "tokA");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first.value(), second.value());
  EXPECT_EQ(ex.calls, 1);
  EXPECT_EQ(ex.labels, std::vector<std::string>{"enroll@127.0.0.1 AbCdEfGh ssh-ed25519"});

  // Another token, and the same text in another case, are other entries.
  ASSERT_TRUE(fetch(ctx, ex, "TOKA").ok());
  EXPECT_EQ(ex.calls, 2);
  // A copy of the context shares the cache.
  EnrollContext copy = clone_enroll_context(ctx);
  ASSERT_TRUE(fetch(copy, ex, "tokA").ok());
  EXPECT_EQ(ex.calls, 2);
  // A new connection's context does not.
  EnrollContext other = keyed_context();
  ASSERT_TRUE(fetch(other, ex, "tokA").ok());
  EXPECT_EQ(ex.calls, 3);
}

TEST(Cache, FailuresAreStoredAsTheirOneLineText) {
  EnrollContext ctx = keyed_context();
  Exchanges ex;
  ex.outcome = [](const std::string&, int call) {
    if (call > 1) return Result<Enrollment>(sample("back"));
    return Result<Enrollment>(Error("timed out").context("connecting to abcd"));
  };
  auto first = fetch(ctx, ex, "tok");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().chain(), (std::vector<std::string>{"connecting to abcd", "timed out"}));
  for (int i = 0; i < 2; ++i) {
    auto again = fetch(ctx, ex, "tok");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().chain(), std::vector<std::string>{"connecting to abcd: timed out"});
  }
  EXPECT_EQ(ex.calls, 1);  // the machine is not asked again on this connection

  EnrollContext fresh = keyed_context();
  EXPECT_TRUE(fetch(fresh, ex, "tok").ok());
  EXPECT_EQ(ex.calls, 2);
}

TEST(Cache, NoOfferedKey) {
  EnrollContext ctx = new_enroll_context("relay.example", "relay-line", nullptr);
  Exchanges ex;
  for (int i = 0; i < 2; ++i) {
    auto r = fetch(ctx, ex, "tok");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().one_line(), "no public key was offered for this connection");
  }
  EXPECT_EQ(ex.calls, 0);
  EXPECT_TRUE(ctx.cache->entries.empty());
  ctx.offered_key = OfferedPublicKey{"ssh-ed25519", "blob", ""};
  EXPECT_TRUE(fetch(ctx, ex, "tok").ok());
}

TEST(Cache, OverlappingFetchesBothAskAndTheLastOneStays) {
  EnrollContext ctx = keyed_context();
  Exchanges ex;
  // Call 1 is slow and fails; call 2 is quick and succeeds.
  ex.delay = [](int call) { return call == 1 ? 80ms : 10ms; };
  ex.outcome = [](const std::string&, int call) {
    return call == 1 ? Result<Enrollment>(Error("slow failure")) : Result<Enrollment>(sample("fast"));
  };
  asio::io_context io;
  std::optional<Result<Enrollment>> a, b;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { a.emplace(co_await fetch_enrollment_cached_with(ctx, "tok", ex.runner())); }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { b.emplace(co_await fetch_enrollment_cached_with(ctx, "tok", ex.runner())); }, asio::detached);
  io.run();
  EXPECT_EQ(ex.calls, 2);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->ok());
  EXPECT_TRUE(b->ok());
  auto later = fetch(ctx, ex, "tok");
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().one_line(), "slow failure");
  EXPECT_EQ(ctx.cache->entries.size(), 1u);
}

TEST(Cache, LockIsNotHeldAcrossAnExchange) {
  EnrollContext ctx = keyed_context();
  Exchanges ex;
  ASSERT_TRUE(fetch(ctx, ex, "cached").ok());
  ex.delay = [](int) { return 300ms; };
  asio::io_context io;
  std::vector<std::string> finished;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await fetch_enrollment_cached_with(ctx, "slow", ex.runner());
    finished.push_back("slow");
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await pause(20ms);  // the slow exchange is under way by now
    auto r = co_await fetch_enrollment_cached_with(ctx, "cached", ex.runner());
    EXPECT_TRUE(r.ok());
    finished.push_back("cached");
  }, asio::detached);
  io.run();
  EXPECT_EQ(finished, (std::vector<std::string>{"cached", "slow"}));
}

TEST(Cache, AbandonedFetchStoresNothing) {
  EnrollContext ctx = keyed_context();
  Exchanges ex;
  ex.delay = [](int call) { return call == 1 ? 10'000ms : 0ms; };
  asio::io_context io;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await (fetch_enrollment_cached_with(ctx, "tok", ex.runner()) || pause(20ms));
  }, asio::detached);
  io.run();
  EXPECT_TRUE(ctx.cache->entries.empty());
  EXPECT_TRUE(fetch(ctx, ex, "tok").ok());
  EXPECT_EQ(ex.calls, 2);
}

TEST(Cache, BoundedToTheNewestTokens) {
  EnrollContext ctx = keyed_context();
  Exchanges ex;
  for (std::size_t i = 0; i <= kMaxCachedTokens; ++i) ASSERT_TRUE(fetch(ctx, ex, "tok" + std::to_string(i)).ok());
  EXPECT_EQ(ctx.cache->entries.size(), kMaxCachedTokens);
  const int calls = ex.calls;
  // Tokens 1..64 are still cached; token 0 was the oldest and went.
  for (std::size_t i = 1; i <= kMaxCachedTokens; ++i) ASSERT_TRUE(fetch(ctx, ex, "tok" + std::to_string(i)).ok());
  EXPECT_EQ(ex.calls, calls);
  ASSERT_TRUE(fetch(ctx, ex, "tok0").ok());
  EXPECT_EQ(ex.calls, calls + 1);
  EXPECT_EQ(ctx.cache->entries.size(), kMaxCachedTokens);
  EXPECT_EQ(ctx.cache->order.size(), kMaxCachedTokens);
}

}  // namespace
}  // namespace qs::enroll
