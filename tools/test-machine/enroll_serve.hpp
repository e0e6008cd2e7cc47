// Serving "quillstream/0" connections of the test machine over the transport.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "enroll_machine.hpp"
#include "p2p/transport.hpp"

namespace qs::testmachine {

// Answers the relay on the connection's first stream, then waits until the
// relay closes the connection (or a quiet minute has passed). Each event is
// handed to `say` (by default: a line on standard output).
boost::asio::awaitable<void> serve_enroll_connection(std::shared_ptr<p2p::Connection> connection,
                                                     const sshkey::Ed25519KeyPair& identity, EnrollOptions options,
                                                     std::function<void(const std::string&)> say = {});

}  // namespace qs::testmachine
