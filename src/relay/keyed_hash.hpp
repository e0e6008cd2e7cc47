// Hashing with a key drawn at random once per process (SipHash), so clients
// cannot choose inputs that collide.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace qs::relay {

std::size_t keyed_hash_bytes(const void* data, std::size_t size);

struct KeyedHash {
  std::size_t operator()(std::string_view s) const { return keyed_hash_bytes(s.data(), s.size()); }
  std::size_t operator()(const std::string& s) const { return keyed_hash_bytes(s.data(), s.size()); }
  std::size_t operator()(std::uint32_t v) const { return keyed_hash_bytes(&v, sizeof v); }
  std::size_t operator()(const boost::asio::ip::address& a) const;
};

}  // namespace qs::relay
