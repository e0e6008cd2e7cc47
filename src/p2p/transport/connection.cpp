// Connection::Core: packets in, packets out, timers, closing; and the
// public Connection operations.
#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "p2p/transport/connection.hpp"
#include "p2p/transport/endpoint.hpp"

namespace qs::p2p {

using Core = Connection::Core;

// Feeds one datagram to ngtcp2 and sorts the outcome: ignored, ended by the peer, or failed here.
// No reply is written on success; that is left to service().
void Connection::Core::on_packet(const ngtcp2_path& p, const std::uint8_t* data, std::size_t len) {
  if (phase == Phase::Closing) {
    // The peer may have missed the close, so each late packet is answered with the same stored
    // bytes. close_pkt is empty when no close could be built.
    if (!close_pkt.empty()) send_batch(close_pkt.data(), close_pkt.size(), close_pkt.size());
    return;
  }
  if (phase == Phase::Gone) return;
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn, &p, &pi, data, len, now_ts());
  if (rv != 0) {
    // The peer has sent its close. QUIC forbids sending anything in this state, so this path goes
    // straight to finish_closed() instead of through fail(), which may write a close of its own.
    if (rv == NGTCP2_ERR_DRAINING) {
      ngtcp2_connection_close_error cc{};
      ngtcp2_conn_get_connection_close_error(conn, &cc);
      CloseInfo info;
      info.by_peer = true;
      info.application = cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
      info.code = cc.error_code;
      info.reason.assign(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
      // A close that arrives before the handshake is done means the dial was turned down, and the
      // text says so.
      const bool refused = !handshake_done;
      info.text = (refused ? "handshake failed: refused by peer (" : "closed by peer: ") + close_error_text(cc) +
                  (refused ? ")" : "");
      finish_closed(std::move(info));
      return;
    }
    if (rv == NGTCP2_ERR_DROP_CONN) {
      fail("connection dropped", std::nullopt);
      return;
    }
    if (rv == NGTCP2_ERR_CRYPTO || rv == NGTCP2_ERR_CALLBACK_FAILURE) {
      // A reason recorded in verify_failure is more exact than the library's error, so it wins;
      // next comes the TLS alert, then ngtcp2's general text.
      std::string why = verify_failure ? *verify_failure : fmt::format("TLS error ({})", ngtcp2_strerror(rv));
      if (!verify_failure && rv == NGTCP2_ERR_CRYPTO) {
        const auto alert = ngtcp2_conn_get_tls_alert(conn);
        if (alert) why = fmt::format("TLS alert: {}", alert_text(alert));
      }
      fail("handshake failed: " + why, rv);
      return;
    }
    // A packet that cannot be decrypted or is to be discarded says nothing about the connection,
    // which goes on as before.
    if (rv == NGTCP2_ERR_DISCARD_PKT || rv == NGTCP2_ERR_DECRYPT) return;
    fail(fmt::format("protocol error: {}", ngtcp2_strerror(rv)), rv);
    return;
  }
  if (!in_service) {
    // The connection is listed once however many packets arrive, so a run of packets needs a
    // single entry. The list holds raw pointers, which is why drop_from_endpoint() takes this one
    // out.
    auto& t = shard->touched;
    if (std::find(t.begin(), t.end(), this) == t.end()) t.push_back(this);
  }
}

// One pass over the connection: complete the handshake step, serve the streams, advance a pending
// close, send, then set the timer. The timer comes last because reading and sending both move
// ngtcp2's expiry.
void Connection::Core::service() {
  if (phase == Phase::Gone) return;
  // A failure during the pass can remove the connection from its shard; this reference keeps the
  // object alive until the pass returns.
  auto keep = shared_from_this();
  in_service = true;
  if (handshake_done && phase == Phase::Handshake) {
    phase = Phase::Ready;
    shard->announce(*this);
  }
  // The phase is read again because the announcement may have ended the connection.
  if (phase == Phase::Gone) {
    in_service = false;
    return;
  }
  serve_streams();
  if (phase == Phase::Flushing) {
    // A stream that was reset or stopped has nothing more to deliver.
    auto still_sending = [](const Stream::State& st) {
      // Four things keep a stream sending: buffered bytes, a finish not yet sent, an opening not
      // yet announced, and a pending write whose rest has not reached the buffer.
      return !st.closed && !st.tx_error &&
             (st.tx_buffered() > 0 || (st.fin_wanted && !st.fin_sent) || st.announce ||
              (st.writer && !st.writer->done && !st.write_rest.empty()));
    };
    bool drained = true;
    for (auto& [id, st] : streams)
      if (still_sending(*st)) drained = false;
    if (drained) {
      // A finish counts once it is acknowledged: until then nothing sent
      // may be in flight.
      ngtcp2_conn_stat cs{};
      ngtcp2_conn_get_conn_stat(conn, &cs);
      drained = cs.bytes_in_flight == 0;
    }
    // The stall test runs only while something is undelivered, so a drained connection closes at
    // once, whatever the limit.
    if (drained || flush_stalled(std::chrono::steady_clock::now())) {
      auto pc = *pending_close;
      // What is left is lost: the peer must see it as such.
      for (auto& [id, st] : streams) {
        if (!still_sending(*st)) continue;
        // The reset makes the loss visible: without it a peer could not tell a cut stream from a
        // slow one. Setting tx_error also keeps write_packets() from picking the stream again.
        ngtcp2_conn_shutdown_stream_write(conn, id, kFlushAbandonedCode);
        st->tx_error = "given up: the peer stopped taking the stream's bytes";
      }
      // The resets must leave before the close, since no other frame can follow it. If this send
      // fails the connection, send_app_close() sees the phase and does nothing.
      write_packets();
      send_app_close(pc.first, pc.second);
      in_service = false;
      return;
    }
  }
  if (phase != Phase::Closing && phase != Phase::Gone) write_packets();
  if (phase != Phase::Gone) arm_timer();
  in_service = false;
}

// Builds packets into txbuf and sends them in batches of equal-sized segments until ngtcp2 has
// nothing more to send or the socket takes no more. A packet may carry data of several streams.
void Connection::Core::write_packets() {
  // While the socket is not writable no packet is built: ngtcp2 counts a packet as sent once it is
  // written.
  if (!conn || waiting_writable) return;
  const ngtcp2_tstamp ts = now_ts();
  const std::size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(conn);
  // With 1452-byte packets the byte limit allows 65000 / 1452 = 44 segments; a send quantum of
  // 14520 bytes lowers that to 10. The floor of 1 lets a small quantum still send.
  const std::size_t max_pkts =
      std::max<std::size_t>(1, std::min({kMaxGsoSegments, kMaxGsoBytes / max_udp,
                                         ngtcp2_conn_get_send_quantum(conn) / max_udp}));
  std::size_t off = 0;
  std::size_t gso = 0;
  std::size_t npkts = 0;
  // Streams with something to send, in id order; blocked ones are skipped.
  std::vector<Stream::State*> ready;
  for (auto& [sid, st] : streams)
    if (!st->closed && !st->tx_error && (st->tx_pending() || st->announce)) ready.push_back(st.get());
  std::size_t next = 0;
  auto flush = [&]() -> bool {
    if (off == 0) return true;
    const bool ok = send_batch(txbuf.data(), off, gso);
    off = 0;
    gso = 0;
    npkts = 0;
    return ok;
  };
  for (;;) {
    // Once the ready streams are used up, st is null and the stream id stays -1: ngtcp2 then
    // writes only its own frames, such as acknowledgements, and closes a packet left open.
    Stream::State* st = next < ready.size() ? ready[next] : nullptr;
    ngtcp2_vec vecs[16];
    std::size_t nvec = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    std::int64_t sid = -1;
    if (st) {
      // MORE lets ngtcp2 keep the packet open when this stream does not fill it, so the next
      // stream's data can share it.
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      sid = st->id;
      // Collects the unsent part of the chunks. With tx_base 1000, chunks of 500 and 300 bytes and
      // tx_sent 1200, the first piece starts 200 bytes into its chunk and is 300 long; the second
      // chunk goes whole.
      std::uint64_t pos = st->tx_base;
      for (auto& ch : st->tx) {
        if (nvec == 16) break;
        const std::uint64_t end = pos + ch.size;
        if (end > st->tx_sent) {
          const std::uint64_t from = std::max(pos, st->tx_sent);
          vecs[nvec].base = ch.data.get() + (from - pos);
          vecs[nvec].len = static_cast<std::size_t>(end - from);
          ++nvec;
        }
        pos = end;
      }
      // The finish may be offered only if the pieces reach the end of the data: in the example
      // 1200 + 300 + 300 = 1800 must equal tx_end. With more than 16 unsent chunks it waits for a
      // later round.
      std::uint64_t covered = st->tx_sent;
      for (std::size_t i = 0; i < nvec; ++i) covered += vecs[i].len;
      if (st->fin_wanted && covered == st->tx_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(conn, nullptr, &pi, txbuf.data() + off, max_udp, &ndatalen,
                                                          flags, sid, vecs, nvec, ts);
    if (nwrite < 0) {
      switch (nwrite) {
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          // Flow control stops this stream, not the others, so the loop moves on.
          ++next;
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
          if (st && !st->tx_error) st->tx_error = "stream already shut for writing";
          ++next;
          continue;
        case NGTCP2_ERR_WRITE_MORE:
          // The data is in the packet, but the packet is still open and must be continued by
          // another call with the same buffer. So off stays put, while the stream's own counters
          // advance now.
          if (st && ndatalen >= 0) {
            st->announce = false;
            st->tx_sent += static_cast<std::uint64_t>(ndatalen);
            // ngtcp2 may take less than it was offered, and the finish goes only with the last
            // byte; fin_sent is therefore set only when everything was taken.
            if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st->tx_sent == st->tx_end) {
              st->fin_sent = true;
              ++next;
            } else if (st->tx_sent == st->tx_end) {
              ++next;
            }
          }
          continue;
        default:
          // Packets already built count as sent for ngtcp2, so they go out before the failure's
          // close.
          flush();
          fail(fmt::format("sending: {}", ngtcp2_strerror(static_cast<int>(nwrite))), static_cast<int>(nwrite));
          return;
      }
    }
    // ndatalen is -1 when the packet holds no data of this stream. Zero is a valid result: an
    // empty frame, which is enough to announce the stream.
    if (st && ndatalen >= 0) {
      st->announce = false;
      st->tx_sent += static_cast<std::uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st->tx_sent == st->tx_end) st->fin_sent = true;
      if (!st->tx_pending()) ++next;
    }
    // Nothing can be written now, for lack of frames or because congestion control or pacing holds
    // them back; what is batched is sent and the loop ends.
    if (nwrite == 0) {
      flush();
      break;
    }
    const std::size_t pktlen = static_cast<std::size_t>(nwrite);
    if (npkts == 0) {
      gso = pktlen;
      off = pktlen;
      npkts = 1;
    } else if (pktlen > gso) {
      // A bigger packet cannot join this batch: send the batch, then move
      // the packet to the front.
      std::vector<std::uint8_t> pkt(txbuf.data() + off, txbuf.data() + off + pktlen);
      if (!flush()) {
        // The socket refused the batch before it. This packet already has its number in ngtcp2, so
        // it is kept in blocked instead of being lost.
        blocked.push_back({std::move(pkt), pktlen});
        break;
      }
      std::memcpy(txbuf.data(), pkt.data(), pktlen);
      gso = pktlen;
      off = pktlen;
      npkts = 1;
    } else {
      off += pktlen;
      ++npkts;
    }
    // In a segmented send only the last segment may be shorter. After 1452, 1452 and 900 bytes the
    // batch must go: off is 3804 and gso 1452.
    if (pktlen < gso || npkts >= max_pkts) {
      if (!flush()) break;
    }
  }
  ngtcp2_conn_stat cs{};
  ngtcp2_conn_get_conn_stat(conn, &cs);
  // Pacing only once an RTT has been measured: before that ngtcp2 spaces
  // the handshake packets far too widely.
  if (cs.first_rtt_sample_ts != UINT64_MAX) ngtcp2_conn_update_pkt_tx_time(conn, ts);
}

// Sets the one timer to ngtcp2's next deadline, or while flushing to the stall limit if that is
// earlier. UINT64_MAX in timer_at means that no timer is armed.
void Connection::Core::arm_timer() {
  if (!conn || phase == Phase::Gone) return;
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
  if (phase == Phase::Flushing) {
    const auto fd = static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>((progress_at + shard->ep->stall_limit).time_since_epoch())
            .count());
    expiry = std::min(expiry, fd);
  }
  if (expiry == timer_at) return;
  if (expiry != UINT64_MAX && expiry <= now_ts()) {
    // Already due (a paced send may go on at once): it runs after what is
    // queued instead of through the timer, whose arming costs a system call
    // and whose firing a wake-up through epoll.
    if (!expiry_posted) {
      // The flag keeps repeated passes from queueing the same work twice. The weak pointer lets
      // the connection go away before the handler runs.
      expiry_posted = true;
      std::weak_ptr<Core> weak = shared_from_this();
      asio::post(shard->ioc, [weak] {
        if (auto c = weak.lock()) {
          c->expiry_posted = false;
          c->on_expiry();
        }
      });
    }
    return;
  }
  // The expiry moves with nearly every packet; re-arming costs a system
  // call each time. A timer due earlier is left to fire: on_timer finds
  // nothing expired yet and arms it again for the later time.
  if (expiry != UINT64_MAX && expiry > timer_at) return;
  timer_at = expiry;
  if (expiry == UINT64_MAX) {
    timer->cancel();
    return;
  }
  // Moving the expiry cancels the earlier wait, whose handler then gets an error and returns.
  timer->expires_at(ts_to_time(expiry));
  std::weak_ptr<Core> weak = shared_from_this();
  timer->async_wait([weak](boost::system::error_code ec) {
    if (ec) return;
    if (auto c = weak.lock()) c->on_timer();
  });
}

