/*
 * Checks the caps on slots held at the same time, one overall and one per source. `admit` reduces
 * an address to its source and returns a SourceSlot that either holds a place or is empty; the
 * place counts until the slot is released, overwritten or destroyed. The tests watch `count` while
 * slots live, move and end, on one thread and on eight.
 */
#include "core/source_limit.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qs::net {
namespace {

using boost::asio::ip::make_address;

Source at(const char* ip) { return make_address(ip); }

TEST(SourceOf, GroupsIpv6ByPrefixAndKeepsIpv4) {
  struct Case {
    const char* client;
    const char* source;
  };
  // An IPv4 address mapped into IPv6 becomes plain IPv4 again; other IPv6 addresses keep their
  // first 64 bits, so 2001:db8:1:2:3:4:5:6 becomes 2001:db8:1:2:: and ::1 becomes "::".
  for (auto c : {Case{"192.0.2.1", "192.0.2.1"}, Case{"::ffff:192.0.2.1", "192.0.2.1"},
                 Case{"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::"}, Case{"2001:db8:1:2::", "2001:db8:1:2::"},
                 Case{"2001:db8:1:3::1", "2001:db8:1:3::"}, Case{"::1", "::"}, Case{"fe80::1", "fe80::"}}) {
    EXPECT_EQ(source_of(at(c.client)), at(c.source)) << c.client;
  }
  EXPECT_EQ(source_of(std::nullopt), std::nullopt);
}

TEST(SourceLimit, OneIpv6PrefixIsOneSource) {
  // The overall cap comes first, then the cap per source.
  auto limits = std::make_shared<SourceLimit>(100, 2);
  auto a = limits->admit(at("2001:db8:0:1::1"));
  auto b = limits->admit(at("2001:db8:0:1:ffff:ffff:ffff:ffff"));
  EXPECT_TRUE(a && b);
  EXPECT_FALSE(limits->admit(at("2001:db8:0:1::2")));
  EXPECT_EQ(limits->count(at("2001:db8:0:1::77")), 2u);
  // The next /64 is another source.
  EXPECT_TRUE(limits->admit(at("2001:db8:0:2::1")));
}

TEST(SourceLimit, PerSourceCapLeavesRoomForOthers) {
  auto limits = std::make_shared<SourceLimit>(5, 2);
  std::vector<SourceSlot> held;
  held.push_back(limits->admit(at("192.0.2.1")));
  held.push_back(limits->admit(at("192.0.2.1")));
  for (auto& s : held) EXPECT_TRUE(s.held());
  EXPECT_FALSE(limits->admit(at("192.0.2.1")).held());
  // The same address mapped into IPv6 is the same source.
  EXPECT_FALSE(limits->admit(at("::ffff:192.0.2.1")).held());
  EXPECT_TRUE(limits->admit(at("192.0.2.2")).held());  // given back at once
  EXPECT_EQ(limits->count(), 2u);
  EXPECT_EQ(limits->count(make_address("::ffff:192.0.2.1")), 2u);
  // Frees the place although the slot object stays in the vector.
  held[0].release();
  EXPECT_TRUE(limits->admit(at("192.0.2.1")).held());
}

TEST(SourceLimit, OverallCapAndGivingBack) {
  auto limits = std::make_shared<SourceLimit>(3, 2);
  std::vector<SourceSlot> held;
  for (const char* ip : {"192.0.2.1", "2001:db8::1", "192.0.2.3"}) held.push_back(limits->admit(at(ip)));
  for (auto& s : held) EXPECT_TRUE(s.held());
  // Three of three places are taken, so even a source with none is refused, and so is a client
  // without an address.
  EXPECT_FALSE(limits->admit(at("192.0.2.4")).held());
  EXPECT_FALSE(limits->admit(std::nullopt).held());
  // A slot moved on is counted once and given back once.
  SourceSlot moved = std::move(held[1]);
  // This also destroys the moved-from slot, which must give nothing back: 3 held less 2 leaves the
  // one in `moved`.
  held.clear();
  EXPECT_EQ(limits->count(), 1u);
  moved = SourceSlot();
  EXPECT_EQ(limits->count(), 0u);
  EXPECT_EQ(limits->count(make_address("2001:db8::1")), 0u);
  auto no_peer = limits->admit(std::nullopt);
  EXPECT_TRUE(no_peer.held());
}

TEST(SourceLimit, ConcurrentAdmitsNeverExceedTheCaps) {
  // Eight threads share four addresses, so two threads ask for 24 places against a cap of 16, and
  // all of them for 96 against 64.
  auto limits = std::make_shared<SourceLimit>(64, 16);
  std::vector<std::thread> threads;
  std::atomic<std::size_t> most{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const auto ip = "10.0.0." + std::to_string(t % 4);
      for (int i = 0; i < 2000; ++i) {
        std::vector<SourceSlot> mine;
        for (int k = 0; k < 12; ++k) mine.push_back(limits->admit(make_address(ip)));
        // Counted while `mine` still holds its slots; they are given back at the end of each
        // round.
        std::size_t n = limits->count(make_address(ip));
        std::size_t seen = most.load();
        // Keeps the maximum without a lock: a failed exchange loads the current value into `seen`,
        // and the loop ends once `n` is no longer larger.
        while (n > seen && !most.compare_exchange_weak(seen, n)) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 16u);
  EXPECT_EQ(limits->count(), 0u);
}

}  // namespace
}  // namespace qs::net
