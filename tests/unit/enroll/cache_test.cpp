#include "enroll/cache.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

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

// An exchange that, cut short, still reports a failure (as the relay's does
// when its read is cancelled): the abandoned fetch stores nothing, and its
// admission place is free as soon as the fetch has been given up.
TEST(Cache, AbandonedFetchWhoseExchangeReportsStoresNothing) {
  EnrollContext ctx = keyed_context();
  ctx.admission = make_exchange_admission(1);
  ctx.client_ip = asio::ip::make_address("192.0.2.1");
  auto cut_short = [](const EnrollContext&, std::string, OfferedPublicKey,
                      std::string) -> asio::awaitable<Result<Enrollment>> {
    asio::steady_timer t(co_await asio::this_coro::executor, 10s);
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return Error(ec ? "the read was cancelled" : "no answer");
  };
  asio::io_context io;
  std::optional<std::size_t> held_after;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await (fetch_enrollment_cached_with(ctx, "tok", cut_short) || pause(20ms));
    held_after = ctx.admission->count(ctx.client_ip);
  }, asio::detached);
  io.run();
  EXPECT_EQ(held_after, std::optional<std::size_t>(0));
  EXPECT_TRUE(ctx.cache->entries.empty());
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

// The runtime's threads share one connection's cache: many fetches of
// overlapping tokens run at once on an io_context served by several
// threads. Each caller gets its own token's outcome, the machine is asked
// at least once per token, and once everything is stored later fetches are
// answered from memory.
TEST(Cache, OverlappingFetchesFromSeveralThreads) {
  constexpr int kThreads = 4;
  constexpr int kTasks = 48;
  constexpr int kFetchesPerTask = 30;
  const std::vector<std::string> tokens = {"tokA", "tokB", "tokC", "tokD", "bad1", "bad2"};
  auto outcome_of = [](const std::string& t) {
    return t.starts_with("bad") ? Result<Enrollment>(Error("refused " + t)) : Result<Enrollment>(sample(t));
  };
  EnrollContext ctx = keyed_context();
  std::mutex calls_m;
  std::map<std::string, int> calls;
  // The exchange hands the thread over a few times, so fetches interleave.
  ExchangeRunner runner = [&](const EnrollContext&, std::string token, OfferedPublicKey,
                              std::string) -> asio::awaitable<Result<Enrollment>> {
    {
      std::lock_guard lk(calls_m);
      ++calls[token];
    }
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 3; ++i) co_await asio::post(ex, asio::use_awaitable);
    co_return outcome_of(token);
  };

  asio::io_context io;
  std::atomic<int> wrong{0}, done{0};
  for (int task = 0; task < kTasks; ++task) {
    asio::co_spawn(io, [&, task]() -> asio::awaitable<void> {
      for (int i = 0; i < kFetchesPerTask; ++i) {
        const std::string& token = tokens[static_cast<std::size_t>(task + i) % tokens.size()];
        auto op = fetch_enrollment_cached_with(clone_enroll_context(ctx), token, runner);
        Result<Enrollment> r = co_await std::move(op);
        auto want = outcome_of(token);
        // A fresh failure keeps its chain; a stored one is its one-line text.
        const bool same = r.ok() ? (want.ok() && r.value() == want.value())
                                 : (!want.ok() && r.error().one_line() == want.error().one_line());
        if (!same) ++wrong;
      }
      ++done;
    }, asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& th : threads) th.join();

  EXPECT_EQ(done.load(), kTasks);
  EXPECT_EQ(wrong.load(), 0);
  for (const auto& t : tokens) EXPECT_GE(calls[t], 1) << t;
  EXPECT_EQ(ctx.cache->entries.size(), tokens.size());
  EXPECT_EQ(ctx.cache->order.size(), tokens.size());
  // Everything is stored: the machine is not asked again.
  std::map<std::string, int> before = calls;
  for (const auto& t : tokens) {
    asio::io_context again;
    auto r = run_to_end(again, fetch_enrollment_cached_with(ctx, t, runner));
    EXPECT_EQ(r.ok(), outcome_of(t).ok()) << t;
  }
  EXPECT_EQ(calls, before);
}

// More distinct tokens than the cache keeps, fetched from several threads
// at once: the cache stays bounded and its entries and order agree.
TEST(Cache, BoundedWhileManyThreadsFetchDistinctTokens) {
  constexpr int kThreads = 4;
  constexpr std::size_t kTokens = kMaxCachedTokens * 3;
  EnrollContext ctx = keyed_context();
  std::atomic<int> calls{0};
  ExchangeRunner runner = [&](const EnrollContext&, std::string token, OfferedPublicKey,
                              std::string) -> asio::awaitable<Result<Enrollment>> {
    ++calls;
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
    co_return Result<Enrollment>(sample(token));
  };
  asio::io_context io;
  std::atomic<int> wrong{0};
  for (std::size_t i = 0; i < kTokens; ++i) {
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      const std::string token = "token-" + std::to_string(i);
      auto op = fetch_enrollment_cached_with(clone_enroll_context(ctx), token, runner);
      Result<Enrollment> r = co_await std::move(op);
      if (!r.ok() || r.value() != sample(token)) ++wrong;
    }, asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& th : threads) th.join();

  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(calls.load(), static_cast<int>(kTokens));
  EXPECT_EQ(ctx.cache->entries.size(), kMaxCachedTokens);
  ASSERT_EQ(ctx.cache->order.size(), kMaxCachedTokens);
  std::set<std::string> ordered(ctx.cache->order.begin(), ctx.cache->order.end());
  EXPECT_EQ(ordered.size(), kMaxCachedTokens);  // no token twice
  for (const auto& t : ctx.cache->order) EXPECT_EQ(ctx.cache->entries.count(t), 1u) << t;
}

