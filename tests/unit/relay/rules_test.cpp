// Rules of the jump host that need no network: admission and release of
// forward counts, the daemon text, the hint, and the certificate checks.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "core/log.hpp"
#include "core/sshkey.hpp"
#include "harness.hpp"
#include "relay/limits.hpp"
#include "relay/server.hpp"
#include "relay/text.hpp"

namespace qs::relay {
namespace {

using boost::asio::ip::make_address;

TEST(ConnectionLimits, AdmissionTestsOverallThenPerAddress) {
  ConnectionLimits l;
  auto a = make_address("192.0.2.1");
  auto b = make_address("2001:db8::1");
  EXPECT_TRUE(l.admit(a, 2, 3));
  EXPECT_TRUE(l.admit(a, 2, 3));
  EXPECT_FALSE(l.admit(a, 2, 3));  // per address
  EXPECT_EQ(l.count_for(a), 2u);
  EXPECT_TRUE(l.admit(b, 2, 3));
  EXPECT_FALSE(l.admit(b, 2, 3));  // overall
  EXPECT_FALSE(l.admit(std::nullopt, 2, 3));
  EXPECT_EQ(l.active.load(), 3u);
  EXPECT_EQ(l.count_for(b), 1u);
}

TEST(ConnectionLimits, ZeroLimitsAdmitNothingAndCreateNoEntry) {
  for (auto [per_ip, max] : {std::pair<std::size_t, std::size_t>{0, 10}, {10, 0}}) {
    ConnectionLimits l;
    EXPECT_FALSE(l.admit(make_address("192.0.2.1"), per_ip, max));
    EXPECT_EQ(l.active.load(), 0u);
    EXPECT_TRUE(l.by_ip.empty());
  }
}

TEST(ConnectionLimits, UnknownAddressCountsOnlyOverall) {
  ConnectionLimits l;
  EXPECT_TRUE(l.admit(std::nullopt, 0, 2));
  EXPECT_TRUE(l.by_ip.empty());
  l.release(std::nullopt, 1);
  EXPECT_EQ(l.active.load(), 0u);
}

TEST(ConnectionLimits, MappedAndPlainIpv4AreDistinctKeys) {
  ConnectionLimits l;
  EXPECT_TRUE(l.admit(make_address("192.0.2.1"), 1, 10));
  EXPECT_TRUE(l.admit(make_address("::ffff:192.0.2.1"), 1, 10));
  EXPECT_EQ(l.by_ip.size(), 2u);
}

TEST(ConnectionLimits, ReleaseTable) {
  struct Case {
    std::size_t entry;
    std::size_t held;
    std::size_t left;  // 0: no entry
  };
  for (auto c : {Case{5, 3, 2}, Case{3, 3, 0}, Case{2, 3, 0}, Case{4, 0, 4}}) {
    ConnectionLimits l;
    auto a = make_address("198.51.100.7");
    for (std::size_t i = 0; i < c.entry; ++i) ASSERT_TRUE(l.admit(a, 100, 100));
    // Other connections' forwards make up the rest of the overall count.
    l.active = std::max(c.entry, c.held) + 1;
    l.release(a, c.held);
    EXPECT_EQ(l.count_for(a), c.left) << c.entry << " " << c.held;
    EXPECT_EQ(l.by_ip.count(a), c.left ? 1u : 0u);
    EXPECT_EQ(l.active.load(), std::max(c.entry, c.held) + 1 - c.held);
  }
}

TEST(ConnectionLimits, ConcurrentAdmissionsNeverExceedEitherLimit) {
  ConnectionLimits l;
  std::atomic<int> admitted{0};
  std::atomic<int> from_a{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      auto ip = make_address(t % 2 ? "192.0.2.1" : "192.0.2.2");
      for (int i = 0; i < 2000; ++i) {
        if (l.admit(ip, 40, 64)) {
          ++admitted;
          if (t % 2) ++from_a;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(admitted.load(), 64);
  EXPECT_LE(from_a.load(), 40);
  EXPECT_LE(64 - from_a.load(), 40);
  EXPECT_EQ(l.active.load(), 64u);
  EXPECT_EQ(l.count_for(make_address("192.0.2.1")), static_cast<std::size_t>(from_a.load()));
}

// Many threads admit and give back forwards at once, as connections do on
// the connection threads: while they run, neither limit is ever exceeded
// (each thread checks the counts it holds against the limits through the
// shared totals), and once every forward is given back the counts are zero
// and no address entry is left.
TEST(ConnectionLimits, HammeredAdmissionAndReleaseEndAtZero) {
  constexpr std::size_t kPerIp = 5;
  constexpr std::size_t kMax = 12;
  constexpr int kThreads = 8;
  constexpr int kRounds = 4000;
  const std::vector<std::optional<boost::asio::ip::address>> ips = {
      make_address("192.0.2.1"), make_address("192.0.2.2"), make_address("2001:db8::5"), std::nullopt};
  ConnectionLimits l;
  // Forwards held right now, overall and per address, counted apart from
  // the limits' own bookkeeping.
  std::atomic<std::size_t> held{0};
  std::vector<std::atomic<std::size_t>> held_by_ip(ips.size());
  std::atomic<std::size_t> over_overall{0}, over_per_ip{0}, admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::pair<std::size_t, std::size_t>> mine;  // (address index, count)
      for (int i = 0; i < kRounds; ++i) {
        const std::size_t which = static_cast<std::size_t>(t + i) % ips.size();
        if (l.admit(ips[which], kPerIp, kMax)) {
          ++admitted;
          if (held.fetch_add(1) + 1 > kMax) ++over_overall;
          if (ips[which] && held_by_ip[which].fetch_add(1) + 1 > kPerIp) ++over_per_ip;
          mine.emplace_back(which, 1);
        }
        // Give back now and then, sometimes several of one address at once,
        // as a connection that ends does.
        if (!mine.empty() && (i % 3 == 0 || mine.size() > 3)) {
          const std::size_t which_back = mine.back().first;
          std::size_t n = 0;
          while (!mine.empty() && mine.back().first == which_back) {
            n += mine.back().second;
            mine.pop_back();
          }
          if (ips[which_back]) held_by_ip[which_back].fetch_sub(n);
          held.fetch_sub(n);
          l.release(ips[which_back], n);
        }
      }
      for (auto [which, n] : mine) {
        if (ips[which]) held_by_ip[which].fetch_sub(n);
        held.fetch_sub(n);
        l.release(ips[which], n);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_GT(admitted.load(), kMax);  // the limits were reached and freed again
  EXPECT_EQ(over_overall.load(), 0u);
  EXPECT_EQ(over_per_ip.load(), 0u);
  EXPECT_EQ(l.active.load(), 0u);
  std::lock_guard lk(l.by_ip_mutex);
  EXPECT_TRUE(l.by_ip.empty());
}

// A connection's forwards: N counted, of which `running` have not ended
// when the connection ends. The ended ones come back at once, each running
// one when it ends, and nothing comes back twice.
TEST(ForwardCounts, EndedForwardsComeBackWithTheConnectionRunningOnesWhenTheyEnd) {
  struct Case {
    std::size_t counted;
    std::size_t running;
  };
  for (auto c : {Case{0, 0}, Case{3, 0}, Case{3, 1}, Case{3, 3}, Case{16, 15}}) {
    auto limits = std::make_shared<ConnectionLimits>();
    auto a = make_address("198.51.100.7");
    // Another connection's forward from the same address stays counted.
    ASSERT_TRUE(limits->admit(a, 100, 100));
    auto counts = std::make_shared<ForwardCounts>(limits, a);
    std::vector<ForwardHold> holds;
    for (std::size_t i = 0; i < c.counted; ++i) {
      auto h = counts->admit(100, 100);
      ASSERT_TRUE(h);
      holds.push_back(std::move(*h));
    }
    // The others have ended: their counts stay while the connection lives.
    holds.erase(holds.begin() + static_cast<std::ptrdiff_t>(c.running), holds.end());
    EXPECT_EQ(counts->held(), c.counted);
    EXPECT_EQ(limits->count_for(a), 1 + c.counted);
    counts->connection_ended();
    counts->connection_ended();  // once only
    EXPECT_EQ(counts->held(), c.running) << c.counted << " " << c.running;
    EXPECT_EQ(limits->count_for(a), 1 + c.running);
    while (!holds.empty()) {
      holds.pop_back();
      EXPECT_EQ(limits->count_for(a), 1 + holds.size());
      EXPECT_EQ(limits->active.load(), 1 + holds.size());
    }
    EXPECT_EQ(counts->held(), 0u);
    counts->connection_ended();
    EXPECT_EQ(limits->count_for(a), 1u);
  }
}

// While the connection lives, an ended forward keeps its count: the limit
// holds for everything the connection has opened.
TEST(ForwardCounts, AForwardThatEndsWhileItsConnectionLivesStaysCounted) {
  auto limits = std::make_shared<ConnectionLimits>();
  auto a = make_address("192.0.2.9");
  auto counts = std::make_shared<ForwardCounts>(limits, a);
  for (int i = 0; i < 2; ++i) {
    auto h = counts->admit(2, 10);
    ASSERT_TRUE(h);
    h->release();
    h->release();  // a second end changes nothing
  }
  EXPECT_FALSE(counts->admit(2, 10));
  EXPECT_EQ(counts->held(), 2u);
  EXPECT_EQ(limits->count_for(a), 2u);
  // A hold moved away ends once, from its new place.
  auto other = std::make_shared<ForwardCounts>(limits, make_address("192.0.2.10"));
  auto moved = other->admit(2, 10);
  ASSERT_TRUE(moved);
  ForwardHold kept = std::move(*moved);
  moved.reset();
  other->connection_ended();
  EXPECT_EQ(limits->active.load(), 3u);
  kept = ForwardHold(nullptr);
  EXPECT_EQ(limits->active.load(), 2u);
  counts->connection_ended();
  EXPECT_EQ(limits->active.load(), 0u);
  EXPECT_TRUE(limits->by_ip.empty());
}

// Connections end on their own threads while their forwards end on others:
// every count comes back exactly once, the limits are never exceeded, and
// at the end nothing is counted.
TEST(ForwardCounts, ConnectionsAndForwardsEndingOnManyThreadsGiveEveryCountBackOnce) {
  constexpr std::size_t kPerIp = 6;
  constexpr std::size_t kMax = 20;
  constexpr int kThreads = 8;
  constexpr int kConnections = 300;
  const std::vector<std::optional<boost::asio::ip::address>> ips = {make_address("192.0.2.1"),
                                                                    make_address("2001:db8::7"), std::nullopt};
  auto limits = std::make_shared<ConnectionLimits>();
  std::atomic<std::size_t> admitted{0}, over_overall{0}, over_per_ip{0};
  // Forwards still running, handed from the threads that open them to the
  // threads that end them.
  std::mutex m;
  std::vector<ForwardHold> running;
  std::atomic<bool> opening_done{false};
  std::vector<std::thread> openers, enders;
  for (int t = 0; t < kThreads / 2; ++t) {
    openers.emplace_back([&, t] {
      for (int i = 0; i < kConnections; ++i) {
        auto& ip = ips[static_cast<std::size_t>(t + i) % ips.size()];
        auto counts = std::make_shared<ForwardCounts>(limits, ip);
        for (int f = 0; f < 4; ++f) {
          auto h = counts->admit(kPerIp, kMax);
          if (!h) continue;
          ++admitted;
          if (limits->active.load() > kMax) ++over_overall;
          if (ip && limits->count_for(*ip) > kPerIp) ++over_per_ip;
          if (f % 2) {
            h->release();  // ended while the connection lives
          } else {
            std::lock_guard lk(m);
            running.push_back(std::move(*h));
          }
        }
        counts->connection_ended();
      }
    });
  }
  for (int t = 0; t < kThreads / 2; ++t) {
    enders.emplace_back([&] {
      for (;;) {
        std::optional<ForwardHold> h;
        {
          std::lock_guard lk(m);
          if (!running.empty()) {
            h = std::move(running.back());
            running.pop_back();
          }
        }
        if (h) continue;  // ends here, outside the lock
        if (opening_done) return;
        std::this_thread::yield();
      }
    });
  }
  for (auto& th : openers) th.join();
  opening_done = true;
  for (auto& th : enders) th.join();
  running.clear();
  EXPECT_GT(admitted.load(), kMax);
  EXPECT_EQ(over_overall.load(), 0u);
  EXPECT_EQ(over_per_ip.load(), 0u);
  EXPECT_EQ(limits->active.load(), 0u);
  std::lock_guard lk(limits->by_ip_mutex);
  EXPECT_TRUE(limits->by_ip.empty());
}

// The DEBUG lines of the count changes, as a load test reads them: the
// messages of the enabled target, in order.
class CountLines {
 public:
  explicit CountLines(std::string_view filter) {
    log::install(log::Filter::from_env_text(filter, nullptr), false, [this](std::string_view line) {
      auto at = line.find(": forward counts: ");
      if (at != std::string_view::npos) messages.emplace_back(line.substr(at + 2, line.size() - at - 3));
    });
  }
  ~CountLines() { log::install(log::Filter::from_env_text("", nullptr), false); }
  std::vector<std::string> messages;
};

TEST(ConnectionLimits, EveryChangeWritesOneLineWithTheCountsAfterIt) {
  CountLines lines("quillstream_relay::limits=debug");
  ConnectionLimits l;
  auto a = make_address("192.0.2.1");
  auto b = make_address("2001:db8::1");
  ASSERT_TRUE(l.admit(a, 2, 3));
  ASSERT_TRUE(l.admit(a, 2, 3));
  ASSERT_FALSE(l.admit(a, 2, 3));  // refusals change nothing and write nothing
  ASSERT_TRUE(l.admit(b, 2, 3));
  ASSERT_FALSE(l.admit(b, 2, 3));
  ASSERT_TRUE(l.admit(std::nullopt, 2, 4));
  l.release(a, 1);
  l.release(b, 1);
  l.release(a, 0);  // nothing held: no change, no line
  l.release(std::nullopt, 1);
  l.release(a, 1);
  EXPECT_EQ(lines.messages, (std::vector<std::string>{
                                "forward counts: admitted 192.0.2.1: active 1, address 1, addresses 1",
                                "forward counts: admitted 192.0.2.1: active 2, address 2, addresses 1",
                                "forward counts: admitted 2001:db8::1: active 3, address 1, addresses 2",
                                "forward counts: admitted no address: active 4, address 0, addresses 2",
                                "forward counts: released 1 of 192.0.2.1: active 3, address 1, addresses 2",
                                "forward counts: released 1 of 2001:db8::1: active 2, address 0, addresses 1",
                                "forward counts: released 1 of no address: active 1",
                                "forward counts: released 1 of 192.0.2.1: active 0, address 0, addresses 0",
                            }));
}

TEST(ConnectionLimits, CountLinesAreOffUnderTheDefaultFilter) {
  for (const char* filter : {"", "debug", "quillstream_relay=debug"}) {
    CountLines lines(filter);
    ConnectionLimits l;
    ASSERT_TRUE(l.admit(make_address("192.0.2.1"), 1, 1));
    l.release(make_address("192.0.2.1"), 1);
    EXPECT_TRUE(lines.messages.empty()) << filter;
  }
}

TEST(DaemonText, TrimsUnicodeWhiteSpaceAndLowerCases) {
  struct Case {
    std::string in;
    std::string out;
  };
  for (const auto& c : {Case{" \tABCdef\n", "abcdef"}, Case{"\u00a0\u3000Ab\u2003", "ab"},
                        Case{"a b", "a b"}, Case{"\u00C9T\u00C9", "\u00e9t\u00e9"}, Case{"", ""},
                        Case{"\xff" "A", "\xef\xbf\xbd" "a"}}) {
    EXPECT_EQ(normalize_daemon(c.in), c.out) << c.in;
  }
}

TEST(JumpHostBanner, ExactBytesWithThePublicText) {
  EXPECT_EQ(jump_host_banner_text("relay.example.com:2222"),
            "quillstream-relay: this is a jump host.\r\n"
            "  ssh -J qs@relay.example.com:2222 <endpoint-id>   with a quillstream certificate, or\r\n"
            "  scp -P 2222 -r enroll@relay.example.com:<token> ~/.ssh/quillstream/<machine>   to fetch one "
            "(`quillstream enroll` prints the exact command)\r\n");
}

// scp takes no port in "host:path": a port other than 22 goes into -P.
TEST(JumpHostBanner, ScpCommandForEveryFormOfThePublicText) {
  struct Case {
    const char* public_name;
    const char* command;
  };
  for (const auto& c : {Case{"relay.example.com", "scp -r enroll@relay.example.com:<token>"},
                        Case{"relay.example.com:22", "scp -r enroll@relay.example.com:<token>"},
                        Case{"relay.example.com:2222", "scp -P 2222 -r enroll@relay.example.com:<token>"},
                        Case{"relay.example.com:02222", "scp -P 2222 -r enroll@relay.example.com:<token>"},
                        Case{"[::1]:2222", "scp -P 2222 -r enroll@[::1]:<token>"},
                        Case{"relay.example.com:x", "scp -r enroll@relay.example.com:x:<token>"}}) {
    EXPECT_EQ(scp_enroll_command(c.public_name), c.command) << c.public_name;
  }
}

class CertificateChecks : public ::testing::Test {
 protected:
  std::string make(const std::string& ca_type, const std::string& options) {
    auto ca = h.make_key("ca" + std::to_string(n), ca_type);
    auto user = h.make_key("user" + std::to_string(n++));
    auto cert = h.sign(ca, user, options);
    std::ifstream f(cert);
    std::string type, b64;
    f >> type >> b64;
    auto blob = sshkey::base64_decode(b64);
    EXPECT_TRUE(blob.ok());
    ca_hex = h.daemon_id(ca);
    return std::string(sshkey::as_text(*blob));
  }
  test::Harness h;
  std::string ca_hex;
  int n = 0;
};

TEST_F(CertificateChecks, ValidityBoundsAreInclusiveBeforeAndExclusiveAfter) {
  auto blob = make("ed25519", "-V 20300101000000:20300102000000");
  auto parsed = sshkey::parse_certificate(sshkey::as_bytes(blob));
  ASSERT_TRUE(parsed.ok());
  auto after = parsed->valid_after;
  auto before = parsed->valid_before;
  EXPECT_TRUE(check_user_certificate(blob, after).ok());
  EXPECT_TRUE(check_user_certificate(blob, before - 1).ok());
  EXPECT_FALSE(check_user_certificate(blob, before).ok());
  EXPECT_FALSE(check_user_certificate(blob, after - 1).ok());
  EXPECT_FALSE(check_user_certificate(blob, std::nullopt).ok());
  auto ok = check_user_certificate(blob, after);
  EXPECT_EQ(ok->daemon_id, ca_hex);
  EXPECT_EQ(ok->key_id, "test id");
  EXPECT_EQ(ok->key_type, "ssh-ed25519");
}

TEST_F(CertificateChecks, ForeverHasNoUpperBound) {
  auto blob = make("ed25519", "-V always:forever");
  EXPECT_TRUE(check_user_certificate(blob, std::uint64_t{18446744073709551614u}).ok());
  EXPECT_TRUE(check_user_certificate(blob, 0).ok());
}

TEST_F(CertificateChecks, RefusedSignersTypesAndChanges) {
  EXPECT_FALSE(check_user_certificate(make("ecdsa", "-V always:forever"), 1).ok());
  EXPECT_FALSE(check_user_certificate(make("rsa", "-V always:forever"), 1).ok());
  EXPECT_FALSE(check_user_certificate(make("ed25519", "-h -V always:forever"), 1).ok());
  auto blob = make("ed25519", "-V always:forever");
  for (std::size_t at : {std::size_t{60}, blob.size() / 2, blob.size() - 90}) {
    std::string changed = blob;
    changed[at] ^= 1;
    EXPECT_FALSE(check_user_certificate(changed, 1).ok()) << at;
  }
  EXPECT_FALSE(check_user_certificate(blob.substr(0, blob.size() - 1), 1).ok());
  EXPECT_FALSE(check_user_certificate("", 1).ok());
}

TEST_F(CertificateChecks, QueryAcceptsOnlyWhatALoginCouldUse) {
  EXPECT_TRUE(certificate_usable_for_query(make("ed25519", "-V -5m:+1h"), unix_now()));
  EXPECT_FALSE(certificate_usable_for_query(make("ed25519", "-V -2h:-1h"), unix_now()));
  EXPECT_FALSE(certificate_usable_for_query("garbage", unix_now()));
}

}  // namespace
}  // namespace qs::relay
