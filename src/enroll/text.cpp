/*
 * Decodes UTF-8 strictly, one sequence at a time, and builds trimming and validation on that
 * single decoder. sequence_length returns 0 for bytes that are not valid: the validator then
 * fails, while trimming stops there and keeps them.
 */
#include "enroll/text.hpp"

#include <kj/exception.h>

#include <cstdint>

namespace qs::enroll {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the valid UTF-8 sequence at `i`, 0 when the bytes there are not one.
std::size_t sequence_length(std::string_view s, std::size_t i, char32_t* out) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  unsigned char c = b[i];
  std::size_t len;
  // Bounds for the second byte, narrowed by some lead bytes: E0 and F0 raise lo to refuse overlong
  // forms, ED lowers hi to refuse surrogates, and F4 lowers hi to stay within U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (c < 0x80) { *out = c; return 1; }
  if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
  else if (c == 0xE0) { len = 3; lo = 0xA0; cp = c & 0x0F; }
  else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) { len = 3; cp = c & 0x0F; }
  else if (c == 0xED) { len = 3; hi = 0x9F; cp = c & 0x0F; }
  else if (c == 0xF0) { len = 4; lo = 0x90; cp = c & 0x07; }
  else if (c >= 0xF1 && c <= 0xF3) { len = 4; cp = c & 0x07; }
  else if (c == 0xF4) { len = 4; hi = 0x8F; cp = c & 0x07; }
  else return 0;
  // Must precede the loop, which would otherwise read past the end on a truncated sequence.
  if (i + len > n) return 0;
  for (std::size_t j = 1; j < len; ++j) {
    unsigned char cc = b[i + j];
    if (cc < (j == 1 ? lo : 0x80) || cc > (j == 1 ? hi : 0xBF)) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  *out = cp;
  return len;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  // Leading: decode forward.
  std::size_t start = 0;
  while (start < text.size()) {
    char32_t cp;
    std::size_t len = sequence_length(text, start, &cp);
    // The length is tested first because cp is not set when the sequence is invalid.
    if (len == 0 || !is_white_space(cp)) break;
    start += len;
  }
  // Trailing: step back over continuation bytes to each character's start.
  std::size_t end = text.size();
  while (end > start) {
    std::size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80 && end - begin < 4) --begin;
    char32_t cp;
    std::size_t len = sequence_length(text, begin, &cp);
    // The sequence must fill the gap up to end exactly. For U+3000 (E3 80 80) begin steps back two
    // bytes and the length 3 matches; a stray continuation byte does not match and ends the
    // trimming.
    if (len != end - begin || !is_white_space(cp)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp;
    std::size_t len = sequence_length(bytes, i, &cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

Error capnp_error(const kj::Exception& e) { return Error(std::string(e.getDescription().cStr())); }

}  // namespace qs::enroll
