// The exchange's transport seam implemented by the relay's peer-to-peer
// endpoint.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "enroll/context.hpp"
#include "enroll/exchange.hpp"

namespace qs::p2p {
class Endpoint;
class Stream;
}

namespace qs::enroll {

// Dials the ticket's endpoint id at its direct addresses (the transport
// does not dial relay URLs yet; with no direct address its address lookup
// finds the machine).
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
