// Small text helpers of the enrollment code: Unicode white-space trimming,
// UTF-8 validation and Cap'n Proto error conversion.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kj {
class Exception;
}

namespace qs::enroll {

// Removes characters with the Unicode White_Space property at both ends.
std::string_view trim_unicode_whitespace(std::string_view text);

bool is_valid_utf8(std::string_view bytes);

// The error value of a Cap'n Proto runtime failure: its description.
Error capnp_error(const kj::Exception& e);

}  // namespace qs::enroll
