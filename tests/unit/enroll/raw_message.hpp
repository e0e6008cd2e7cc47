// Cap'n Proto messages written word by word, to pin exact bytes and to build
// messages the generated code would never produce.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qs::enroll::testing {

using Words = std::vector<std::uint64_t>;

// Struct pointer: `offset` words from the end of the pointer.
constexpr std::uint64_t struct_ptr(std::int32_t offset, std::uint16_t data_words, std::uint16_t pointers) {
  return (std::uint64_t{pointers} << 48) | (std::uint64_t{data_words} << 32) |
         (static_cast<std::uint64_t>(static_cast<std::uint32_t>(offset) << 2));
}

// List pointer to `count` bytes (Text counts its zero byte).
constexpr std::uint64_t byte_list_ptr(std::int32_t offset, std::uint32_t count) {
  return (std::uint64_t{count} << 35) | (std::uint64_t{2} << 32) |
         (static_cast<std::uint64_t>(static_cast<std::uint32_t>(offset) << 2)) | 1;
}

// The words holding `bytes` (plus a zero byte for Text), zero-padded.
inline Words blob_words(const std::string& bytes, bool text) {
  std::string b = bytes;
  if (text) b.push_back('\0');
  Words w((b.size() + 7) / 8, 0);
  if (!b.empty()) std::memcpy(w.data(), b.data(), b.size());
  return w;
}

inline void append(Words& to, const Words& more) { to.insert(to.end(), more.begin(), more.end()); }

// One frame: length prefix, one-segment table, the segment.
inline std::vector<std::uint8_t> frame_of(const Words& segment) {
  const std::uint32_t n = static_cast<std::uint32_t>(8 + segment.size() * 8);
  std::vector<std::uint8_t> out(4 + n);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * i));
  const std::uint32_t table[2] = {0, static_cast<std::uint32_t>(segment.size())};
  std::memcpy(out.data() + 4, table, 8);
  if (!segment.empty()) std::memcpy(out.data() + 12, segment.data(), segment.size() * 8);
  return out;
}

}  // namespace qs::enroll::testing
