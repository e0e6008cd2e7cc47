// The exchange's transport seam implemented by the relay's peer-to-peer
// endpoint.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/error.hpp"
#include "enroll/context.hpp"
#include "enroll/exchange.hpp"

namespace qs::p2p {
class Endpoint;
class Stream;
}

namespace qs::enroll {

// Log target of the enrollment dial's DEBUG lines, off unless the filter
// names it (SPDLOG_LEVEL=quillstream_relay::enroll=debug).
inline constexpr std::string_view kEnrollTarget = "quillstream_relay::enroll";

// The most direct addresses one enrollment dial tries. A machine's own token
// lists a handful; a token anyone can make up may list thousands, and every
// address tried gets the transport's handshake packets for the whole dial.
inline constexpr std::size_t kEnrollDialAddresses = 8;

// The direct addresses an enrollment dial tries: the first
// kEnrollDialAddresses of those in `addrs` that can be dialled, in their
// order.
std::vector<boost::asio::ip::udp::endpoint> enroll_dial_addresses(
    const std::vector<boost::asio::ip::udp::endpoint>& addrs);

// Dials the ticket's endpoint id at its direct addresses, at most
// kEnrollDialAddresses of them (the transport does not dial relay URLs yet;
// with no direct address its address lookup finds the machine).
std::unique_ptr<MachineDialer> endpoint_dialer(std::shared_ptr<p2p::Endpoint> endpoint);

// A transport stream seen as a machine stream.
std::unique_ptr<MachineStream> endpoint_stream(p2p::Stream stream);

// The offered key in OpenSSH one-line form; fails when its blob is not a
// key of its stated type.
Result<std::string> offered_key_text(const OfferedPublicKey& key);

// Turns `token` into an `Enrollment` by asking its machine, through
// `endpoint`, to sign `key`; `ctx` gives the relay's public name and
// known_hosts line.
boost::asio::awaitable<Result<Enrollment>> run_enrollment_exchange(std::shared_ptr<p2p::Endpoint> endpoint,
                                                                   EnrollContext ctx, std::string token,
                                                                   OfferedPublicKey key, std::string label,
                                                                   ExchangeTimings timings = {});

}  // namespace qs::enroll
