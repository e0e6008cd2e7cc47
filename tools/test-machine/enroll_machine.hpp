// The machine's side of the enrollment conversation ("quillstream/0") for
// the test machine: it prints a token for itself, checks the secret of the
// hello request and signs the offered key into an OpenSSH user certificate
// with its own identity key. Misbehaviours make it answer wrongly on purpose.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "core/error.hpp"
#include "core/sshkey.hpp"

namespace qs::testmachine {

enum class EnrollMisbehaviour {
  None,
  Rejected,    // answers the hello with "rejected"
  Error,       // answers the sign request with "error"
  Unexpected,  // answers the sign request with "pong"
  Oversized,   // announces a frame of 1,048,577 bytes
  Damaged,     // sends a frame whose segment table is broken
  Silent,      // reads the requests and never answers
  Close,       // ends its sending side after the hello, without answering
  Trickle,     // answers the hello, then sends one more "helloOk" a second for ever
};

std::optional<EnrollMisbehaviour> parse_enroll_misbehaviour(std::string_view name);

struct EnrollOptions {
  std::vector<std::uint8_t> secret;
  std::uint64_t expires_at = 0;
  std::uint16_t access_mode = 0;
  std::string host_name = "test-machine.lan";
  // OpenSSH public key text of the SSH server behind the machine; its line
  // in known_hosts names the machine by its endpoint id.
  std::string ssh_host_key;
  EnrollMisbehaviour misbehaviour = EnrollMisbehaviour::None;
};

// "quillstream" + base32 of the packed ticket.
std::string enroll_token(const std::array<std::uint8_t, 32>& id,
                         const std::vector<boost::asio::ip::udp::endpoint>& direct_addresses,
                         const EnrollOptions& options);

// An OpenSSH user certificate for `key` signed by `ca`, in one-line form.
Result<std::string> sign_user_certificate(const sshkey::Ed25519KeyPair& ca, const sshkey::PublicKeyText& key,
                                          std::string_view key_id, std::string_view principal,
                                          std::uint64_t valid_after, std::uint64_t valid_before);

// One conversation, fed with the bytes the relay sends.
class EnrollConversation {
 public:
  EnrollConversation(const sshkey::Ed25519KeyPair& identity, EnrollOptions options);

  struct Output {
    std::vector<std::uint8_t> bytes;  // to write
    bool finish = false;              // then end the sending side
  };
  Output feed(std::span<const std::uint8_t> received);

  // The requests seen so far, for the machine's log.
  const std::vector<std::string>& events() const { return events_; }
  // What a trickling machine sends again and again once it has the sign
  // request; none otherwise.
  std::optional<std::vector<std::uint8_t>> trickle() const;

 private:
  Output answer_hello(std::span<const std::uint8_t> secret);
  Output answer_sign(std::uint16_t access_mode, std::string_view key, std::string_view label,
                     std::uint32_t days, std::string_view principal);

  const sshkey::Ed25519KeyPair& identity_;
  EnrollOptions options_;
  std::vector<std::uint8_t> buffer_;
  bool ended_ = false;
  bool signing_asked_ = false;
  std::vector<std::string> events_;
};

}  // namespace qs::testmachine
