/*
 * Checks that an identity derived from a 32-byte seed can be written as hex or base32 and read
 * back as the same endpoint id, and that malformed texts are refused with a reason that fits the
 * mistake. The last test runs the base32 codec on its own against fixed pairs. The tests share no
 * state, and fixed seeds give the same keys on each run.
 */
#include "p2p/endpoint_id.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qs::p2p {
namespace {

std::array<std::uint8_t, 32> seed_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> s{};
  s.fill(b);
  return s;
}

TEST(EndpointId, SeedGivesStableKeyAndBothTextFormsParse) {
  const auto a = Identity::from_seed(seed_of(7));
  const auto b = Identity::from_seed(seed_of(7));
  EXPECT_EQ(a.id, b.id);
  EXPECT_NE(a.id, Identity::from_seed(seed_of(8)).id);
  const std::string hex = a.id.to_hex();
  ASSERT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto from_hex = parse_endpoint_id(hex);
  ASSERT_TRUE(from_hex.ok()) << from_hex.error().one_line();
  EXPECT_EQ(*from_hex, a.id);

  const std::string b32 = a.id.to_base32();
  // 256 bits at 5 bits per character need 52 characters, because 51 hold only 255.
  ASSERT_EQ(b32.size(), 52u);
  std::string upper = b32;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& text : {b32, upper}) {
    auto r = parse_endpoint_id(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().one_line();
    EXPECT_EQ(*r, a.id);
  }
}

TEST(EndpointId, BadTextsAreRefusedWithAReason) {
  const auto id = Identity::from_seed(seed_of(1)).id;
  std::string upper_hex = id.to_hex();
  for (auto& c : upper_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string b32 = id.to_base32();
  // The last base32 character carries 4 unused bits; 'b' sets one.
  std::string trailing = b32;
  trailing.back() = trailing.back() == 'a' ? 'b' : 'a';
  // y = 2 is not on the curve.
  const std::string not_a_point = "02" + std::string(62, '0');
  // The length decides which reason comes back: 48 base32 characters are 240 bits, exactly 30
  // bytes, so the error can name the size. 51 characters are 255 bits, or 31 bytes with 7 bits
  // over, which no whole number of bytes encodes to.
  const struct {
    std::string text;
    std::string why;
  } cases[] = {
      {"", "gives 0 bytes"},
      {upper_hex, "lowercase hexadecimal"},
      {id.to_hex().substr(0, 63) + "g", "lowercase hexadecimal"},
      {b32 + "=", "neither"},
      {b32.substr(0, 51), "neither"},
      {b32.substr(0, 48), "gives 30 bytes"},
      {trailing, "neither"},
      {not_a_point, "not a valid Ed25519 public key"},
      {std::string(64, '0'), "not a valid Ed25519 public key"},
  };
  for (const auto& c : cases) {
    auto r = parse_endpoint_id(c.text);
    ASSERT_FALSE(r.ok()) << "accepted: '" << c.text << "'";
    EXPECT_NE(r.error().one_line().find(c.why), std::string::npos) << c.text << " -> " << r.error().one_line();
    EXPECT_EQ(r.error().one_line().rfind("invalid endpoint id", 0), 0u);
  }
}

TEST(Base32, KnownVectors) {
  const struct {
    std::string plain, encoded;
  } cases[] = {{"", ""}, {"f", "MY"}, {"fo", "MZXQ"}, {"foo", "MZXW6"}, {"foob", "MZXW6YQ"},
               {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"}};
  for (const auto& c : cases) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(c.plain.data());
    EXPECT_EQ(base32_encode(data, c.plain.size(), false), c.encoded);
    auto d = base32_decode(c.encoded);
    ASSERT_TRUE(d.has_value()) << c.encoded;
    EXPECT_EQ(std::string(d->begin(), d->end()), c.plain);
  }
  // The decoder is strict: lowercase and padding are refused, and a single character carries 5
  // bits, too few for a byte.
  EXPECT_FALSE(base32_decode("mzxw6").has_value());
  EXPECT_FALSE(base32_decode("MZXW6===").has_value());
  EXPECT_FALSE(base32_decode("M").has_value());
}

}  // namespace
}  // namespace qs::p2p
