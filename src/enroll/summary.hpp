// The coloured summary a user's terminal gets after an enrollment.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qs::enroll {

inline constexpr std::string_view kSummaryBar = "\x1b[38;5;208m\u2590\x1b[0m ";
inline constexpr std::string_view kOrangeBold = "\x1b[1;38;5;208m";
inline constexpr std::string_view kGreenBold = "\x1b[1;32m";
inline constexpr std::string_view kBold = "\x1b[1m";
inline constexpr std::string_view kDim = "\x1b[2m";
inline constexpr std::string_view kReset = "\x1b[0m";
inline constexpr std::string_view kIncludeSedCommand =
    R"(sed -i.bak $'1i\\\nInclude ~/.ssh/quillstream/*/config' ~/.ssh/config)";

std::string render_enroll_summary(std::string_view host, std::string_view alias, std::string_view key_description,
                                  std::string_view mode, std::string_view date);

// "YYYY-MM-DD" (at least four year digits) of Unix seconds, in UTC.
std::string format_utc_date(std::uint64_t seconds);

}  // namespace qs::enroll
