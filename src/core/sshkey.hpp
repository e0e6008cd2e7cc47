// OpenSSH key and certificate formats: the SSH wire encoding, Ed25519 keys,
// public key text and fingerprints, the openssh-key-v1 private key file and
// OpenSSH certificates (*-cert-v01@openssh.com).
//
// Everything here reads untrusted bytes: every read is bounds-checked and a
// malformed input gives an error value naming what was wrong.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace qs::sshkey {

// Allocator that overwrites memory with zero bytes before releasing it.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept;
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

void wipe(void* data, std::size_t size) noexcept;

template <class T>
void WipingAllocator<T>::deallocate(T* p, std::size_t n) noexcept {
  wipe(p, n * sizeof(T));
  std::allocator<T>().deallocate(p, n);
}

using Bytes = std::vector<std::uint8_t>;
// Bytes that are wiped when released (private keys and texts holding them).
using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;
// Text holding secrets; wiped when released (longer than any short-string
// buffer whenever it holds a key).
using SecretString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

inline std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---- SSH wire encoding ------------------------------------------------------

// Reads big-endian integers and length-prefixed strings from a byte range.
// `what` names the field in error texts.
class WireReader {
 public:
  explicit WireReader(std::span<const std::uint8_t> data) : data_(data) {}

  Result<std::uint32_t> u32(std::string_view what);
  Result<std::uint64_t> u64(std::string_view what);
  Result<std::span<const std::uint8_t>> string(std::string_view what);
  // A string whose length must be exactly `size`.
  Result<std::span<const std::uint8_t>> string_of(std::size_t size, std::string_view what);
  Result<std::span<const std::uint8_t>> raw(std::size_t size, std::string_view what);
  // Fails unless every byte has been read.
  Result<void> expect_end(std::string_view what) const;

  std::size_t offset() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Builds an SSH wire encoding. The buffer is wiped when released, so the
// writer may hold private key material.
class WireWriter {
 public:
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void string(std::span<const std::uint8_t> s);
  void string(std::string_view s) { string(as_bytes(s)); }
  void raw(std::span<const std::uint8_t> s);

  const SecretBytes& bytes() const { return buf_; }
  SecretBytes take() { return std::move(buf_); }

 private:
  SecretBytes buf_;
};

// ---- base64 and hashes --------------------------------------------------------

std::string base64_encode(std::span<const std::uint8_t> data);
// Standard padded base64; whitespace is not accepted.
Result<Bytes> base64_decode(std::string_view text);

// "SHA256:" followed by the unpadded base64 of the SHA-256 of a key blob.
std::string fingerprint(std::span<const std::uint8_t> key_blob);

// ---- Ed25519 keys -------------------------------------------------------------

inline constexpr std::string_view kEd25519 = "ssh-ed25519";

using Ed25519PublicKey = std::array<std::uint8_t, 32>;

// An Ed25519 key pair; the seed is wiped when the pair is destroyed.
class Ed25519KeyPair {
 public:
  static Result<Ed25519KeyPair> from_seed(std::span<const std::uint8_t> seed);
  // A new pair from 32 bytes of the system's secure random generator.
  static Result<Ed25519KeyPair> generate();

  Ed25519KeyPair(const Ed25519KeyPair& other) = default;
  Ed25519KeyPair& operator=(const Ed25519KeyPair& other) = default;
  ~Ed25519KeyPair();

  std::span<const std::uint8_t, 32> seed() const { return seed_; }
  const Ed25519PublicKey& public_key() const { return public_; }
  // Signs `message` (used to make test certificates and by callers that sign).
  std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const;

 private:
  Ed25519KeyPair() = default;
  std::array<std::uint8_t, 32> seed_{};
  Ed25519PublicKey public_{};
};

// The wire encoding of an Ed25519 public key: string "ssh-ed25519", string key.
Bytes ed25519_public_blob(const Ed25519PublicKey& key);

// A key in OpenSSH one-line form: "<type> <base64 blob>[ <comment>]".
struct PublicKeyText {
  std::string type;
  Bytes blob;
  std::string comment;
};

// "<type> <base64>" and, when the comment is not empty, " <comment>".
std::string public_key_text(std::string_view type, std::span<const std::uint8_t> blob,
                            std::string_view comment);
// Parses the one-line form; the type must equal the type named inside the blob.
Result<PublicKeyText> parse_public_key_text(std::string_view line);
// The type name a key blob starts with.
Result<std::string> blob_type(std::span<const std::uint8_t> blob);

// ---- OpenSSH private key file ------------------------------------------------------

struct PrivateKey {
  Ed25519KeyPair key;
  std::string comment;
};

// The unencrypted openssh-key-v1 file text: PEM armour, base64 lines of 70
// characters, LF line ends.
SecretString encode_private_key(const Ed25519KeyPair& key, std::string_view comment);
// Reads an unencrypted openssh-key-v1 file holding one Ed25519 key.
Result<PrivateKey> decode_private_key(std::string_view text);

// What an unencrypted openssh-key-v1 file tells about its one key without
// checking the key material: the type, the public key blob and the comment.
// Reads Ed25519, RSA and ECDSA keys.
struct KeyFileInfo {
  std::string type;
  Bytes public_blob;
  std::string comment;
};
Result<KeyFileInfo> read_key_file_info(std::string_view text);

// ---- OpenSSH certificates ----------------------------------------------------------

inline constexpr std::uint32_t kUserCert = 1;
inline constexpr std::uint32_t kHostCert = 2;

struct CertField {
  std::string name;
  Bytes data;
};

struct Certificate {
  std::string type;        // e.g. "ssh-ed25519-cert-v01@openssh.com"
  std::string key_type;    // the certified key's plain type, e.g. "ssh-ed25519"
  Bytes nonce;
  Bytes key_blob;          // the certified key as a plain public key blob
  std::uint64_t serial = 0;
  std::uint32_t cert_type = 0;
  std::string key_id;
  std::vector<std::string> principals;
  std::uint64_t valid_after = 0;
  std::uint64_t valid_before = 0;
  std::vector<CertField> critical_options;
  std::vector<CertField> extensions;
  Bytes reserved;
  std::string signature_key_type;
  Bytes signature_key;     // blob of the signing key
  Bytes signature;         // signature blob
  Bytes blob;              // the whole certificate
  std::size_t signed_length = 0;  // bytes of `blob` covered by the signature
};

Result<Certificate> parse_certificate(std::span<const std::uint8_t> blob);
// The 32 bytes of the signing key when it is a plain Ed25519 key.
Result<Ed25519PublicKey> ed25519_signature_key(const Certificate& cert);
// Checks the signature over the signed part; only Ed25519 signing keys.
Result<void> verify(const Certificate& cert);

}  // namespace qs::sshkey
