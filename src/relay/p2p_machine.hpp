// Forwards reach machines over the peer-to-peer transport.
#pragma once

#include <memory>

#include "relay/machine.hpp"

namespace qs::p2p {
class Endpoint;
}

namespace qs::relay {

std::shared_ptr<MachineDialer> p2p_dialer(std::shared_ptr<p2p::Endpoint> endpoint);

}  // namespace qs::relay