TEST(Admission, CountsEachAddressApart) {
  auto admission = make_exchange_admission(2);
  const auto a = std::optional(asio::ip::make_address("192.0.2.1"));
  const auto b = std::optional(asio::ip::make_address("2001:db8::1"));
  const net::Source unknown;
  {
    auto a1 = admission->admit(a);
    auto a2 = admission->admit(a);
    ASSERT_TRUE(a1 && a2);
    EXPECT_FALSE(admission->admit(a));
    EXPECT_EQ(admission->count(a), 2u);
    // Other addresses, and the clients of no known address, have counts of their own.
    auto b1 = admission->admit(b);
    auto u1 = admission->admit(unknown);
    auto u2 = admission->admit(unknown);
    EXPECT_TRUE(b1 && u1 && u2);
    EXPECT_FALSE(admission->admit(unknown));
    // A place given back is taken again; a moved slot counts once.
    a1.release();
    auto a3 = admission->admit(a);
    ASSERT_TRUE(a3);
    net::SourceSlot moved = std::move(a3);
    a3.release();
    EXPECT_EQ(admission->count(a), 2u);
    // Assigning over a slot gives its own place back.
    moved = std::move(b1);
    EXPECT_EQ(admission->count(a), 1u);
    EXPECT_EQ(admission->count(b), 1u);
  }
  EXPECT_EQ(admission->count(a), 0u);
  EXPECT_EQ(admission->count(b), 0u);
  EXPECT_EQ(admission->count(unknown), 0u);
  EXPECT_FALSE(make_exchange_admission(0)->admit(a));
}

// Exchanges beyond the bound for one address are refused at once, without
// asking the machine and without storing anything; once one ends there is
// room again.
TEST(Cache, ExchangesRunningAtOnceAreBoundedPerAddress) {
  auto admission = make_exchange_admission(2);
  auto context_from = [&](const char* ip) {
    EnrollContext ctx = keyed_context();
    ctx.admission = admission;
    ctx.client_ip = asio::ip::make_address(ip);
    return ctx;
  };
  EnrollContext first = context_from("192.0.2.1"), second = context_from("192.0.2.1");
  EnrollContext elsewhere = context_from("192.0.2.2");
  Exchanges ex;
  ex.delay = [](int) { return 200ms; };
  asio::io_context io;
  std::map<std::string, std::optional<Result<Enrollment>>> done;
  auto start = [&](const char* name, EnrollContext& ctx, std::string token, std::chrono::milliseconds after) {
    asio::co_spawn(io, [&, name, token, after]() -> asio::awaitable<void> {
      co_await pause(after);
      done[name].emplace(co_await fetch_enrollment_cached_with(ctx, token, ex.runner()));
    }, asio::detached);
  };
  start("first A", first, "tokA", 0ms);
  start("second B", second, "tokB", 0ms);
  start("first C", first, "tokC", 50ms);         // both places are taken
  start("second A", second, "tokA", 50ms);       // the same token: not shared while in flight
  start("elsewhere D", elsewhere, "tokD", 50ms);  // another address
  start("first E", first, "tokE", 400ms);        // the first two have ended
  io.run();

  const std::string busy =
      "too many enrollments are running for 192.0.2.1 (at most 2 at once); try again when one has finished";
  ASSERT_EQ(done.size(), 6u);
  for (const auto& [name, r] : done) {
    ASSERT_TRUE(r) << name;
    if (name == "first C" || name == "second A") {
      ASSERT_FALSE(r->ok()) << name;
      EXPECT_EQ(r->error().one_line(), busy);
    } else {
      EXPECT_TRUE(r->ok()) << name;
    }
  }
  EXPECT_EQ(ex.tokens, (std::vector<std::string>{"tokA", "tokB", "tokD", "tokE"}));
  // The refusal was not stored: tokC is asked for now; tokA, which the
  // connection fetched before, comes from memory.
  EXPECT_TRUE(fetch(first, ex, "tokC").ok());
  EXPECT_TRUE(fetch(first, ex, "tokA").ok());
  EXPECT_EQ(ex.calls, 5);
  EXPECT_EQ(admission->count(first.client_ip), 0u);
}

// A copy of the context keeps the connection's address and the shared count.
TEST(Cache, ContextCopiesShareTheAdmission) {
  EnrollContext ctx = keyed_context();
  ctx.admission = make_exchange_admission(1);
  ctx.client_ip = asio::ip::make_address("::1");
  EnrollContext copy = clone_enroll_context(ctx);
  EXPECT_EQ(copy.admission, ctx.admission);
  EXPECT_EQ(copy.client_ip, ctx.client_ip);
  auto held = ctx.admission->admit(ctx.client_ip);
  Exchanges ex;
  auto r = fetch(copy, ex, "tok");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().one_line(),
            "too many enrollments are running for ::1 (at most 1 at once); try again when one has finished");
  EXPECT_EQ(ex.calls, 0);
}

}  // namespace
}  // namespace qs::enroll
