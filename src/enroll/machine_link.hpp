// The exchange's transport seam implemented by the relay's peer-to-peer
// endpoint.
#pragma once

#include <memory>

#include "enroll/exchange.hpp"

namespace qs::p2p {
class Endpoint;
}

namespace qs::enroll {

// Dials the ticket's endpoint id at its direct addresses (the transport
// does not dial relay URLs yet; with no direct address its address lookup
// finds the machine).
std::unique_ptr<MachineDialer> endpoint_dialer(std::shared_ptr<p2p::Endpoint> endpoint);

}  // namespace qs::enroll
