// The endpoint and its shards: threads with their io_context and UDP
// sockets, the routing of datagrams to connections, placing dials on the
// least busy shard, and accepting.
#pragma once

#include <gnutls/gnutls.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "p2p/transport/common.hpp"
#include "p2p/transport/connection.hpp"

namespace qs::p2p {

struct UdpSocket {
  explicit UdpSocket(asio::io_context& ioc) : sock(ioc) {}
  asio::ip::udp::socket sock;
  ngtcp2_sockaddr_union local{};
  bool gso = true;
  std::vector<std::uint8_t> rxbuf = std::vector<std::uint8_t>(kRecvBufSize);
};

// One thread with its own io_context, UDP sockets and the connections
// placed on it; every shard of an endpoint speaks with the endpoint's
// identity. A connection stays on its shard for its whole life, so its
// ngtcp2 state is only ever touched by that shard's thread. Only the first
// shard's sockets take incoming connections (theirs are the endpoint's
// published addresses); the others serve dials.
struct Shard : std::enable_shared_from_this<Shard> {
  Shard(Endpoint::Impl& owner, std::size_t number) : ep(&owner), index(number) {}
  ~Shard() { stop(); }

  Endpoint::Impl* ep;
  std::size_t index;
  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep;
  std::thread thread;
  std::mutex post_mu;
  bool stopped = false;
  bool stopped_on_loop = false;

  std::vector<std::unique_ptr<UdpSocket>> sockets;
  // Looked up by a view of the packet's bytes: no string is made per packet.
  struct CidHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view cid) const { return std::hash<std::string_view>{}(cid); }
  };
  std::unordered_map<std::string, std::shared_ptr<Connection::Core>, CidHash, std::equal_to<>> by_cid;
  std::unordered_set<std::shared_ptr<Connection::Core>> conns;
  std::deque<std::shared_ptr<Connection::Core>> accepted;
  std::deque<WaiterPtr<std::shared_ptr<Connection>>> accept_waiters;
  std::vector<Connection::Core*> touched;

  // What placement reads from other threads: connections on this shard,
  // and dials placed here that have not reached the shard's thread yet.
  std::atomic<std::size_t> live{0};
  std::atomic<std::size_t> placing{0};
  std::size_t load() const { return live.load(std::memory_order_relaxed) + placing.load(std::memory_order_relaxed); }

  template <class F>
  bool post(F&& f) {
    std::lock_guard lk(post_mu);
    if (stopped) return false;
    asio::post(ioc, std::forward<F>(f));
    return true;
  }

  // Runs `start(waiter)` on the shard's thread; the waiter completes the
  // awaiting coroutine. Cancellation runs the waiter's on_cancel there.
  template <class T, class Start>
  asio::awaitable<Result<T>> run(Start start) {
    auto self = shared_from_this();
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<T>)>(
        [self](auto handler, Start start) {
          using H = decltype(handler);
          auto w = std::make_shared<WaiterImpl<T, H>>(std::move(handler));
          auto slot = asio::get_associated_cancellation_slot(w->handler);
          if (slot.is_connected()) {
            std::weak_ptr<Waiter<T>> weak = w;
            std::weak_ptr<Shard> weak_shard = self;
            slot.assign([weak, weak_shard](asio::cancellation_type) {
              auto shard = weak_shard.lock();
              if (!shard) return;
              shard->post([weak] {
                auto w = weak.lock();
                if (!w || w->done) return;
                if (auto f = std::move(w->on_cancel)) f();
                w->complete(Error("operation cancelled"));
              });
            });
          }
          WaiterPtr<T> base = w;
          if (!self->post([self, base, start = std::move(start)]() mutable {
                if (self->stopped_on_loop) {
                  base->complete(Error("the peer-to-peer endpoint is closed"));
                  return;
                }
                start(base);
              }))
            base->complete(Error("the peer-to-peer endpoint is closed"));
        },
        asio::use_awaitable, std::move(start));
  }

  void start();
  Result<void> bind_socket(const UdpEndpoint& addr);
  void start_read(UdpSocket* s);
  bool drain(UdpSocket* s);
  void read_more(UdpSocket* s);
  void on_datagram(UdpSocket* s, const ngtcp2_sockaddr_union& from, const std::uint8_t* data, std::size_t len);
  void accept_new(UdpSocket* s, const ngtcp2_sockaddr_union& from, const std::uint8_t* data, std::size_t len);
  std::shared_ptr<Connection::Core> new_core(bool client, UdpSocket* s, const ngtcp2_sockaddr_union& remote);
  void start_dial(EndpointId id, std::vector<UdpEndpoint> addrs, std::string alpn,
                  WaiterPtr<std::shared_ptr<Connection>> w);
  void attempt_failed(Connection::Core& c, std::string text);
  void announce(Connection::Core& c);
  void add(std::shared_ptr<Connection::Core> c) {
    conns.insert(std::move(c));
    live.store(conns.size(), std::memory_order_relaxed);
  }
  void remove(const std::shared_ptr<Connection::Core>& c) {
    conns.erase(c);
    live.store(conns.size(), std::memory_order_relaxed);
  }
  void register_cid(const std::string& cid, Connection::Core& c) {
    by_cid[cid] = c.shared_from_this();
    c.cids.push_back(cid);
  }
  void unregister_cid(const std::string& cid) { by_cid.erase(cid); }
  void shutdown_on_loop();
  void stop();
};

struct Endpoint::Impl : std::enable_shared_from_this<Endpoint::Impl> {
  Identity identity;
  std::vector<std::string> alpns;
  gnutls_certificate_credentials_t cred = nullptr;
  bool trace = false;
  // How long a closing connection waits without progress (kStallLimitVariable).
  std::chrono::nanoseconds stall_limit = kDefaultStallLimit;
  // shards[0] holds the sockets bound as asked and takes incoming
  // connections.
  std::vector<std::shared_ptr<Shard>> shards;

  ~Impl() {
    stop();
    if (cred) gnutls_certificate_free_credentials(cred);
  }

  Result<void> init(EndpointOptions& opts);
  Result<void> load_credentials();
  Result<void> setup_tls(Connection::Core& c);
  // The shard with the fewest connections; counts the caller's dial in.
  Shard& place();
  void stop();
};

}  // namespace qs::p2p
