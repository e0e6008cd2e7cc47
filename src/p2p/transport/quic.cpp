/*
 * Supplies what ngtcp2 needs to run a connection: its callback table, settings and transport
 * parameters. ngtcp2 invokes the callbacks from inside calls made on the connection, with the Core
 * as user data. They mostly record what happened, in the stream's buffers and error texts or in
 * the core's flags, and complete no waiter themselves. The id callbacks also keep the shard's
 * routing table in step with the ids ngtcp2 has in use.
 */
#include "p2p/transport/quic.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "core/log.hpp"
#include "p2p/transport/connection.hpp"
#include "p2p/transport/endpoint.hpp"

namespace qs::p2p {

using Core = Connection::Core;

// The TLS glue finds the connection through the `ref` that new_core filled in. The pointer is read
// on each call, so it may be set after `ref`.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Core*>(ref->user_data)->conn; }

namespace {

void log_printf(void*, const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  // A line of more than 1023 characters is cut, not overrun.
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  log::bridge(log::Level::Trace, kLogTarget, buf);
}

Core* core_of(void* user_data) { return static_cast<Core*>(user_data); }

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { randombytes_buf(dest, len); }

int get_new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud) {
  randombytes_buf(cid->data, cidlen);
  cid->datalen = cidlen;
  randombytes_buf(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  auto* c = core_of(ud);
  // Registered before the peer can learn of the id, so the first packet that uses it is already
  // routed here.
  c->shard->register_cid(std::string(reinterpret_cast<const char*>(cid->data), cidlen), *c);
  return 0;
}

int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* c = core_of(ud);
  std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
  c->shard->unregister_cid(key);
  // `cids` lists this connection's entries in the shard's table, so an id must leave both.
  std::erase(c->cids, key);
  return 0;
}

int recv_stream_data_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t sid, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* ud, void*) {
  auto* c = core_of(ud);
  auto it = c->streams.find(sid);
  if (it == c->streams.end()) return 0;
  auto& st = *it->second;
  while (len > 0 && !st.released) {
    // Bytes top up the last chunk before a new one is made: with 100 bytes free and 250 arriving,
    // 100 go there and 150 start the next. Stored bytes earn no credit here, so a slow reader lets
    // the window run out and the peer has to pause.
    if (st.rx.empty() || st.rx.back().size == kChunkSize) st.rx.push_back(Stream::State::new_chunk());
    auto& ch = st.rx.back();
    const std::size_t take = std::min(len, kChunkSize - ch.size);
    std::memcpy(ch.data.get() + ch.size, data, take);
    ch.size += take;
    data += take;
    len -= take;
  }
  if (st.released && len > 0) {
    // Nobody reads any more: give the credit back at once.
    ngtcp2_conn_extend_max_stream_offset(c->conn, sid, len);
    // Discarded bytes count against the connection's window as well; without this they would
    // slowly starve the other streams.
    ngtcp2_conn_extend_max_offset(c->conn, len);
  }
  // Set after the data is stored; the end of a stream may also arrive with no bytes at all.
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st.rx_fin = true;
  return 0;
}

int acked_cb(ngtcp2_conn*, std::int64_t sid, std::uint64_t offset, std::uint64_t len, void* ud, void*) {
  auto* c = core_of(ud);
  auto it = c->streams.find(sid);
  if (it == c->streams.end()) return 0;
  auto& st = *it->second;
  const std::uint64_t acked = offset + len;
  // ngtcp2 does not copy stream data, so a chunk must stay until wholly acknowledged. With tx_base
  // 1000 and chunks of 400 and 600, an ack up to 1500 frees the first and moves tx_base to 1400;
  // the second ends at 2000 and stays.
  while (!st.tx.empty() && st.tx_base + st.tx.front().size <= acked) {
    st.tx_base += st.tx.front().size;
    st.tx.pop_front();
  }
  return 0;
}

int stream_open_cb(ngtcp2_conn*, std::int64_t sid, void* ud) {
  auto* c = core_of(ud);
  if (!ngtcp2_is_bidi_stream(sid)) return 0;
  auto st = std::make_shared<Stream::State>();
  st->id = sid;
  // ngtcp2 reports only streams opened by the peer through this callback.
  st->incoming = true;
  c->streams[sid] = st;
  c->incoming.push_back(st);
  return 0;
}

