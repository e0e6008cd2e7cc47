// Building client packets and reading server packets in SFTP tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qs::testing {

// Builds packet bytes field by field and reads such fields back, integers big-endian and strings
// behind a 32-bit length. A Wire starts from the type byte and its appends chain in wire order;
// the packet's length is worked out only when packet() is called. Reader takes fields off the
// front of a view it does not own, so the bytes must outlive it.
class Wire {
 public:
  explicit Wire(std::uint8_t type) { body_.push_back(static_cast<char>(type)); }
  Wire& u32(std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) body_.push_back(static_cast<char>((v >> s) & 0xFF));
    return *this;
  }
  Wire& u64(std::uint64_t v) { return u32(static_cast<std::uint32_t>(v >> 32)).u32(static_cast<std::uint32_t>(v)); }
  Wire& str(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    body_.append(s);
    return *this;
  }
  Wire& raw(std::string_view s) {
    body_.append(s);
    return *this;
  }
  // Type byte and payload, without the length field.
  const std::string& body() const { return body_; }
  // The whole packet with its length field.
  std::string packet() const {
    std::string out;
    // Counts the type byte but not the length field itself: a type and one u32 give 5.
    const auto n = static_cast<std::uint32_t>(body_.size());
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((n >> s) & 0xFF));
    return out + body_;
  }

 private:
  std::string body_;
};

// Reads fields of a server packet in order.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}
  std::uint8_t u8() {
    auto v = static_cast<std::uint8_t>(rest_.at(0));
    rest_.remove_prefix(1);
    return v;
  }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    // The cast stops a negative char from setting the higher bits.
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(rest_.at(i));
    rest_.remove_prefix(4);
    return v;
  }
  std::uint64_t u64() {
    std::uint64_t hi = u32();
    // A separate statement fixes the order of the two reads.
    return (hi << 32) | u32();
  }
  std::string str() {
    auto n = u32();
    std::string s(rest_.substr(0, n));
    // substr() cuts n down to what is left, so a short field shows here.
    if (s.size() != n) throw std::out_of_range("short string");
    rest_.remove_prefix(n);
    return s;
  }
  bool empty() const { return rest_.empty(); }
  std::size_t left() const { return rest_.size(); }

 private:
  std::string_view rest_;
};

}  // namespace qs::testing
