// One QUIC connection: its ngtcp2 and TLS state, its streams, its timer
// and its way to an end. Lives on the endpoint's thread.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "p2p/transport/common.hpp"
#include "p2p/transport/stream.hpp"

namespace qs::p2p {

struct UdpSocket;
struct Shard;
struct Dial;

struct Connection::Core : std::enable_shared_from_this<Connection::Core> {
  Shard* shard = nullptr;  // the one thread that runs this connection
  bool is_client = false;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  UdpSocket* sock = nullptr;
  ngtcp2_sockaddr_union local{};
  ngtcp2_sockaddr_union remote{};
  ngtcp2_path path{};
  EndpointId expected;  // client: the dialed id
  EndpointId remote_id;
  std::string alpn;
  std::vector<std::string> alpns;  // client: the one offered
  std::optional<std::string> verify_failure;
  std::optional<asio::steady_timer> timer;
  ngtcp2_tstamp timer_at = UINT64_MAX;
  bool expiry_posted = false;  // an on_expiry run is queued for an expiry already due
  std::vector<std::string> cids;
  std::map<std::int64_t, std::shared_ptr<Stream::State>> streams;
  std::deque<std::shared_ptr<Stream::State>> incoming;
  std::deque<WaiterPtr<Stream>> accept_bi_waiters;
  std::deque<WaiterPtr<Stream>> open_bi_waiters;
  std::uint64_t extend_remote_streams = 0;
  std::shared_ptr<Dial> dial;
  std::weak_ptr<Connection> handle;

  enum class Phase { Handshake, Ready, Flushing, Closing, Gone } phase = Phase::Handshake;
  bool handshake_done = false;   // server: completed; client: confirmed
  bool announced = false;
  std::optional<CloseInfo> close_info;
  std::vector<WaiterPtr<CloseInfo>> close_waiters;
  std::vector<std::uint8_t> close_pkt;
  // While flushing: what the peer has taken so far (progress_signature) and
  // when that last changed.
  std::uint64_t progress_mark = 0;
  std::chrono::steady_clock::time_point progress_at;
  std::optional<std::pair<std::uint64_t, std::string>> pending_close;

  // Sending.
  std::vector<std::uint8_t> txbuf = std::vector<std::uint8_t>(kMaxGsoBytes + kMaxUdpPayload);
  struct Blocked {
    std::vector<std::uint8_t> data;
    std::size_t gso;
  };
  std::deque<Blocked> blocked;
  bool waiting_writable = false;
  bool in_service = false;

  ~Core() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
  }

  UdpEndpoint remote_endpoint() const { return to_endpoint(remote); }

  // Implemented below.
  void on_packet(const ngtcp2_path& p, const std::uint8_t* data, std::size_t len);
  void service();
  void write_packets();
  bool send_batch(const std::uint8_t* data, std::size_t len, std::size_t gso);
  void arm_timer();
  void on_timer();
  void on_expiry();
  void fail(std::string text, std::optional<int> liberr);
  void finish_closed(CloseInfo info);
  void app_close(std::uint64_t code, std::string reason);
  void send_app_close(std::uint64_t code, const std::string& reason);
  void drop_from_endpoint();
  void serve_streams();
  std::uint64_t progress_signature();
  bool flush_stalled(std::chrono::steady_clock::time_point now);
  void hand_out(Waiter<Stream>& w, std::shared_ptr<Stream::State> st);
  std::string closed_text() const {
    return close_info ? "connection closed: " + close_info->text : std::string("connection closed");
  }
};

struct Dial {
  EndpointId id;
  std::string alpn;
  std::vector<std::shared_ptr<Connection::Core>> attempts;
  std::vector<std::string> failures;
  WaiterPtr<std::shared_ptr<Connection>> waiter;
  bool finished = false;
};

}  // namespace qs::p2p
