// OpenSSH key formats on untrusted bytes: certificate blobs, one-line public
// keys and openssh-key-v1 private key files. What parses must encode back to
// the same thing.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "core/sshkey.hpp"

namespace sk = qs::sshkey;

namespace {

void certificate(std::span<const std::uint8_t> blob) {
  auto cert = sk::parse_certificate(blob);
  if (!cert) {
    QS_FUZZ_CHECK(!cert.error().text().empty());
    return;
  }
  QS_FUZZ_CHECK(cert->blob.size() == blob.size());
  QS_FUZZ_CHECK(cert->signed_length <= cert->blob.size());
  QS_FUZZ_CHECK(cert->type.starts_with(cert->key_type));
  auto key_type = sk::blob_type(cert->key_blob);
  QS_FUZZ_CHECK(key_type && *key_type == cert->key_type);
  if (auto signer = sk::ed25519_signature_key(*cert)) (void)sk::verify(*cert);
}

void public_key_line(std::string_view line) {
  auto key = sk::parse_public_key_text(line);
  if (!key) return;
  auto again = sk::parse_public_key_text(sk::public_key_text(key->type, key->blob, key->comment));
  QS_FUZZ_CHECK(again);
  QS_FUZZ_CHECK(again->type == key->type && again->blob == key->blob);
  auto type = sk::blob_type(key->blob);
  QS_FUZZ_CHECK(type && *type == key->type);
}

void private_key_file(std::string_view text) {
  auto info = sk::read_key_file_info(text);
  if (info) {
    auto type = sk::blob_type(info->public_blob);
    QS_FUZZ_CHECK(type && *type == info->type);
  }
  auto key = sk::decode_private_key(text);
  if (!key) return;
  // What the full decoder reads, the header reader reads the same way.
  QS_FUZZ_CHECK(info);
  QS_FUZZ_CHECK(info->type == sk::kEd25519 && info->comment == key->comment);
  QS_FUZZ_CHECK(info->public_blob == sk::ed25519_public_blob(key->key.public_key()));
  const auto encoded = sk::encode_private_key(key->key, key->comment);
  auto again = sk::decode_private_key(std::string_view(encoded.data(), encoded.size()));
  QS_FUZZ_CHECK(again);
  QS_FUZZ_CHECK(again->key.public_key() == key->key.public_key());
  QS_FUZZ_CHECK(again->comment == key->comment);
}

void base64(std::string_view text) {
  auto bytes = sk::base64_decode(text);
  if (!bytes) return;
  QS_FUZZ_CHECK(sk::base64_encode(*bytes) == text);
}

}  // namespace

// The first byte picks the reader, the rest is its input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: certificate(rest); break;
    case 1: public_key_line(sk::as_text(rest)); break;
    case 2: private_key_file(sk::as_text(rest)); break;
    case 3: base64(sk::as_text(rest)); break;
  }
  return 0;
}
