/*
 * Runs bytes through libsodium's crypto_shorthash under one process-wide key made on first use.
 * Hashes differ from run to run, so they must not outlive the process.
 */
#include "relay/keyed_hash.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace qs::relay {
namespace {

const std::array<unsigned char, crypto_shorthash_KEYBYTES>& key() {
  // Concurrent first callers wait for this initialiser, so they all get the same key.
  static const auto k = [] {
    std::array<unsigned char, crypto_shorthash_KEYBYTES> out{};
    if (sodium_init() < 0) std::abort();
    randombytes_buf(out.data(), out.size());
    return out;
  }();
  return k;
}

}  // namespace

std::size_t keyed_hash_bytes(const void* data, std::size_t size) {
  std::array<unsigned char, crypto_shorthash_BYTES> out;
  crypto_shorthash(out.data(), static_cast<const unsigned char*>(data), size, key().data());
  std::uint64_t v;
  std::memcpy(&v, out.data(), sizeof v);
  return static_cast<std::size_t>(v);
}

std::size_t KeyedHash::operator()(const boost::asio::ip::address& a) const {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return keyed_hash_bytes(b.data(), b.size());
  }
  // IPv6 keys carry a marker byte so they never equal an IPv4 key's input.
  auto b = a.to_v6().to_bytes();
  // One marker byte plus the 16 address bytes. The scope id is left out: fe80::1%1 and fe80::1%2
  // hash alike, and key equality tells them apart.
  std::array<unsigned char, 17> in{};
  in[0] = 6;
  std::memcpy(in.data() + 1, b.data(), b.size());
  return keyed_hash_bytes(in.data(), in.size());
}

}  // namespace qs::relay
