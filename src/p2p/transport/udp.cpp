// UDP system calls: binding, reading batches (GRO) and sending batches
// (GSO), waiting while the socket's send buffer is full.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "p2p/transport/connection.hpp"
#include "p2p/transport/endpoint.hpp"

namespace qs::p2p {

// Each step runs only if the one before succeeded, and the socket joins sockets at the very end;
// on an error return the unique_ptr closes it.
Result<void> Shard::bind_socket(const UdpEndpoint& addr) {
  auto s = std::make_unique<UdpSocket>(ioc);
  boost::system::error_code ec;
  s->sock.open(addr.protocol(), ec);
  // Keeps IPv4 traffic off the IPv6 socket, so that both families can be bound to the same port
  // separately.
  if (!ec && addr.address().is_v6()) s->sock.set_option(asio::ip::v6_only(true), ec);
  if (!ec) s->sock.bind(addr, ec);
  if (ec) return Error(fmt::format("binding UDP {}: {}", socket_address_text(addr), ec.message()));
  s->sock.non_blocking(true, ec);
  const int fd = s->sock.native_handle();
  // Asks for 4194304 bytes each way. The results are ignored, since the kernel may grant less and
  // the socket still works.
  int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  int one = 1;
  setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
  // Read back because a request for port 0 leaves the choice of port to the kernel.
  const auto local = s->sock.local_endpoint(ec);
  if (ec) return Error(fmt::format("reading the bound UDP address: {}", ec.message()));
  from_endpoint(local, s->local);
  sockets.push_back(std::move(s));
  return {};
}

// The wait is good for one event, so read_more has to start it again. An error, such as the socket
// being closed, ends the chain.
void Shard::start_read(UdpSocket* s) {
  s->sock.async_wait(asio::ip::udp::socket::wait_read, [this, s](boost::system::error_code ec) {
    if (ec) return;
    read_more(s);
  });
}

// The reactor reports readiness by edges: a socket left with datagrams in
// it would never be reported again, so a drain that stopped at its batch
// limit goes on in a posted task (letting timers and other sockets run)
// before waiting again.
void Shard::read_more(UdpSocket* s) {
  if (drain(s)) {
    asio::post(ioc, [this, s] {
      if (s->sock.is_open()) read_more(s);
    });
  } else {
    start_read(s);
  }
}

// Returns true only when all 64 rounds were used up, meaning that datagrams may be left. Any
// receive error except an interruption counts as empty.
bool Shard::drain(UdpSocket* s) {
  const int fd = s->sock.native_handle();
  bool more = true;
  for (int round = 0; round < 64; ++round) {
    ngtcp2_sockaddr_union from{};
    iovec iov{s->rxbuf.data(), s->rxbuf.size()};
    alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = cbuf;
    msg.msg_controllen = sizeof cbuf;
    const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      more = false;
      break;
    }
    // With GRO one read may hold several datagrams of equal size, the last perhaps shorter. 3000
    // bytes with a segment size of 1200 are passed on as 1200, 1200 and 600; without the control
    // message the whole read is one datagram.
    std::size_t seg = static_cast<std::size_t>(n);
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int g = 0;
        std::memcpy(&g, CMSG_DATA(cm), sizeof g);
        if (g > 0) seg = static_cast<std::size_t>(g);
      }
    }
    for (std::size_t off = 0; off < static_cast<std::size_t>(n); off += seg)
      on_datagram(s, from, s->rxbuf.data() + off, std::min(seg, static_cast<std::size_t>(n) - off));
  }
  // Connections are serviced after the whole batch instead of after each datagram. The list is
  // moved out first, and shared pointers to all of them are taken before the first service call,
  // so that none can be destroyed while others are being served.
  auto list = std::move(touched);
  touched.clear();
  std::vector<std::shared_ptr<Connection::Core>> keep_alive;
  for (auto* c : list) keep_alive.push_back(c->shared_from_this());
  for (auto& c : keep_alive) c->service();
  return more;
}

// Returns false when the data was copied into blocked to be sent later, and true when the caller
// may go on, which includes packets dropped on an error. The caller may reuse its buffer either
// way.
bool Connection::Core::send_batch(const std::uint8_t* data, std::size_t len, std::size_t gso) {
  // New data queues behind what is already blocked, which keeps the sending order.
  if (waiting_writable) {
    blocked.push_back({std::vector<std::uint8_t>(data, data + len), gso});
    return false;
  }
  const int fd = sock->sock.native_handle();
  for (;;) {
    iovec iov{const_cast<std::uint8_t*>(data), len};
    msghdr msg{};
    msg.msg_name = &remote;
    msg.msg_namelen = sockaddr_len(&remote.sa);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(std::uint16_t))]{};
    if (len > gso && sock->gso) {
      msg.msg_control = cbuf;
      msg.msg_controllen = sizeof cbuf;
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const std::uint16_t g = static_cast<std::uint16_t>(gso);
      std::memcpy(CMSG_DATA(cm), &g, sizeof g);
    } else if (len > gso) {
      // No segmentation offload: one datagram at a time.
      for (std::size_t off = 0; off < len; off += gso)
        if (!send_batch(data + off, std::min(gso, len - off), gso)) {
          // The failed call has queued its own piece, so only the ones after it are added. With
          // 3000 bytes, a gso of 1200 and a block at offset 1200, this loop queues just the last
          // 600.
          for (std::size_t rest = off + gso; rest < len; rest += gso)
            blocked.push_back({std::vector<std::uint8_t>(data + rest, data + std::min(len, rest + gso)), gso});
          return false;
        }
      return true;
    }
    const ssize_t n = sendmsg(fd, &msg, 0);
    if (n >= 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      blocked.push_back({std::vector<std::uint8_t>(data, data + len), gso});
      waiting_writable = true;
      // A weak pointer, so that waiting for the socket does not keep a finished connection alive.
      std::weak_ptr<Core> weak = shared_from_this();
      sock->sock.async_wait(asio::ip::udp::socket::wait_write, [weak](boost::system::error_code ec) {
        auto c = weak.lock();
        if (!c || ec) return;
        // Must be cleared before sending again, or send_batch would put each batch straight back
        // into blocked.
        c->waiting_writable = false;
        auto pending = std::move(c->blocked);
        c->blocked.clear();
        while (!pending.empty()) {
          auto b = std::move(pending.front());
          pending.pop_front();
          if (!c->send_batch(b.data.data(), b.data.size(), b.gso)) {
            for (auto& rest : pending) c->blocked.push_back(std::move(rest));
            return;
          }
        }
        c->service();
      });
      return false;
    }
    if ((errno == EIO || errno == EINVAL) && len > gso && sock->gso) {
      // The kernel or device refused segmentation. It is switched off for the socket, and so for
      // every connection that sends through it, and the same batch is retried one datagram at a
      // time.
      sock->gso = false;
      continue;
    }
    // Other errors (unreachable and the like): the packet is lost; QUIC
    // recovers or times out.
    return true;
  }
}

}  // namespace qs::p2p
