// The readiness signal raced against other operations: the loser of a race
// is cancelled and the signal stays usable.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ssh/signal.hpp"

namespace qs::ssh {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Which side of `signal || timer` won, or -1 when the race never ended.
int race(asio::io_context& io, const std::shared_ptr<Signal>& signal, std::chrono::milliseconds timer_after,
         boost::system::error_code* wait_ec = nullptr) {
  // Stays -1 unless the coroutine finishes; 0 means the signal won, 1 the timer.
  int winner = -1;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, timer_after);
        // as_tuple turns an error into a value. A thrown one would not count as a win for ||,
        // which waits for a first success.
        auto wait = signal->wait(asio::as_tuple(asio::use_awaitable));
        auto timer = t.async_wait(asio::as_tuple(asio::use_awaitable));
        auto raced = std::move(wait) || std::move(timer);
        auto r = co_await std::move(raced);
        winner = static_cast<int>(r.index());
        // The outer get picks the signal's side of the variant, the inner one its error code.
        if (wait_ec && r.index() == 0) *wait_ec = std::get<0>(std::get<0>(r));
      },
      asio::detached);
  // An earlier race that ran out of work leaves the context stopped, and run_for() would then
  // return at once.
  io.restart();
  // || resumes only when both sides have finished, so a loser that ignores its cancellation uses
  // up these 5 s. A 10 s timer cannot win within them.
  io.run_for(5s);
  return winner;
}

TEST(Signal, WaitThatLosesARaceIsCancelledAndTheSignalStaysUsable) {
  asio::io_context io;
  auto s = std::make_shared<Signal>();
  EXPECT_EQ(race(io, s, 20ms), 1) << "a wait that cannot be cancelled holds the race forever";
  EXPECT_FALSE(s->is_set());
  // A later wait is answered by a set from another thread.
  std::thread setter([s] {
    // Gives the race time to start waiting before the set.
    std::this_thread::sleep_for(50ms);
    s->set();
  });
  // Starts as an error, so the check below passes only if the wait itself reported success.
  boost::system::error_code ec = asio::error::fault;
  EXPECT_EQ(race(io, s, 10s, &ec), 0);
  EXPECT_FALSE(ec) << ec.message();
  setter.join();
}

TEST(Signal, SetSignalWinsAtOnce) {
  asio::io_context io;
  auto s = std::make_shared<Signal>();
  s->set();
  boost::system::error_code ec = asio::error::fault;
  EXPECT_EQ(race(io, s, 10s, &ec), 0);
  EXPECT_FALSE(ec);
  EXPECT_TRUE(s->is_set()) << "waiting does not reset the signal";
}

TEST(Signal, CancelledWaitDoesNotSwallowALaterSet) {
  asio::io_context io;
  auto s = std::make_shared<Signal>();
  // Each round leaves one cancelled wait behind; none of them may use up the set that follows.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(race(io, s, 1ms), 1);
  s->set();
  EXPECT_EQ(race(io, s, 10s), 0);
}

}  // namespace
}  // namespace qs::ssh
