#include "core/sshkey.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

// Binds the value of a Result to `var`, or returns its error.
#define SK_LET(var, expr)                                    \
  auto var##_result_ = (expr);                               \
  if (!var##_result_.ok()) return std::move(var##_result_).error(); \
  auto var = std::move(var##_result_).value()

namespace qs::sshkey {

namespace {

constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::size_t kPemLine = 70;
constexpr std::size_t kBlock = 8;  // cipher block size of "none"
constexpr std::string_view kBlanks = " \t\r\n";

Result<void> sodium_ready() {
  static const int status = sodium_init();
  if (status < 0) return Error("libsodium could not be initialised");
  return {};
}

// Base64 of `data` written into a wiping buffer (text form, no NUL).
SecretString base64_secret(std::span<const std::uint8_t> data) {
  const std::size_t cap = sodium_base64_encoded_len(data.size(), sodium_base64_VARIANT_ORIGINAL);
  SecretString out(cap, '\0');
  sodium_bin2base64(out.data(), cap, data.data(), data.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(cap - 1);
  return out;
}

// Decodes base64, skipping the characters in `ignore`, into a wiping buffer.
Result<SecretBytes> base64_decode_secret(std::string_view text, const char* ignore) {
  // libsodium's decoder takes bytes above 0x7f for alphabet letters: only
  // the standard alphabet, padding and the ignored characters may appear.
  const std::string_view skipped = ignore ? std::string_view(ignore) : std::string_view();
  for (char c : text) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '/' || c == '=';
    if (!letter && skipped.find(c) == std::string_view::npos) return Error("invalid base64");
  }
  SecretBytes out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), ignore, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return Error("invalid base64");
  }
  out.resize(len);
  return out;
}

bool is_blank(char c) { return kBlanks.find(c) != std::string_view::npos; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

void wipe(void* data, std::size_t size) noexcept { sodium_memzero(data, size); }

// ---- wire encoding ---------------------------------------------------------------

Result<std::span<const std::uint8_t>> WireReader::raw(std::size_t size, std::string_view what) {
  if (size > remaining()) {
    return Error(fmt::format("truncated {}: needs {} bytes, {} left", what, size, remaining()));
  }
  auto out = data_.subspan(pos_, size);
  pos_ += size;
  return out;
}

Result<std::uint32_t> WireReader::u32(std::string_view what) {
  SK_LET(b, raw(4, what));
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

Result<std::uint64_t> WireReader::u64(std::string_view what) {
  SK_LET(hi, u32(what));
  SK_LET(lo, u32(what));
  return std::uint64_t{hi} << 32 | lo;
}

Result<std::span<const std::uint8_t>> WireReader::string(std::string_view what) {
  SK_LET(len, u32(what));
  return raw(len, what);
}

Result<std::span<const std::uint8_t>> WireReader::string_of(std::size_t size, std::string_view what) {
  SK_LET(s, string(what));
  if (s.size() != size) return Error(fmt::format("{} has {} bytes, expected {}", what, s.size(), size));
  return s;
}

Result<void> WireReader::expect_end(std::string_view what) const {
  if (remaining() != 0) return Error(fmt::format("{} bytes of trailing data after {}", remaining(), what));
  return {};
}

void WireWriter::u32(std::uint32_t v) {
  const std::uint8_t b[4] = {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8),
                             std::uint8_t(v)};
  raw(b);
}

void WireWriter::u64(std::uint64_t v) {
  u32(std::uint32_t(v >> 32));
  u32(std::uint32_t(v));
}

void WireWriter::string(std::span<const std::uint8_t> s) {
  u32(std::uint32_t(s.size()));
  raw(s);
}

void WireWriter::raw(std::span<const std::uint8_t> s) {
  buf_.insert(buf_.end(), s.begin(), s.end());
}

// ---- base64 and hashes ----------------------------------------------------------------

std::string base64_encode(std::span<const std::uint8_t> data) {
  SecretString s = base64_secret(data);
  return std::string(s.data(), s.size());
}

Result<Bytes> base64_decode(std::string_view text) {
  SK_LET(secret, base64_decode_secret(text, nullptr));
  return Bytes(secret.begin(), secret.end());
}

std::string fingerprint(std::span<const std::uint8_t> key_blob) {
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, key_blob.data(), key_blob.size());
  std::string b64 = base64_encode(digest);
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

// ---- Ed25519 -------------------------------------------------------------------------

Result<Ed25519KeyPair> Ed25519KeyPair::from_seed(std::span<const std::uint8_t> seed) {
  QS_TRY(sodium_ready());
  if (seed.size() != 32) return Error(fmt::format("Ed25519 seed has {} bytes, expected 32", seed.size()));
  Ed25519KeyPair pair;
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
  if (crypto_sign_seed_keypair(pair.public_.data(), secret.data(), seed.data()) != 0) {
    wipe(secret.data(), secret.size());
    return Error("Ed25519 key pair could not be derived");
  }
  wipe(secret.data(), secret.size());
  std::copy(seed.begin(), seed.end(), pair.seed_.begin());
  return pair;
}

Result<Ed25519KeyPair> Ed25519KeyPair::generate() {
  QS_TRY(sodium_ready());
  std::array<std::uint8_t, 32> seed{};
  randombytes_buf(seed.data(), seed.size());
  auto pair = from_seed(seed);
  wipe(seed.data(), seed.size());
  return pair;
}

Ed25519KeyPair::~Ed25519KeyPair() { wipe(seed_.data(), seed_.size()); }

std::array<std::uint8_t, 64> Ed25519KeyPair::sign(std::span<const std::uint8_t> message) const {
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
  std::copy(seed_.begin(), seed_.end(), secret.begin());
  std::copy(public_.begin(), public_.end(), secret.begin() + 32);
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret.data());
  wipe(secret.data(), secret.size());
  return sig;
}

Bytes ed25519_public_blob(const Ed25519PublicKey& key) {
  WireWriter w;
  w.string(kEd25519);
  w.string(key);
  return Bytes(w.bytes().begin(), w.bytes().end());
}

// ---- public key text -------------------------------------------------------------------

std::string public_key_text(std::string_view type, std::span<const std::uint8_t> blob,
                            std::string_view comment) {
  std::string out = fmt::format("{} {}", type, base64_encode(blob));
  if (!comment.empty()) fmt::format_to(std::back_inserter(out), " {}", comment);
  return out;
}

Result<std::string> blob_type(std::span<const std::uint8_t> blob) {
  WireReader r(blob);
  SK_LET(type, r.string("key type"));
  return std::string(as_text(type));
}

Result<PublicKeyText> parse_public_key_text(std::string_view line) {
  line = trim(line);
  const auto sp = line.find_first_of(" \t");
  if (sp == std::string_view::npos) return Error("public key text has no key after its type");
  std::string_view type = line.substr(0, sp);
  std::string_view rest = trim(line.substr(sp));
  const auto sp2 = rest.find_first_of(" \t");
  std::string_view b64 = rest.substr(0, sp2);
  std::string_view comment = sp2 == std::string_view::npos ? "" : trim(rest.substr(sp2));
  auto blob = base64_decode(b64);
  if (!blob) return std::move(blob).error().context("decoding public key");
  SK_LET(inner, blob_type(*blob));
  if (inner != type) return Error(fmt::format("key type {} does not match its data ({})", type, inner));
  return PublicKeyText{std::string(type), std::move(*blob), std::string(comment)};
}

// ---- private key file -----------------------------------------------------------------

namespace {

SecretBytes private_section(const Ed25519KeyPair& key, std::string_view comment) {
  WireWriter w;
  const std::uint32_t check = randombytes_random();
  w.u32(check);
  w.u32(check);
  w.string(kEd25519);
  w.string(key.public_key());
  SecretBytes secret(key.seed().begin(), key.seed().end());
  secret.insert(secret.end(), key.public_key().begin(), key.public_key().end());
  w.string(secret);
  w.string(comment);
  for (std::uint8_t pad = 1; w.bytes().size() % kBlock != 0; ++pad) w.raw({&pad, 1});
  return w.take();
}

// PEM armour around `body`: base64 lines of 70 characters, LF line ends.
SecretString armour(std::span<const std::uint8_t> body) {
  SecretString b64 = base64_secret(body);
  SecretString out;
  out.reserve(b64.size() + b64.size() / kPemLine + kBegin.size() + kEnd.size() + 4);
  out.append(kBegin).push_back('\n');
  for (std::size_t i = 0; i < b64.size(); i += kPemLine) {
    out.append(std::string_view(b64).substr(i, kPemLine)).push_back('\n');
  }
  out.append(kEnd).push_back('\n');
  return out;
}

// The base64 body between the armour lines.
Result<std::string_view> unarmour(std::string_view text) {
  text = trim(text);
  if (!text.starts_with(kBegin)) {
    if (text.starts_with("-----BEGIN ")) {
      const auto stop = text.find("-----", 11);
      return Error(fmt::format("unsupported private key format \"{}\"; only OpenSSH private keys are read",
                               text.substr(11, stop == std::string_view::npos ? 0 : stop - 11)));
    }
    return Error("not an OpenSSH private key: missing the BEGIN OPENSSH PRIVATE KEY line");
  }
  if (!text.ends_with(kEnd)) return Error("damaged OpenSSH private key: missing the END line");
  text.remove_prefix(kBegin.size());
  text.remove_suffix(kEnd.size());
  if (!text.empty() && text.front() != '\n' && text.front() != '\r') {
    return Error("damaged OpenSSH private key: no line end after the BEGIN line");
  }
  return text;
}

struct Envelope {
  std::span<const std::uint8_t> public_blob;
  std::span<const std::uint8_t> private_section;
};

Result<Envelope> read_envelope(std::span<const std::uint8_t> bin) {
  WireReader r(bin);
  SK_LET(magic, r.raw(kMagic.size(), "key file magic"));
  if (as_text(magic) != kMagic) return Error("not an openssh-key-v1 key (bad magic)");
  SK_LET(cipher, r.string("cipher name"));
  SK_LET(kdf, r.string("kdf name"));
  SK_LET(kdf_options, r.string("kdf options"));
  (void)kdf_options;
  if (as_text(cipher) != "none" || as_text(kdf) != "none") {
    return Error(fmt::format("key is encrypted (cipher {}, kdf {}); pass-phrase protected keys are not supported",
                             as_text(cipher), as_text(kdf)));
  }
  SK_LET(count, r.u32("key count"));
  if (count != 1) return Error(fmt::format("key file holds {} keys, expected 1", count));
  SK_LET(public_blob, r.string("public key"));
  SK_LET(section, r.string("private section"));
  QS_TRY(r.expect_end("private section"));
  return Envelope{public_blob, section};
}

Result<void> check_padding(WireReader& r) {
  std::uint8_t expected = 1;
  while (r.remaining() > 0) {
    SK_LET(b, r.raw(1, "padding"));
    if (b[0] != expected++) return Error("damaged private key: bad padding");
  }
  return {};
}

// Checks the private section's size and check-ints; returns its key type.
Result<std::string_view> read_section_head(std::span<const std::uint8_t> section, WireReader& r) {
  if (section.size() % kBlock != 0) {
    return Error(fmt::format("damaged private key: section of {} bytes is not a multiple of {}",
                             section.size(), kBlock));
  }
  SK_LET(check1, r.u32("check-int"));
  SK_LET(check2, r.u32("check-int"));
  if (check1 != check2) return Error("damaged private key: check-ints differ");
  SK_LET(type, r.string("key type"));
  return as_text(type);
}

Result<PrivateKey> read_private_section(std::span<const std::uint8_t> section) {
  WireReader r(section);
  SK_LET(type, read_section_head(section, r));
  if (type != kEd25519) {
    return Error(fmt::format("unsupported key type {}; only ssh-ed25519 keys are read", type));
  }
  SK_LET(pub, r.string_of(32, "Ed25519 public key"));
  SK_LET(secret, r.string_of(64, "Ed25519 private key"));
  SK_LET(comment, r.string("comment"));
  QS_TRY(check_padding(r));
  SK_LET(key, Ed25519KeyPair::from_seed(secret.first(32)));
  if (!std::equal(pub.begin(), pub.end(), key.public_key().begin()) ||
      !std::equal(pub.begin(), pub.end(), secret.begin() + 32)) {
    return Error("damaged private key: public key does not match the private key");
  }
  return PrivateKey{std::move(key), std::string(as_text(comment))};
}

// Fields of each key type in the private section, before the comment.
struct PrivateFields {
  std::string_view type;
  int fields;
};
constexpr PrivateFields kPrivateFields[] = {
    {"ssh-ed25519", 2},          // public key, private key
    {"ssh-rsa", 6},              // n, e, d, iqmp, p, q
    {"ecdsa-sha2-nistp256", 3},  // curve, public point, private scalar
    {"ecdsa-sha2-nistp384", 3},
    {"ecdsa-sha2-nistp521", 3},
};

// The binary content of an OpenSSH private key file.
Result<SecretBytes> file_binary(std::string_view text) {
  SK_LET(body, unarmour(text));
  auto bin = base64_decode_secret(body, " \t\r\n");
  if (!bin) return Error("damaged OpenSSH private key: invalid base64");
  return std::move(*bin);
}

}  // namespace

Result<KeyFileInfo> read_key_file_info(std::string_view text) {
  SK_LET(bin, file_binary(text));
  SK_LET(envelope, read_envelope(bin));
  WireReader r(envelope.private_section);
  SK_LET(type, read_section_head(envelope.private_section, r));
  const auto kind = std::find_if(std::begin(kPrivateFields), std::end(kPrivateFields),
                                 [&](const PrivateFields& k) { return k.type == type; });
  if (kind == std::end(kPrivateFields)) return Error(fmt::format("unsupported key type {}", type));
  SK_LET(public_type, blob_type(envelope.public_blob));
  if (public_type != type) {
    return Error(fmt::format("damaged private key: public key of type {} for a private key of type {}",
                             public_type, type));
  }
  for (int i = 0; i < kind->fields; ++i) QS_TRY(r.string("private key field"));
  SK_LET(comment, r.string("comment"));
  QS_TRY(check_padding(r));
  return KeyFileInfo{std::string(type), Bytes(envelope.public_blob.begin(), envelope.public_blob.end()),
                     std::string(as_text(comment))};
}

SecretString encode_private_key(const Ed25519KeyPair& key, std::string_view comment) {
  WireWriter w;
  w.raw(as_bytes(kMagic));
  w.string("none");
  w.string("none");
  w.string("");
  w.u32(1);
  w.string(ed25519_public_blob(key.public_key()));
  w.string(private_section(key, comment));
  return armour(w.bytes());
}

Result<PrivateKey> decode_private_key(std::string_view text) {
  SK_LET(bin, file_binary(text));
  SK_LET(envelope, read_envelope(bin));
  SK_LET(key, read_private_section(envelope.private_section));
  const Bytes expected = ed25519_public_blob(key.key.public_key());
  if (!std::equal(envelope.public_blob.begin(), envelope.public_blob.end(), expected.begin(), expected.end())) {
    return Error("damaged private key: public key does not match the private key");
  }
  return key;
}

// ---- certificates ---------------------------------------------------------------------

namespace {

constexpr std::string_view kCertSuffix = "-cert-v01@openssh.com";

struct CertKind {
  std::string_view type;
  std::string_view key_type;
  int key_fields;  // strings (or mpints) of the certified key after the nonce
};

constexpr CertKind kCertKinds[] = {
    {"ssh-ed25519-cert-v01@openssh.com", "ssh-ed25519", 1},
    {"ecdsa-sha2-nistp256-cert-v01@openssh.com", "ecdsa-sha2-nistp256", 2},
    {"ecdsa-sha2-nistp384-cert-v01@openssh.com", "ecdsa-sha2-nistp384", 2},
    {"ecdsa-sha2-nistp521-cert-v01@openssh.com", "ecdsa-sha2-nistp521", 2},
    {"ssh-rsa-cert-v01@openssh.com", "ssh-rsa", 2},
    {"ssh-dss-cert-v01@openssh.com", "ssh-dss", 4},
    {"sk-ssh-ed25519-cert-v01@openssh.com", "sk-ssh-ed25519@openssh.com", 2},
    {"sk-ecdsa-sha2-nistp256-cert-v01@openssh.com", "sk-ecdsa-sha2-nistp256@openssh.com", 3},
};

Result<const CertKind*> cert_kind(std::string_view type) {
  for (const auto& k : kCertKinds) {
    if (k.type == type) return &k;
  }
  if (type.ends_with(kCertSuffix)) return Error(fmt::format("unsupported certificate type {}", type));
  return Error(fmt::format("not a certificate: key type {}", type));
}

// Copies the certified key's fields into a plain public key blob.
Result<Bytes> read_certified_key(WireReader& r, const CertKind& kind) {
  WireWriter w;
  w.string(kind.key_type);
  for (int i = 0; i < kind.key_fields; ++i) {
    SK_LET(field, r.string("certified key"));
    if (kind.key_type == kEd25519 && field.size() != 32) {
      return Error(fmt::format("certified Ed25519 key has {} bytes, expected 32", field.size()));
    }
    w.string(field);
  }
  return Bytes(w.bytes().begin(), w.bytes().end());
}

Result<std::vector<std::string>> read_name_list(std::span<const std::uint8_t> data) {
  WireReader r(data);
  std::vector<std::string> out;
  while (r.remaining() > 0) {
    SK_LET(name, r.string("principal"));
    out.emplace_back(as_text(name));
  }
  return out;
}

Result<std::vector<CertField>> read_fields(std::span<const std::uint8_t> data, std::string_view what) {
  WireReader r(data);
  std::vector<CertField> out;
  while (r.remaining() > 0) {
    SK_LET(name, r.string(what));
    SK_LET(value, r.string(what));
    out.push_back({std::string(as_text(name)), Bytes(value.begin(), value.end())});
  }
  return out;
}

// Reads everything from the serial to the validity period.
Result<void> read_identity(WireReader& r, Certificate& c) {
  SK_LET(serial, r.u64("serial"));
  SK_LET(cert_type, r.u32("certificate type"));
  SK_LET(key_id, r.string("key id"));
  SK_LET(principals, r.string("principals"));
  SK_LET(names, read_name_list(principals));
  SK_LET(after, r.u64("valid after"));
  SK_LET(before, r.u64("valid before"));
  c.serial = serial;
  c.cert_type = cert_type;
  c.key_id.assign(as_text(key_id));
  c.principals = std::move(names);
  c.valid_after = after;
  c.valid_before = before;
  return {};
}

// Reads the options, extensions, reserved field, signing key and signature.
Result<void> read_trailer(WireReader& r, Certificate& c) {
  SK_LET(options, r.string("critical options"));
  SK_LET(option_list, read_fields(options, "critical option"));
  SK_LET(extensions, r.string("extensions"));
  SK_LET(extension_list, read_fields(extensions, "extension"));
  SK_LET(reserved, r.string("reserved"));
  SK_LET(signature_key, r.string("signature key"));
  SK_LET(signature_key_type, blob_type(signature_key));
  c.signed_length = r.offset();
  SK_LET(signature, r.string("signature"));
  QS_TRY(r.expect_end("signature"));
  c.critical_options = std::move(option_list);
  c.extensions = std::move(extension_list);
  c.reserved.assign(reserved.begin(), reserved.end());
  c.signature_key_type = std::move(signature_key_type);
  c.signature_key.assign(signature_key.begin(), signature_key.end());
  c.signature.assign(signature.begin(), signature.end());
  return {};
}

Result<Certificate> parse_certificate_fields(std::span<const std::uint8_t> blob) {
  WireReader r(blob);
  Certificate c;
  SK_LET(type, r.string("key type"));
  SK_LET(kind, cert_kind(as_text(type)));
  SK_LET(nonce, r.string("nonce"));
  SK_LET(key_blob, read_certified_key(r, *kind));
  c.type = kind->type;
  c.key_type = kind->key_type;
  c.nonce.assign(nonce.begin(), nonce.end());
  c.key_blob = std::move(key_blob);
  QS_TRY(read_identity(r, c));
  QS_TRY(read_trailer(r, c));
  c.blob.assign(blob.begin(), blob.end());
  return c;
}

}  // namespace

Result<Certificate> parse_certificate(std::span<const std::uint8_t> blob) {
  return parse_certificate_fields(blob).context("invalid OpenSSH certificate");
}

Result<Ed25519PublicKey> ed25519_signature_key(const Certificate& cert) {
  if (cert.signature_key_type != kEd25519) {
    return Error(fmt::format("signing key is {}, not {}", cert.signature_key_type, kEd25519));
  }
  WireReader r(cert.signature_key);
  SK_LET(type, r.string("signing key type"));
  (void)type;
  SK_LET(key, r.string_of(32, "Ed25519 signing key"));
  QS_TRY(r.expect_end("signing key"));
  Ed25519PublicKey out;
  std::copy(key.begin(), key.end(), out.begin());
  return out;
}

Result<void> verify(const Certificate& cert) {
  QS_TRY(sodium_ready());
  SK_LET(key, ed25519_signature_key(cert));
  if (cert.signed_length > cert.blob.size()) return Error("certificate signature does not verify");
  WireReader r(cert.signature);
  SK_LET(algorithm, r.string("signature algorithm"));
  if (as_text(algorithm) != kEd25519) {
    return Error(fmt::format("signature algorithm {} does not match the signing key", as_text(algorithm)));
  }
  SK_LET(sig, r.string_of(crypto_sign_BYTES, "Ed25519 signature"));
  QS_TRY(r.expect_end("signature"));
  if (crypto_sign_verify_detached(sig.data(), cert.blob.data(), cert.signed_length, key.data()) != 0) {
    return Error("certificate signature does not verify");
  }
  return {};
}

}  // namespace qs::sshkey
