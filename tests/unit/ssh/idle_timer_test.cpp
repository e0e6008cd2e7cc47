// The inactivity timer, on a clock the test moves by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ssh/idle_timer.hpp"

namespace qs::ssh {
namespace {

using namespace std::chrono_literals;
using Clock = IdleTimer::Clock;

struct Sample {
  std::chrono::milliseconds at;  // since the connection started
  std::uint64_t traffic;         // the counter read then
  bool expired;                  // what the timer says right after
};

struct Case {
  std::string name;
  std::vector<Sample> samples;
};

class IdleTimerCases : public ::testing::TestWithParam<Case> {};

TEST_P(IdleTimerCases, ClosesOnlyAfterAWholeTimeoutWithoutTraffic) {
  const Clock::time_point start{};
  IdleTimer t(3600s, start, 100);
  for (const auto& s : GetParam().samples) {
    t.observe(start + s.at, s.traffic);
    EXPECT_EQ(t.expired(start + s.at), s.expired) << GetParam().name << " at " << s.at.count() << " ms";
  }
}

INSTANTIATE_TEST_SUITE_P(
    IdleTimer, IdleTimerCases,
    ::testing::Values(
        Case{"silent", {{0ms, 100, false}, {3599s + 999ms, 100, false}, {3600s, 100, true}}},
        // The same count read again is no traffic.
        Case{"unchanged counter", {{1800s, 100, false}, {3000s, 100, false}, {3600s, 100, true}}},
        // Traffic restarts the whole timeout from when it was seen.
        Case{"traffic restarts",
             {{2400s, 101, false}, {3600s, 101, false}, {6000s - 1ms, 101, false}, {6000s, 101, true}}},
        // Any change counts, including a counter that wrapped around.
        Case{"any change", {{3599s, 7, false}, {7198s, 7, false}, {7199s, 7, true}}},
        Case{"late traffic still counts once seen",
             {{3700s, 100, true}, {3701s, 102, false}, {7300s, 102, false}, {7301s, 102, true}}}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (auto& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

TEST(IdleTimer, DeadlineIsWhenTheConnectionIsToBeClosed) {
  const Clock::time_point start{};
  IdleTimer t(90s, start, 0);
  EXPECT_EQ(t.deadline(), start + 90s);
  t.observe(start + 10s, 0);
  EXPECT_EQ(t.deadline(), start + 90s);
  t.observe(start + 30s, 1);
  EXPECT_EQ(t.deadline(), start + 120s);
  EXPECT_FALSE(t.expired(start + 119s));
  EXPECT_TRUE(t.expired(t.deadline()));
}

}  // namespace
}  // namespace qs::ssh
