// The endpoint: its thread and io_context, its UDP sockets, the routing
// of datagrams to connections, dialing and accepting.
#pragma once

#include <gnutls/gnutls.h>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

struct Endpoint::Impl : std::enable_shared_from_this<Endpoint::Impl> {
  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep;
  std::thread thread;
  std::mutex post_mu;
  bool stopped = false;

  Identity identity;
  std::vector<std::string> alpns;
  gnutls_certificate_credentials_t cred = nullptr;
  bool trace = false;

  std::vector<std::unique_ptr<UdpSocket>> sockets;
  std::unordered_map<std::string, std::shared_ptr<Connection::Core>> by_cid;
  std::unordered_set<std::shared_ptr<Connection::Core>> conns;
  std::deque<std::shared_ptr<Connection::Core>> accepted;
  std::deque<WaiterPtr<std::shared_ptr<Connection>>> accept_waiters;
  std::vector<Connection::Core*> touched;

  ~Impl() {
    stop();
    if (cred) gnutls_certificate_free_credentials(cred);
  }

  template <class F>
  bool post(F&& f) {
    std::lock_guard lk(post_mu);
    if (stopped) return false;
    asio::post(ioc, std::forward<F>(f));
    return true;
  }

  // Runs `start(waiter)` on the loop; the waiter completes the awaiting
  // coroutine. Cancellation runs the waiter's on_cancel on the loop.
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
            std::weak_ptr<Impl> weak_ep = self;
            slot.assign([weak, weak_ep](asio::cancellation_type) {
              auto ep = weak_ep.lock();
              if (!ep) return;
              ep->post([weak] {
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
  bool stopped_on_loop = false;

  Result<void> init(EndpointOptions& opts);
  Result<void> bind_socket(const UdpEndpoint& addr);
  void start_read(UdpSocket* s);
  bool drain(UdpSocket* s);
  void read_more(UdpSocket* s);
  void on_datagram(UdpSocket* s, const ngtcp2_sockaddr_union& from, const std::uint8_t* data, std::size_t len);
  void accept_new(UdpSocket* s, const ngtcp2_sockaddr_union& from, const std::uint8_t* data, std::size_t len);
  std::shared_ptr<Connection::Core> new_core(bool client, UdpSocket* s, const ngtcp2_sockaddr_union& remote);
  Result<void> load_credentials();
  Result<void> setup_tls(Connection::Core& c);
  void start_dial(EndpointId id, std::vector<UdpEndpoint> addrs, std::string alpn,
                  WaiterPtr<std::shared_ptr<Connection>> w);
  void attempt_failed(Connection::Core& c, std::string text);
  void announce(Connection::Core& c);
  void register_cid(const std::string& cid, Connection::Core& c) {
    by_cid[cid] = c.shared_from_this();
    c.cids.push_back(cid);
  }
  void unregister_cid(const std::string& cid) { by_cid.erase(cid); }
  void shutdown_on_loop();
  void stop();
};

}  // namespace qs::p2p
