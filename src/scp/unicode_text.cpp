/*
 * Finds white space in UTF-8 text by decoding code points in place, so the results are made of the
 * original bytes. Trimming returns a view into its argument, whereas splitting returns copies.
 * Forward scans step by the length decode_at reports, which is at least 1, so they advance over
 * broken bytes too.
 */
#include "scp/unicode_text.hpp"

#include <cstddef>
#include <utility>

namespace qs::delivery {
namespace {

// Decodes the code point at `pos`; an invalid sequence yields U+FFFD over one byte.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t pos) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char c = b[pos];
  if (c < 0x80) return {c, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
  else return {0xFFFD, 1};
  // Checked before the loop, which would otherwise read past the end of a cut-off sequence.
  if (pos + len > s.size()) return {0xFFFD, 1};
  for (std::size_t i = 1; i < len; ++i) {
    if ((b[pos + i] & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b[pos + i] & 0x3F);
  }
  return {cp, len};
}

// Byte length of the white space character ending at `end`, or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) {
  // A UTF-8 character is at most 4 bytes; try each possible start.
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    const auto lead = static_cast<unsigned char>(s[end - len]);
    if ((lead & 0xC0) == 0x80) continue;  // a continuation byte starts nothing
    auto [cp, n] = decode_at(s, end - len);
    // For a text ending in E3 80 80 (U+3000), lengths 1 and 2 meet continuation bytes and length 3
    // finds the lead, giving 3. If the decoded length differs, the last byte is not part of that
    // character: 20 80 gives 0, so the space stays.
    return n == len && is_white_space(cp) ? len : 0;
  }
  return 0;
}

}  // namespace

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [cp, n] = decode_at(text, begin);
    if (!is_white_space(cp)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t n = white_space_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string> split_white_space(std::string_view text) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  std::size_t word_start = std::string_view::npos;
  while (pos < text.size()) {
    auto [cp, n] = decode_at(text, pos);
    if (is_white_space(cp)) {
      // Only the first white space of a run closes a word; the others find no open word, so no
      // empty words arise.
      if (word_start != std::string_view::npos) {
        words.emplace_back(text.substr(word_start, pos - word_start));
        word_start = std::string_view::npos;
      }
    } else if (word_start == std::string_view::npos) {
      word_start = pos;
    }
    pos += n;
  }
  // The last word may end with the text instead of with white space.
  if (word_start != std::string_view::npos) words.emplace_back(text.substr(word_start));
  return words;
}

}  // namespace qs::delivery
