// The ngtcp2 side of a connection: callbacks, settings and transport
// parameters.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

namespace qs::p2p {

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
ngtcp2_callbacks make_callbacks(bool client);
void fill_settings(ngtcp2_settings& s, bool trace);
void fill_params(ngtcp2_transport_params& p);

}  // namespace qs::p2p
