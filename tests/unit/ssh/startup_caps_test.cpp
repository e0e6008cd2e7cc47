#include <gtest/gtest.h>

#include "ssh/settings.hpp"

namespace qs::ssh {
namespace {

TEST(SourceCaps, FollowTheDescriptorLimit) {
  struct Case {
    SourceCaps (*caps)(std::uint64_t);
    std::uint64_t limit;
    std::size_t total, per_source;
  };
  for (auto c : {Case{startup_caps, 1024, 128, 32}, Case{startup_caps, 20000, 256, 64}, Case{startup_caps, 48, 6, 2},
                 Case{startup_caps, 8, 4, 2}, Case{startup_caps, 256, 32, 8}, Case{startup_caps, UINT64_MAX, 256, 64},
                 Case{anonymous_caps, 1024, 128, 16}, Case{anonymous_caps, 256, 32, 4},
                 Case{anonymous_caps, 20000, 1024, 32}, Case{anonymous_caps, 48, 6, 2}, Case{anonymous_caps, 8, 4, 2},
                 Case{anonymous_caps, UINT64_MAX, 1024, 32}}) {
    auto caps = c.caps(c.limit);
    EXPECT_EQ(caps.total, c.total) << c.limit;
    EXPECT_EQ(caps.per_source, c.per_source) << c.limit;
  }
  // Two descriptors a connection: those not logged in yet never take more
  // than a quarter of the table, together with the logins without a
  // certificate never more than half.
  for (std::uint64_t limit : {32, 48, 256, 1024, 20000}) {
    EXPECT_LE(2 * startup_caps(limit).total, limit / 4) << limit;
    EXPECT_LE(2 * (startup_caps(limit).total + anonymous_caps(limit).total), limit / 2) << limit;
  }
}

}  // namespace
}  // namespace qs::ssh
