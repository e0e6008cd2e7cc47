#include "ssh/host_key.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>
#include <libssh/libssh.h>

#include "ssh/server.hpp"

namespace qs::ssh {

namespace {

// Key types the server offers a host key of.
constexpr std::array<std::string_view, 5> kHostKeyTypes = {
    "ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521"};

using KeyPtr = std::unique_ptr<ssh_key_struct, decltype(&ssh_key_free)>;

// Asked for a pass phrase: there is none. Without this callback the crypto
// library would prompt for one on the terminal.
int no_pass_phrase(const char*, char*, std::size_t, int, int, void*) { return SSH_ERROR; }

Result<sshkey::Bytes> public_blob(ssh_key key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr)
    return Error("the SSH library cannot export the public key");
  auto blob = sshkey::base64_decode(b64);
  ssh_string_free_char(b64);
  return blob;
}

}  // namespace

Result<HostKey> decode_host_key(std::string_view text) {
  // What the file itself says (type, public key, comment), when it is in the
  // OpenSSH form; Ed25519 keys in that form are read and checked by our own
  // decoder, as the relay writes them.
  auto info = sshkey::read_key_file_info(text);
  if (info && info->type == sshkey::kEd25519) return decode_ed25519_host_key(text);

  init_library();
  const sshkey::SecretString terminated(text.begin(), text.end());
  ssh_key raw = nullptr;
  if (ssh_pki_import_privkey_base64(terminated.c_str(), nullptr, no_pass_phrase, nullptr, &raw) != SSH_OK || !raw) {
    if (!info) return std::move(info).error();
    return Error(fmt::format("damaged private key: the SSH library cannot read this {} key", info->type));
  }
  KeyPtr key(raw, &ssh_key_free);
  auto blob = public_blob(key.get());
  if (!blob) return std::move(blob).error();
  auto type = sshkey::blob_type(*blob);
  if (!type) return std::move(type).error();
  if (std::find(kHostKeyTypes.begin(), kHostKeyTypes.end(), *type) == kHostKeyTypes.end())
    return Error(fmt::format("unsupported host key type {}", *type));
  if (info && info->public_blob != *blob)
    return Error("damaged private key: public key does not match the private key");

  HostKey out;
  out.type = std::move(*type);
  out.public_blob = std::move(*blob);
  if (info) out.comment = std::move(info->comment);
  out.private_text = terminated;
  return out;
}

}  // namespace qs::ssh