void Connection::Core::on_timer() {
  // The timer has fired and is no longer armed; with the old value left in place, arm_timer()
  // could take it for a running one.
  timer_at = UINT64_MAX;
  on_expiry();
}

// Lets ngtcp2 act on its due timers (loss detection, delayed acknowledgements, idle and handshake
// limits); service() then sends what that produced and sets the timer again.
void Connection::Core::on_expiry() {
  if (phase == Phase::Gone || phase == Phase::Closing) {
    if (phase == Phase::Closing) drop_from_endpoint();
    return;
  }
  const int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
  if (rv != 0) {
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      fail(handshake_done ? "connection timed out (no packets from the peer)"
                          : fmt::format("{}: no answer (timed out)", socket_address_text(remote_endpoint())),
           std::nullopt);
    } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      fail(fmt::format("{}: no answer (handshake timed out)", socket_address_text(remote_endpoint())),
           std::nullopt);
    } else {
      fail(fmt::format("protocol error: {}", ngtcp2_strerror(rv)), rv);
    }
    return;
  }
  service();
}

// Ends the connection because of a local decision or error. With `liberr`
// a transport close goes to the peer.
void Connection::Core::fail(std::string text, std::optional<int> liberr) {
  // The first ending counts; later failures find the phase changed and do nothing.
  if (phase == Phase::Gone || phase == Phase::Closing) return;
  if (liberr && conn) {
    ngtcp2_connection_close_error cc{};
    if (*liberr == NGTCP2_ERR_CRYPTO)
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
    else
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, *liberr, nullptr, 0);
    std::vector<std::uint8_t> buf(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
    ngtcp2_pkt_info pi{};
    const auto n =
        ngtcp2_conn_write_connection_close(conn, nullptr, &pi, buf.data(), buf.size(), &cc, now_ts());
    if (n > 0) send_batch(buf.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(n));
  } else if (conn && !liberr && is_client && !handshake_done && phase == Phase::Handshake) {
    // An abandoned dial: tell the peer so it frees its state.
    ngtcp2_connection_close_error cc{};
    ngtcp2_connection_close_error_set_application_error(&cc, 0, nullptr, 0);
    std::vector<std::uint8_t> buf(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
    ngtcp2_pkt_info pi{};
    const auto n =
        ngtcp2_conn_write_connection_close(conn, nullptr, &pi, buf.data(), buf.size(), &cc, now_ts());
    if (n > 0) send_batch(buf.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(n));
  }
  CloseInfo info;
  info.text = std::move(text);
  finish_closed(std::move(info));
}

// Common end of every close: records the reason, completes all waiting operations and tells a dial
// that its attempt failed. The first close_info is kept. In phase Closing the connection stays
// registered to answer late packets; otherwise it is dropped at once.
void Connection::Core::finish_closed(CloseInfo info) {
  const bool was_handshake = phase == Phase::Handshake;
  if (!close_info) close_info = std::move(info);
  if (phase != Phase::Closing) phase = Phase::Gone;
  const std::string text = close_info->text;
  const std::string err = closed_text();
  for (auto& [sid, st] : streams) {
    // A stream whose finish has arrived gets no read error, so its reader sees a normal end even
    // though the connection is gone.
    if (!st->rx_error && !st->rx_fin) st->rx_error = err;
    if (!st->tx_error) st->tx_error = err;
    if (st->reader) {
      auto w = std::move(st->reader);
      if (!st->rx.empty()) {
        // Let the reader drain what arrived before the close.
        st->reader = w;
      } else if (st->rx_fin) {
        w->complete(std::size_t{0});
      } else {
        w->complete(Error(*st->rx_error));
      }
    }
    if (st->writer) {
      auto w = std::move(st->writer);
      w->complete(Error(err));
    }
  }
  // Readers with data left are served once more.
  for (auto& [sid, st] : streams) {
    if (st->reader && !st->reader->done) {
      const std::size_t n = take_rx(*st, st->read_buf);
      auto w = std::move(st->reader);
      w->complete(n);
    }
    st->closed = true;
  }
  // Streams that arrived before the end still go to whoever accepts them.
  while (!incoming.empty() && !accept_bi_waiters.empty()) {
    auto w = accept_bi_waiters.front();
    accept_bi_waiters.pop_front();
    // A waiter that is already done, such as a cancelled one, is passed over so that it does not
    // use up a stream.
    if (w->done) continue;
    hand_out(*w, incoming.front());
    incoming.pop_front();
  }
  for (auto& w : accept_bi_waiters) w->complete(Error(err));
  accept_bi_waiters.clear();
  for (auto& w : open_bi_waiters) w->complete(Error(err));
  open_bi_waiters.clear();
  for (auto& w : close_waiters) w->complete(CloseInfo(*close_info));
  close_waiters.clear();
  if (is_client && dial) shard->attempt_failed(*this, was_handshake ? text : closed_text());
  if (phase == Phase::Gone) drop_from_endpoint();
}

// Takes the connection out of all the shard's records. The self reference keeps the object alive
// meanwhile, as those records may hold the last ones.
void Connection::Core::drop_from_endpoint() {
  phase = Phase::Gone;
  if (timer) timer->cancel();
  for (auto& cid : cids) shard->unregister_cid(cid);
  cids.clear();
  auto self = shared_from_this();
  shard->remove(self);
  std::erase(shard->touched, this);
  std::erase(shard->accepted, self);
}

// Sends the application close and enters Closing. The packet is kept in close_pkt for on_packet()
// to repeat.
void Connection::Core::send_app_close(std::uint64_t code, const std::string& reason) {
  if (phase == Phase::Gone || phase == Phase::Closing) return;
  ngtcp2_connection_close_error cc{};
  ngtcp2_connection_close_error_set_application_error(&cc, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                      reason.size());
  close_pkt.resize(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  ngtcp2_pkt_info pi{};
  const auto n =
      ngtcp2_conn_write_connection_close(conn, nullptr, &pi, close_pkt.data(), close_pkt.size(), &cc, now_ts());
  if (n > 0) {
    close_pkt.resize(static_cast<std::size_t>(n));
    send_batch(close_pkt.data(), close_pkt.size(), close_pkt.size());
  } else {
    close_pkt.clear();
  }
  CloseInfo info;
  info.application = true;
  info.code = code;
  info.reason = reason;
  info.text = reason.empty() ? fmt::format("closed locally: code {}", code)
                             : fmt::format("closed locally: code {} ({})", code, reason);
  // The phase is set before finish_closed(), which would otherwise mark the connection Gone and
  // drop it without the wait below.
  phase = Phase::Closing;
  finish_closed(std::move(info));
  // Answer stray packets with the close for three PTOs, then forget.
  timer->cancel();
  timer_at = UINT64_MAX;
  timer->expires_after(std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn)));
  std::weak_ptr<Core> weak = shared_from_this();
  timer->async_wait([weak](boost::system::error_code ec) {
    if (ec) return;
    if (auto c = weak.lock()) c->drop_from_endpoint();
  });
}

