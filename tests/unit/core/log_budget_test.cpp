/*
 * Checks how repeated log lines are cut down: a few are let through, the rest are counted and told
 * in one line per interval, and a remainder is told when the budget ends. Times are passed to
 * `take`, so nothing waits. Each test creates Captured before the budget, so that it outlives the
 * budget's last line.
 */
#include "core/log_budget.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qs::log {
namespace {

using namespace std::chrono_literals;

// The sink holds `this`, so the object must stay in place; the destructor installs a configuration
// without that sink before `lines` is gone.
struct Captured {
  std::vector<std::string> lines;
  Captured() {
    install(Filter::from_env_text("", nullptr), false, [this](std::string_view l) { lines.emplace_back(l); });
  }
  ~Captured() { install(Filter::from_env_text("", nullptr), false); }
};

TEST(LogBudget, FirstLinesThenOneCountPerInterval) {
  Captured log;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  {
    LogBudget budget(Level::Warn, kRelay, "Some(127.0.0.1:22)", "refused forwards", 3, 10s);
    std::vector<bool> written;
    for (int i = 0; i < 1000; ++i) written.push_back(budget.take(t0 + i * 1ms));
    EXPECT_EQ(std::count(written.begin(), written.end(), true), 3);
    EXPECT_TRUE(written[0] && written[1] && written[2]);
    // `take` only answers whether the caller may write; the budget has logged nothing itself so
    // far.
    EXPECT_TRUE(log.lines.empty());
    // The interval has passed: one line tells all that were left out.
    EXPECT_FALSE(budget.take(t0 + 10s + 2ms));
    ASSERT_EQ(log.lines.size(), 1u);
    // 1000 calls less 3 written leave 997, and the call at 10.002 s, refused too, makes 998.
    EXPECT_NE(log.lines[0].find("WARN quillstream_relay: Some(127.0.0.1:22): 998 more refused forwards not logged "
                                "one by one\n"),
              std::string::npos)
        << log.lines[0];
    EXPECT_FALSE(budget.take(t0 + 11s));
    EXPECT_FALSE(budget.take(t0 + 12s));
    EXPECT_EQ(log.lines.size(), 1u);
    // A running total that telling does not reset: 998 + 2.
    EXPECT_EQ(budget.left_out(), 1000u);
  }
  // Its end tells the rest.
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_NE(log.lines[1].find(": 2 more refused forwards not logged one by one"), std::string::npos) << log.lines[1];
}

TEST(LogBudget, AQuietIntervalStartsAfresh) {
  Captured log;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  LogBudget budget(Level::Warn, kRelay, "", "refused logins", 1, 10s);
  EXPECT_TRUE(budget.take(t0));
  EXPECT_FALSE(budget.take(t0 + 1s));
  EXPECT_FALSE(budget.take(t0 + 10s));  // tells the one left out
  ASSERT_EQ(log.lines.size(), 1u);
  // The two are the calls at 1 s and 10 s.
  EXPECT_NE(log.lines[0].find("WARN quillstream_relay: 2 more refused logins not logged one by one\n"),
            std::string::npos)
      << log.lines[0];
  // Nothing left out for a whole interval: written as it comes again.
  EXPECT_TRUE(budget.take(t0 + 21s));
  EXPECT_FALSE(budget.take(t0 + 22s));
}

}  // namespace
}  // namespace qs::log
