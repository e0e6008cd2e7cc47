// The relay's SSH host key in its state directory, and the texts derived
// from it: the fingerprint and the relay's known_hosts line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/sshkey.hpp"

namespace qs {

// File name of the host key inside the state directory.
inline constexpr std::string_view kHostKeyFile = "host_ed25519";
// Comment given to a newly generated host key.
inline constexpr std::string_view kHostKeyComment = "quillstream-relay";

struct HostKey {
  sshkey::Ed25519KeyPair key;  // private key (seed) and public key
  std::string comment;
};

// Creates the state directory when missing, then loads `host_ed25519` from
// it or, when there is none, generates a new Ed25519 key and stores it
// (mode 0600). An existing file is never rewritten. Error contexts:
// "creating {dir}", "loading {file}", "writing {file}", "generating host key".
Result<HostKey> load_or_create_host_key(const std::string& state_dir);

// "SHA256:<unpadded base64>" of the public key.
std::string fingerprint(const HostKey& key);
// "ssh-ed25519 <base64>" and, when the comment is not empty, " <comment>".
std::string public_key_text(const HostKey& key);
// The unencrypted OpenSSH private key text (what libssh's
// ssh_pki_import_privkey_base64 reads); wiped when released.
sshkey::SecretString private_key_text(const HostKey& key);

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
