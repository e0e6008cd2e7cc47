// Unicode white space handling for command and path texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qs::delivery {

// Whether a code point has the Unicode White_Space property.
bool is_white_space(char32_t cp);

// Removes white space at both ends. Bytes that are not valid UTF-8 are never
// white space.
std::string_view trim_white_space(std::string_view text);

// Splits at runs of white space; no empty words.
std::vector<std::string> split_white_space(std::string_view text);

}  // namespace qs::delivery