// Starts a close: a ready connection first flushes, one still in its handshake fails at once. A
// second call is ignored, so the first code and reason stand.
void Connection::Core::app_close(std::uint64_t code, std::string reason) {
  if (phase == Phase::Gone || phase == Phase::Closing || phase == Phase::Flushing) return;
  if (phase == Phase::Handshake) {
    fail("closed before the handshake completed", std::nullopt);
    return;
  }
  pending_close = {code, std::move(reason)};
  phase = Phase::Flushing;
  // The stall clock starts here, before service() can test it; with nothing to deliver, that very
  // call already sends the close.
  progress_mark = progress_signature();
  progress_at = std::chrono::steady_clock::now();
  service();
}

// A sum that moves whenever the peer takes bytes: acknowledged stream data
// and the flow-control limits the peer has granted, per stream and for the
// connection. Our own sending leaves it as it is.
std::uint64_t Connection::Core::progress_signature() {
  std::uint64_t sig = 0;
  std::uint64_t sent = 0;
  for (auto& [sid, st] : streams) {
    sig += st->tx_base;
    // Sent plus credit left is the peer's limit: with 300 sent and 700 left, sending 200 more
    // gives 500 + 500, still 1000. A grant of 100 makes it 1100.
    if (!st->closed) sig += st->tx_sent + ngtcp2_conn_get_max_stream_data_left(conn, sid);
    sent += st->tx_sent;
  }
  return sig + sent + ngtcp2_conn_get_max_data_left(conn);
}

