// Address lookup for a dial by endpoint id alone.
//
// Sources, in order:
//  1. the address book named by QUILLSTREAM_TRANSPORT_ADDRS: a text file of
//     lines "<endpoint id> <ip:port> [<ip:port> ...]"; blank lines and lines
//     starting with '#' are ignored;
//  2. when QUILLSTREAM_TRANSPORT_DNS_ZONE is set, the TXT records of
//     "_quillstream.<id in lowercase base32>.<zone>", each holding blank-
//     separated entries "addr=<ip:port>" (other "key=value" entries are
//     ignored), asked of QUILLSTREAM_TRANSPORT_DNS_SERVER ("ip" or
//     "ip:port") or else of the system's first configured name server.
// Bad lines and bad entries are logged and skipped.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/error.hpp"
#include "p2p/endpoint_id.hpp"

namespace qs::p2p {

using UdpEndpoint = boost::asio::ip::udp::endpoint;

inline constexpr const char* kAddressBookVariable = "QUILLSTREAM_TRANSPORT_ADDRS";
inline constexpr const char* kDnsZoneVariable = "QUILLSTREAM_TRANSPORT_DNS_ZONE";
inline constexpr const char* kDnsServerVariable = "QUILLSTREAM_TRANSPORT_DNS_SERVER";

// "192.0.2.1:7000" or "[2001:db8::1]:7000"; the port is required. Any port
// from 0 and any IP address, the unspecified ones included.
Result<UdpEndpoint> parse_any_socket_address(std::string_view text);
// The same, refusing what cannot be dialled (see can_dial).
Result<UdpEndpoint> parse_socket_address(std::string_view text);
// Whether a dial to `ep` can reach anything: not port 0, not an unspecified
// IP address (0.0.0.0, ::).
bool can_dial(const UdpEndpoint& ep);
// The addresses of `addrs` that can be dialled, in their order. A machine may
// list its wildcard bind address among its others; a dial skips it.
std::vector<UdpEndpoint> dialable_addresses(const std::vector<UdpEndpoint>& addrs);
// The usual text form, IPv6 in brackets.
std::string socket_address_text(const UdpEndpoint& ep);

struct BookEntry {
  EndpointId id;
  std::vector<UdpEndpoint> addrs;
};

struct ParsedBook {
  std::vector<BookEntry> entries;
  std::vector<std::string> problems;  // "line N: ..." per skipped line
};

// A line with any bad part is skipped whole.
ParsedBook parse_address_book(std::string_view text);

struct TxtAddresses {
  std::vector<UdpEndpoint> addrs;
  std::vector<std::string> problems;  // one per skipped entry
};

// The character-strings of the TXT records found, in order.
TxtAddresses parse_txt_entries(const std::vector<std::string>& strings);

std::string dns_query_name(const EndpointId& id, std::string_view zone);

struct LookupConfig {
  std::optional<std::string> book_path;
  std::optional<std::string> dns_zone;
  std::optional<UdpEndpoint> dns_server;  // none: the system's resolver
  // Reads the variables above; a bad server address is an error.
  static Result<LookupConfig> from_env();
};

// Every address found for `id`: the address book when it knows the id,
// otherwise DNS. Runs on the caller's executor; cancellable.
boost::asio::awaitable<Result<std::vector<UdpEndpoint>>> lookup_addresses(EndpointId id, LookupConfig config);

}  // namespace qs::p2p
