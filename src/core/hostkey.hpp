// The relay's SSH host key in its state directory, and the texts derived
// from it: the fingerprint and the relay's known_hosts line.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/sshkey.hpp"

namespace qs {

// File name of the host key inside the state directory.
inline constexpr std::string_view kHostKeyFile = "host_ed25519";
// Comment given to a newly generated host key.
inline constexpr std::string_view kHostKeyComment = "quillstream-relay";

// The host key as loaded or generated: the key type is whatever was loaded
// (an operator may place an RSA or ECDSA key); a generated key is Ed25519.
struct HostKey {
  std::string type;                    // e.g. "ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256"
  sshkey::Bytes public_blob;           // the public key's SSH wire encoding
  std::string comment;                 // as stored in the file; empty when its form has none
  sshkey::SecretString private_text;   // the private key file text the SSH server loads
};

// The host key for an Ed25519 key pair, as an unencrypted OpenSSH file text.
HostKey ed25519_host_key(const sshkey::Ed25519KeyPair& pair, std::string comment);

// Turns the text of a private key file into a host key, or says why not.
using HostKeyDecoder = std::function<Result<HostKey>(std::string_view text)>;
// Reads the unencrypted OpenSSH form holding an Ed25519 key, and checks it.
Result<HostKey> decode_ed25519_host_key(std::string_view text);

// Creates the state directory when missing, then loads `host_ed25519` from
// it with `decode` or, when there is none, generates a new Ed25519 key and
// stores it (mode 0600). An existing file is never rewritten. Error
// contexts: "creating {dir}", "loading {file}", "writing {file}",
// "generating host key".
Result<HostKey> load_or_create_host_key(const std::string& state_dir,
                                        const HostKeyDecoder& decode = decode_ed25519_host_key);

// "SHA256:<unpadded base64>" of the public key.
std::string fingerprint(const HostKey& key);
// "<type> <base64>" and, when the comment is not empty, " <comment>".
std::string public_key_text(const HostKey& key);
// The private key file text (what libssh's ssh_pki_import_privkey_base64
// reads); wiped when released.
const sshkey::SecretString& private_key_text(const HostKey& key);

// The host and port of a public address text "host[:port]": what follows the
// last colon is the port when it is all digits (a value above 65535 counts as
// 22); otherwise the whole text is the host and the port is 22.
struct PublicAddress {
  std::string_view host;
  std::uint16_t port = 22;
};
PublicAddress split_public_address(std::string_view public_text);

// "[host]:port KEY", or "host KEY" when the port is 22, from the public
// address text "host[:port]".
Result<std::string> build_known_hosts_line(std::string_view public_text, const HostKey& key);

}  // namespace qs