// Whether a flushing connection has gone the stall limit without progress.
bool Connection::Core::flush_stalled(std::chrono::steady_clock::time_point now) {
  const std::uint64_t sig = progress_signature();
  // Any change restarts the clock, so the limit measures the time since the last progress and not
  // the length of the whole flush.
  if (sig != progress_mark) {
    progress_mark = sig;
    progress_at = now;
  }
  return now - progress_at >= shard->ep->stall_limit;
}

// ---------------------------------------------------------------------------
// Public API

Connection::Connection(std::shared_ptr<Endpoint::Impl> ep, std::shared_ptr<Core> core)
    : ep_(std::move(ep)), core_(std::move(core)) {}

// The task holds core, not this object, which is gone when it runs. Only a Ready connection is
// closed: after an explicit close() the flush goes on with its own code and reason.
Connection::~Connection() {
  auto core = core_;
  core_->shard->post([core] {
    if (core->phase == Core::Phase::Ready) core->app_close(0, "");
  });
}

const EndpointId& Connection::remote_id() const { return core_->remote_id; }
const std::string& Connection::alpn() const { return core_->alpn; }
UdpEndpoint Connection::remote_addr() const { return core_->remote_endpoint(); }
asio::any_io_executor Connection::executor() const { return core_->shard->ioc.get_executor(); }

