/*
 * Turns a "host:port" text into a listening TCP socket. bind_tcp_listener first reads the text as
 * a numeric address, which needs no lookup, and otherwise asks getaddrinfo for candidates. It
 * tries them in order and returns the first that binds and listens. A failing candidate is passed
 * over, and the last one's error is returned when none works.
 */
#include "relay/listener.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

namespace qs::relay {

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

struct Candidate {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// "1.2.3.4:22", "[::1]:22" or "[fe80::1%2]:22".
std::optional<Candidate> parse_literal(std::string_view text) {
  // The last colon splits off the port, since an IPv6 host has colons of its own.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon), port_text = text.substr(colon + 1);
  std::uint16_t port = 0;
  if (port_text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The number must fit 16 bits and use up the whole text: "22x" and "70000" both fail here.
  if (ec != std::errc() || end != port_text.data() + port_text.size()) return std::nullopt;
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  boost::system::error_code err;
  auto addr = boost::asio::ip::make_address(std::string(host), err);
  if (err || addr.is_v6() != bracketed) return std::nullopt;
  Candidate c;
  if (addr.is_v4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&c.addr);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    auto bytes = addr.to_v4().to_bytes();
    std::memcpy(&sin->sin_addr, bytes.data(), bytes.size());
    c.len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&c.addr);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    auto v6 = addr.to_v6();
    auto bytes = v6.to_bytes();
    std::memcpy(&sin6->sin6_addr, bytes.data(), bytes.size());
    sin6->sin6_scope_id = v6.scope_id();
    c.len = sizeof(sockaddr_in6);
  }
  return c;
}

Result<std::vector<Candidate>> resolve(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return Error("invalid socket address");
  std::string host(text.substr(0, colon)), port(text.substr(colon + 1));
  // Parsed just to check the range; getaddrinfo gets the port as text.
  std::uint16_t port_value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), port_value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) return Error("invalid port value");
  addrinfo hints{};
  // Without a socket type, getaddrinfo would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    // An unknown name is not an error at this level: the empty list makes bind_tcp_listener report
    // that nothing was resolved.
    if (rc == EAI_NONAME || rc == EAI_NODATA) return std::vector<Candidate>{};
    return Error(fmt::format("failed to lookup address information: {}", ::gai_strerror(rc)));
  }
  std::vector<Candidate> out;
  for (auto* ai = res; ai; ai = ai->ai_next) {
    Candidate c;
    std::memcpy(&c.addr, ai->ai_addr, ai->ai_addrlen);
    c.len = ai->ai_addrlen;
    out.push_back(c);
  }
  ::freeaddrinfo(res);
  return out;
}

Result<UniqueFd> bind_one(const Candidate& c) {
  UniqueFd fd(::socket(c.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Error::from_errno(errno);
  int one = 1;
  // Lets a restarted relay bind its port while old connections on it are still in TIME_WAIT.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) return Error::from_errno(errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&c.addr), c.len) < 0) return Error::from_errno(errno);
  if (::listen(fd.get(), 128) < 0) return Error::from_errno(errno);
  return fd;
}

}  // namespace

Result<UniqueFd> bind_tcp_listener(std::string_view listen) {
  std::vector<Candidate> candidates;
  if (auto literal = parse_literal(listen)) {
    candidates.push_back(*literal);
  } else {
    auto resolved = resolve(listen);
    if (!resolved) return std::move(resolved).error();
    candidates = std::move(*resolved);
  }
  if (candidates.empty()) return Error("could not resolve to any address");
  std::optional<Error> last;
  for (const auto& c : candidates) {
    auto fd = bind_one(c);
    if (fd) return fd;
    last = std::move(fd).error();
  }
  // The list is not empty here and each failed pass sets last, so it holds a value.
  return std::move(*last);
}

}  // namespace qs::relay
