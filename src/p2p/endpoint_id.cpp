/*
 * Turns 32-byte Ed25519 public keys into text and back, and makes the key pairs behind them.
 * parse_endpoint_id picks its decoder by length alone, fills one byte array from either form and
 * then runs a single curve-point check on it. The parser and both Identity factories initialise
 * libsodium before they use it; random() draws a seed and leaves the rest to from_seed().
 */
#include "p2p/endpoint_id.hpp"

#include <sodium.h>

#include <fmt/format.h>

namespace qs::p2p {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// The static local runs sodium_init() once, on the first call, even when several threads arrive
// together.
void ensure_sodium() {
  static const int rc = sodium_init();
  (void)rc;
}

}  // namespace

std::string base32_encode(const std::uint8_t* data, std::size_t size, bool lowercase) {
  std::string out;
  out.reserve((size * 8 + 4) / 5);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < size; ++i) {
    acc = (acc << 8) | data[i];
    bits += 8;
    // Fewer than 5 bits carry over between bytes, so at most 12 bits of acc matter and older ones
    // may shift out. The byte 0xff gives 11111 (index 31, '7') and leaves 111.
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(acc >> bits) & 31]);
    }
  }
  // The rest is filled with zeros on the right: 111 becomes 11100, index 28, '4', so 0xff encodes
  // as "74".
  if (bits > 0) out.push_back(kAlphabet[(acc << (5 - bits)) & 31]);
  if (lowercase) {
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text) {
  // Lengths whose last group leaves 1, 3 or 6 characters cannot come from
  // whole bytes.
  const std::size_t rem = text.size() % 8;
  if (rem == 1 || rem == 3 || rem == 6) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 5 / 8);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= '2' && c <= '7') v = c - '2' + 26;
    else return std::nullopt;
    acc = (acc << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Refusing leftover one bits keeps one text per byte string: "74" is read, while "75" leaves 01
  // over and fails.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string EndpointId::to_hex() const {
  char buf[65];
  sodium_bin2hex(buf, sizeof buf, bytes_.data(), bytes_.size());
  return std::string(buf, 64);
}

std::string EndpointId::to_base32() const { return base32_encode(bytes_.data(), bytes_.size(), true); }

Result<EndpointId> parse_endpoint_id(std::string_view text) {
  ensure_sodium();
  EndpointId::Bytes bytes{};
  if (text.size() == 64) {
    for (std::size_t i = 0; i < 32; ++i) {
      int v = 0;
      for (int k = 0; k < 2; ++k) {
        const char c = text[2 * i + k];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else return Error(fmt::format("invalid endpoint id: '{}' is not a lowercase hexadecimal digit", c));
        v = v * 16 + d;
      }
      bytes[i] = static_cast<std::uint8_t>(v);
    }
  } else {
    std::string upper(text);
    for (auto& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    auto decoded = base32_decode(upper);
    if (!decoded)
      return Error(fmt::format("invalid endpoint id: {} characters are neither 64 hexadecimal digits nor base32",
                               text.size()));
    if (decoded->size() != 32)
      return Error(fmt::format("invalid endpoint id: base32 text gives {} bytes instead of 32", decoded->size()));
    std::copy(decoded->begin(), decoded->end(), bytes.begin());
  }
  // Both branches check only characters and length; this refuses 32-byte values that are no usable
  // curve point.
  if (crypto_core_ed25519_is_valid_point(bytes.data()) != 1)
    return Error("invalid endpoint id: not a valid Ed25519 public key");
  return EndpointId(bytes);
}

Identity Identity::from_seed(const std::array<std::uint8_t, 32>& seed) {
  ensure_sodium();
  Identity id;
  id.seed = seed;
  EndpointId::Bytes pk{};
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk.data(), sk, seed.data());
  // The seed is enough to derive the secret key again, so the expanded copy on the stack is wiped.
  sodium_memzero(sk, sizeof sk);
  id.id = EndpointId(pk);
  return id;
}

Identity Identity::random() {
  ensure_sodium();
  std::array<std::uint8_t, 32> seed{};
  randombytes_buf(seed.data(), seed.size());
  return from_seed(seed);
}

}  // namespace qs::p2p
