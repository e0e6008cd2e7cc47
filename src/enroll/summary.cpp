/*
 * Renders the text shown after an enrollment, and the calendar date form used for such text.
 * render_enroll_summary places the strings it is given as they are, so the caller formats the date
 * beforehand.
 */
#include "enroll/summary.hpp"

#include <fmt/format.h>

namespace qs::enroll {

std::string render_enroll_summary(std::string_view host, std::string_view alias, std::string_view key_description,
                                  std::string_view mode, std::string_view date) {
  const std::string bar(kSummaryBar);
  std::string out = "\n";
  // Puts the bar before the joined parts and a newline after them; an empty list gives a line with
  // the bar alone.
  auto line = [&](std::initializer_list<std::string_view> parts) {
    out += bar;
    for (auto p : parts) out += p;
    out += '\n';
  };
  line({kOrangeBold, "quillstream", kReset, "  ", kGreenBold, "\u2713", kReset, " ", kBold, "enrolled on ", host, kReset});
  line({kDim, "key ", key_description, "  \u00b7  ", mode, "  \u00b7  valid until ", date, kReset});
  line({});
  line({kBold, "1", kReset, "  ", kDim,
        "once per client, put `Include ~/.ssh/quillstream/*/config` at the top of ~/.ssh/config:", kReset});
  line({});
  line({"       ", kBold, kIncludeSedCommand, kReset});
  line({});
  line({"    ", kDim, "(no ~/.ssh/config yet?  echo 'Include ~/.ssh/quillstream/*/config' > ~/.ssh/config)", kReset});
  line({});
  line({kBold, "2", kReset, "  ", kDim, "connect (or use it as an iTerm2 profile command):", kReset});
  line({});
  line({"       ", kBold, "ssh ", alias, ".quillstream", kReset});
  line({});
  out += '\n';
  return out;
}

std::string format_utc_date(std::uint64_t seconds) {
  // Days to a proleptic Gregorian date with 400-year eras, all unsigned.
  const std::uint64_t days = seconds / 86400;
  // Moves day 0 to 0000-03-01. Years then start in March, which puts the leap day at the end of a
  // year. For seconds = 0: z = 719468, era = 4, doe = 135080, yoe = 369, doy = 306, mp = 10, which
  // gives day 1, month 1 and year 369 + 1600 + 1 = 1970.
  const std::uint64_t z = days + 719468;
  const std::uint64_t era = z / 146097;
  const std::uint64_t doe = z - era * 146097;
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - (doe == 146096 ? 1 : 0)) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year.
  const std::uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

}  // namespace qs::enroll
