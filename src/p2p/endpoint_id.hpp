// Endpoint ids: the 32-byte Ed25519 public key that names a peer on the
// peer-to-peer transport.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace qs::p2p {

class EndpointId {
 public:
  using Bytes = std::array<std::uint8_t, 32>;

  EndpointId() = default;
  // No check: callers pass keys they derived themselves.
  explicit EndpointId(const Bytes& bytes) : bytes_(bytes) {}

  const Bytes& bytes() const { return bytes_; }
  // 64 lowercase hexadecimal digits.
  std::string to_hex() const;
  // Lowercase RFC 4648 base32 without padding (52 characters): the form
  // used in DNS names, where a label holds at most 63 characters.
  std::string to_base32() const;

  auto operator<=>(const EndpointId&) const = default;

 private:
  Bytes bytes_{};
};

// Reads an endpoint id: exactly 64 characters are lowercase hexadecimal;
// any other length is upper-cased (ASCII) and read as RFC 4648 base32
// without padding, which must give 32 bytes. Either way the bytes must be
// a valid Ed25519 public key.
Result<EndpointId> parse_endpoint_id(std::string_view text);

// RFC 4648 base32 without padding. decode accepts upper-case letters only
// and rejects padding and non-zero trailing bits.
std::string base32_encode(const std::uint8_t* data, std::size_t size, bool lowercase);
std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text);

// The Ed25519 key pair of a local endpoint.
struct Identity {
  std::array<std::uint8_t, 32> seed{};
  EndpointId id;
  static Identity from_seed(const std::array<std::uint8_t, 32>& seed);
  static Identity random();
};

}  // namespace qs::p2p
