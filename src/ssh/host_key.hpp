// Reading a host key file with the SSH library, so that an operator's RSA or
// ECDSA key serves as well as the relay's own Ed25519 key.
#pragma once

#include <string_view>

#include "core/hostkey.hpp"

namespace qs::ssh {

// Decodes a private key text (no pass phrase) into a host key the SSH server
// can serve with: Ed25519, RSA or ECDSA, in the OpenSSH form or any other
// form the SSH library reads. The comment is the one an OpenSSH file holds,
// empty for forms without one.
Result<HostKey> decode_host_key(std::string_view text);

}  // namespace qs::ssh
