// Text rules of client-given strings: Unicode white space and lower case.
#pragma once

#include <string>
#include <string_view>

namespace qs::relay {

// Decodes UTF-8, replacing each invalid sequence with U+FFFD.
std::u32string decode_utf8_lossy(std::string_view bytes);
std::string encode_utf8(std::u32string_view text);

// Characters with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);
// Without leading and trailing white space.
std::u32string_view trim_white_space(std::u32string_view text);

// The daemon text of a forward request: trimmed of white space and
// lower-cased.
std::string normalize_daemon(std::string_view host);

}  // namespace qs::relay