namespace {

// Queues a stream request on one of the connection's waiting lists.
asio::awaitable<Result<Stream>> stream_op(std::shared_ptr<Core> core,
                                          std::deque<WaiterPtr<Stream>> Core::*queue) {
  // The queue argument selects opening or accepting. The request is queued on the shard and
  // service() is run at once, so a stream that is already available need not wait for the next
  // packet.
  auto& shard = *core->shard;
  return shard.run<Stream>([core, queue](auto w) {
    if (core->phase != Core::Phase::Ready) {
      // A stream the peer opened before the end is still handed out.
      if (queue == &Core::accept_bi_waiters && !core->incoming.empty()) {
        auto st = core->incoming.front();
        core->incoming.pop_front();
        core->hand_out(*w, std::move(st));
        return;
      }
      w->complete(Error(core->closed_text()));
      return;
    }
    ((*core).*queue).push_back(w);
    core->service();
  });
}

}  // namespace

asio::awaitable<Result<Stream>> Connection::open_bi() { return stream_op(core_, &Core::open_bi_waiters); }

asio::awaitable<Result<Stream>> Connection::accept_bi() { return stream_op(core_, &Core::accept_bi_waiters); }

// Returns at once; the flush and the close happen on the shard.
void Connection::close(std::uint64_t code, std::string reason) {
  auto core = core_;
  core->shard->post([core, code, reason = std::move(reason)]() mutable { core->app_close(code, std::move(reason)); });
}

asio::awaitable<CloseInfo> Connection::closed() {
  auto core = core_;
  auto op = core->shard->run<CloseInfo>([core](auto w) {
    // close_info is set only when the close has gone out or the connection has failed, so during a
    // flush the caller still waits.
    if (core->close_info) {
      w->complete(CloseInfo(*core->close_info));
      return;
    }
    core->close_waiters.push_back(w);
  });
  auto r = co_await std::move(op);
  // There is no error result here: a cancelled or abandoned wait returns a CloseInfo with only its
  // text filled in, so its code 0 does not mean a clean close.
  if (!r) {
    CloseInfo info;
    info.text = r.error().one_line();
    co_return info;
  }
  co_return std::move(*r);
}

}  // namespace qs::p2p
