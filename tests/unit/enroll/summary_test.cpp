/*
 * Pins the exact bytes of the summary shown after an enrollment, colour codes included, and the
 * calendar dates that a separate formatter makes from Unix seconds. The first two tests call the
 * renderer with full and with empty fields. The last drives the date formatter alone, from second
 * 0 to the largest 64-bit value.
 */
#include "enroll/summary.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace qs::enroll {
namespace {

TEST(Summary, ExactBytes) {
  const std::string bar = "\x1b[38;5;208m\xe2\x96\x90\x1b[0m ";
  const std::string want =
      "\n" +
      bar + "\x1b[1;38;5;208mquillstream\x1b[0m  \x1b[1;32m\xe2\x9c\x93\x1b[0m \x1b[1menrolled on web-01.lan\x1b[0m\n" +
      bar + "\x1b[2mkey ED25519 SHA256:abc  \xc2\xb7  read-only  \xc2\xb7  valid until 2026-12-17\x1b[0m\n" +
      bar + "\n" +
      bar + "\x1b[1m1\x1b[0m  \x1b[2monce per client, put `Include ~/.ssh/quillstream/*/config` at the top of "
            "~/.ssh/config:\x1b[0m\n" +
      bar + "\n" +
      bar + "       \x1b[1msed -i.bak $'1i\\\\\\nInclude ~/.ssh/quillstream/*/config' ~/.ssh/config\x1b[0m\n" +
      bar + "\n" +
      bar + "    \x1b[2m(no ~/.ssh/config yet?  echo 'Include ~/.ssh/quillstream/*/config' > ~/.ssh/config)\x1b[0m\n" +
      bar + "\n" +
      bar + "\x1b[1m2\x1b[0m  \x1b[2mconnect (or use it as an iTerm2 profile command):\x1b[0m\n" +
      bar + "\n" +
      bar + "       \x1b[1mssh web.quillstream\x1b[0m\n" +
      bar + "\n\n";
  const std::string got = render_enroll_summary("web-01.lan", "web", "ED25519 SHA256:abc", "read-only", "2026-12-17");
  EXPECT_EQ(got, want);
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 15);
  // Eleven bytes of colour code, three of UTF-8 for the bar glyph, four to reset and one space
  // make 19.
  EXPECT_EQ(bar.size(), 19u);
  EXPECT_EQ(kIncludeSedCommand.size(), 69u);
}

TEST(Summary, EmptyInputsKeepTheFrame) {
  // Empty fields leave labels and separators in place, so `ssh .quillstream` has nothing before
  // its dot.
  const std::string got = render_enroll_summary("", "", "", "", "");
  EXPECT_NE(got.find("\x1b[1menrolled on \x1b[0m\n"), std::string::npos);
  EXPECT_NE(got.find("\x1b[2mkey   \xc2\xb7    \xc2\xb7  valid until \x1b[0m\n"), std::string::npos);
  EXPECT_NE(got.find("\x1b[1mssh .quillstream\x1b[0m\n"), std::string::npos);
}

// The last two values lie 12622780800000 seconds apart, which is 1000 Gregorian cycles of 400
// years, so month and day agree and the year differs by 400000. 86399 and 86400 are the last
// second of one day and the first of the next.
TEST(Summary, DatesOverTheWholeRange) {
  struct Case {
    std::uint64_t seconds;
    const char* date;
  } cases[] = {
      {0, "1970-01-01"},
      {86399, "1970-01-01"},
      {86400, "1970-01-02"},
      {951782400, "2000-02-29"},
      {951868799, "2000-02-29"},
      {951868800, "2000-03-01"},
      {1767225599, "2025-12-31"},
      {1767225600, "2026-01-01"},
      {4102444800, "2100-01-01"},
      {4107456000, "2100-02-28"},
      {4107542400, "2100-03-01"},  // 2100 is no leap year
      {253402300799, "9999-12-31"},
      {253402300800, "10000-01-01"},
      {18446731450928751615ull, "584553651223-11-09"},
      {18446744073709551615ull, "584554051223-11-09"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_utc_date(c.seconds), c.date) << c.seconds;
}

}  // namespace
}  // namespace qs::enroll
