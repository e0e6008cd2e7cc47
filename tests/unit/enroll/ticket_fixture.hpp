// Builds tickets and tokens for tests, slot by slot through the generated
// builder, so that each test can leave out or damage exactly one part.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <capnp/message.h>
#include <capnp/serialize-packed.h>
#include <kj/io.h>

#include "enroll/token.hpp"
#include "p2p/endpoint_id.hpp"
#include "schema/ticket.capnp.h"

namespace qs::enroll::testing {

// Returns a real public key and drops the secret half: the decoder refuses an id that is not a
// point on the curve, so arbitrary bytes would not do.
inline std::array<std::uint8_t, 32> fresh_endpoint_id() {
  // A repeated call returns 1 and is fine; only a negative result is a failure.
  if (sodium_init() < 0) std::abort();
  std::array<std::uint8_t, 32> pk;
  std::array<std::uint8_t, 64> sk;
  crypto_sign_keypair(pk.data(), sk.data());
  return pk;
}

// Holds raw bytes, text and a plain number where a valid ticket has stricter rules, so a test can
// ask for a 31-byte id or access mode 2.
struct TicketSpec {
  std::vector<std::uint8_t> id;
  std::vector<std::string> relay_urls;
  std::vector<std::string> direct_addresses;
  std::vector<std::uint8_t> secret{'s', '3', 'c', 'r', 'e', 't'};
  std::uint64_t expires_at = 4'000'000'000;
  std::uint16_t access_mode = 0;
};

// The id is set here because an empty one is malformed; this spec decodes as it stands.
inline TicketSpec default_spec() {
  TicketSpec s;
  auto id = fresh_endpoint_id();
  s.id.assign(id.begin(), id.end());
  s.direct_addresses = {"127.0.0.1:4433"};
  return s;
}

inline std::vector<std::uint8_t> packed(capnp::MessageBuilder& builder) {
  kj::VectorOutputStream out;
  capnp::writePackedMessage(out, builder);
  auto a = out.getArray();
  return {a.begin(), a.end()};
}

// Checks nothing: wrong lengths and the cast access mode go into the message as given, for the
// decoder to refuse.
inline std::vector<std::uint8_t> ticket_bytes(const TicketSpec& s) {
  capnp::MallocMessageBuilder builder;
  auto t = builder.initRoot<qs::schema::Ticket>();
  t.setAccessMode(static_cast<qs::schema::AccessMode>(s.access_mode));
  t.setExpiresAt(s.expires_at);
  t.setEndpointId(kj::arrayPtr(s.id.data(), s.id.size()));
  auto urls = t.initRelayUrls(static_cast<unsigned>(s.relay_urls.size()));
  for (unsigned i = 0; i < s.relay_urls.size(); ++i) urls.set(i, s.relay_urls[i]);
  auto addrs = t.initDirectAddresses(static_cast<unsigned>(s.direct_addresses.size()));
  for (unsigned i = 0; i < s.direct_addresses.size(); ++i) addrs.set(i, s.direct_addresses[i]);
  t.setSecret(kj::arrayPtr(s.secret.data(), s.secret.size()));
  return packed(builder);
}

// Takes bytes, so that a ticket not built from a spec can be wrapped as well.
inline std::string token_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(kTicketKind) + p2p::base32_encode(bytes.data(), bytes.size(), true);
}

inline std::string token_of(const TicketSpec& s) { return token_of(ticket_bytes(s)); }

}  // namespace qs::enroll::testing
