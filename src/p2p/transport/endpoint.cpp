/*
 * Binds an endpoint's sockets on single-threaded shards, sends each datagram to the connection its
 * destination id names, and turns dials and accepts into Connection handles. Public calls run on
 * the caller's thread, pick a shard and pass the work to Shard::run; connections, waiters and the
 * id table are then handled on that shard's thread without a lock. The attempts of one dial share
 * a Dial: announce settles it with the first that is ready, attempt_failed with an error once none
 * is left. Sockets must be bound before Shard::start, which begins the reads and launches the
 * thread.
 */
#include "p2p/transport/endpoint.hpp"

#include <sodium.h>

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log.hpp"
#include "p2p/transport/quic.hpp"
#include "p2p/transport/tls.hpp"

namespace qs::p2p {

namespace {

// The count of shards: the caller's, else the variable's, else one per CPU
// for an endpoint that only dials and one for an endpoint that accepts
// (incoming connections all arrive at the first shard).
Result<std::size_t> shard_count(const EndpointOptions& opts) {
  // A caller's 0 becomes 1 and too large a count becomes kMaxShards, without an error; the
  // variable below is refused instead when out of range.
  if (opts.shards) return std::clamp<std::size_t>(*opts.shards, 1, kMaxShards);
  if (const char* value = std::getenv(kShardsVariable)) {
    std::string_view text(value);
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // from_chars stops at the first character it cannot use, so `end` must have reached the end of
    // the text: "4x" yields 4 but is refused, as are "", "0" and "-1".
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n == 0 || n > kMaxShards)
      return Error(fmt::format("{} must be a number from 1 to {}, got \"{}\"", kShardsVariable, kMaxShards, text));
    return n;
  }
  if (!opts.accept_alpns.empty()) return 1;
  // hardware_concurrency may return 0 when the count is unknown; the clamp makes that one shard.
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxShards);
}

}  // namespace

// Fills the fields the shards later read while no shard thread exists yet, so no lock is needed.
// After an error nothing has been started, and bind drops the half-built Impl.
Result<void> Endpoint::Impl::init(EndpointOptions& opts) {
  trace = log::enabled(log::Level::Trace, kLogTarget);
  stall_limit = stall_limit_setting();
  if (auto r = init_tls_library(trace); !r) return r;
  auto count = shard_count(opts);
  if (!count) return std::move(count).error();
  identity = opts.secret_seed ? Identity::from_seed(*opts.secret_seed) : Identity::random();
  alpns = opts.accept_alpns;
  if (auto r = load_credentials(); !r) return r;

  for (std::size_t i = 0; i < *count; ++i) shards.push_back(std::make_shared<Shard>(*this, i));
  // shard_count never yields 0, so there is a first shard.
  auto& first = *shards.front();
  std::vector<UdpEndpoint> binds = opts.bind_addrs;
  const bool defaults = binds.empty();
  if (defaults) {
    binds.emplace_back(asio::ip::address_v4::any(), 0);
    binds.emplace_back(asio::ip::address_v6::any(), 0);
  }
  for (const auto& b : binds) {
    auto r = first.bind_socket(b);
    if (!r) {
      // Only the default IPv6 bind may fail, and only once the IPv4 one has succeeded, so a host
      // without IPv6 still gets an endpoint. An address the caller asked for must bind, or init
      // fails.
      if (defaults && b.address().is_v6() && !first.sockets.empty()) {
        QS_DEBUG(kLogTarget, "no IPv6 socket: {}", r.error().one_line());
        continue;
      }
      return r;
    }
  }
  // The other shards dial from the same addresses, on ports of their own.
  for (std::size_t i = 1; i < shards.size(); ++i)
    for (const auto& s : first.sockets)
      if (auto r = shards[i]->bind_socket(UdpEndpoint(to_endpoint(s->local).address(), 0)); !r) return r;
  return {};
}

Shard& Endpoint::Impl::place() {
  Shard* best = shards.front().get();
  for (auto& s : shards)
    if (s->load() < best->load()) best = s.get();
  // Counted at once, before the shard's thread knows of the dial, so that dials made back to back
  // spread out: with two idle shards the first goes to shard 0, whose load is then 1, and the
  // second to shard 1. Placement takes the count off again.
  best->placing.fetch_add(1, std::memory_order_relaxed);
  return *best;
}

