// Terminal styling pieces shared with the enrollment summary.
#pragma once

#include <string_view>

namespace qs::delivery {

// Orange right half block, reset, one blank: the margin of summary lines.
inline constexpr std::string_view kSummaryBar = "\x1b[38;5;208m\xe2\x96\x90\x1b[0m ";
inline constexpr std::string_view kOrangeBold = "\x1b[1;38;5;208m";
inline constexpr std::string_view kReset = "\x1b[0m";

}  // namespace qs::delivery
