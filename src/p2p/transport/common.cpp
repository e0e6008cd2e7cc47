/*
 * Turns the transport's raw values into usable ones: the stall limit from the environment, text
 * for TLS alerts and connection closes, and socket addresses between Asio's and ngtcp2's forms.
 * The functions share no state.
 */
#include "p2p/transport/common.hpp"

#include <gnutls/gnutls.h>
#include <netinet/in.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace qs::p2p {

std::chrono::nanoseconds stall_limit_setting() {
  // The whole value must be a positive decimal number: "20" gives 20 seconds, while "20s", "0",
  // "-5", an empty value or one too large for unsigned gives the default.
  if (const char* v = std::getenv(kStallLimitVariable)) {
    std::string_view text(v);
    unsigned seconds = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size() && seconds > 0)
      return std::chrono::seconds(seconds);
  }
  return kDefaultStallLimit;
}

std::string alert_text(std::uint8_t alert) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  return name ? std::string(name) : fmt::format("alert {}", alert);
}

// Text for a close the peer sent or the stack decided.
std::string close_error_text(const ngtcp2_connection_close_error& cc) {
  std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
  if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION)
    return reason.empty() ? fmt::format("code {}", cc.error_code) : fmt::format("code {} ({})", cc.error_code, reason);
  // QUIC carries a TLS alert as 0x100 plus the alert number, so 0x12a is alert 42.
  if (cc.error_code >= 0x100 && cc.error_code <= 0x1ff)
    return fmt::format("TLS alert: {}", alert_text(static_cast<std::uint8_t>(cc.error_code - 0x100)));
  if (cc.error_code == 0) return "no error";
  return reason.empty() ? fmt::format("transport error {:#x}", cc.error_code)
                        : fmt::format("transport error {:#x} ({})", cc.error_code, reason);
}

socklen_t sockaddr_len(const sockaddr* sa) {
  return sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Only IPv4 and IPv6 are told apart; the length copied follows the family.
UdpEndpoint to_endpoint(const ngtcp2_sockaddr_union& su) {
  UdpEndpoint ep;
  std::memcpy(ep.data(), &su, sockaddr_len(&su.sa));
  ep.resize(sockaddr_len(&su.sa));
  return ep;
}

void from_endpoint(const UdpEndpoint& ep, ngtcp2_sockaddr_union& su) {
  // An IPv4 address fills only part of the union, so the rest is zeroed first.
  std::memset(&su, 0, sizeof su);
  std::memcpy(&su, ep.data(), ep.size());
}

}  // namespace qs::p2p