void Endpoint::Impl::stop() {
  for (auto& s : shards) s->stop();
}

void Shard::start() {
  // Without the work guard, run() would return as soon as nothing was pending, and the thread
  // would end.
  keep.emplace(ioc.get_executor());
  for (auto& s : sockets) start_read(s.get());
  thread = std::thread([this] { ioc.run(); });
  // Named here, not by the thread itself: the name is then in place as soon
  // as the endpoint is bound, however late the thread first runs.
  const std::string name = fmt::format("qs-p2p-{}", index);
  // Linux takes at most 15 characters for a thread name; the prefix uses 7, which leaves 8 for the
  // index.
  pthread_setname_np(thread.native_handle(), name.c_str());
}

namespace {

// The path a datagram came in on: the socket's address and the sender's.
ngtcp2_path arrival_path(const UdpSocket& s, const ngtcp2_sockaddr_union& from) {
  // The path only points at the two addresses, so it is valid no longer than `s` and `from`. The
  // casts are needed because ngtcp2's address type holds non-const pointers; nothing is written
  // through them here.
  ngtcp2_path p{};
  p.local.addr = const_cast<ngtcp2_sockaddr*>(&s.local.sa);
  p.local.addrlen = sockaddr_len(&s.local.sa);
  p.remote.addr = const_cast<ngtcp2_sockaddr*>(&from.sa);
  p.remote.addrlen = sockaddr_len(&from.sa);
  return p;
}

}  // namespace

void Shard::on_datagram(UdpSocket* s, const ngtcp2_sockaddr_union& from, const std::uint8_t* data,
                        std::size_t len) {
  ngtcp2_version_cid vc{};
  // Short-header packets do not state the length of their id, so it is given as kCidLen, and the
  // ids issued by this side must have exactly that length. A packet that does not decode, or has a
  // version ngtcp2 does not support, is dropped without an answer.
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen) != 0) return;
  auto it = by_cid.find(std::string_view(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  if (it != by_cid.end()) {
    // A copy, not a reference into the table: callbacks run while the packet is handled can erase
    // entries from by_cid.
    auto c = it->second;
    c->on_packet(arrival_path(*s, from), data, len);
    return;
  }
  // An unknown id can only start a connection on the first shard of an endpoint that accepts;
  // elsewhere the datagram is dropped.
  if (index == 0 && !ep->alpns.empty()) accept_new(s, from, data, len);
}

std::shared_ptr<Connection::Core> Shard::new_core(bool client, UdpSocket* s, const ngtcp2_sockaddr_union& remote) {
  auto c = std::make_shared<Connection::Core>();
  c->shard = this;
  c->is_client = client;
  c->sock = s;
  c->local = s->local;
  c->remote = remote;
  // The path points at the core's own copies of the addresses, not at the arguments. The core
  // never moves on the heap, so these pointers and ref.user_data hold for its lifetime.
  c->path.local.addr = &c->local.sa;
  c->path.local.addrlen = sockaddr_len(&c->local.sa);
  c->path.remote.addr = &c->remote.sa;
  c->path.remote.addrlen = sockaddr_len(&c->remote.sa);
  c->timer.emplace(ioc);
  c->ref.get_conn = get_conn;
  c->ref.user_data = c.get();
  return c;
}

void Shard::accept_new(UdpSocket* s, const ngtcp2_sockaddr_union& from, const std::uint8_t* data,
                       std::size_t len) {
  ngtcp2_pkt_hd hd{};
  // Passes only a packet that can open a connection, so a late packet for a connection already
  // gone ends here and creates no state.
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  auto c = new_core(false, s, from);
  ngtcp2_cid scid{};
  scid.datalen = kCidLen;
  randombytes_buf(scid.data, kCidLen);
  ngtcp2_settings settings;
  fill_settings(settings, ep->trace);
  ngtcp2_transport_params params;
  fill_params(params);
  // The client compares this with the id it put in its first packet and gives up the handshake if
  // they differ.
  params.original_dcid = hd.dcid;
  randombytes_buf(params.stateless_reset_token, sizeof params.stateless_reset_token);
  params.stateless_reset_token_present = 1;
  auto cb = make_callbacks(false);
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &c->path, hd.version, &cb, &settings, &params, nullptr,
                             c.get()) != 0)
    return;
  if (auto r = ep->setup_tls(*c); !r) {
    QS_DEBUG(kLogTarget, "incoming connection refused: {}", r.error().one_line());
    // The core is in no table yet, so returning drops its last reference and ~Core frees the
    // ngtcp2 and TLS state.
    return;
  }
  ngtcp2_conn_set_keep_alive_timeout(c->conn, ns(kKeepAlive));
  add(c);
  register_cid(std::string(reinterpret_cast<const char*>(scid.data), scid.datalen), *c);
  // Until the client learns `scid` it keeps using the id it made up. Without this second entry,
  // its further first-flight packets would each look like a new connection.
  register_cid(std::string(reinterpret_cast<const char*>(hd.dcid.data), hd.dcid.datalen), *c);
  c->on_packet(arrival_path(*s, from), data, len);
}

