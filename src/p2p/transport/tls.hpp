// TLS 1.3 with raw Ed25519 public keys (GnuTLS) for QUIC.
#pragma once

#include "core/error.hpp"

namespace qs::p2p {

// Initialises GnuTLS once per process and routes its log records.
Result<void> init_tls_library(bool trace);

}  // namespace qs::p2p
