/*
 * Builds, wraps and prints error chains, and repairs text that is not valid UTF-8. An Error made
 * from a text may capture a backtrace at that point; adding context only puts a text in front, so
 * the trace still shows where the error began.
 */
#include "core/error.hpp"

#include <execinfo.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace qs {

namespace {

std::optional<std::string> capture_backtrace() {
  if (!backtraces_enabled()) return std::nullopt;
  void* frames[64];
  int n = ::backtrace(frames, 64);
  // May return null when memory is short, in which case frames print as "?". The names share one
  // allocation, so a single free releases them.
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    char num[16];
    std::snprintf(num, sizeof num, "%4d: ", i);
    out += num;
    out += names ? names[i] : "?";
    out += '\n';
  }
  std::free(names);
  return out;
}

// Appends `text` with every line after the first indented by `indent` spaces.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
  for (char c : text) {
    out += c;
    if (c == '\n') out.append(indent, ' ');
  }
}

}  // namespace

Error::Error(std::string text) : chain_{std::move(text)}, backtrace_(capture_backtrace()) {}

Error Error::from_errno(int err) { return Error(std::strerror(err)); }

Error Error::from_chain(std::vector<std::string> chain, std::optional<std::string> backtrace) {
  Error e;
  // The chain must hold at least one text, because text() and fatal_report() read its front
  // unchecked.
  if (chain.empty()) chain.emplace_back();
  e.chain_ = std::move(chain);
  e.backtrace_ = std::move(backtrace);
  return e;
}

Error Error::context(std::string text) && {
  chain_.insert(chain_.begin(), std::move(text));
  return std::move(*this);
}

Error Error::context(std::string text) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(text));
}

std::string Error::one_line() const {
  std::string out;
  for (std::size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

std::string Error::fatal_report() const {
  std::string out = "Error: " + chain_.front();
  if (chain_.size() > 1) {
    out += "\n\nCaused by:";
    if (chain_.size() == 2) {
      out += "\n    ";
      append_indented(out, chain_[1], 4);
    } else {
      // Causes are numbered from 0 once there are two or more. The number takes five columns and
      // ": " two more, so continuation lines are indented by 7 to line up.
      for (std::size_t i = 1; i < chain_.size(); ++i) {
        char num[32];
        std::snprintf(num, sizeof num, "\n%5zu: ", i - 1);
        out += num;
        append_indented(out, chain_[i], 7);
      }
    }
  }
  if (backtrace_) {
    std::string trace = *backtrace_;
    while (!trace.empty() && std::strchr(" \t\r\n", trace.back())) trace.pop_back();
    out += "\n\n";
    if (trace.rfind("stack backtrace:", 0) == 0) {
      trace[0] = 'S';
    } else {
      out += "Stack backtrace:\n";
    }
    out += trace;
  }
  out += '\n';
  return out;
}

bool backtrace_decision(const char* lib_value, const char* general_value) {
  // The library variable decides alone when set: "0" turns traces off even if the general one is
  // "1".
  if (lib_value) return std::strcmp(lib_value, "0") != 0;
  if (general_value) return std::strcmp(general_value, "0") != 0;
  return false;
}

bool backtraces_enabled() {
  static const bool enabled = backtrace_decision(std::getenv("QUILLSTREAM_RELAY_LIB_BACKTRACE"),
                                                 std::getenv("QUILLSTREAM_RELAY_BACKTRACE"));
  return enabled;
}

std::string display_path(std::string_view s) {
  // Replace each maximal invalid UTF-8 subsequence with U+FFFD.
  std::string out;
  std::size_t i = 0;
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  while (i < n) {
    unsigned char c = b[i];
    std::size_t len = 0;
    // Bounds for the second byte, narrowed for some lead bytes: E0 and F0 exclude overlong forms,
    // ED excludes surrogates, and F4 excludes values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) { len = 3; lo = 0xA0; }
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) len = 3;
    else if (c == 0xED) { len = 3; hi = 0x9F; }
    else if (c == 0xF0) { len = 4; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) { len = 4; hi = 0x8F; }
    if (len == 0) { out += "\xEF\xBF\xBD"; ++i; continue; }
    // Counts the bytes that fit the sequence so far. For E2 82 41 it stops at 2, so those two
    // bytes become one U+FFFD and 41 is read afresh as "A".
    std::size_t j = 1;
    for (; j < len && i + j < n; ++j) {
      unsigned char cc = b[i + j];
      unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (cc < l || cc > h) break;
    }
    if (j == len) { out.append(s.substr(i, len)); i += len; }
    else { out += "\xEF\xBF\xBD"; i += j; }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) { return display_path(bytes) == bytes; }

}  // namespace qs
