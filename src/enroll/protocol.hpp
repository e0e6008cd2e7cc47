// The "quillstream/0" conversation's bytes: length-prefixed Cap'n Proto
// frames, the two requests the relay sends and the replies it reads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <capnp/message.h>

#include "core/error.hpp"
#include "enroll/expected.hpp"
#include "enroll/token.hpp"
#include "schema/machine.capnp.h"

namespace qs::enroll {

inline constexpr std::uint32_t kMaxFrameBytes = 1'048'576;
inline constexpr std::string_view kRelaySoftware = "quillstream-relay 0.0.1";
// Words of the first segment of every request the relay builds.
inline constexpr unsigned kRequestFirstSegmentWords = 1024;
// Fixed values of the protocol.
inline constexpr std::uint16_t kHelloVersion = 2;
inline constexpr std::uint16_t kCredentialKind = 2;
inline constexpr std::uint32_t kSignValidityDays = 365;

struct FrameError {
  enum class Kind { TooLarge, Decode };
  Kind kind;
  std::uint32_t length = 0;  // TooLarge
  std::string cause;         // Decode: the Cap'n Proto error's text
  Error to_error() const;
};
// "frame of {} bytes exceeds the {} byte limit" or "capnp: {}".
std::string fmt_frame_error(const FrameError& e);

// Request builders, fields set in the order the machines' builders use.
void build_hello_request(schema::ClientMessage::Builder msg, std::span<const std::uint8_t> secret,
                         std::string_view label);
void build_sign_request(schema::ClientMessage::Builder msg, AccessMode mode, std::string_view public_key,
                        std::string_view label, std::string_view principal);

// The frame of a built message: 4 bytes of length (little-endian), then the
// message in the standard stream serialization.
Expected<std::vector<std::uint8_t>, FrameError> encode_frame(capnp::MessageBuilder& message);

// A message taken off the stream; owns its bytes.
class ReceivedFrame {
 public:
  explicit ReceivedFrame(kj::Array<capnp::word> words);
  capnp::MessageReader& reader() { return *reader_; }

 private:
  kj::Array<capnp::word> words_;
  std::unique_ptr<capnp::MessageReader> reader_;
};

struct NeedMoreBytes {};
using TakenFrame = std::variant<NeedMoreBytes, std::unique_ptr<ReceivedFrame>, FrameError>;

// Takes the next whole frame off the front of `buffer`. A length above the
// limit fails as soon as its 4 bytes are in.
TakenFrame take_frame(std::vector<std::uint8_t>& buffer);

struct SshCertReply {
  std::string host_name;
  std::string key_description;
  std::string certificate;
  std::string machine_known_hosts;
  std::string ssh_config;
  AccessMode access_mode = AccessMode::ReadWrite;
  std::uint64_t valid_until = 0;
  bool operator==(const SshCertReply&) const = default;
};

Result<SshCertReply> read_ssh_cert_reply(schema::SshCertReply::Reader reader);

// Names of the 23 reply variants; `value` must be below 23.
std::string_view machine_reply_name(unsigned value);
inline constexpr unsigned kMachineReplyVariants = 23;

// Acts on one reply: no value to go on reading, the certificate on success,
// or the error that ends the exchange.
std::optional<Result<SshCertReply>> handle_machine_reply(capnp::MessageReader& message);

}  // namespace qs::enroll