// Tries the addresses side by side, not in turn. An address that cannot be tried only adds a line
// to `failures`, and the dial goes on with the others.
void Shard::start_dial(EndpointId id, std::vector<UdpEndpoint> addrs, std::string alpn,
                       WaiterPtr<std::shared_ptr<Connection>> w) {
  auto dial = std::make_shared<Dial>();
  dial->id = id;
  dial->alpn = alpn;
  dial->waiter = w;
  for (const auto& a : addrs) {
    UdpSocket* s = nullptr;
    // There is no break, so among several sockets of the right family the last in the list is
    // used.
    for (auto& sock : sockets)
      if ((sock->local.sa.sa_family == AF_INET6) == a.address().is_v6()) s = sock.get();
    if (!s) {
      dial->failures.push_back(fmt::format("{}: no {} socket bound", socket_address_text(a),
                                           a.address().is_v6() ? "IPv6" : "IPv4"));
      continue;
    }
    ngtcp2_sockaddr_union remote{};
    from_endpoint(a, remote);
    auto c = new_core(true, s, remote);
    c->expected = id;
    c->alpns = {alpn};
    c->dial = dial;
    ngtcp2_cid scid{}, dcid{};
    scid.datalen = kCidLen;
    randombytes_buf(scid.data, kCidLen);
    dcid.datalen = kCidLen;
    randombytes_buf(dcid.data, kCidLen);
    ngtcp2_settings settings;
    fill_settings(settings, ep->trace);
    ngtcp2_transport_params params;
    fill_params(params);
    auto cb = make_callbacks(true);
    if (ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &c->path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                               nullptr, c.get()) != 0) {
      dial->failures.push_back(fmt::format("{}: cannot create a QUIC connection", socket_address_text(a)));
      continue;
    }
    if (auto r = ep->setup_tls(*c); !r) {
      dial->failures.push_back(r.error().one_line());
      continue;
    }
    ngtcp2_conn_set_keep_alive_timeout(c->conn, ns(kKeepAlive));
    add(c);
    // Replies are addressed to `scid`, so only that id is routed; `dcid` is a provisional name for
    // the server's side.
    register_cid(std::string(reinterpret_cast<const char*>(scid.data), scid.datalen), *c);
    dial->attempts.push_back(c);
  }
  // With no attempt running, nothing later would complete the waiter, so it is completed here.
  // `failures` is empty only if no address was given.
  if (dial->attempts.empty()) {
    dial->finished = true;
    w->complete(Error(dial->failures.empty() ? std::string("no address to dial")
                                             : fmt::format("{}", fmt::join(dial->failures, "; "))));
    return;
  }
  // The dial owns the waiter and the waiter owns this closure, so a strong pointer would form a
  // cycle.
  std::weak_ptr<Dial> weak = dial;
  w->on_cancel = [weak] {
    auto d = weak.lock();
    if (!d || d->finished) return;
    d->finished = true;
    // `finished` is set first so that attempt_failed leaves the waiter alone; run() completes it
    // with "operation cancelled". The list is copied because attempt_failed erases from it.
    auto attempts = d->attempts;
    for (auto& c : attempts)
      if (c->phase != Connection::Core::Phase::Gone) c->fail("dial abandoned", std::nullopt);
  };
  auto attempts = dial->attempts;
  // No attempt is serviced before all are listed. Otherwise one that failed at once could find the
  // list empty and end the dial with addresses still untried.
  for (auto& c : attempts) c->service();
}

