/*
 * Finds the socket addresses of a peer known only by its endpoint id. lookup_addresses drives the
 * rest: it reads the address book afresh on each call and, when the book yields nothing, builds a
 * DNS name from the id, sends one TXT query over UDP and picks the addresses out of the answer.
 * The text parsers share one socket address reader and return problems as data, which
 * lookup_addresses logs, so a bad line or entry does not spoil its neighbours. Failures travel as
 * Result values, not exceptions.
 */
#include "p2p/lookup.hpp"

#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "p2p/transport.hpp"

namespace qs::p2p {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Runs of blanks count as one separator, and '\r' is a blank, so lines with CRLF endings split the
// same way. No returned word is empty, which lets callers look at its first character unchecked.
std::vector<std::string_view> split_blank(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

Result<UdpEndpoint> parse_any_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return Error(fmt::format("invalid socket address '{}': expected [ipv6]:port", text));
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    // Without brackets there must be exactly one colon: the first and the last must be the same
    // one. That refuses a bare "::1:7000", where the port could not be told from the address.
    if (colon == std::string_view::npos || text.find(':') != colon)
      return Error(fmt::format("invalid socket address '{}': expected ip:port", text));
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // At most five digits reach std::stoul, so it can neither throw nor overflow; "99999" gets
  // through here and is refused by the range check below.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
    return Error(fmt::format("invalid socket address '{}': bad port", text));
  const unsigned long p = std::stoul(std::string(port));
  if (p > 65535) return Error(fmt::format("invalid socket address '{}': port out of range", text));
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(std::string(host), ec);
  if (ec) return Error(fmt::format("invalid socket address '{}': bad IP address", text));
  return UdpEndpoint(addr, static_cast<unsigned short>(p));
}

Result<UdpEndpoint> parse_socket_address(std::string_view text) {
  auto ep = parse_any_socket_address(text);
  if (!ep) return ep;
  if (ep->port() == 0) return Error(fmt::format("invalid socket address '{}': port out of range", text));
  if (ep->address().is_unspecified())
    return Error(fmt::format("invalid socket address '{}': unspecified IP address", text));
  return ep;
}

bool can_dial(const UdpEndpoint& ep) { return ep.port() != 0 && !ep.address().is_unspecified(); }

std::vector<UdpEndpoint> dialable_addresses(const std::vector<UdpEndpoint>& addrs) {
  std::vector<UdpEndpoint> out;
  std::copy_if(addrs.begin(), addrs.end(), std::back_inserter(out), can_dial);
  return out;
}

std::string socket_address_text(const UdpEndpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

ParsedBook parse_address_book(std::string_view text) {
  ParsedBook book;
  std::size_t lineno = 0;
  std::size_t pos = 0;
  // "<=" lets an empty text or one ending in a newline yield a last empty line. For "a\n" (size 2)
  // the first pass ends at nl = 1 and sets pos to 2; the second sees an empty line with nl = 2 and
  // breaks. Blank and comment lines still advance lineno, so the reported numbers match the file.
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    ++lineno;
    auto words = split_blank(line);
    if (words.empty() || words.front().front() == '#') {
      if (nl == text.size()) break;
      continue;
    }
    auto id = parse_endpoint_id(words[0]);
    if (!id) {
      book.problems.push_back(fmt::format("line {}: {}", lineno, id.error().one_line()));
    } else if (words.size() < 2) {
      book.problems.push_back(fmt::format("line {}: no address after the endpoint id", lineno));
    } else {
      BookEntry entry{*id, {}};
      std::optional<Error> bad;
      for (std::size_t i = 1; i < words.size() && !bad; ++i) {
        auto addr = parse_socket_address(words[i]);
        if (!addr) bad = addr.error();
        else entry.addrs.push_back(*addr);
      }
      if (bad) book.problems.push_back(fmt::format("line {}: {}", lineno, bad->one_line()));
      else book.entries.push_back(std::move(entry));
    }
    if (nl == text.size()) break;
  }
  return book;
}

TxtAddresses parse_txt_entries(const std::vector<std::string>& strings) {
  TxtAddresses out;
  for (const auto& s : strings) {
    for (auto word : split_blank(s)) {
      const auto eq = word.find('=');
      // "=x" has an empty key and is reported like a word without '='; a well-formed entry with
      // another key is passed over silently.
      if (eq == std::string_view::npos || eq == 0) {
        out.problems.push_back(fmt::format("TXT entry '{}' is not key=value", word));
        continue;
      }
      if (word.substr(0, eq) != "addr") continue;
      auto addr = parse_socket_address(word.substr(eq + 1));
      if (!addr) out.problems.push_back(fmt::format("TXT entry '{}': {}", word, addr.error().one_line()));
      else out.addrs.push_back(*addr);
    }
  }
  return out;
}

// Trailing dots of the zone are cut first, so "example.org" and "example.org." give the same name.
std::string dns_query_name(const EndpointId& id, std::string_view zone) {
  while (!zone.empty() && zone.back() == '.') zone.remove_suffix(1);
  return fmt::format("_quillstream.{}.{}", id.to_base32(), zone);
}

Result<LookupConfig> LookupConfig::from_env() {
  LookupConfig c;
  // A variable that is set but empty counts as unset, here and for the two below.
  if (const char* v = std::getenv(kAddressBookVariable); v && *v) c.book_path = v;
  if (const char* v = std::getenv(kDnsZoneVariable); v && *v) c.dns_zone = v;
  if (const char* v = std::getenv(kDnsServerVariable); v && *v) {
    std::string_view text(v);
    boost::system::error_code ec;
    // A bare IP is tried first and gets port 53. The order matters for IPv6: "::1" is a complete
    // address here, but parse_socket_address would refuse it for its missing brackets.
    auto addr = asio::ip::make_address(std::string(text), ec);
    if (!ec) {
      c.dns_server = UdpEndpoint(addr, 53);
    } else {
      auto ep = parse_socket_address(text);
      if (!ep) return std::move(ep).error().context(fmt::format("reading {}", kDnsServerVariable));
      c.dns_server = *ep;
    }
  }
  return c;
}

namespace {

Result<UdpEndpoint> system_dns_server() {
  struct __res_state st {};
  // The resolver state is closed on every path out, and the server address is copied into ep
  // before that happens.
  if (res_ninit(&st) != 0 || st.nscount == 0) {
    res_nclose(&st);
    return Error("no DNS server configured in /etc/resolv.conf");
  }
  const sockaddr_in& sa = st.nsaddr_list[0];
  UdpEndpoint ep(asio::ip::address_v4(ntohl(sa.sin_addr.s_addr)), ntohs(sa.sin_port));
  res_nclose(&st);
  return ep;
}

// TXT character-strings of the answer section; an empty list for a name
// that does not exist.
Result<std::vector<std::string>> parse_txt_answer(const unsigned char* msg, int len) {
  ns_msg handle;
  if (ns_initparse(msg, len, &handle) != 0) return Error("malformed DNS answer");
  const int rcode = ns_msg_getflag(handle, ns_f_rcode);
  // A missing name is not a failure of the lookup: the empty list lets lookup_addresses say that
  // there is no TXT record.
  if (rcode == ns_r_nxdomain) return std::vector<std::string>{};
  if (rcode != ns_r_noerror) {
    static const char* const names[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED"};
    return Error(rcode < 6 ? fmt::format("DNS server answered {}", names[rcode])
                           : fmt::format("DNS server answered with error code {}", rcode));
  }
  // A truncated answer may lack records, so it is refused whole instead of returning some of the
  // addresses.
  if (ns_msg_getflag(handle, ns_f_tc)) return Error("DNS answer truncated");
  std::vector<std::string> out;
  const int count = ns_msg_count(handle, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr rr;
    if (ns_parserr(&handle, ns_s_an, i, &rr) != 0) return Error("malformed DNS answer record");
    // The answer section can hold other record types as well, such as the CNAME that led to the
    // TXT record.
    if (ns_rr_type(rr) != ns_t_txt) continue;
    const unsigned char* p = ns_rr_rdata(rr);
    const unsigned char* end = p + ns_rr_rdlen(rr);
    // The record data is a run of strings, each led by a length byte: 3 'a' 'b' 'c' gives "abc".
    // The length is checked against the bytes left before anything is copied, and an empty string
    // is kept as an entry.
    while (p < end) {
      const std::size_t n = *p++;
      if (static_cast<std::size_t>(end - p) < n) return Error("malformed TXT record");
      out.emplace_back(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  return out;
}

// Sends the query up to twice and waits 1.5 seconds each time, so a silent server costs about 3
// seconds. Both sends carry the same bytes and query id, which means a late answer to the first
// still counts during the second wait.
asio::awaitable<Result<std::vector<std::string>>> query_txt(std::string name, UdpEndpoint server) {
  unsigned char query[512];
  struct __res_state st {};
  res_ninit(&st);
  const int qlen = res_nmkquery(&st, ns_o_query, name.c_str(), ns_c_in, ns_t_txt, nullptr, 0, nullptr, query,
                                sizeof query);
  res_nclose(&st);
  if (qlen < 0) co_return Error(fmt::format("cannot build a DNS query for {}", name));
  const std::uint16_t qid = static_cast<std::uint16_t>((query[0] << 8) | query[1]);

  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(server.protocol(), ec);
  if (ec) co_return Error(fmt::format("opening a DNS socket: {}", ec.message()));
  std::vector<unsigned char> answer(65536);
  for (int attempt = 0; attempt < 2; ++attempt) {
    co_await sock.async_send_to(asio::buffer(query, qlen), server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Error(fmt::format("sending DNS query to {}: {}", socket_address_text(server), ec.message()));
    // Made once per attempt and outside the receive loop, so stray datagrams cannot stretch the
    // wait.
    asio::steady_timer timer(ex, std::chrono::milliseconds(1500));
    for (;;) {
      UdpEndpoint from;
      // Whichever wait ends first cancels the other. as_tuple delivers errors as values, so a
      // socket error also ends the race, as index 0 with rec set, instead of being thrown.
      auto r = co_await (sock.async_receive_from(asio::buffer(answer), from, asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (r.index() == 1) break;  // timed out: ask again
      auto [rec, n] = std::get<0>(r);
      if (rec) co_return Error(fmt::format("reading DNS answer from {}: {}", socket_address_text(server), rec.message()));
      // Datagrams from another sender, too short to hold an id, or with a different id are ignored
      // and the wait goes on. Bytes 0x12 0x34 at the front of the answer read as id 0x1234.
      if (from != server || n < 2 || ((answer[0] << 8) | answer[1]) != qid) continue;
      co_return parse_txt_answer(answer.data(), static_cast<int>(n));
    }
  }
  co_return Error(fmt::format("no answer from DNS server {}", socket_address_text(server)));
}

}  // namespace

asio::awaitable<Result<std::vector<UdpEndpoint>>> lookup_addresses(EndpointId id, LookupConfig config) {
  if (config.book_path) {
    std::ifstream in(*config.book_path, std::ios::binary);
    // An unreadable book is logged and then treated like one without the id, so DNS still gets its
    // turn.
    if (!in) {
      QS_WARN(kLogTarget, "address book {} cannot be read", display_path(*config.book_path));
    } else {
      std::stringstream ss;
      ss << in.rdbuf();
      const auto book = parse_address_book(ss.str());
      for (const auto& p : book.problems)
        QS_WARN(kLogTarget, "address book {} {}; line skipped", display_path(*config.book_path), p);
      // One id may stand on several lines; their addresses are joined in file order. A single hit
      // is enough to skip DNS.
      std::vector<UdpEndpoint> found;
      for (const auto& e : book.entries)
        if (e.id == id) found.insert(found.end(), e.addrs.begin(), e.addrs.end());
      if (!found.empty()) co_return found;
    }
  }
  if (!config.dns_zone)
    co_return Error(fmt::format("no address known for endpoint {} (not in the address book, no DNS zone set)",
                                id.to_hex()));
  UdpEndpoint server;
  if (config.dns_server) {
    server = *config.dns_server;
  } else {
    auto sys = system_dns_server();
    if (!sys) co_return std::move(sys).error();
    server = *sys;
  }
  const auto name = dns_query_name(id, *config.dns_zone);
  auto strings = co_await query_txt(name, server);
  if (!strings) co_return std::move(strings).error().context(fmt::format("looking up {}", name));
  auto parsed = parse_txt_entries(*strings);
  for (const auto& p : parsed.problems) QS_WARN(kLogTarget, "DNS record {}: {}; entry skipped", name, p);
  if (strings->empty())
    co_return Error(fmt::format("no address known for endpoint {} (no TXT record at {})", id.to_hex(), name));
  if (parsed.addrs.empty())
    co_return Error(fmt::format("no address known for endpoint {} (no usable addr= entry at {})", id.to_hex(), name));
  co_return parsed.addrs;
}

}  // namespace qs::p2p
