#include <gtest/gtest.h>

#include "ssh/settings.hpp"

namespace qs::ssh {
namespace {

TEST(StartupCaps, FollowTheDescriptorLimit) {
  struct Case {
    std::uint64_t limit;
    std::size_t total, per_source;
  };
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