void Shard::attempt_failed(Connection::Core& c, std::string text) {
  // Taking the pointer out breaks the cycle between the core and its dial, and makes a second call
  // for the same connection return early.
  auto d = std::move(c.dial);
  c.dial.reset();
  if (!d) return;
  std::erase_if(d->attempts, [&](const auto& p) { return p.get() == &c; });
  if (d->finished) return;
  d->failures.push_back(std::move(text));
  if (!d->attempts.empty()) return;
  d->finished = true;
  // Addresses that start_dial could not try count too: one without a socket plus one failed
  // attempt make two entries, so both are reported in the joined text.
  if (d->failures.size() == 1)
    d->waiter->complete(Error(d->failures.front()));
  else
    d->waiter->complete(Error(fmt::format("every address failed: {}", fmt::join(d->failures, "; "))));
}

void Shard::announce(Connection::Core& c) {
  if (c.announced) return;
  c.announced = true;
  auto self = c.shared_from_this();
  if (c.is_client) {
    auto d = c.dial;
    c.dial.reset();
    // The dial was cancelled or another address won, so no one is waiting for this connection.
    if (!d || d->finished) {
      c.app_close(0, "superseded");
      return;
    }
    // Set before the losers are failed, so that none of them can complete the waiter with an
    // error. The loop uses a copy because attempt_failed erases from the list.
    d->finished = true;
    for (auto& other : std::vector(d->attempts))
      if (other.get() != &c) other->fail("another address answered first", std::nullopt);
    d->attempts.clear();
    auto conn = std::make_shared<Connection>(ep->shared_from_this(), self);
    c.handle = conn;
    d->waiter->complete(std::shared_ptr<Connection>(conn));
    return;
  }
  QS_DEBUG(kLogTarget, "accepted {} from {} ({})", c.remote_id.to_hex(), socket_address_text(c.remote_endpoint()),
           c.alpn);
  while (!accept_waiters.empty() && accept_waiters.front()->done) accept_waiters.pop_front();
  // Cancelled waiters were removed just above, since a connection handed to one would be lost. If
  // no one is left, the connection is queued for a later accept.
  if (!accept_waiters.empty()) {
    auto w = accept_waiters.front();
    accept_waiters.pop_front();
    auto conn = std::make_shared<Connection>(ep->shared_from_this(), self);
    c.handle = conn;
    w->complete(std::shared_ptr<Connection>(conn));
  } else {
    accepted.push_back(self);
  }
}

void Shard::shutdown_on_loop() {
  stopped_on_loop = true;
  // The copy keeps the connections alive and the iteration valid while entries leave `conns`.
  auto all = std::vector(conns.begin(), conns.end());
  for (auto& c : all) {
    // Only a connection past its handshake and not yet closing sends the peer a close; the others
    // go straight to fail.
    if (c->phase == Connection::Core::Phase::Ready || c->phase == Connection::Core::Phase::Flushing)
      c->send_app_close(0, "endpoint closed");
    if (c->phase != Connection::Core::Phase::Gone) c->fail("the peer-to-peer endpoint is closed", std::nullopt);
    c->drop_from_endpoint();
    c->blocked.clear();
  }
  for (auto& w : accept_waiters) w->complete(Error("the peer-to-peer endpoint is closed"));
  accept_waiters.clear();
  accepted.clear();
  conns.clear();
  live.store(0, std::memory_order_relaxed);
  by_cid.clear();
  for (auto& s : sockets) {
    boost::system::error_code ec;
    s->sock.close(ec);
  }
  keep.reset();
  // Makes run() return even if aborted reads or timers are still queued.
  ioc.stop();
}

