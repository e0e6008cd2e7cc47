/*
 * Gives each QUIC connection a TLS 1.3 session from GnuTLS in which both sides identify themselves
 * by a raw Ed25519 key instead of a certificate chain. load_credentials turns the endpoint's
 * identity into one credential, which setup_tls then attaches to the session of each connection,
 * so it has to run first. During the handshake GnuTLS calls verify_peer, which finds the
 * connection's Core through the session pointer and leaves either remote_id or the text of
 * verify_failure there.
 */
#include "p2p/transport/tls.hpp"

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "p2p/transport/connection.hpp"
#include "p2p/transport/endpoint.hpp"

namespace qs::p2p {

using Core = Connection::Core;

namespace {

// Raw keys must be allowed here for both client and server, besides the flag given to gnutls_init.
// The TLS 1.3 compatibility mode is off because QUIC does not permit it.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:"
    "+GROUP-SECP256R1:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:-SIGN-ALL:+SIGN-EDDSA-ED25519:"
    "%DISABLE_TLS13_COMPAT_MODE:%SERVER_PRECEDENCE";

// load_credentials puts these bytes before its own key and verify_peer demands the same bytes from
// the peer, so a change here would shut out endpoints that still use the old ones.
constexpr std::uint8_t kSpkiPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
constexpr std::uint8_t kPkcs8Prefix[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                         0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

void gnutls_log(int level, const char* msg) {
  std::string_view text(msg);
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  log::bridge(level <= 2 ? log::Level::Debug : log::Level::Trace, kLogTarget, text);
}

// Certificate check of both sides: a raw Ed25519 public key; the dialer
// also requires the key it dialed.
int verify_peer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* c = static_cast<Core*>(ref->user_data);
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) {
    c->verify_failure = "peer did not present a raw public key";
    return -1;
  }
  unsigned int n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  // The size must be exactly 12 + 32 = 44 bytes. It is tested before the contents, which keeps the
  // comparison and the key copy below within the peer's data.
  if (!certs || n != 1 || certs[0].size != sizeof kSpkiPrefix + 32 ||
      std::memcmp(certs[0].data, kSpkiPrefix, sizeof kSpkiPrefix) != 0) {
    c->verify_failure = "peer key is not an Ed25519 key";
    return -1;
  }
  EndpointId::Bytes key{};
  std::memcpy(key.data(), certs[0].data + sizeof kSpkiPrefix, 32);
  // The listening side has no expected key: it accepts any Ed25519 key and learns from it who is
  // calling.
  if (c->is_client && EndpointId(key) != c->expected) {
    c->verify_failure = "peer key does not match the dialed endpoint id";
    return -1;
  }
  if (!c->is_client) {
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(session, &proto) != 0) {
      c->verify_failure = "peer offered no accepted protocol";
      return -1;
    }
  }
  // Set only after the checks above have passed, so a refused peer leaves no identity behind.
  c->remote_id = EndpointId(key);
  return 0;
}

}  // namespace

Result<void> init_tls_library(bool trace) {
  // The static makes the call run once, even with several threads, and keeps its result, so later
  // calls report the same failure.
  static const int gnutls_rc = gnutls_global_init();
  if (gnutls_rc < 0) return Error(fmt::format("initialising GnuTLS: {}", gnutls_strerror(gnutls_rc)));
  if (log::enabled(log::Level::Debug, kLogTarget)) {
    gnutls_global_set_log_function(gnutls_log);
    gnutls_global_set_log_level(trace ? 4 : 2);
  }
  return {};
}

// The endpoint's identity as the TLS key of every connection.
Result<void> Endpoint::Impl::load_credentials() {
  int rv = gnutls_certificate_allocate_credentials(&cred);
  if (rv < 0) return Error(fmt::format("allocating TLS credentials: {}", gnutls_strerror(rv)));
  std::uint8_t spki[sizeof kSpkiPrefix + 32];
  std::memcpy(spki, kSpkiPrefix, sizeof kSpkiPrefix);
  std::memcpy(spki + sizeof kSpkiPrefix, identity.id.bytes().data(), 32);
  std::uint8_t pkcs8[sizeof kPkcs8Prefix + 32];
  std::memcpy(pkcs8, kPkcs8Prefix, sizeof kPkcs8Prefix);
  std::memcpy(pkcs8 + sizeof kPkcs8Prefix, identity.seed.data(), 32);
  gnutls_datum_t spki_d{spki, sizeof spki};
  gnutls_datum_t key_d{pkcs8, sizeof pkcs8};
  rv = gnutls_certificate_set_rawpk_key_mem(cred, &spki_d, &key_d, GNUTLS_X509_FMT_DER, nullptr, 0, nullptr, 0, 0);
  // Wiped before rv is examined, so that the copy of the secret seed leaves the stack on the error
  // path too.
  sodium_memzero(pkcs8, sizeof pkcs8);
  if (rv < 0) return Error(fmt::format("loading the endpoint key: {}", gnutls_strerror(rv)));
  return {};
}

Result<void> Endpoint::Impl::setup_tls(Connection::Core& c) {
  const unsigned flags = (c.is_client ? GNUTLS_CLIENT : GNUTLS_SERVER) | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_TICKETS |
                         GNUTLS_NO_END_OF_EARLY_DATA;
  int rv = gnutls_init(&c.tls, flags);
  if (rv < 0) return Error(fmt::format("TLS session: {}", gnutls_strerror(rv)));
  const char* err = nullptr;
  rv = gnutls_priority_set_direct(c.tls, kPriority, &err);
  if (rv < 0) return Error(fmt::format("TLS priorities: {}", gnutls_strerror(rv)));
  rv = gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, cred);
  if (rv < 0) return Error(fmt::format("TLS credentials: {}", gnutls_strerror(rv)));
  rv = c.is_client ? ngtcp2_crypto_gnutls_configure_client_session(c.tls)
                   : ngtcp2_crypto_gnutls_configure_server_session(c.tls);
  if (rv != 0) return Error("configuring the TLS session for QUIC failed");
  // The dialer offers the protocols of this one connection, the listener those of the whole
  // endpoint. With the mandatory flag, a handshake without a common protocol fails.
  const auto& list = c.is_client ? c.alpns : alpns;
  std::vector<gnutls_datum_t> protos;
  for (const auto& a : list)
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
  rv = gnutls_alpn_set_protocols(c.tls, protos.data(), static_cast<unsigned>(protos.size()), GNUTLS_ALPN_MANDATORY);
  if (rv < 0) return Error(fmt::format("TLS protocols: {}", gnutls_strerror(rv)));
  // A TLS server gets no client key unless it asks for one, and verify_peer needs it for
  // remote_id.
  if (!c.is_client) gnutls_certificate_server_set_request(c.tls, GNUTLS_CERT_REQUIRE);
  gnutls_session_set_verify_function(c.tls, verify_peer);
  // The pointer is to the ngtcp2 reference, not to the Core, because ngtcp2's GnuTLS callbacks
  // read it in that form. It must stay at this address while the session lives.
  gnutls_session_set_ptr(c.tls, &c.ref);
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  return {};
}

}  // namespace qs::p2p
