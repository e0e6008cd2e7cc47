/*
 * Normalizes client-given host text by way of code points: the bytes are decoded to UTF-32,
 * trimmed, lower-cased one character at a time and encoded as UTF-8 again. Invalid input does not
 * fail but turns into U+FFFD. The case mapping uses a locale object of its own, so the process
 * locale has no influence on it.
 */
#include "relay/text.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace qs::relay {

std::u32string decode_utf8_lossy(std::string_view s) {
  std::u32string out;
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    unsigned char b = byte(i);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2, cp = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, cp = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, cp = b & 0x07, min = 0x10000;
    } else {
      // A stray continuation byte, C0, C1 or F5 to FF cannot start a valid sequence and is
      // replaced on its own.
      out.push_back(U'\uFFFD');
      ++i;
      continue;
    }
    // A maximal valid prefix counts as one invalid sequence (WHATWG / Unicode practice).
    std::size_t j = 1;
    bool bad = false;
    for (; j < len; ++j) {
      if (i + j >= s.size() || (byte(i + j) & 0xC0) != 0x80) {
        bad = true;
        break;
      }
      unsigned char c = byte(i + j);
      if (j == 1) {
        // The second byte rules out overlong forms (E0, F0), surrogates (ED) and values above
        // U+10FFFF (F4). Stopping here leaves j at 1, so only the lead byte is consumed.
        if ((b == 0xE0 && c < 0xA0) || (b == 0xED && c > 0x9F) || (b == 0xF0 && c < 0x90) ||
            (b == 0xF4 && c > 0x8F)) {
          bad = true;
          break;
        }
      }
      cp = (cp << 6) | (c & 0x3F);
    }
    if (bad || cp < min) {
      out.push_back(U'\uFFFD');
      // Skips just the valid prefix: for E2 82 41, j stops at 2, one U+FFFD is written and 41 is
      // then decoded as "A".
      i += j;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::u32string_view trim_white_space(std::u32string_view t) {
  while (!t.empty() && is_unicode_white_space(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_unicode_white_space(t.back())) t.remove_suffix(1);
  return t;
}

namespace {

// The C library's Unicode case mapping (glibc's C.UTF-8 locale).
locale_t utf8_locale() {
  // Created on first use and kept for the life of the process.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

char32_t to_lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  locale_t loc = utf8_locale();
  // Without that locale, characters outside ASCII stay as they are.
  if (loc == static_cast<locale_t>(0)) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
}

}  // namespace

std::string normalize_daemon(std::string_view host) {
  // The trimmed view points into the decoded temporary, so it is copied into t within the same
  // expression.
  std::u32string t(trim_white_space(decode_utf8_lossy(host)));
  for (auto& c : t) c = to_lower(c);
  return encode_utf8(t);
}

}  // namespace qs::relay
