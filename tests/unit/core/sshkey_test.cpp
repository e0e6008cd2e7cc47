#include "core/sshkey.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <limits>
#include <memory>
#include <optional>
#include <random>

#include "ssh_tools.hpp"

namespace qs::sshkey {
namespace {

using qs::testing::read_file;
using qs::testing::run;
using qs::testing::TempDir;
using qs::testing::trim_line;
using qs::testing::write_file;

Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Bytes to_bytes(const SecretBytes& s) { return Bytes(s.begin(), s.end()); }

template <class T>
std::string error_of(const Result<T>& r) {
  return r.ok() ? std::string("<ok>") : r.error().one_line();
}

// RFC 8032, section 7.1, test 1.
constexpr std::string_view kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kEmptySigHex =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";

Ed25519KeyPair rfc_key() { return *Ed25519KeyPair::from_seed(hex(kSeedHex)); }

// ---- wire encoding ------------------------------------------------------------------

TEST(Wire, WriterEncodesBigEndianAndLengthPrefixes) {
  WireWriter w;
  w.u32(0xDEADBEEF);
  w.u64(0x0102030405060708ULL);
  w.string("abc");
  EXPECT_EQ(to_bytes(w.bytes()), hex("deadbeef0102030405060708" "00000003616263"));

  WireReader r(w.bytes());
  EXPECT_EQ(*r.u32("a"), 0xDEADBEEFu);
  EXPECT_EQ(*r.u64("b"), 0x0102030405060708ULL);
  EXPECT_EQ(as_text(*r.string("c")), "abc");
  EXPECT_TRUE(r.expect_end("c").ok());
}

struct WireCase {
  const char* name;
  std::string_view input_hex;
  std::function<Result<void>(WireReader&)> read;
  std::string error;
};
void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

Result<void> discard(auto r) {
  if (!r.ok()) return std::move(r).error();
  return {};
}

class WireErrors : public ::testing::TestWithParam<WireCase> {};

TEST_P(WireErrors, NameTheFieldAndNeverOverRead) {
  const auto& c = GetParam();
  const Bytes input = hex(c.input_hex);
  // Copy into an exactly sized heap buffer so a sanitizer sees any over-read.
  auto buf = std::make_unique<std::uint8_t[]>(input.size() + 1);
  std::copy(input.begin(), input.end(), buf.get());
  WireReader r(std::span<const std::uint8_t>(buf.get(), input.size()));
  auto result = c.read(r);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().one_line(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WireErrors,
    ::testing::Values(
        WireCase{"u32_short", "000000", [](WireReader& r) { return discard(r.u32("count")); },
                 "truncated count: needs 4 bytes, 3 left"},
        WireCase{"u64_short", "00000000000000", [](WireReader& r) { return discard(r.u64("serial")); },
                 "truncated serial: needs 4 bytes, 3 left"},
        WireCase{"string_short", "0000000561626364", [](WireReader& r) { return discard(r.string("name")); },
                 "truncated name: needs 5 bytes, 4 left"},
        WireCase{"string_huge", "ffffffff00", [](WireReader& r) { return discard(r.string("name")); },
                 "truncated name: needs 4294967295 bytes, 1 left"},
        WireCase{"string_of_wrong", "00000002aabb", [](WireReader& r) { return discard(r.string_of(3, "key")); },
                 "key has 2 bytes, expected 3"},
        WireCase{"trailing", "0000000100",
                 [](WireReader& r) -> Result<void> {
                   QS_TRY(discard(r.u32("n")));
                   return r.expect_end("n");
                 },
                 "1 bytes of trailing data after n"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Ed25519, public key text, fingerprint ----------------------------------------------

TEST(Ed25519, SeedGivesTheStandardKeyPair) {
  const auto key = rfc_key();
  EXPECT_EQ(Bytes(key.public_key().begin(), key.public_key().end()), hex(kPublicHex));
  const auto sig = key.sign({});
  EXPECT_EQ(Bytes(sig.begin(), sig.end()), hex(kEmptySigHex));
  EXPECT_EQ(error_of(Ed25519KeyPair::from_seed(Bytes(31, 1))), "Ed25519 seed has 31 bytes, expected 32");
}

TEST(Ed25519, GeneratedKeysDiffer) {
  auto a = Ed25519KeyPair::generate();
  auto b = Ed25519KeyPair::generate();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->public_key(), b->public_key());
}

TEST(PublicKey, TextAndFingerprintMatchSshKeygen) {
  TempDir dir;
  const auto key = rfc_key();
  const Bytes blob = ed25519_public_blob(key.public_key());
  const std::string text = public_key_text(kEd25519, blob, "a comment");
  write_file(dir / "k.pub", text + "\n");
  const auto listed = run("ssh-keygen -lf " + (dir / "k.pub"));
  ASSERT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out, "256 " + fingerprint(blob) + " a comment (ED25519)\n");
  EXPECT_EQ(public_key_text(kEd25519, blob, ""), "ssh-ed25519 " + base64_encode(blob));
}

TEST(PublicKey, ParsesTheOneLineForm) {
  const Bytes blob = ed25519_public_blob(rfc_key().public_key());
  const auto parsed = parse_public_key_text("ssh-ed25519 " + base64_encode(blob) + "  my key \n");
  ASSERT_TRUE(parsed.ok()) << error_of(parsed);
  EXPECT_EQ(parsed->type, "ssh-ed25519");
  EXPECT_EQ(parsed->blob, blob);
  EXPECT_EQ(parsed->comment, "my key");

  EXPECT_EQ(error_of(parse_public_key_text("ssh-rsa " + base64_encode(blob))),
            "key type ssh-rsa does not match its data (ssh-ed25519)");
  EXPECT_EQ(error_of(parse_public_key_text("ssh-ed25519 AAAA*")), "decoding public key: invalid base64");
  EXPECT_EQ(error_of(parse_public_key_text("ssh-ed25519")), "public key text has no key after its type");
}

// Bytes above 0x7f are not base64 letters, whichever text carries them
// (the decoder underneath maps them to letters).
TEST(Base64, BytesOutsideTheAlphabetAreRefused) {
  const Bytes blob = ed25519_public_blob(rfc_key().public_key());
  const std::string b64 = base64_encode(blob);
  for (char high : {'\x80', '\xcd', '\xff'}) {
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(high)));
    std::string damaged = b64;
    damaged[4] = high;
    EXPECT_EQ(error_of(base64_decode(damaged)), "invalid base64");
    EXPECT_EQ(error_of(base64_decode(std::string("YQ=") + high)), "invalid base64");
    EXPECT_EQ(error_of(parse_public_key_text("ssh-ed25519 " + damaged)), "decoding public key: invalid base64");

    const auto file = encode_private_key(rfc_key(), "c");
    std::string text(file.begin(), file.end());
    text[text.find('\n') + 3] = high;
    EXPECT_EQ(error_of(decode_private_key(text)), "damaged OpenSSH private key: invalid base64");
  }
  // The untouched texts still decode.
  EXPECT_EQ(base64_decode(b64).value(), blob);
  const auto file = encode_private_key(rfc_key(), "c");
  EXPECT_TRUE(decode_private_key(std::string(file.begin(), file.end())).ok());
}

// ---- private key file ---------------------------------------------------------------------

TEST(PrivateKeyFile, EncodingHasTheStandardLayout) {
  const auto text = encode_private_key(rfc_key(), "quillstream-relay");
  const std::string_view t = text;
  ASSERT_TRUE(t.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
  ASSERT_TRUE(t.ends_with("\n-----END OPENSSH PRIVATE KEY-----\n"));
  EXPECT_EQ(t.find('\r'), std::string_view::npos);
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0; pos < t.size();) {
    const auto nl = t.find('\n', pos);
    lines.push_back(t.substr(pos, nl - pos));
    pos = nl + 1;
  }
  ASSERT_GE(lines.size(), 4u);
  for (std::size_t i = 1; i + 2 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 70u) << i;
  EXPECT_GT(lines[lines.size() - 2].size(), 0u);
  EXPECT_LE(lines[lines.size() - 2].size(), 70u);

  const auto decoded = decode_private_key(t);
  ASSERT_TRUE(decoded.ok()) << error_of(decoded);
  EXPECT_EQ(Bytes(decoded->key.seed().begin(), decoded->key.seed().end()), hex(kSeedHex));
  EXPECT_EQ(decoded->comment, "quillstream-relay");
}

TEST(PrivateKeyFile, SshKeygenReadsOurFile) {
  TempDir dir;
  const auto key = rfc_key();
  const auto text = encode_private_key(key, "two words");
  write_file(dir / "id", std::string(text));
  ::chmod((dir / "id").c_str(), 0600);
  const auto pub = run("ssh-keygen -y -f " + (dir / "id"));
  ASSERT_EQ(pub.status, 0);
  EXPECT_EQ(trim_line(pub.out), public_key_text(kEd25519, ed25519_public_blob(key.public_key()), "two words"));
}

struct KeygenCase {
  const char* name;
  const char* args;
  std::string error;  // empty: decodes
};
void PrintTo(const KeygenCase& c, std::ostream* os) { *os << c.name; }

class PrivateKeyFromSshKeygen : public ::testing::TestWithParam<KeygenCase> {};

TEST_P(PrivateKeyFromSshKeygen, Decodes) {
  const auto& c = GetParam();
  TempDir dir;
  ASSERT_EQ(run(std::string("ssh-keygen -q -C 'operator key' -f ") + (dir / "k") + " " + c.args).status, 0);
  const auto decoded = decode_private_key(read_file(dir / "k"));
  if (!c.error.empty()) {
    EXPECT_EQ(error_of(decoded), c.error);
    return;
  }
  ASSERT_TRUE(decoded.ok()) << error_of(decoded);
  EXPECT_EQ(decoded->comment, "operator key");
  const Bytes blob = ed25519_public_blob(decoded->key.public_key());
  EXPECT_EQ(public_key_text(kEd25519, blob, decoded->comment), trim_line(read_file(dir / "k.pub")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrivateKeyFromSshKeygen,
    ::testing::Values(KeygenCase{"plain", "-t ed25519 -N ''", ""},
                      KeygenCase{"encrypted", "-t ed25519 -N secret",
                                 "key is encrypted (cipher aes256-ctr, kdf bcrypt); pass-phrase protected keys "
                                 "are not supported"},
                      KeygenCase{"ecdsa", "-t ecdsa -N ''",
                                 "unsupported key type ecdsa-sha2-nistp256; only ssh-ed25519 keys are read"}),
    [](const auto& info) { return std::string(info.param.name); });

// The fields of a key file, to build damaged variants of a good one.
struct KeyFileParts {
  std::string magic{"openssh-key-v1\0", 15};
  std::string cipher = "none";
  std::string kdf = "none";
  std::uint32_t count = 1;
  std::uint32_t check1 = 0x01020304;
  std::uint32_t check2 = 0x01020304;
  std::string type = "ssh-ed25519";
  Bytes inner_public;  // public key inside the private section
  Bytes secret;        // seed followed by the public key
  std::optional<Bytes> padding;  // default: 1, 2, 3, ... up to a multiple of 8
  Bytes trailing;      // bytes after the private section

  KeyFileParts() {
    const auto key = rfc_key();
    inner_public.assign(key.public_key().begin(), key.public_key().end());
    secret = hex(kSeedHex);
    secret.insert(secret.end(), inner_public.begin(), inner_public.end());
  }

  Bytes binary() const {
    WireWriter priv;
    priv.u32(check1);
    priv.u32(check2);
    priv.string(type);
    priv.string(inner_public);
    priv.string(secret);
    priv.string("c");
    if (padding) {
      priv.raw(*padding);
    } else {
      for (std::uint8_t i = 1; priv.bytes().size() % 8; ++i) priv.raw({&i, 1});
    }
    WireWriter w;
    w.raw(as_bytes(magic));
    w.string(cipher);
    w.string(kdf);
    w.string("");
    w.u32(count);
    w.string(ed25519_public_blob(rfc_key().public_key()));
    w.string(priv.bytes());
    w.raw(trailing);
    return to_bytes(w.bytes());
  }
};

std::string armoured(const Bytes& bin) {
  const std::string b64 = base64_encode(bin);
  std::string out = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 70) out += b64.substr(i, 70) + "\n";
  return out + "-----END OPENSSH PRIVATE KEY-----\n";
}

struct DamageCase {
  const char* name;
  std::function<void(KeyFileParts&)> damage;
  std::string error;  // empty: decodes
};
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class PrivateKeyDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(PrivateKeyDamage, GivesAClearError) {
  const auto& c = GetParam();
  KeyFileParts parts;
  c.damage(parts);
  const auto decoded = decode_private_key(armoured(parts.binary()));
  if (c.error.empty()) {
    ASSERT_TRUE(decoded.ok()) << error_of(decoded);
    EXPECT_EQ(decoded->comment, "c");
  } else {
    EXPECT_EQ(error_of(decoded), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrivateKeyDamage,
    ::testing::Values(
        DamageCase{"intact", [](KeyFileParts&) {}, ""},
        DamageCase{"bad_magic", [](KeyFileParts& p) { p.magic[0] = 'O'; }, "not an openssh-key-v1 key (bad magic)"},
        DamageCase{"encrypted",
                   [](KeyFileParts& p) {
                     p.cipher = "aes256-ctr";
                     p.kdf = "bcrypt";
                   },
                   "key is encrypted (cipher aes256-ctr, kdf bcrypt); pass-phrase protected keys are not supported"},
        DamageCase{"two_keys", [](KeyFileParts& p) { p.count = 2; }, "key file holds 2 keys, expected 1"},
        DamageCase{"check_ints", [](KeyFileParts& p) { p.check2 ^= 1; }, "damaged private key: check-ints differ"},
        DamageCase{"rsa", [](KeyFileParts& p) { p.type = "ssh-rsa"; },
                   "unsupported key type ssh-rsa; only ssh-ed25519 keys are read"},
        DamageCase{"short_secret", [](KeyFileParts& p) { p.secret.resize(63); },
                   "Ed25519 private key has 63 bytes, expected 64"},
        DamageCase{"bad_padding", [](KeyFileParts& p) { p.padding = hex("01020305"); },
                   "damaged private key: bad padding"},
        DamageCase{"zero_padding", [](KeyFileParts& p) { p.padding = hex("00000000"); },
                   "damaged private key: bad padding"},
        DamageCase{"short_padding", [](KeyFileParts& p) { p.padding = hex("0102"); },
                   "damaged private key: section of 134 bytes is not a multiple of 8"},
        DamageCase{"public_mismatch", [](KeyFileParts& p) { p.inner_public[5] ^= 1; },
                   "damaged private key: public key does not match the private key"},
        DamageCase{"seed_mismatch", [](KeyFileParts& p) { p.secret[0] ^= 1; },
                   "damaged private key: public key does not match the private key"},
        DamageCase{"trailing", [](KeyFileParts& p) { p.trailing = hex("00"); },
                   "1 bytes of trailing data after private section"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PrivateKeyFile, ArmourErrors) {
  const std::string good = armoured(KeyFileParts().binary());
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "not an OpenSSH private key: missing the BEGIN OPENSSH PRIVATE KEY line"},
      {"ssh-ed25519 AAAA", "not an OpenSSH private key: missing the BEGIN OPENSSH PRIVATE KEY line"},
      {"-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n",
       "unsupported private key format \"RSA PRIVATE KEY\"; only OpenSSH private keys are read"},
      {good.substr(0, good.size() / 2), "damaged OpenSSH private key: missing the END line"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\n!!!!\n-----END OPENSSH PRIVATE KEY-----\n",
       "damaged OpenSSH private key: invalid base64"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----AAAA\n-----END OPENSSH PRIVATE KEY-----\n",
       "damaged OpenSSH private key: no line end after the BEGIN line"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(decode_private_key(c.text)), c.error) << c.text;

  // Line ends and surrounding blanks of other tools are accepted.
  std::string crlf;
  for (char ch : good) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  EXPECT_TRUE(decode_private_key("\n  " + crlf + "\n\n").ok());
}

TEST(PrivateKeyFile, EveryTruncationFails) {
  const Bytes bin = KeyFileParts().binary();
  for (std::size_t len = 0; len < bin.size(); ++len) {
    const auto decoded = decode_private_key(armoured(Bytes(bin.begin(), bin.begin() + len)));
    EXPECT_FALSE(decoded.ok()) << len;
  }
}

// ---- certificates -------------------------------------------------------------------------

constexpr std::uint64_t k2020 = 1577836800;  // 2020-01-01T00:00:00Z
constexpr std::uint64_t k2030 = 1893456000;  // 2030-01-01T00:00:00Z

// Keys and certificates made once by ssh-keygen for the whole suite.
class Certs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const auto keygen = [](const std::string& args) {
      ASSERT_EQ(run("cd " + dir_->path().string() + " && ssh-keygen -q " + args).status, 0) << args;
    };
    keygen("-t ed25519 -N '' -C ca -f ca_ed");
    keygen("-t ecdsa -N '' -C ca -f ca_ec");
    keygen("-t rsa -b 2048 -N '' -C ca -f ca_rsa");
    keygen("-t ed25519 -N '' -C me -f user");
    for (const char* copy : {"host", "by_ec", "by_rsa"}) {
      write_file(*dir_ / (std::string(copy) + ".pub"), read_file(*dir_ / "user.pub"));
    }
    write_file(*dir_ / "ec_key.pub", read_file(*dir_ / "ca_ec.pub"));
    write_file(*dir_ / "rsa_key.pub", read_file(*dir_ / "ca_rsa.pub"));
    const std::string validity = " -V 20200101000000Z:20300101000000Z ";
    keygen("-s ca_ed -I id-user -n alice,bob -z 42" + validity +
           "-O force-command=/bin/true -O no-pty user.pub");
    keygen("-s ca_ed -h -I host-id -n host.example host.pub");
    keygen("-s ca_ec -I by-ec -n p" + validity + "by_ec.pub");
    keygen("-s ca_rsa -I by-rsa -n p" + validity + "by_rsa.pub");
    keygen("-s ca_ed -I ec-key -n p" + validity + "ec_key.pub");
    keygen("-s ca_ed -I rsa-key -n p" + validity + "rsa_key.pub");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static Bytes blob_of(const std::string& file) {
    auto parsed = parse_public_key_text(read_file(*dir_ / file));
    EXPECT_TRUE(parsed.ok()) << file << ": " << error_of(parsed);
    return parsed.ok() ? parsed->blob : Bytes{};
  }
  static Certificate cert(const std::string& name) {
    auto c = parse_certificate(blob_of(name + "-cert.pub"));
    EXPECT_TRUE(c.ok()) << name << ": " << error_of(c);
    return c.ok() ? *c : Certificate{};
  }
  static std::vector<std::string> names(const std::vector<CertField>& fields) {
    std::vector<std::string> out;
    for (const auto& f : fields) out.push_back(f.name);
    return out;
  }

  static TempDir* dir_;
};

TempDir* Certs::dir_ = nullptr;

TEST_F(Certs, UserCertificateFields) {
  const Certificate c = cert("user");
  EXPECT_EQ(c.type, "ssh-ed25519-cert-v01@openssh.com");
  EXPECT_EQ(c.key_type, "ssh-ed25519");
  EXPECT_EQ(c.key_blob, blob_of("user.pub"));
  EXPECT_EQ(c.nonce.size(), 32u);
  EXPECT_EQ(c.serial, 42u);
  EXPECT_EQ(c.cert_type, kUserCert);
  EXPECT_EQ(c.key_id, "id-user");
  EXPECT_EQ(c.principals, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(c.valid_after, k2020);
  EXPECT_EQ(c.valid_before, k2030);
  ASSERT_EQ(c.critical_options.size(), 1u);
  EXPECT_EQ(c.critical_options[0].name, "force-command");
  EXPECT_EQ(c.critical_options[0].data, hex("00000009" "2f62696e2f74727565"));  // string "/bin/true"
  EXPECT_EQ(names(c.extensions), (std::vector<std::string>{"permit-X11-forwarding", "permit-agent-forwarding",
                                                           "permit-port-forwarding", "permit-user-rc"}));
  EXPECT_TRUE(c.reserved.empty());
  EXPECT_EQ(c.signature_key_type, "ssh-ed25519");
  EXPECT_EQ(c.signature_key, blob_of("ca_ed.pub"));
  EXPECT_EQ(c.blob, blob_of("user-cert.pub"));
  EXPECT_EQ(c.signed_length + 4 + c.signature.size(), c.blob.size());

  const auto key = ed25519_signature_key(c);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(ed25519_public_blob(*key), blob_of("ca_ed.pub"));
  EXPECT_TRUE(verify(c).ok()) << error_of(verify(c));
  // Fingerprints of a certificate's key are those of the plain key.
  const auto listed = run("ssh-keygen -lf " + (*dir_ / "user.pub"));
  EXPECT_EQ(listed.out.substr(4, listed.out.find(' ', 4) - 4), fingerprint(c.key_blob));
}

TEST_F(Certs, HostCertificateWithoutExpiry) {
  const Certificate c = cert("host");
  EXPECT_EQ(c.cert_type, kHostCert);
  EXPECT_EQ(c.principals, std::vector<std::string>{"host.example"});
  EXPECT_EQ(c.valid_after, 0u);
  EXPECT_EQ(c.valid_before, std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(c.extensions.empty());
  EXPECT_TRUE(verify(c).ok());
}

TEST_F(Certs, OtherCertifiedKeyTypes) {
  for (const auto& [name, type] : {std::pair{"ec_key", "ecdsa-sha2-nistp256"}, std::pair{"rsa_key", "ssh-rsa"}}) {
    const Certificate c = cert(name);
    EXPECT_EQ(c.type, std::string(type) + "-cert-v01@openssh.com");
    EXPECT_EQ(c.key_type, type);
    EXPECT_EQ(c.key_blob, blob_of(std::string(name) + ".pub"));
    EXPECT_EQ(c.key_id, name == std::string("ec_key") ? "ec-key" : "rsa-key");
    EXPECT_TRUE(verify(c).ok()) << name;
  }
}

TEST_F(Certs, OnlyEd25519SigningKeysVerify) {
  for (const auto& [name, type] : {std::pair{"by_ec", "ecdsa-sha2-nistp256"}, std::pair{"by_rsa", "ssh-rsa"}}) {
    const Certificate c = cert(name);
    EXPECT_EQ(c.signature_key_type, type);
    EXPECT_EQ(c.signature_key, blob_of(name == std::string("by_ec") ? "ca_ec.pub" : "ca_rsa.pub"));
    const std::string expected = std::string("signing key is ") + type + ", not ssh-ed25519";
    EXPECT_EQ(error_of(ed25519_signature_key(c)), expected);
    EXPECT_EQ(error_of(verify(c)), expected);
  }
}

TEST_F(Certs, AnyChangedByteFailsVerification) {
  const Bytes good = blob_of("user-cert.pub");
  std::size_t parsed = 0;
  for (std::size_t i = 0; i < good.size(); ++i) {
    Bytes bad = good;
    bad[i] ^= 0x01;
    const auto c = parse_certificate(bad);
    if (!c.ok()) continue;  // the change broke the structure: also refused
    ++parsed;
    EXPECT_FALSE(verify(*c).ok()) << "byte " << i;
  }
  EXPECT_GT(parsed, good.size() / 2);  // most changes keep the structure
}

TEST_F(Certs, EveryTruncationIsAnError) {
  for (const char* name : {"user", "host", "by_ec", "by_rsa", "ec_key", "rsa_key"}) {
    const Bytes good = blob_of(std::string(name) + "-cert.pub");
    for (std::size_t len = 0; len < good.size(); ++len) {
      auto buf = std::make_unique<std::uint8_t[]>(len + 1);  // exact size for the sanitizer
      std::copy(good.begin(), good.begin() + len, buf.get());
      EXPECT_FALSE(parse_certificate(std::span<const std::uint8_t>(buf.get(), len)).ok()) << name << " " << len;
    }
  }
}

// A hand-made Ed25519 certificate, for fields ssh-keygen never writes.
struct CertParts {
  std::string type = "ssh-ed25519-cert-v01@openssh.com";
  Bytes certified = Bytes(32, 7);
  Bytes principals;
  Bytes options;
  Bytes signature_key;
  std::string signature_algorithm = "ssh-ed25519";
  Bytes trailing;

  Bytes build(const Ed25519KeyPair& ca) const {
    WireWriter w;
    w.string(type);
    w.string(Bytes(32, 1));  // nonce
    w.string(certified);
    w.u64(1);
    w.u32(kUserCert);
    w.string("id");
    w.string(principals);
    w.u64(0);
    w.u64(~0ULL);
    w.string(options);
    w.string("");
    w.string("");
    w.string(signature_key.empty() ? ed25519_public_blob(ca.public_key()) : signature_key);
    const auto sig = ca.sign(w.bytes());
    WireWriter s;
    s.string(signature_algorithm);
    s.string(sig);
    w.string(s.bytes());
    w.raw(trailing);
    return to_bytes(w.bytes());
  }
};

struct CertCase {
  const char* name;
  std::function<void(CertParts&)> change;
  std::string parse_error;   // empty: parses
  std::string verify_error;  // empty: verifies (when it parses)
};
void PrintTo(const CertCase& c, std::ostream* os) { *os << c.name; }

class HandMadeCert : public ::testing::TestWithParam<CertCase> {};

TEST_P(HandMadeCert, ParsesAndVerifiesOrSaysWhy) {
  const auto& c = GetParam();
  CertParts parts;
  c.change(parts);
  const auto cert = parse_certificate(parts.build(rfc_key()));
  if (!c.parse_error.empty()) {
    EXPECT_EQ(error_of(cert), c.parse_error);
    return;
  }
  ASSERT_TRUE(cert.ok()) << error_of(cert);
  if (c.verify_error.empty()) {
    EXPECT_TRUE(verify(*cert).ok()) << error_of(verify(*cert));
  } else {
    EXPECT_EQ(error_of(verify(*cert)), c.verify_error);
  }
}

Bytes string_list(std::initializer_list<std::string_view> items) {
  WireWriter w;
  for (auto s : items) w.string(s);
  return to_bytes(w.bytes());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HandMadeCert,
    ::testing::Values(
        CertCase{"valid", [](CertParts&) {}, "", ""},
        CertCase{"plain_key", [](CertParts& p) { p.type = "ssh-ed25519"; },
                 "invalid OpenSSH certificate: not a certificate: key type ssh-ed25519", ""},
        CertCase{"unknown_type", [](CertParts& p) { p.type = "ssh-foo-cert-v01@openssh.com"; },
                 "invalid OpenSSH certificate: unsupported certificate type ssh-foo-cert-v01@openssh.com", ""},
        CertCase{"short_key", [](CertParts& p) { p.certified.resize(31); },
                 "invalid OpenSSH certificate: certified Ed25519 key has 31 bytes, expected 32", ""},
        CertCase{"broken_principals", [](CertParts& p) { p.principals = hex("00000005616263"); },
                 "invalid OpenSSH certificate: truncated principal: needs 5 bytes, 3 left", ""},
        CertCase{"broken_options", [](CertParts& p) { p.options = string_list({"force-command"}); },
                 "invalid OpenSSH certificate: truncated critical option: needs 4 bytes, 0 left", ""},
        CertCase{"trailing", [](CertParts& p) { p.trailing = hex("00"); },
                 "invalid OpenSSH certificate: 1 bytes of trailing data after signature", ""},
        CertCase{"empty_signature_key", [](CertParts& p) { p.signature_key = hex("00"); },
                 "invalid OpenSSH certificate: truncated key type: needs 4 bytes, 1 left", ""},
        CertCase{"short_signing_key",
                 [](CertParts& p) {
                   WireWriter w;
                   w.string("ssh-ed25519");
                   w.string(Bytes(31, 0));
                   p.signature_key = to_bytes(w.bytes());
                 },
                 "", "Ed25519 signing key has 31 bytes, expected 32"},
        CertCase{"signature_algorithm", [](CertParts& p) { p.signature_algorithm = "rsa-sha2-512"; }, "",
                 "signature algorithm rsa-sha2-512 does not match the signing key"},
        CertCase{"other_signing_key", [](CertParts& p) { p.signature_key = ed25519_public_blob({}); }, "",
                 "certificate signature does not verify"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CertificateGarbage, RandomBytesNeverCrash) {
  std::mt19937 rng(12345);
  const Bytes prefix = string_list({"ssh-ed25519-cert-v01@openssh.com"});
  for (int i = 0; i < 2000; ++i) {
    Bytes junk(rng() % 300);
    for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
    // Half of the inputs start like a real certificate so the parser gets deeper.
    if (i % 2) junk.insert(junk.begin(), prefix.begin(), prefix.end());
    auto buf = std::make_unique<std::uint8_t[]>(junk.size() + 1);
    std::copy(junk.begin(), junk.end(), buf.get());
    EXPECT_FALSE(parse_certificate(std::span<const std::uint8_t>(buf.get(), junk.size())).ok());
  }
}

}  // namespace
}  // namespace qs::sshkey
