// Enrollment tokens: the text a machine prints ("quillstream" + base32 of a
// packed ticket), the cheap shape test that routes exec commands and paths,
// and the ticket decoder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <capnp/blob.h>
#include <capnp/list.h>

#include "core/error.hpp"
#include "enroll/expected.hpp"

namespace qs::enroll {

inline constexpr std::string_view kTicketKind = "quillstream";

// Limits for every Cap'n Proto message read from a ticket or a machine.
inline constexpr std::uint64_t kReadTraversalLimitWords = 4'194'304;
inline constexpr int kReadNestingLimit = 32;

enum class AccessMode : std::uint16_t { ReadWrite = 0, ReadOnly = 1 };

// True when `text` is at least 41 bytes, starts with "quillstream" and has
// only ASCII lowercase letters and digits after it.
bool is_token_command(std::string_view text);

struct TokenPath {
  std::string token;
  std::optional<std::string> file;  // a name without '/'
  bool operator==(const TokenPath&) const = default;
};

// "<token>" or "<token>/<file>" after quote, "./" and slash trimming.
std::optional<TokenPath> parse_token_path(std::string_view path);

// RFC 4648 base32 (no padding, unused trailing bits zero).
struct Base32Fault {
  enum class Kind { InvalidLength, InvalidSymbol, NonZeroTrailingBits };
  Kind kind;
  std::size_t position;
  bool operator==(const Base32Fault&) const = default;
  // "{kind} at {position}"
  std::string text() const;
};
Expected<std::vector<std::uint8_t>, Base32Fault> decode_base32(std::string_view upper);

struct TicketParseError {
  enum class Kind { WrongPrefix, BadEncoding, Malformed };
  Kind kind;
  Base32Fault fault{};  // BadEncoding only
  std::string text() const;
};

// How the transport reaches a machine: its id and the ticket's addresses,
// each kind in the ticket's order with repeats dropped (the first stays).
struct EndpointAddress {
  std::array<std::uint8_t, 32> id{};
  std::vector<std::string> relay_urls;  // normalised URL texts
  std::vector<boost::asio::ip::udp::endpoint> direct_addresses;
  bool operator==(const EndpointAddress&) const = default;
};

struct EnrollTicket {
  std::vector<std::uint8_t> secret;
  EndpointAddress endpoint;
  std::uint64_t expires_at = 0;
  AccessMode access_mode = AccessMode::ReadWrite;
};

Expected<EnrollTicket, TicketParseError> parse_ticket(std::string_view text);
Expected<EnrollTicket, TicketParseError> decode_ticket_bytes(const std::uint8_t* data, std::size_t size);
TicketParseError malformed_ticket_error(const Error& discarded);

// Copies a Text whose bytes are valid UTF-8.
Result<std::string> text_to_string(capnp::Text::Reader text);
Result<std::vector<std::string>> read_text_list(capnp::List<capnp::Text>::Reader list);

// The runtime's error for an enum value or union tag outside the schema.
Error not_in_schema_error(std::uint64_t value);

// A relay server URL in its normalised form.
std::optional<std::string> parse_relay_url(std::string_view text);

}  // namespace qs::enroll
