/*
 * Exercises the limiter that admits connections while they start up, under an overall cap and a
 * cap per source address. Admission returns a slot whose held() tells whether it got a place;
 * releasing, destroying or overwriting the slot gives the place back. The tests therefore keep
 * slots in vectors for as long as they should count, while a temporary slot lasts for one
 * statement. The last test checks the caps computed from a descriptor limit.
 */
#include "ssh/startups.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ssh/settings.hpp"

namespace qs::ssh {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

std::optional<tcp::endpoint> from(const char* ip, unsigned short port = 40000) {
  return tcp::endpoint(make_address(ip), port);
}

TEST(StartupLimits, PerSourceCapLeavesRoomForOthers) {
  // With five places overall and two per source, only the source cap can explain the refusals
  // below.
  auto limits = std::make_shared<StartupLimits>(5, 2);
  std::vector<StartupSlot> held;
  held.push_back(limits->admit(from("192.0.2.1", 1)));
  held.push_back(limits->admit(from("192.0.2.1", 2)));
  for (auto& s : held) EXPECT_TRUE(s.held());
  EXPECT_FALSE(limits->admit(from("192.0.2.1", 3)).held());
  // The same address mapped into IPv6 is the same source.
  EXPECT_FALSE(limits->admit(from("::ffff:192.0.2.1")).held());
  EXPECT_TRUE(limits->admit(from("192.0.2.2")).held());  // given back at once
  EXPECT_EQ(limits->count(), 2u);
  EXPECT_EQ(limits->count(make_address("::ffff:192.0.2.1")), 2u);
  held[0].release();
  EXPECT_TRUE(limits->admit(from("192.0.2.1", 4)).held());
}

TEST(StartupLimits, OverallCapAndGivingBack) {
  auto limits = std::make_shared<StartupLimits>(3, 2);
  std::vector<StartupSlot> held;
  for (const char* ip : {"192.0.2.1", "2001:db8::1", "192.0.2.3"}) held.push_back(limits->admit(from(ip)));
  for (auto& s : held) EXPECT_TRUE(s.held());
  EXPECT_FALSE(limits->admit(from("192.0.2.4")).held());
  EXPECT_FALSE(limits->admit(std::nullopt).held());
  // A slot moved on is counted once and given back once.
  StartupSlot moved = std::move(held[1]);
  // Destroys two held slots and the emptied shell of the moved one, so the count drops from 3 to
  // 1.
  held.clear();
  EXPECT_EQ(limits->count(), 1u);
  moved = StartupSlot();
  EXPECT_EQ(limits->count(), 0u);
  EXPECT_EQ(limits->count(make_address("2001:db8::1")), 0u);
  auto no_peer = limits->admit(std::nullopt);
  EXPECT_TRUE(no_peer.held());
}

TEST(StartupLimits, ConcurrentAdmitsNeverExceedTheCaps) {
  // Two threads share each of four addresses and ask for up to 24 slots against a cap of 16.
  auto limits = std::make_shared<StartupLimits>(64, 16);
  std::vector<std::thread> threads;
  std::atomic<std::size_t> most{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const auto ip = "10.0.0." + std::to_string(t % 4);
      for (int i = 0; i < 2000; ++i) {
        std::vector<StartupSlot> mine;
        for (int k = 0; k < 12; ++k) mine.push_back(limits->admit(tcp::endpoint(make_address(ip), 1)));
        std::size_t n = limits->count(make_address(ip));
        std::size_t seen = most.load();
        // A failed exchange reloads `seen`, so the loop ends once the stored maximum is at least
        // `n`.
        while (n > seen && !most.compare_exchange_weak(seen, n)) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 16u);
  EXPECT_EQ(limits->count(), 0u);
}

TEST(StartupCaps, FollowTheDescriptorLimit) {
  struct Case {
    std::uint64_t limit;
    std::size_t total, per_source;
  };
  // The expected totals fit limit / 8 kept within 4 to 256: 48 gives 6, while 8 gives the floor of
  // 4.
  for (auto c : {Case{1024, 128, 32}, Case{20000, 256, 64}, Case{48, 6, 2}, Case{8, 4, 2}, Case{256, 32, 8},
                 Case{UINT64_MAX, 256, 64}}) {
    auto caps = startup_caps(c.limit);
    EXPECT_EQ(caps.total, c.total) << c.limit;
    EXPECT_EQ(caps.per_source, c.per_source) << c.limit;
    // Two descriptors each: never more than a quarter of the table.
    if (c.limit >= 32) {
      EXPECT_LE(2 * caps.total, c.limit / 4) << c.limit;
    }
  }
}

}  // namespace
}  // namespace qs::ssh