void Shard::stop() {
  {
    // post() takes the same lock, so whatever it accepted was queued ahead of the teardown, and
    // whatever comes later is refused.
    std::lock_guard lk(post_mu);
    if (stopped) return;
    stopped = true;
    asio::post(ioc, [this] { shutdown_on_loop(); });
  }
  if (thread.joinable()) {
    // A thread cannot join itself, which is the case when stop() is called from a handler on this
    // shard. If init failed, there is no thread at all.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

// ---------------------------------------------------------------------------
// Public API

namespace {

// Counts a placed dial until its start has run on the shard (or was
// refused), when the attempts it made count instead.
struct Placement {
  // Takes over the count that place() added and adds none itself, so there must be one Placement
  // per call of place().
  explicit Placement(Shard& s) : shard(&s) {}
  // The source is left with null, so the count is taken off once however often the closure is
  // moved.
  Placement(Placement&& o) noexcept : shard(std::exchange(o.shard, nullptr)) {}
  Placement& operator=(Placement&&) = delete;
  ~Placement() {
    if (shard) shard->placing.fetch_sub(1, std::memory_order_relaxed);
  }
  Shard* shard;
};

// Built outside the coroutine: GCC 12 mishandles lambdas with moved
// captures created inside coroutine bodies.
asio::awaitable<Result<std::shared_ptr<Connection>>> dial_op(Shard& shard, EndpointId id,
                                                             std::vector<UdpEndpoint> addrs, std::string alpn) {
  // The Placement lives in the closure, so it goes only after start_dial has added its attempts to
  // `live`; the shard's load does not dip in between.
  return shard.run<std::shared_ptr<Connection>>(
      [placed = Placement(shard), id, addrs = std::move(addrs), alpn = std::move(alpn)](auto w) mutable {
        placed.shard->start_dial(id, std::move(addrs), std::move(alpn), std::move(w));
      });
}

}  // namespace

Endpoint::Endpoint(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Connections and running calls may also hold the Impl, so the shards are stopped here rather than
// left to ~Impl.
Endpoint::~Endpoint() { impl_->stop(); }

void Endpoint::stop() { impl_->stop(); }

Result<std::shared_ptr<Endpoint>> Endpoint::bind(EndpointOptions options) {
  auto impl = std::make_shared<Impl>();
  if (auto r = impl->init(options); !r) return std::move(r).error();
  for (auto& s : impl->shards) s->start();
  QS_DEBUG(kLogTarget, "endpoint {} bound ({} shards)", impl->identity.id.to_hex(), impl->shards.size());
  return std::make_shared<Endpoint>(std::move(impl));
}

const EndpointId& Endpoint::id() const { return impl_->identity.id; }

std::vector<UdpEndpoint> Endpoint::local_addrs() const {
  std::vector<UdpEndpoint> out;
  // The other shards' addresses are left out because they take no new connections.
  for (auto& s : impl_->shards.front()->sockets) out.push_back(to_endpoint(s->local));
  return out;
}

asio::awaitable<Result<std::shared_ptr<Connection>>> Endpoint::connect(EndpointId id,
                                                                       std::vector<UdpEndpoint> direct_addrs,
                                                                       std::string alpn) {
  if (alpn.empty()) co_return Error("no protocol given for the connection");
  if (direct_addrs.empty()) {
    auto config = LookupConfig::from_env();
    if (!config) co_return std::move(config).error();
    auto found = co_await lookup_addresses(id, std::move(*config));
    if (!found) co_return std::move(found).error();
    direct_addrs = std::move(*found);
  }
  // The endpoint (and with it the shard) stays alive while the dial runs.
  auto impl = impl_;
  // The shard is chosen after the lookup, so a slow or failed lookup adds to no shard's load.
  co_return co_await dial_op(impl->place(), id, std::move(direct_addrs), std::move(alpn));
}

asio::awaitable<Result<std::shared_ptr<Connection>>> Endpoint::accept() {
  auto impl = impl_;
  if (impl->alpns.empty()) co_return Error("this endpoint accepts no connections");
  auto shard = impl->shards.front();
  // The operation is built apart from co_await: GCC 12 destroys lambda
  // temporaries inside co_await expressions twice.
  auto op = shard->run<std::shared_ptr<Connection>>([impl, shard](auto w) {
    while (!shard->accepted.empty()) {
      auto c = shard->accepted.front();
      shard->accepted.pop_front();
      // A connection may have ended while it sat in the queue; such a one is skipped, and if none
      // is left the waiter stays for announce to serve.
      if (c->phase != Connection::Core::Phase::Ready) continue;
      auto conn = std::make_shared<Connection>(impl, c);
      c->handle = conn;
      w->complete(std::shared_ptr<Connection>(conn));
      return;
    }
    shard->accept_waiters.push_back(w);
  });
  co_return co_await std::move(op);
}

}  // namespace qs::p2p