int stream_close_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t sid, std::uint64_t code, void* ud, void*) {
  auto* c = core_of(ud);
  auto it = c->streams.find(sid);
  if (it == c->streams.end()) return 0;
  auto st = it->second;
  st->closed = true;
  // A stream that ended normally gets no read error, and an earlier one, such as a reset, is kept
  // because it says more.
  if (!st->rx_fin && !st->rx_error)
    st->rx_error = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)
                       ? fmt::format("stream closed (code {})", code)
                       : std::string("stream closed");
  if (st->tx_pending() && !st->tx_error) st->tx_error = "stream closed";
  // Only streams the peer opened use up its allowance, so only these are counted for renewal.
  if (st->incoming) ++c->extend_remote_streams;
  // A stream with a handle stays until the handle goes; its waiters are
  // served from the state left behind.
  if (st->released) c->streams.erase(it);
  return 0;
}

int stream_reset_cb(ngtcp2_conn*, std::int64_t sid, std::uint64_t, std::uint64_t code, void* ud, void*) {
  auto* c = core_of(ud);
  auto it = c->streams.find(sid);
  if (it != c->streams.end() && !it->second->rx_error)
    it->second->rx_error = fmt::format("stream reset by peer (code {})", code);
  return 0;
}

int stop_sending_cb(ngtcp2_conn*, std::int64_t sid, std::uint64_t code, void* ud, void*) {
  auto* c = core_of(ud);
  auto it = c->streams.find(sid);
  // Touches the sending side only, so data from the peer can still be read. The first error stays.
  if (it != c->streams.end() && !it->second->tx_error)
    it->second->tx_error = fmt::format("peer stopped reading the stream (code {})", code);
  return 0;
}

int handshake_completed_cb(ngtcp2_conn*, void* ud) {
  auto* c = core_of(ud);
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(c->tls, &proto) == 0)
    c->alpn.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  // A client completes its handshake before the server has checked the client's last messages, so
  // it waits for the confirmation below. For a server, completion is enough.
  if (!c->is_client) c->handshake_done = true;
  return 0;
}

int handshake_confirmed_cb(ngtcp2_conn*, void* ud) {
  auto* c = core_of(ud);
  if (c->is_client) c->handshake_done = true;
  return 0;
}

}  // namespace

ngtcp2_callbacks make_callbacks(bool client) {
  ngtcp2_callbacks cb{};
  // The two sides differ only in how the first packet's keys are set up and in the client's
  // handling of a Retry.
  if (client) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = get_new_cid_cb;
  cb.remove_connection_id = remove_cid_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.acked_stream_data_offset = acked_cb;
  cb.stream_open = stream_open_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.stream_stop_sending = stop_sending_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.handshake_confirmed = handshake_confirmed_cb;
  return cb;
}

void fill_settings(ngtcp2_settings& s, bool trace) {
  ngtcp2_settings_default(&s);
  // ngtcp2 reckons its timers from this value, so it must come from the same clock as the times
  // passed in later.
  s.initial_ts = now_ts();
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  s.max_tx_udp_payload_size = kMaxUdpPayload;
  // Receive windows start at the sizes set in fill_params, and ngtcp2 may grow them up to these
  // limits.
  s.max_window = kMaxConnWindow;
  s.max_stream_window = kMaxStreamWindow;
  // Immediate acknowledgement after every 8 ack-eliciting packets instead of
  // every 2 (the rest within the 25 ms ack delay, gaps at once): a bulk
  // transfer's receiver sends a quarter of the ACK packets and its sender
  // processes a quarter of the ACK frames.
  s.ack_thresh = kAckThreshold;
  s.handshake_timeout = ns(kHandshakeTimeout);
  // Left unset otherwise, which spares ngtcp2 the formatting of log lines.
  if (trace) s.log_printf = log_printf;
}

void fill_params(ngtcp2_transport_params& p) {
  ngtcp2_transport_params_default(&p);
  // "Local" covers streams this side opens, "remote" those the peer opens; both get the same
  // window.
  p.initial_max_stream_data_bidi_local = kStreamWindow;
  p.initial_max_stream_data_bidi_remote = kStreamWindow;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = kConnWindow;
  p.initial_max_streams_bidi = 100;
  // With none allowed, the peer cannot open one-way streams, which stream_open_cb would ignore.
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = ns(kIdleTimeout);
  // How many of the peer's connection ids this side is willing to hold at a time.
  p.active_connection_id_limit = 4;
}

}  // namespace qs::p2p
