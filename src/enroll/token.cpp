/*
 * Recognises enrollment tokens and decodes them into an EnrollTicket. parse_token_path and
 * is_token_command only judge the shape of the text. parse_ticket does the decoding: it strips the
 * prefix, folds case, runs decode_base32 and passes the bytes to decode_ticket_bytes, which reads
 * a packed Cap'n Proto message and validates its fields. The text helpers here also serve the
 * reply decoding of the protocol code.
 */
#include "enroll/token.hpp"

#include <curl/curl.h>
#include <sodium.h>

#include <algorithm>
#include <set>
#include <capnp/serialize-packed.h>
#include <fmt/format.h>
#include <kj/io.h>

#include "enroll/text.hpp"
#include "p2p/lookup.hpp"
#include "schema/ticket.capnp.h"

namespace qs::enroll {

namespace {

constexpr std::size_t kTokenMinBytes = 41;
constexpr std::string_view kMalformedMessage = "malformed quillstream ticket";

// Drops every element equal to an earlier one, keeping the first of each in
// the token's own order: a machine lists its best addresses first, and a
// dial takes only the first few. The set of seen elements is ordered, so
// no choice of elements makes this slow.
template <class T>
void drop_repeats(std::vector<T>& items) {
  std::set<T> seen;
  std::erase_if(items, [&seen](const T& item) { return !seen.insert(item).second; });
}

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Maps A-Z to 0-25 and 2-7 to 26-31. Lower case gives -1, so callers must fold case first, as
// parse_ticket does.
int base32_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

std::string_view trim_char(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

struct Malformed {};

}  // namespace

// Stricter than parse_ticket: upper-case letters are refused here, while parse_ticket accepts them
// after the prefix. A true result says nothing about whether the payload decodes.
bool is_token_command(std::string_view text) {
  if (text.size() < kTokenMinBytes || text.substr(0, kTicketKind.size()) != kTicketKind) return false;
  return std::all_of(text.begin() + kTicketKind.size(), text.end(), is_lower_alnum);
}

// Peels layers from the outside in: white space, double quotes, single quotes, leading "./", then
// slashes. For a valid token T, the quoted path "./T/config/" is reduced to T/config and gives
// token T and file config. Quotes need not be paired.
std::optional<TokenPath> parse_token_path(std::string_view path) {
  std::string_view s = trim_unicode_whitespace(path);
  s = trim_char(s, '"');
  s = trim_char(s, '\'');
  while (s.substr(0, 2) == "./") s.remove_prefix(2);
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  TokenPath out;
  std::string_view token = s;
  auto slash = s.find('/');
  if (slash != std::string_view::npos) {
    token = s.substr(0, slash);
    std::string_view file = s.substr(slash + 1);
    // One file level at most: both T/a/b and T//a are refused, the latter because its file part
    // still starts with a slash.
    if (file.find('/') != std::string_view::npos) return std::nullopt;
    out.file = std::string(file);
  }
  if (!is_token_command(token)) return std::nullopt;
  out.token = std::string(token);
  return out;
}

std::string Base32Fault::text() const {
  const char* k = kind == Kind::InvalidLength   ? "invalid length"
                  : kind == Kind::InvalidSymbol ? "invalid symbol"
                                                : "non-zero trailing bits";
  return fmt::format("{} at {}", k, position);
}

// Checks length, then symbols, then leftover bits, so a text with several faults reports the first
// of these. Empty input decodes to an empty vector.
Expected<std::vector<std::uint8_t>, Base32Fault> decode_base32(std::string_view s) {
  const std::size_t n = s.size();
  const std::size_t rest = n % 8;
  // These remainders leave 5 or more unused bits, a whole symbol that carries nothing: 3 symbols
  // hold 15 bits, one byte and 7 spare. A non-zero remainder also means n is at least 1, so n - 1
  // cannot wrap.
  if (rest == 1 || rest == 3 || rest == 6) {
    return Unexpected{Base32Fault{Base32Fault::Kind::InvalidLength, n - 1}};
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (base32_value(s[i]) < 0) return Unexpected{Base32Fault{Base32Fault::Kind::InvalidSymbol, i}};
  }
  std::vector<std::uint8_t> out;
  out.reserve(n * 5 / 8);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    acc = (acc << 5) | static_cast<std::uint32_t>(base32_value(c));
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Keeps just the bits not yet written, so acc stays small. For "MY" (12, 24) acc becomes 408
      // with 10 bits; 408 >> 2 = 102 is written and the 2 bits left are zero.
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover bits must be zero, so that two different texts cannot decode to the same bytes: "MZ"
  // would give 102 like "MY", but leaves a 1 and is refused.
  if (acc != 0) return Unexpected{Base32Fault{Base32Fault::Kind::NonZeroTrailingBits, n - 1}};
  return out;
}

std::string TicketParseError::text() const {
  switch (kind) {
    case Kind::WrongPrefix: return fmt::format("wrong prefix, expected {}", kTicketKind);
    case Kind::BadEncoding: return fault.text();
    case Kind::Malformed: break;
  }
  return fmt::format("verification failed: {}", kMalformedMessage);
}

// Drops the detailed cause on purpose of a uniform result: every malformed ticket reads the same
// in text().
TicketParseError malformed_ticket_error(const Error&) { return {TicketParseError::Kind::Malformed}; }

Expected<EnrollTicket, TicketParseError> parse_ticket(std::string_view text) {
  std::string_view s = trim_unicode_whitespace(text);
  if (s.size() < kTicketKind.size() || s.substr(0, kTicketKind.size()) != kTicketKind) {
    return Unexpected{TicketParseError{TicketParseError::Kind::WrongPrefix}};
  }
  std::string upper(s.substr(kTicketKind.size()));
  // Folds ASCII letters only, without the locale; other characters stay as they are and fail in
  // decode_base32 at their own position.
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  auto bytes = decode_base32(upper);
  if (!bytes) return Unexpected{TicketParseError{TicketParseError::Kind::BadEncoding, bytes.error()}};
  return decode_ticket_bytes(bytes->data(), bytes->size());
}

Result<std::string> text_to_string(capnp::Text::Reader text) {
  // The explicit size keeps embedded NUL characters, which a plain C string conversion would cut
  // off.
  std::string_view v(text.cStr(), text.size());
  if (!is_valid_utf8(v)) return Error("text is not valid UTF-8");
  return std::string(v);
}

Result<std::vector<std::string>> read_text_list(capnp::List<capnp::Text>::Reader list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (auto t : list) {
    auto s = text_to_string(t);
    if (!s) return std::move(s).error();
    out.push_back(std::move(*s));
  }
  return out;
}

Error not_in_schema_error(std::uint64_t value) {
  return Error(fmt::format("Enum value or union discriminant {} was not present in the schema.", value));
}

// Returns the URL as libcurl writes it back, not the input text. The flag lets schemes through
// that libcurl cannot transfer with.
std::optional<std::string> parse_relay_url(std::string_view text) {
  CURLU* url = curl_url();
  if (!url) return std::nullopt;
  std::optional<std::string> out;
  std::string owned(text);
  // c_str() would end at an embedded NUL, and libcurl would then accept just the part before it.
  if (owned.find('\0') == std::string::npos &&
      curl_url_set(url, CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* full = nullptr;
    if (curl_url_get(url, CURLUPART_URL, &full, 0) == CURLUE_OK && full) {
      out = std::string(full);
      curl_free(full);
    }
  }
  curl_url_cleanup(url);
  return out;
}

// Every failure, from a bad field to an exception thrown while reading, becomes the same Malformed
// error. The expiry time is copied out but not compared with the clock here.
Expected<EnrollTicket, TicketParseError> decode_ticket_bytes(const std::uint8_t* data, std::size_t size) {
  const TicketParseError malformed{TicketParseError::Kind::Malformed};
  // A function-local static, so libsodium is initialised once, on the first call, before the point
  // check below uses it.
  static const bool sodium_ready = sodium_init() >= 0;
  if (!sodium_ready) return Unexpected{malformed};
  try {
    kj::ArrayInputStream input(kj::arrayPtr(data, size));
    capnp::ReaderOptions options;
    options.traversalLimitInWords = kReadTraversalLimitWords;
    options.nestingLimit = kReadNestingLimit;
    capnp::PackedMessageReader message(input, options);
    auto root = message.getRoot<schema::Ticket>();

    EnrollTicket t;
    auto id = root.getEndpointId();
    // The size comparison must come first: the libsodium call takes a bare pointer and reads a
    // fixed number of bytes from it.
    if (id.size() != t.endpoint.id.size() || crypto_core_ed25519_is_valid_point(id.begin()) != 1) {
      return Unexpected{malformed};
    }
    std::copy(id.begin(), id.end(), t.endpoint.id.begin());

    auto urls = read_text_list(root.getRelayUrls());
    if (!urls) return Unexpected{malformed_ticket_error(urls.error())};
    for (const auto& u : *urls) {
      auto parsed = parse_relay_url(u);
      if (!parsed) return Unexpected{malformed};
      t.endpoint.relay_urls.push_back(std::move(*parsed));
    }
    auto addrs = read_text_list(root.getDirectAddresses());
    if (!addrs) return Unexpected{malformed_ticket_error(addrs.error())};
    for (const auto& a : *addrs) {
      auto parsed = p2p::parse_any_socket_address(a);
      if (!parsed) return Unexpected{malformed_ticket_error(parsed.error())};
      t.endpoint.direct_addresses.push_back(*parsed);
    }
    // Repeats are dropped after parsing, so two spellings that parse to the same value count as
    // one.
    drop_repeats(t.endpoint.relay_urls);
    drop_repeats(t.endpoint.direct_addresses);

    auto secret = root.getSecret();
    t.secret.assign(secret.begin(), secret.end());
    auto mode = static_cast<std::uint16_t>(root.getAccessMode());
    if (mode > 1) return Unexpected{malformed};
    t.access_mode = static_cast<AccessMode>(mode);
    t.expires_at = root.getExpiresAt();
    return t;
  } catch (const kj::Exception& e) {
    return Unexpected{malformed_ticket_error(capnp_error(e))};
  }
}

}  // namespace qs::enroll
