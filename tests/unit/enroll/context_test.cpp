// The enrollment context: creation, copies for tasks, and the label that
// remember_offered_key derives from a login.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>
#include <thread>

#include "core/sshkey.hpp"
#include "enroll/context.hpp"

namespace qs::enroll {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

TEST(LabelUserPart, KeepsOnlyAsciiNameCharactersUpTo32) {
  struct Case {
    std::string user;
    std::string part;
  };
  std::string forty(40, 'a');
  // The 32 limit counts kept characters, not input: 31 slashes and 35 b's give 32 b's, where
  // cutting the input first would leave a single b.
  std::string skipped(31, '/');
  std::string dots(40, '.');
  // Dropped characters leave no gap, and "ssh" stands in when nothing is left, as for "!@#$" or an
  // empty name.
  for (const auto& c : {Case{forty, std::string(32, 'a')}, Case{"abc /def", "abcdef"},
                        Case{"\u00e9-abc", "-abc"}, Case{"\u00e9\u00e8", "ssh"}, Case{"!@#$", "ssh"},
                        Case{skipped + std::string(35, 'b'), std::string(32, 'b')}, Case{dots, std::string(32, '.')},
                        Case{"A_b-9.z", "A_b-9.z"}, Case{"", "ssh"}}) {
    EXPECT_EQ(label_user_part(c.user), c.part) << c.user;
  }
}

TEST(LabelHostPart, AddressWithoutPortOrBrackets) {
  EXPECT_EQ(label_host_part(std::nullopt), "relay");
  EXPECT_EQ(label_host_part(tcp::endpoint(make_address("203.0.113.7"), 622)), "203.0.113.7");
  EXPECT_EQ(label_host_part(tcp::endpoint(make_address("::1"), 22)), "::1");
  // The text is printed from the parsed address, so capitals and zero groups come out in the short
  // lowercase form.
  EXPECT_EQ(label_host_part(tcp::endpoint(make_address("2001:DB8:0:0:0:0:0:1"), 22)), "2001:db8::1");
  EXPECT_EQ(label_host_part(tcp::endpoint(make_address("::ffff:192.0.2.1"), 22)), "::ffff:192.0.2.1");
}

TEST(RememberOfferedKey, SetsKeyAndLabelAndALaterLoginReplacesThem) {
  auto ctx = new_enroll_context("relay.test:2222", "[relay.test]:2222 ssh-ed25519 AAAA", nullptr);
  EXPECT_EQ(ctx.label, "ssh");
  EXPECT_FALSE(ctx.offered_key.has_value());
  // A fixed seed gives the same key, and so the same fingerprint, on every run.
  auto pair = sshkey::Ed25519KeyPair::from_seed(std::vector<std::uint8_t>(32, 7));
  ASSERT_TRUE(pair.ok());
  auto blob = sshkey::ed25519_public_blob(pair->public_key());
  std::string b(sshkey::as_text(blob));
  auto fp = sshkey::fingerprint(blob);
  remember_offered_key(ctx, "enroll", {"ssh-ed25519", b, ""}, tcp::endpoint(make_address("198.51.100.4"), 5000));
  // Skips seven characters, the length of "SHA256:", and takes the next eight.
  EXPECT_EQ(ctx.label, "enroll@198.51.100.4 " + fp.substr(7, 8));
  ASSERT_TRUE(ctx.offered_key.has_value());
  EXPECT_EQ(ctx.offered_key->blob, b);
  // The same key with no endpoint: only the user and host parts of the label change.
  remember_offered_key(ctx, "qs", {"ssh-ed25519", b, ""}, std::nullopt);
  EXPECT_EQ(ctx.label, "qs@relay " + fp.substr(7, 8));
}

TEST(CloneEnrollContext, CopiesTextsAndSharesTheCache) {
  auto ctx = new_enroll_context("p", "k", nullptr);
  auto copy = clone_enroll_context(ctx);
  EXPECT_EQ(copy.cache, ctx.cache);
  EXPECT_EQ(copy.label, "ssh");
  EXPECT_FALSE(copy.offered_key.has_value());
  remember_offered_key(ctx, "enroll", {"ssh-ed25519", "blob", ""}, std::nullopt);
  EXPECT_EQ(copy.label, "ssh");  // the copy keeps the values of its moment
  auto other = new_enroll_context("p", "k", nullptr);
  // Equal arguments still give a different cache, so the equality above comes from cloning.
  EXPECT_NE(other.cache, ctx.cache);
}

TEST(AsyncMutex, WaitersGetTheMutexInTurnOnceItIsReleased) {
  // Tasks on two threads queue up for the mutex while the first one holds
  // it; each gets it in turn, and never two at once.
  boost::asio::io_context io;
  AsyncMutex mutex;
  // Guards only the counters, so they stay correct even if AsyncMutex let two tasks in.
  std::mutex m;
  int inside = 0, most_inside = 0, done = 0;
  // The coroutines reach their captures through this closure, so it must outlive them; a temporary
  // lambda would not.
  auto task = [&]() -> boost::asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    {
      // Released before the next co_await, because the coroutine may resume on the other thread
      // and a std::mutex must be unlocked by the thread that locked it.
      std::lock_guard lk(m);
      most_inside = std::max(most_inside, ++inside);
    }
    // The others queue up meanwhile.
    auto ex = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < 3; ++i) {
      auto yield = boost::asio::post(ex, boost::asio::use_awaitable);
      co_await std::move(yield);
    }
    // Locals die in reverse order, so the counters are updated and lk is released before guard
    // lets the next task in. Otherwise that task could count 2 inside.
    std::lock_guard lk(m);
    --inside;
    ++done;
  };
  constexpr int kTasks = 6;
  for (int n = 0; n < kTasks; ++n) boost::asio::co_spawn(io, task(), boost::asio::detached);
  std::thread other([&] { io.run(); });
  io.run();
  other.join();
  // Both run() calls have returned and the thread is joined, so the counters need no lock here.
  EXPECT_EQ(done, kTasks);
  EXPECT_EQ(most_inside, 1);
  EXPECT_TRUE(mutex.try_lock().has_value());  // free again at the end
}

}  // namespace
}  // namespace qs::enroll
