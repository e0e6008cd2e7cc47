/*
 * Turns Cap'n Proto messages into length-prefixed frames and back, fills in the two requests, and
 * interprets replies. Outgoing messages are filled by a build function and then serialized by
 * encode_frame. Incoming bytes collect in a caller's buffer, from which take_frame cuts one frame
 * at a time; the resulting ReceivedFrame supplies the reader that handle_machine_reply examines.
 * Failures come back as values, with kj exceptions caught where received data is read.
 */
#include "enroll/protocol.hpp"

#include <capnp/serialize.h>
#include <fmt/format.h>
#include <kj/exception.h>

#include <array>
#include <cstring>

#include "enroll/text.hpp"

namespace qs::enroll {

namespace {

// The largest word count whose byte size still fits in 32 bits: 536,870,911 * 8 = 4,294,967,288,
// and one word more would be 2^32.
constexpr std::uint64_t kMaxExpressibleWords = 536'870'911;

Result<std::string> read_text(capnp::Text::Reader text) { return text_to_string(text); }

}  // namespace

std::string fmt_frame_error(const FrameError& e) {
  if (e.kind == FrameError::Kind::TooLarge) {
    return fmt::format("frame of {} bytes exceeds the {} byte limit", e.length, kMaxFrameBytes);
  }
  return fmt::format("capnp: {}", e.cause);
}

Error FrameError::to_error() const { return Error(fmt_frame_error(*this)); }

void build_hello_request(schema::ClientMessage::Builder msg, std::span<const std::uint8_t> secret,
                         std::string_view label) {
  auto hello = msg.initHello();
  hello.setVersion(kHelloVersion);
  auto credential = hello.initCredential();
  credential.setKind(kCredentialKind);
  credential.setSecret(kj::arrayPtr(secret.data(), secret.size()));
  auto client = hello.initClient();
  client.setSoftware(capnp::Text::Reader(kRelaySoftware.data(), kRelaySoftware.size()));
  std::string description = fmt::format("relay enrollment for {}", label);
  client.setDescription(capnp::Text::Reader(description.data(), description.size()));
}

void build_sign_request(schema::ClientMessage::Builder msg, AccessMode mode, std::string_view public_key,
                        std::string_view label, std::string_view principal) {
  auto sign = msg.initSign();
  sign.setPublicKey(capnp::Text::Reader(public_key.data(), public_key.size()));
  sign.setLabel(capnp::Text::Reader(label.data(), label.size()));
  sign.setAccessMode(static_cast<schema::AccessMode>(mode));
  sign.setValidityDays(kSignValidityDays);
  sign.setPrincipal(capnp::Text::Reader(principal.data(), principal.size()));
}

// Measures the message before flattening it, so an oversized one is refused without allocating its
// copy.
Expected<std::vector<std::uint8_t>, FrameError> encode_frame(capnp::MessageBuilder& message) {
  const std::uint64_t words = capnp::computeSerializedSizeInWords(message);
  // The true size does not fit the 32-bit length field of the error, so the field's largest value
  // is reported instead. Past this check the narrowing cast of n below loses nothing.
  if (words > kMaxExpressibleWords) return Unexpected{FrameError{FrameError::Kind::TooLarge, 0xFFFFFFFFu, {}}};
  const std::uint64_t n = words * 8;
  if (n > kMaxFrameBytes) {
    return Unexpected{FrameError{FrameError::Kind::TooLarge, static_cast<std::uint32_t>(n), {}}};
  }
  auto flat = capnp::messageToFlatArray(message);
  auto bytes = flat.asBytes();
  std::vector<std::uint8_t> frame(4 + bytes.size());
  const auto len = static_cast<std::uint32_t>(bytes.size());
  // Shifting gives little-endian order whatever the host's order is: a length of 264 (0x108) is
  // written as 08 01 00 00.
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(len >> (8 * i));
  std::memcpy(frame.data() + 4, bytes.begin(), bytes.size());
  return frame;
}

// The reader points into words_ instead of copying it, so the array must be in its member before
// the reader is built and must live as long as the reader. Both limits are set here because the
// reader takes its options at construction.
ReceivedFrame::ReceivedFrame(kj::Array<capnp::word> words) : words_(kj::mv(words)) {
  capnp::ReaderOptions options;
  options.traversalLimitInWords = kReadTraversalLimitWords;
  options.nestingLimit = kReadNestingLimit;
  reader_ = std::make_unique<capnp::FlatArrayMessageReader>(words_.asPtr(), options);
}

// Leaves the buffer untouched when it asks for more bytes or finds the length too large. Once a
// whole frame is present it is removed before its content is examined, so a Decode error still
// leaves the buffer at the start of the next frame.
TakenFrame take_frame(std::vector<std::uint8_t>& buffer) {
  if (buffer.size() < 4) return NeedMoreBytes{};
  const std::uint32_t n = static_cast<std::uint32_t>(buffer[0]) | static_cast<std::uint32_t>(buffer[1]) << 8 |
                          static_cast<std::uint32_t>(buffer[2]) << 16 | static_cast<std::uint32_t>(buffer[3]) << 24;
  // Tested before waiting for the body; otherwise a caller would go on buffering up to 4 GiB for a
  // frame that is going to be refused.
  if (n > kMaxFrameBytes) return FrameError{FrameError::Kind::TooLarge, n, {}};
  // The subtraction cannot wrap, since at least 4 bytes are known to be there.
  if (buffer.size() - 4 < n) return NeedMoreBytes{};

  // Whole words only: bytes after the declared segments are not read.
  auto words = kj::heapArray<capnp::word>(n / 8);
  // The copy also gives the reader word-aligned memory, which the byte buffer at offset 4 does not
  // promise. With n = 20, two words are copied and the last 4 bytes are dropped by the erase
  // below.
  std::memcpy(words.begin(), buffer.data() + 4, words.size() * 8);
  buffer.erase(buffer.begin(), buffer.begin() + 4 + n);

  // The segment table: 1 to 511 segments, at most the traversal limit in all.
  const auto* table = reinterpret_cast<const std::uint8_t*>(words.begin());
  auto u32_at = [&](std::size_t i) {
    std::uint32_t v;
    std::memcpy(&v, table + 4 * i, 4);
    return v;
  };
  // Reached when n is below 8. It must come before the first u32_at call, which would read past an
  // empty array.
  if (words.size() == 0) {
    return FrameError{FrameError::Kind::Decode, 0, "Message ends prematurely in segment table."};
  }
  {
    // The table stores the segment count minus one. Widening before the addition keeps a stored
    // 0xFFFFFFFF from wrapping to zero segments.
    const std::uint64_t segments = std::uint64_t{u32_at(0)} + 1;
    if (segments > 511) {
      return FrameError{FrameError::Kind::Decode, 0, fmt::format("Message has too many segments ({}).", segments)};
    }
    // One 32-bit count plus one 32-bit size per segment, rounded up to 8-byte words: 1 segment
    // needs 1 word, 2 need 12 bytes and so 2 words, 3 fill 2 words exactly.
    const std::size_t table_words = static_cast<std::size_t>(segments / 2 + 1);
    // Sizes are summed only when the whole table lies inside the frame, so u32_at stays in bounds.
    // A table that is cut short goes on to the reader's own checks below. The 64-bit sum cannot
    // overflow with at most 511 sizes.
    if (table_words <= words.size()) {
      std::uint64_t total = 0;
      for (std::size_t i = 0; i < segments; ++i) total += u32_at(1 + i);
      if (total > kReadTraversalLimitWords) {
        return FrameError{FrameError::Kind::Decode, 0,
                          fmt::format("Message is too large ({} words, the limit is {}).", total,
                                      kReadTraversalLimitWords)};
      }
    }
  }
  try {
    return std::make_unique<ReceivedFrame>(kj::mv(words));
  } catch (const kj::Exception& e) {
    return FrameError{FrameError::Kind::Decode, 0, e.getDescription().cStr()};
  }
}

// Stops at the first field that fails, so the order of the reads decides which error is reported.
// The try block spans the accessors because Cap'n Proto validates pointers as they are followed,
// and a damaged message may throw at one of them.
Result<SshCertReply> read_ssh_cert_reply(schema::SshCertReply::Reader r) {
  try {
    SshCertReply out;
    // The value is not kept, but invalid UTF-8 in this field still fails the reply.
    auto first = read_text(r.getReserved0());
    if (!first) return std::move(first).error();
    auto host = read_text(r.getHostName());
    if (!host) return std::move(host).error();
    out.host_name = std::move(*host);
    auto desc = read_text(r.getKeyDescription());
    if (!desc) return std::move(desc).error();
    out.key_description = std::move(*desc);
    (void)r.getReserved1();
    auto mode = static_cast<std::uint16_t>(r.getAccessMode());
    // The raw number is checked before it becomes an AccessMode, because a peer can send enum
    // values the schema does not list.
    if (mode > 1) return not_in_schema_error(mode);
    out.access_mode = static_cast<AccessMode>(mode);
    out.valid_until = r.getValidUntil();
    // The index picks the getter and the paired pointer says where its text goes, so the two must
    // stay in step when a field is added.
    for (auto [field, dest] : {std::pair{0, &out.certificate}, std::pair{1, &out.machine_known_hosts},
                               std::pair{2, &out.ssh_config}}) {
      auto t = read_text(field == 0 ? r.getCertificate() : field == 1 ? r.getMachineKnownHosts() : r.getSshConfig());
      if (!t) return std::move(t).error();
      *dest = std::move(*t);
    }
    return out;
  } catch (const kj::Exception& e) {
    return capnp_error(e);
  }
}

// The position in the table is the union's discriminant, so value 8 gives "sshCert"; the order
// must follow the schema. A value past the end gives an empty view.
std::string_view machine_reply_name(unsigned value) {
  static constexpr std::array<std::string_view, kMachineReplyVariants> kNames = {
      "helloOk",          "rejected",           "sessions",          "sessionEvent",
      "sessionCreated",   "error",              "ticket",            "controlModeOk",
      "sshCert",          "sshEnrollCommand",   "passkeyCert",       "pong",
      "attachInlineOk",   "approvalRequested",  "approvalResolved",  "approvals",
      "joinGranted",      "githubLoginRequested", "githubLoginResolved", "upgradeStarting",
      "pipeOpened",       "pipeData",           "pipeClosed"};
  return value < kNames.size() ? kNames[value] : std::string_view();
}

std::optional<Result<SshCertReply>> handle_machine_reply(capnp::MessageReader& message) {
  using M = schema::MachineMessage;
  try {
    auto root = message.getRoot<M>();
    const auto which = static_cast<unsigned>(root.which());
    // Discriminants beyond the table are refused first, so the default case below has a name to
    // print.
    if (which >= kMachineReplyVariants) return Result<SshCertReply>(not_in_schema_error(which));
    switch (root.which()) {
      case M::HELLO_OK:
      case M::SESSIONS:
      case M::SESSION_EVENT:
        return std::nullopt;
      case M::REJECTED: {
        auto text = read_text(root.getRejected());
        if (!text) return Result<SshCertReply>(std::move(text).error());
        return Result<SshCertReply>(Error(fmt::format("the machine refused the token: {}", *text)));
      }
      case M::ERROR: {
        auto text = read_text(root.getError());
        if (!text) return Result<SshCertReply>(std::move(text).error());
        return Result<SshCertReply>(Error(fmt::format("the machine refused to sign the key: {}", *text)));
      }
      case M::SSH_CERT:
        // An empty optional means "read on", so a certificate that cannot be decoded comes back as
        // a filled optional holding an error, which ends the exchange.
        return read_ssh_cert_reply(root.getSshCert());
      default:
        return Result<SshCertReply>(
            Error(fmt::format("unexpected reply from the machine: {}", machine_reply_name(which))));
    }
  } catch (const kj::Exception& e) {
    return Result<SshCertReply>(capnp_error(e));
  }
}

}  // namespace qs::enroll
