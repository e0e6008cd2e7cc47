// Certificate logins: the checks that make a signing key a proven machine.
#include <chrono>

#include "core/sshkey.hpp"
#include "relay/server.hpp"

namespace qs::relay {
namespace {

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

}  // namespace

std::optional<std::uint64_t> unix_now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  if (secs.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(secs.count());
}

Result<CertificateCheck> check_user_certificate(std::string_view blob, std::optional<std::uint64_t> now) {
  auto cert = sshkey::parse_certificate(sshkey::as_bytes(blob));
  if (!cert.ok()) return std::move(cert).error();
  auto signer = sshkey::ed25519_signature_key(*cert);
  if (!signer.ok()) return Error("the signing key is not an Ed25519 key");
  if (cert->cert_type != sshkey::kUserCert) return Error("not a user certificate");
  if (!now) return Error("the clock reads a time before 1970");
  if (auto v = sshkey::verify(*cert); !v.ok()) return std::move(v).error();
  if (!(cert->valid_after <= *now && *now < cert->valid_before)) return Error("the certificate is not valid now");
  CertificateCheck out;
  out.daemon_id = hex(*signer);
  out.key_id = cert->key_id;
  out.key_type = cert->key_type;
  out.key_blob.assign(sshkey::as_text(cert->key_blob));
  return out;
}

bool certificate_usable_for_query(std::string_view blob, std::optional<std::uint64_t> now) {
  auto cert = sshkey::parse_certificate(sshkey::as_bytes(blob));
  if (!cert.ok() || !now) return false;
  // What a library checking certificates itself would refuse up front: a bad
  // signature, or a validity period that does not contain now.
  if (!sshkey::verify(*cert).ok()) return false;
  return cert->valid_after <= *now && *now <= cert->valid_before;
}

}  // namespace qs::relay
