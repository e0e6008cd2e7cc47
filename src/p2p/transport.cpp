/*
 * Runs QUIC connections between peers named by Ed25519 keys, using ngtcp2 and GnuTLS on one
 * private thread per endpoint. Public coroutines post a waiter to that thread; it works on the
 * shared connection and stream state and posts the result back to the caller's executor. Incoming
 * datagrams are routed by connection id into ngtcp2, whose callbacks record what happened;
 * service() then hands out streams, completes reads and writes, sends packets and arms the timer.
 * Closing lets written data drain first. The connection and stream state must be touched on the
 * loop thread alone.
 */
#include "p2p/transport.hpp"

#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log.hpp"

#ifndef UDP_SEGMENT
// Linux's own option numbers, for C library headers that lack these names.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace qs::p2p {
namespace asio = boost::asio;

namespace {

// Each connection id made here has this length. Short-header packets do not carry the length of
// their id, so on_datagram passes it to the decoder; ids of another length would not be found in
// by_cid.
constexpr std::size_t kCidLen = 16;
constexpr std::size_t kMaxUdpPayload = 1452;
// Both limits apply to one segmented send. With 1452-byte packets the byte limit bites first:
// 65000 / 1452 gives 44 packets, not 64.
constexpr std::size_t kMaxGsoBytes = 65000;
constexpr std::size_t kMaxGsoSegments = 64;
constexpr std::size_t kRecvBufSize = 65536;
// Flow-control credit granted at the start: 2 MiB per stream and 6 MiB per connection. The two
// maxima below let ngtcp2 widen the windows itself, up to 16 and 24 MiB.
constexpr std::uint64_t kStreamWindow = 2 << 20;
constexpr std::uint64_t kConnWindow = 6 << 20;
constexpr std::uint64_t kMaxStreamWindow = 16 << 20;
constexpr std::uint64_t kMaxConnWindow = 24 << 20;
constexpr std::size_t kAckThreshold = 8;
// Bytes of one stream held before write_all waits (not yet acknowledged).
constexpr std::size_t kSendBufferLimit = 4 << 20;
constexpr std::size_t kChunkSize = 64 << 10;
constexpr auto kIdleTimeout = std::chrono::seconds(30);
// Must stay below kIdleTimeout: two keep-alives fall inside each 30-second idle period, so a quiet
// but living connection is not timed out.
constexpr auto kKeepAlive = std::chrono::seconds(10);
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
constexpr auto kCloseFlushLimit = std::chrono::seconds(5);

// TLS 1.3 only, raw public keys on both sides and Ed25519 signatures, which is what verify_peer
// expects to find. QUIC does not allow the TLS 1.3 compatibility mode, so that is switched off.
// %SERVER_PRECEDENCE makes the server's order decide between the ciphers.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:"
    "+GROUP-SECP256R1:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:-SIGN-ALL:+SIGN-EDDSA-ED25519:"
    "%DISABLE_TLS13_COMPAT_MODE:%SERVER_PRECEDENCE";

// Put in front of the 32 key bytes by init() and compared and stripped by verify_peer, so both
// ends must use the same 12 bytes; the whole is 44 bytes long. The second prefix does the same for
// the seed and gives 48.
constexpr std::uint8_t kSpkiPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
constexpr std::uint8_t kPkcs8Prefix[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                         0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

// ngtcp2 wants nanoseconds from a clock that does not go back. Since this is steady_clock's own
// count, ts_to_time can turn an ngtcp2 expiry straight into a deadline for the asio timer.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::chrono::steady_clock::time_point ts_to_time(ngtcp2_tstamp ts) {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ts));
}

std::uint64_t ns(std::chrono::nanoseconds d) { return static_cast<std::uint64_t>(d.count()); }

// One log line from ngtcp2; text beyond 1023 bytes is cut off.
void log_printf(void*, const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  log::bridge(log::Level::Trace, kLogTarget, buf);
}

void gnutls_log(int level, const char* msg) {
  std::string_view text(msg);
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // Matches the levels chosen in init(): GnuTLS levels up to 2 show at Debug, 3 and 4 only at
  // Trace.
  log::bridge(level <= 2 ? log::Level::Debug : log::Level::Trace, kLogTarget, text);
}

std::string alert_text(std::uint8_t alert) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  return name ? std::string(name) : fmt::format("alert {}", alert);
}

// Text for a close the peer sent or the stack decided.
std::string close_error_text(const ngtcp2_connection_close_error& cc) {
  std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
  if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION)
    return reason.empty() ? fmt::format("code {}", cc.error_code) : fmt::format("code {} ({})", cc.error_code, reason);
  // QUIC carries a TLS alert as 0x100 plus the alert number: error 0x178 is alert 0x78, that is
  // 120. Application codes are handled above, because they may use the same numbers with other
  // meanings.
  if (cc.error_code >= 0x100 && cc.error_code <= 0x1ff)
    return fmt::format("TLS alert: {}", alert_text(static_cast<std::uint8_t>(cc.error_code - 0x100)));
  if (cc.error_code == 0) return "no error";
  return reason.empty() ? fmt::format("transport error {:#x}", cc.error_code)
                        : fmt::format("transport error {:#x} ({})", cc.error_code, reason);
}

socklen_t sockaddr_len(const sockaddr* sa) {
  return sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// The address family decides how many bytes are copied, and resize() then tells asio the length
// that was written.
UdpEndpoint to_endpoint(const ngtcp2_sockaddr_union& su) {
  UdpEndpoint ep;
  std::memcpy(ep.data(), &su, sockaddr_len(&su.sa));
  ep.resize(sockaddr_len(&su.sa));
  return ep;
}

// The union is larger than an IPv4 address, so it is zeroed first and no byte is left undefined.
void from_endpoint(const UdpEndpoint& ep, ngtcp2_sockaddr_union& su) {
  std::memset(&su, 0, sizeof su);
  std::memcpy(&su, ep.data(), ep.size());
}

// ---------------------------------------------------------------------------
// Completion of public operations: the work runs on the endpoint's thread,
// the result is posted to the awaiting coroutine's executor.

template <class T>
struct Waiter {
  virtual ~Waiter() = default;
  // Loop thread (or the caller's when the endpoint is gone); once.
  virtual void complete(Result<T> r) = 0;
  // A completed waiter may still sit in a queue or a stream's slot. Whoever takes waiters from
  // there must test this and skip it, or a stream or connection would be handed to an operation
  // that was cancelled.
  bool done = false;
  // Set by operations that lent out a buffer or started work. It runs on the loop just before the
  // waiter completes as cancelled.
  std::function<void()> on_cancel;
};

// Binds a waiter to the handler of one coroutine. The work guard keeps the caller's executor from
// running out of work while the operation is pending on another thread; complete() releases it
// after posting the result.
template <class T, class Handler>
struct WaiterImpl final : Waiter<T> {
  explicit WaiterImpl(Handler h) : handler(std::move(h)), work(asio::make_work_guard(handler)) {}
  ~WaiterImpl() override {
    // Reached when the last reference goes without an answer, for instance in a task that a
    // stopped loop never ran. The coroutine is resumed with an error instead of hanging.
    if (!this->done) complete(Error("operation abandoned"));
  }
  void complete(Result<T> r) override {
    if (this->done) return;
    this->done = true;
    // This also breaks a ring of references: for a read or write the callback holds the stream
    // handle, the handle holds the state, and the state holds this waiter.
    this->on_cancel = nullptr;
    auto ex = work.get_executor();
    // Posting means the coroutine does not resume inside the loop's own call, where it could
    // re-enter the code that completed it.
    asio::post(ex, [h = std::move(handler), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
    work.reset();
  }
  Handler handler;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
};

template <class T>
using WaiterPtr = std::shared_ptr<Waiter<T>>;

}  // namespace

// ---------------------------------------------------------------------------

struct Stream::State {
  std::int64_t id = -1;
  // Storage of kChunkSize bytes, recycled through a small per-thread pool:
  // fresh allocations at this rate cost more in page faults than copying.
  struct ChunkPool {
    std::vector<std::uint8_t*> free;
    ~ChunkPool() {
      for (auto* p : free) delete[] p;
    }
  };
  static ChunkPool& pool() {
    thread_local ChunkPool p;
    return p;
  }
  struct ChunkFree {
    void operator()(std::uint8_t* p) const {
      auto& pl = pool();
      // Up to 128 chunks of 64 KiB are kept, so an idle pool holds at most 8 MiB per thread;
      // further ones are freed.
      if (pl.free.size() < 128) pl.free.push_back(p);
      else delete[] p;
    }
  };
  struct Chunk {
    std::unique_ptr<std::uint8_t[], ChunkFree> data;
    std::size_t size = 0;
  };
  static Chunk new_chunk() {
    auto& pl = pool();
    std::uint8_t* p;
    if (!pl.free.empty()) {
      p = pl.free.back();
      pl.free.pop_back();
    } else {
      p = new std::uint8_t[kChunkSize];
    }
    return {std::unique_ptr<std::uint8_t[], ChunkFree>(p), 0};
  }
  // Received, not yet read, in chunks of kChunkSize.
  std::deque<Chunk> rx;
  std::size_t rx_front = 0;  // consumed bytes of rx.front()
  bool rx_fin = false;
  std::optional<std::string> rx_error;
  WaiterPtr<std::size_t> reader;
  // The caller's memory, valid only while reader is pending. Cancelling empties it, as it does
  // write_rest, before the coroutine can resume and free the buffer.
  std::span<std::byte> read_buf;

  // Written: chunks that stay in place until acknowledged.
  std::deque<Chunk> tx;
  // Stream offsets with tx_base <= tx_sent <= tx_end. With one 64 KiB chunk and a second of 10000
  // bytes, of which 70000 were sent, they are 0, 70000 and 75536. Retransmission is ngtcp2's task,
  // so tx_sent does not go back.
  std::uint64_t tx_base = 0;   // stream offset of tx.front()
  std::uint64_t tx_end = 0;    // stream offset after the last byte written
  std::uint64_t tx_sent = 0;   // offset up to which bytes went out once
  // finish() sets this; fin_sent follows once ngtcp2 has taken the end mark into a packet. Between
  // the two the stream counts as pending even with no bytes left.
  bool fin_wanted = false;
  bool fin_sent = false;
  std::optional<std::string> tx_error;
  WaiterPtr<std::monostate> writer;
  std::span<const std::byte> write_rest;

  bool closed = false;     // the stack is done with it
  // Set by the task that ~Handle posts. The state leaves the streams map once both this and closed
  // hold.
  bool released = false;   // no handle left
  bool incoming = false;

  // Counts bytes until their whole chunk is acknowledged, not just until they are sent; the write
  // limit and the flush before a close both rest on this.
  std::size_t tx_buffered() const { return static_cast<std::size_t>(tx_end - tx_base); }
  bool tx_pending() const { return tx_sent < tx_end || (fin_wanted && !fin_sent); }
};

namespace {

// Moves buffered incoming bytes into `buf`; returns the count.
std::size_t take_rx(Stream::State& st, std::span<std::byte> buf) {
  std::size_t n = 0;
  while (n < buf.size() && !st.rx.empty()) {
    auto& front = st.rx.front();
    const std::size_t take = std::min(front.size - st.rx_front, buf.size() - n);
    std::memcpy(buf.data() + n, front.data.get() + st.rx_front, take);
    n += take;
    st.rx_front += take;
    if (st.rx_front == front.size) {
      st.rx.pop_front();
      st.rx_front = 0;
    }
  }
  return n;
}

}  // namespace

// One bound socket, shared by every connection whose path uses it. gso starts out true and is
// cleared for all of them when a segmented send is rejected. rxbuf is reused for each receive, so
// datagrams must be consumed before the next one.
struct UdpSocket {
  explicit UdpSocket(asio::io_context& ioc) : sock(ioc) {}
  asio::ip::udp::socket sock;
  ngtcp2_sockaddr_union local{};
  bool gso = true;
  std::vector<std::uint8_t> rxbuf = std::vector<std::uint8_t>(kRecvBufSize);
};

struct Dial;

// All state of one connection. Endpoint::Impl owns it through conns and by_cid, public handles
// share it, and pending timers and socket waits hold weak references, so they do not keep a
// dropped connection alive. ngtcp2 and GnuTLS hold raw pointers to it, which is why the object
// must not move.
struct Connection::Core : std::enable_shared_from_this<Connection::Core> {
  Endpoint::Impl* ep = nullptr;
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
  // Written by verify_peer, so that on_packet can report the real reason instead of the general
  // TLS error that ngtcp2 returns.
  std::optional<std::string> verify_failure;
  std::optional<asio::steady_timer> timer;
  // The expiry the timer is armed for, UINT64_MAX when it is not. arm_timer compares against this,
  // so every change to the timer must keep it in step.
  ngtcp2_tstamp timer_at = UINT64_MAX;
  bool expiry_posted = false;  // an on_expiry run is queued for an expiry already due
  std::vector<std::string> cids;
  std::map<std::int64_t, std::shared_ptr<Stream::State>> streams;
  std::deque<std::shared_ptr<Stream::State>> incoming;
  std::deque<WaiterPtr<Stream>> accept_bi_waiters;
  std::deque<WaiterPtr<Stream>> open_bi_waiters;
  // Finished streams opened by the peer. The callback only counts them; serve_streams turns the
  // count into permission for as many new ones.
  std::uint64_t extend_remote_streams = 0;
  // Set only while a dial is undecided. Dial and Core point at each other, so announce() and
  // attempt_failed() both clear this side and take the attempt off the other.
  std::shared_ptr<Dial> dial;
  // Weak, because the Connection owns this object. Streams handed out lock it to keep their
  // connection open; when it has expired, no stream can be given out.
  std::weak_ptr<Connection> handle;

  // The usual path is Handshake, Ready, Flushing (written data still draining), Closing (close
  // sent, stray packets answered) and Gone. fail() jumps from any of the first three to Gone, and
  // an endpoint shutdown skips Flushing. A phase is never left backwards, and Gone means the
  // endpoint no longer knows the connection.
  enum class Phase { Handshake, Ready, Flushing, Closing, Gone } phase = Phase::Handshake;
  bool handshake_done = false;   // server: completed; client: confirmed
  bool announced = false;
  std::optional<CloseInfo> close_info;
  std::vector<WaiterPtr<CloseInfo>> close_waiters;
  std::vector<std::uint8_t> close_pkt;
  std::chrono::steady_clock::time_point flush_deadline;
  std::optional<std::pair<std::uint64_t, std::string>> pending_close;

  // Sending.
  std::vector<std::uint8_t> txbuf = std::vector<std::uint8_t>(kMaxGsoBytes + kMaxUdpPayload);
  struct Blocked {
    std::vector<std::uint8_t> data;
    std::size_t gso;
  };
  // Datagrams the socket would not take, in sending order. While waiting_writable is set new ones
  // go to the back, and write_packets makes no more.
  std::deque<Blocked> blocked;
  bool waiting_writable = false;
  bool in_service = false;

  ~Core() {
    // The connection goes first, since it holds the TLS session as its native handle.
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
  void hand_out(Waiter<Stream>& w, std::shared_ptr<Stream::State> st);
  std::string closed_text() const {
    return close_info ? "connection closed: " + close_info->text : std::string("connection closed");
  }
};

// One connect() call racing a connection attempt per address. The first attempt to finish its
// handshake wins. finished is set before the losers are ended, so their failures do not complete
// the waiter a second time; failures collects the texts for the error when none succeeds.
struct Dial {
  EndpointId id;
  std::string alpn;
  std::vector<std::shared_ptr<Connection::Core>> attempts;
  std::vector<std::string> failures;
  WaiterPtr<std::shared_ptr<Connection>> waiter;
  bool finished = false;
};

// Shared by the copies of a Stream and by its pending operations. It owns the Connection, so a
// connection stays open while one of its streams is in use, even if the caller dropped the
// Connection itself.
struct Stream::Handle {
  std::shared_ptr<Connection> conn;
  std::shared_ptr<Stream::State> st;
  ~Handle();
};

// ---------------------------------------------------------------------------

struct Endpoint::Impl : std::enable_shared_from_this<Endpoint::Impl> {
  // Run by one thread only, so handlers do not overlap and the connection state needs no lock.
  // What other threads want done must come in through post().
  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep;
  std::thread thread;
  // Guards stopped together with the act of posting: a task is either queued before the shutdown
  // or refused, never accepted and then lost behind it.
  std::mutex post_mu;
  bool stopped = false;

  Identity identity;
  std::vector<std::string> alpns;
  gnutls_certificate_credentials_t cred = nullptr;
  bool trace = false;

  std::vector<std::unique_ptr<UdpSocket>> sockets;
  // Several ids lead to the same connection. Each entry is a strong reference, so
  // drop_from_endpoint has to remove them all before the object can be freed.
  std::unordered_map<std::string, std::shared_ptr<Connection::Core>> by_cid;
  std::unordered_set<std::shared_ptr<Connection::Core>> conns;
  // Connections that finished their handshake before somebody called accept().
  std::deque<std::shared_ptr<Connection::Core>> accepted;
  std::deque<WaiterPtr<std::shared_ptr<Connection>>> accept_waiters;
  // Connections that read packets in the current drain. The pointers are raw, so
  // drop_from_endpoint takes a dying connection out of the list.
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
            // Weak references: a slot that stays assigned after completion keeps neither the
            // waiter nor the endpoint alive.
            std::weak_ptr<Waiter<T>> weak = w;
            std::weak_ptr<Impl> weak_ep = self;
            slot.assign([weak, weak_ep](asio::cancellation_type) {
              auto ep = weak_ep.lock();
              if (!ep) return;
              // The signal can fire on the caller's thread, while done and on_cancel belong to the
              // loop, so the cancellation is queued there. If the result was quicker, the done
              // test makes it do nothing.
              ep->post([weak] {
                auto w = weak.lock();
                if (!w || w->done) return;
                if (auto f = std::move(w->on_cancel)) f();
                w->complete(Error("operation cancelled"));
              });
            });
          }
          WaiterPtr<T> base = w;
          // When the endpoint has stopped, post() refuses and the waiter is completed right here;
          // the coroutine still gets its answer through its own executor.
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
  Result<void> setup_tls(Connection::Core& c);
  void start_dial(EndpointId id, std::vector<UdpEndpoint> addrs, std::string alpn,
                  WaiterPtr<std::shared_ptr<Connection>> w);
  void attempt_failed(Connection::Core& c, std::string text);
  void announce(Connection::Core& c);
  // The id is recorded on both sides: by_cid finds the connection for a packet, and cids tells
  // drop_from_endpoint what to remove.
  void register_cid(const std::string& cid, Connection::Core& c) {
    by_cid[cid] = c.shared_from_this();
    c.cids.push_back(cid);
  }
  void unregister_cid(const std::string& cid) { by_cid.erase(cid); }
  void shutdown_on_loop();
  void stop();
};

// ---------------------------------------------------------------------------
// ngtcp2 callbacks

namespace {

using Core = Connection::Core;

Core* core_of(void* user_data) { return static_cast<Core*>(user_data); }

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Core*>(ref->user_data)->conn; }

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { randombytes_buf(dest, len); }

// ngtcp2 will announce this id to the peer, so it must be routable before the callback returns;
// otherwise packets that use it would be taken for a new connection or dropped.
int get_new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud) {
  randombytes_buf(cid->data, cidlen);
  cid->datalen = cidlen;
  randombytes_buf(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  auto* c = core_of(ud);
  c->ep->register_cid(std::string(reinterpret_cast<const char*>(cid->data), cidlen), *c);
  return 0;
}

int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* c = core_of(ud);
  std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
  c->ep->unregister_cid(key);
  std::erase(c->cids, key);
  return 0;
}

// Buffers stream data for serve_streams. Credit is not returned here but when a reader takes the
// bytes, so a slow reader can make at most a window's worth pile up. No waiter is completed in
// this callback, because it runs inside ngtcp2_conn_read_pkt.
int recv_stream_data_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t sid, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* ud, void*) {
  auto* c = core_of(ud);
  auto it = c->streams.find(sid);
  if (it == c->streams.end()) return 0;
  auto& st = *it->second;
  while (len > 0 && !st.released) {
    // A chunk is filled to its full 64 KiB before another is taken, so many small frames do not
    // use a chunk each.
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
    ngtcp2_conn_extend_max_offset(c->conn, len);
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st.rx_fin = true;
  return 0;
}

// Frees send chunks once all their bytes are acknowledged. ngtcp2 reports the range in ascending
// order, so offset + len is the end of what arrived. With chunks ending at 65536 and 75536, an
// acknowledgement up to 70000 frees the first only; the second must stay where it is, since ngtcp2
// keeps pointers into it for retransmission.
int acked_cb(ngtcp2_conn*, std::int64_t sid, std::uint64_t offset, std::uint64_t len, void* ud, void*) {
  auto* c = core_of(ud);
  auto it = c->streams.find(sid);
  if (it == c->streams.end()) return 0;
  auto& st = *it->second;
  const std::uint64_t acked = offset + len;
  while (!st.tx.empty() && st.tx_base + st.tx.front().size <= acked) {
    st.tx_base += st.tx.front().size;
    st.tx.pop_front();
  }
  return 0;
}

int stream_open_cb(ngtcp2_conn*, std::int64_t sid, void* ud) {
  auto* c = core_of(ud);
  // fill_params allows the peer no one-way streams, so only two-way ones are tracked.
  if (!ngtcp2_is_bidi_stream(sid)) return 0;
  auto st = std::make_shared<Stream::State>();
  st->id = sid;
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
  // After the end mark everything has arrived, so the close is no error for the reader. An error
  // set earlier, such as a reset, is kept because it says more.
  if (!st->rx_fin && !st->rx_error)
    st->rx_error = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)
                       ? fmt::format("stream closed (code {})", code)
                       : std::string("stream closed");
  if (st->tx_pending() && !st->tx_error) st->tx_error = "stream closed";
  // Only streams opened by the peer use up its allowance; our own are counted by the peer.
  if (st->incoming) ++c->extend_remote_streams;
  // A stream with a handle stays until the handle goes; its waiters are
  // served from the state left behind.
  if (st->released) c->streams.erase(it);
  return 0;
}

int stream_reset_cb(ngtcp2_conn*, std::int64_t sid, std::uint64_t, std::uint64_t code, void* ud, void*) {
  auto* c = core_of(ud);
  auto it = c->streams.find(sid);
  // Bytes received before the reset stay in rx, and serve_streams hands them out before it reports
  // this error.
  if (it != c->streams.end() && !it->second->rx_error)
    it->second->rx_error = fmt::format("stream reset by peer (code {})", code);
  return 0;
}

int stop_sending_cb(ngtcp2_conn*, std::int64_t sid, std::uint64_t code, void* ud, void*) {
  auto* c = core_of(ud);
  auto it = c->streams.find(sid);
  if (it != c->streams.end() && !it->second->tx_error)
    it->second->tx_error = fmt::format("peer stopped reading the stream (code {})", code);
  return 0;
}

int handshake_completed_cb(ngtcp2_conn*, void* ud) {
  auto* c = core_of(ud);
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(c->tls, &proto) == 0)
    c->alpn.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  // A client completes TLS before the server has checked the client's key. It therefore waits for
  // the confirmation below, so that a refusal by the server shows up as a failed dial and not as a
  // connection that breaks at once.
  if (!c->is_client) c->handshake_done = true;
  return 0;
}

int handshake_confirmed_cb(ngtcp2_conn*, void* ud) {
  auto* c = core_of(ud);
  if (c->is_client) c->handshake_done = true;
  return 0;
}

// Certificate check of both sides: a raw Ed25519 public key; the dialer
// also requires the key it dialed.
int verify_peer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* c = static_cast<Core*>(ref->user_data);
  // The check is done on the type in use for the peer, before its certificate bytes are read as a
  // bare key.
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) {
    c->verify_failure = "peer did not present a raw public key";
    return -1;
  }
  unsigned int n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  // One entry of exactly the prefix plus 32 bytes; the length is compared before memcmp reads the
  // data.
  if (!certs || n != 1 || certs[0].size != sizeof kSpkiPrefix + 32 ||
      std::memcmp(certs[0].data, kSpkiPrefix, sizeof kSpkiPrefix) != 0) {
    c->verify_failure = "peer key is not an Ed25519 key";
    return -1;
  }
  EndpointId::Bytes key{};
  std::memcpy(key.data(), certs[0].data + sizeof kSpkiPrefix, 32);
  // This ties the id that was dialed to whoever answered: an address that belongs to another peer
  // fails here, and another address of the same dial may still win.
  if (c->is_client && EndpointId(key) != c->expected) {
    c->verify_failure = "peer key does not match the dialed endpoint id";
    return -1;
  }
  // A server also insists on an agreed protocol, so a Connection it hands out carries an alpn the
  // endpoint accepts.
  if (!c->is_client) {
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(session, &proto) != 0) {
      c->verify_failure = "peer offered no accepted protocol";
      return -1;
    }
  }
  // Written only after every check has passed. On a server this key is the sole source of the
  // peer's identity.
  c->remote_id = EndpointId(key);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Endpoint::Impl

Result<void> Endpoint::Impl::init(EndpointOptions& opts) {
  static const int gnutls_rc = gnutls_global_init();
  if (gnutls_rc < 0) return Error(fmt::format("initialising GnuTLS: {}", gnutls_strerror(gnutls_rc)));
  trace = log::enabled(log::Level::Trace, kLogTarget);
  if (log::enabled(log::Level::Debug, kLogTarget)) {
    gnutls_global_set_log_function(gnutls_log);
    // The log function and level are global to GnuTLS in the process, so they are shared by all
    // endpoints.
    gnutls_global_set_log_level(trace ? 4 : 2);
  }
  identity = opts.secret_seed ? Identity::from_seed(*opts.secret_seed) : Identity::random();
  alpns = opts.accept_alpns;

  int rv = gnutls_certificate_allocate_credentials(&cred);
  if (rv < 0) return Error(fmt::format("allocating TLS credentials: {}", gnutls_strerror(rv)));
  std::uint8_t spki[sizeof kSpkiPrefix + 32];
  std::memcpy(spki, kSpkiPrefix, sizeof kSpkiPrefix);
  std::memcpy(spki + sizeof kSpkiPrefix, identity.id.bytes().data(), 32);
  std::uint8_t pkcs8[sizeof kPkcs8Prefix + 32];
  std::memcpy(pkcs8, kPkcs8Prefix, sizeof kPkcs8Prefix);
  std::memcpy(pkcs8 + sizeof kPkcs8Prefix, identity.seed.data(), 32);
  gnutls_datum_t spki_d{spki, sizeof spki};
  gnutls_datum_t key_d{pkcs8, sizeof pkcs8};
  // GnuTLS takes the keys as DER, so both are built by joining a fixed prefix and 32 bytes. The
  // seed copy is wiped right after loading, before the result is looked at, so a failure leaves
  // none behind.
  rv = gnutls_certificate_set_rawpk_key_mem(cred, &spki_d, &key_d, GNUTLS_X509_FMT_DER, nullptr, 0, nullptr, 0, 0);
  sodium_memzero(pkcs8, sizeof pkcs8);
  if (rv < 0) return Error(fmt::format("loading the endpoint key: {}", gnutls_strerror(rv)));

  std::vector<UdpEndpoint> binds = opts.bind_addrs;
  // With no addresses given, IPv4 is bound first. A failure to bind IPv6 is then forgiven, as on
  // hosts without it, because one socket already exists; an address the caller asked for must bind
  // or init() fails.
  const bool defaults = binds.empty();
  if (defaults) {
    binds.emplace_back(asio::ip::address_v4::any(), 0);
    binds.emplace_back(asio::ip::address_v6::any(), 0);
  }
  for (const auto& b : binds) {
    auto r = bind_socket(b);
    if (!r) {
      if (defaults && b.address().is_v6() && !sockets.empty()) {
        QS_DEBUG(kLogTarget, "no IPv6 socket: {}", r.error().one_line());
        continue;
      }
      return r;
    }
  }
  return {};
}

Result<void> Endpoint::Impl::bind_socket(const UdpEndpoint& addr) {
  auto s = std::make_unique<UdpSocket>(ioc);
  boost::system::error_code ec;
  s->sock.open(addr.protocol(), ec);
  // Without this an IPv6 wildcard socket could take IPv4 traffic as well and collide with an IPv4
  // socket on the same port.
  if (!ec && addr.address().is_v6()) s->sock.set_option(asio::ip::v6_only(true), ec);
  if (!ec) s->sock.bind(addr, ec);
  if (ec) return Error(fmt::format("binding UDP {}: {}", socket_address_text(addr), ec.message()));
  s->sock.non_blocking(true, ec);
  const int fd = s->sock.native_handle();
  int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  int one = 1;
  // Asks the kernel to join datagrams of one flow into a single receive. The result is not
  // checked: without support no size message arrives, and drain() treats each receive as one
  // datagram.
  setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
  // Reads back the address in use, since a bind to port 0 gets its port from the kernel.
  const auto local = s->sock.local_endpoint(ec);
  if (ec) return Error(fmt::format("reading the bound UDP address: {}", ec.message()));
  from_endpoint(local, s->local);
  sockets.push_back(std::move(s));
  return {};
}

void Endpoint::Impl::start_read(UdpSocket* s) {
  // Waits for readiness without reading; drain() calls recvmsg itself to get at the control data.
  // An error, such as the socket being closed at shutdown, ends the chain of waits.
  s->sock.async_wait(asio::ip::udp::socket::wait_read, [this, s](boost::system::error_code ec) {
    if (ec) return;
    read_more(s);
  });
}

// The reactor reports readiness by edges: a socket left with datagrams in
// it would never be reported again, so a drain that stopped at its batch
// limit goes on in a posted task (letting timers and other sockets run)
// before waiting again.
void Endpoint::Impl::read_more(UdpSocket* s) {
  if (drain(s)) {
    asio::post(ioc, [this, s] {
      if (s->sock.is_open()) read_more(s);
    });
  } else {
    start_read(s);
  }
}

bool Endpoint::Impl::drain(UdpSocket* s) {
  const int fd = s->sock.native_handle();
  bool more = true;
  // The loop gives way after 64 receives and returns true, which tells read_more that datagrams
  // may be left.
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
    // By default the receive is one datagram. When the kernel joined several, the control message
    // gives their common size: 3000 bytes with a size of 1200 are split into 1200, 1200 and 600.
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
  // Each connection is serviced once after the whole batch, so its acknowledgements and answers go
  // out together. All are pinned before the first service() call, because servicing one can drop
  // another, for example the losing attempts of a dial.
  auto list = std::move(touched);
  touched.clear();
  std::vector<std::shared_ptr<Connection::Core>> keep_alive;
  for (auto* c : list) keep_alive.push_back(c->shared_from_this());
  for (auto& c : keep_alive) c->service();
  return more;
}

void Endpoint::Impl::on_datagram(UdpSocket* s, const ngtcp2_sockaddr_union& from, const std::uint8_t* data,
                                 std::size_t len) {
  ngtcp2_version_cid vc{};
  // Drops what cannot be parsed as QUIC, and also packets whose version ngtcp2 does not support.
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen) != 0) return;
  auto it = by_cid.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  if (it != by_cid.end()) {
    // This copy keeps the connection alive through on_packet, which may remove the map entry it
    // came from.
    auto c = it->second;
    ngtcp2_path p{};
    p.local.addr = const_cast<ngtcp2_sockaddr*>(&s->local.sa);
    p.local.addrlen = sockaddr_len(&s->local.sa);
    p.remote.addr = const_cast<ngtcp2_sockaddr*>(&from.sa);
    p.remote.addrlen = sockaddr_len(&from.sa);
    c->on_packet(p, data, len);
    return;
  }
  // An unknown id can mean a new peer, but an endpoint without accepted protocols only dials and
  // ignores it.
  if (!alpns.empty()) accept_new(s, from, data, len);
}

std::shared_ptr<Connection::Core> Endpoint::Impl::new_core(bool client, UdpSocket* s,
                                                           const ngtcp2_sockaddr_union& remote) {
  auto c = std::make_shared<Connection::Core>();
  c->ep = this;
  c->is_client = client;
  c->sock = s;
  c->local = s->local;
  c->remote = remote;
  // The path points into the Core's own address copies, which live as long as the connection does,
  // and not into the arguments.
  c->path.local.addr = &c->local.sa;
  c->path.local.addrlen = sockaddr_len(&c->local.sa);
  c->path.remote.addr = &c->remote.sa;
  c->path.remote.addrlen = sockaddr_len(&c->remote.sa);
  c->timer.emplace(ioc);
  c->ref.get_conn = get_conn;
  c->ref.user_data = c.get();
  return c;
}

namespace {

// The crypto work goes to ngtcp2's GnuTLS helpers; the others are defined above. Client and server
// differ only in how the first packets are handled.
ngtcp2_callbacks make_callbacks(bool client) {
  ngtcp2_callbacks cb{};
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
  s.initial_ts = now_ts();
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  s.max_tx_udp_payload_size = kMaxUdpPayload;
  s.max_window = kMaxConnWindow;
  s.max_stream_window = kMaxStreamWindow;
  // Immediate acknowledgement after every 8 ack-eliciting packets instead of
  // every 2 (the rest within the 25 ms ack delay, gaps at once): a bulk
  // transfer's receiver sends a quarter of the ACK packets and its sender
  // processes a quarter of the ACK frames.
  s.ack_thresh = kAckThreshold;
  s.handshake_timeout = ns(kHandshakeTimeout);
  if (trace) s.log_printf = log_printf;
}

void fill_params(ngtcp2_transport_params& p) {
  ngtcp2_transport_params_default(&p);
  // Both kinds of two-way stream start with the same window. Zero one-way streams forbids the peer
  // to open any, and of two-way ones it may have 100 at a time; serve_streams grants one more for
  // each that closes.
  p.initial_max_stream_data_bidi_local = kStreamWindow;
  p.initial_max_stream_data_bidi_remote = kStreamWindow;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = kConnWindow;
  p.initial_max_streams_bidi = 100;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = ns(kIdleTimeout);
  p.active_connection_id_limit = 4;
}

}  // namespace

// Builds the TLS session and joins it to the QUIC connection. c.conn must already exist, because
// the last step stores the session in it. After a failure the caller drops the Core, whose
// destructor frees whatever was made.
Result<void> Endpoint::Impl::setup_tls(Connection::Core& c) {
  const unsigned flags = (c.is_client ? GNUTLS_CLIENT : GNUTLS_SERVER) | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_TICKETS |
                         GNUTLS_NO_END_OF_EARLY_DATA;
  int rv = gnutls_init(&c.tls, flags);
  if (rv < 0) return Error(fmt::format("TLS session: {}", gnutls_strerror(rv)));
  const char* err = nullptr;
  rv = gnutls_priority_set_direct(c.tls, kPriority, &err);
  if (rv < 0) return Error(fmt::format("TLS priorities: {}", gnutls_strerror(rv)));
  rv = gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, cred);
  if (rv < 0) return Error(fmt::format("TLS credentials: {}", gnutls_strerror(rv)));
  rv = c.is_client ? ngtcp2_crypto_gnutls_configure_client_session(c.tls)
                   : ngtcp2_crypto_gnutls_configure_server_session(c.tls);
  if (rv != 0) return Error("configuring the TLS session for QUIC failed");
  // A client offers the one protocol of its dial, a server the endpoint's whole list. Being
  // mandatory, a handshake without a common protocol fails.
  const auto& list = c.is_client ? c.alpns : alpns;
  std::vector<gnutls_datum_t> protos;
  for (const auto& a : list)
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
  rv = gnutls_alpn_set_protocols(c.tls, protos.data(), static_cast<unsigned>(protos.size()), GNUTLS_ALPN_MANDATORY);
  if (rv < 0) return Error(fmt::format("TLS protocols: {}", gnutls_strerror(rv)));
  // A server has to ask for the client's key, otherwise it would not be sent and the peer would
  // have no identity.
  if (!c.is_client) gnutls_certificate_server_set_request(c.tls, GNUTLS_CERT_REQUIRE);
  gnutls_session_set_verify_function(c.tls, verify_peer);
  // verify_peer and the ngtcp2 helpers both expect this pointer to be the conn_ref, so nothing
  // else may be stored in the session.
  gnutls_session_set_ptr(c.tls, &c.ref);
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  return {};
}

// Starts a server connection from a first packet. ngtcp2_accept rejects anything that cannot open
// a connection; on the later early returns the new Core is freed again, since nothing refers to it
// before conns does.
void Endpoint::Impl::accept_new(UdpSocket* s, const ngtcp2_sockaddr_union& from, const std::uint8_t* data,
                                std::size_t len) {
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  auto c = new_core(false, s, from);
  ngtcp2_cid scid{};
  scid.datalen = kCidLen;
  randombytes_buf(scid.data, kCidLen);
  ngtcp2_settings settings;
  fill_settings(settings, trace);
  ngtcp2_transport_params params;
  fill_params(params);
  // The client checks that the server repeats the id of its first packet, so it has to go into the
  // parameters.
  params.original_dcid = hd.dcid;
  randombytes_buf(params.stateless_reset_token, sizeof params.stateless_reset_token);
  params.stateless_reset_token_present = 1;
  auto cb = make_callbacks(false);
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &c->path, hd.version, &cb, &settings, &params, nullptr,
                             c.get()) != 0)
    return;
  if (auto r = setup_tls(*c); !r) {
    QS_DEBUG(kLogTarget, "incoming connection refused: {}", r.error().one_line());
    return;
  }
  ngtcp2_conn_set_keep_alive_timeout(c->conn, ns(kKeepAlive));
  conns.insert(c);
  // Two ids from the start: the one chosen here, and the one the client invented for its first
  // packets, which it goes on using until it has seen ours. Both must be known before the packet
  // is processed.
  register_cid(std::string(reinterpret_cast<const char*>(scid.data), scid.datalen), *c);
  register_cid(std::string(reinterpret_cast<const char*>(hd.dcid.data), hd.dcid.datalen), *c);
  ngtcp2_path p{};
  p.local.addr = const_cast<ngtcp2_sockaddr*>(&s->local.sa);
  p.local.addrlen = sockaddr_len(&s->local.sa);
  p.remote.addr = const_cast<ngtcp2_sockaddr*>(&from.sa);
  p.remote.addrlen = sockaddr_len(&from.sa);
  c->on_packet(p, data, len);
}

// Makes a connection attempt for each address and starts them all at once. An address that cannot
// be tried adds a text to failures and does not stop the others; if no attempt is left, the waiter
// fails right here.
void Endpoint::Impl::start_dial(EndpointId id, std::vector<UdpEndpoint> addrs, std::string alpn,
                                WaiterPtr<std::shared_ptr<Connection>> w) {
  auto dial = std::make_shared<Dial>();
  dial->id = id;
  dial->alpn = alpn;
  dial->waiter = w;
  for (const auto& a : addrs) {
    UdpSocket* s = nullptr;
    // There is no break, so of several sockets of the right family the one bound last is used.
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
    fill_settings(settings, trace);
    ngtcp2_transport_params params;
    fill_params(params);
    auto cb = make_callbacks(true);
    if (ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &c->path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                               nullptr, c.get()) != 0) {
      dial->failures.push_back(fmt::format("{}: cannot create a QUIC connection", socket_address_text(a)));
      continue;
    }
    if (auto r = setup_tls(*c); !r) {
      dial->failures.push_back(r.error().one_line());
      continue;
    }
    ngtcp2_conn_set_keep_alive_timeout(c->conn, ns(kKeepAlive));
    conns.insert(c);
    register_cid(std::string(reinterpret_cast<const char*>(scid.data), scid.datalen), *c);
    dial->attempts.push_back(c);
  }
  if (dial->attempts.empty()) {
    dial->finished = true;
    w->complete(Error(dial->failures.empty() ? std::string("no address to dial")
                                             : fmt::format("{}", fmt::join(dial->failures, "; "))));
    return;
  }
  // Dial holds the waiter and the waiter holds this callback, so a strong reference would make a
  // ring that is never freed.
  std::weak_ptr<Dial> weak = dial;
  w->on_cancel = [this, weak] {
    auto d = weak.lock();
    if (!d || d->finished) return;
    // Set before the attempts are ended: attempt_failed then leaves the waiter alone, and the
    // caller gets the cancellation error from run().
    d->finished = true;
    auto attempts = d->attempts;
    for (auto& c : attempts)
      if (c->phase != Connection::Core::Phase::Gone) c->fail("dial abandoned", std::nullopt);
  };
  // Iterates over a copy, because service() can end an attempt at once and take it out of
  // dial->attempts.
  auto attempts = dial->attempts;
  for (auto& c : attempts) c->service();
}

// Takes one attempt out of its dial. As long as others are running only the text is kept; the last
// failure completes the waiter, with the bare text for a single address or all of them joined.
void Endpoint::Impl::attempt_failed(Connection::Core& c, std::string text) {
  auto d = std::move(c.dial);
  c.dial.reset();
  if (!d) return;
  std::erase_if(d->attempts, [&](const auto& p) { return p.get() == &c; });
  if (d->finished) return;
  d->failures.push_back(std::move(text));
  if (!d->attempts.empty()) return;
  d->finished = true;
  if (d->failures.size() == 1)
    d->waiter->complete(Error(d->failures.front()));
  else
    d->waiter->complete(Error(fmt::format("every address failed: {}", fmt::join(d->failures, "; "))));
}

void Endpoint::Impl::announce(Connection::Core& c) {
  if (c.announced) return;
  c.announced = true;
  auto self = c.shared_from_this();
  if (c.is_client) {
    auto d = c.dial;
    c.dial.reset();
    // The dial was decided before this attempt got ready, so the extra connection is closed again.
    if (!d || d->finished) {
      c.app_close(0, "superseded");
      return;
    }
    d->finished = true;
    // fail() leads to attempt_failed, which erases from d->attempts, hence the copy. d->finished
    // is already true, so these failures complete nothing.
    for (auto& other : std::vector(d->attempts))
      if (other.get() != &c) other->fail("another address answered first", std::nullopt);
    d->attempts.clear();
    auto conn = std::make_shared<Connection>(shared_from_this(), self);
    c.handle = conn;
    d->waiter->complete(std::shared_ptr<Connection>(conn));
    return;
  }
  QS_DEBUG(kLogTarget, "accepted {} from {} ({})", c.remote_id.to_hex(), socket_address_text(c.remote_endpoint()),
           c.alpn);
  while (!accept_waiters.empty() && accept_waiters.front()->done) accept_waiters.pop_front();
  // An accept() that is already waiting gets the connection directly; otherwise it queues in order
  // of arrival.
  if (!accept_waiters.empty()) {
    auto w = accept_waiters.front();
    accept_waiters.pop_front();
    auto conn = std::make_shared<Connection>(shared_from_this(), self);
    c.handle = conn;
    w->complete(std::shared_ptr<Connection>(conn));
  } else {
    accepted.push_back(self);
  }
}

void Endpoint::Impl::shutdown_on_loop() {
  stopped_on_loop = true;
  // A copy, because the calls below erase from conns.
  auto all = std::vector(conns.begin(), conns.end());
  for (auto& c : all) {
    // An established connection gets a proper close, without waiting for unacknowledged data. That
    // moves it to Closing, where the fail() below does nothing; connections still in their
    // handshake are ended by fail(). Each is then dropped at once, with no time spent answering
    // stray packets.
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
  by_cid.clear();
  for (auto& s : sockets) {
    boost::system::error_code ec;
    s->sock.close(ec);
  }
  keep.reset();
  ioc.stop();
}

// May be called repeatedly: ~Endpoint stops the endpoint and ~Impl calls this again. Setting
// stopped under post_mu makes the shutdown the last task to be queued from outside.
void Endpoint::Impl::stop() {
  {
    std::lock_guard lk(post_mu);
    if (stopped) return;
    stopped = true;
    asio::post(ioc, [this] { shutdown_on_loop(); });
  }
  if (thread.joinable()) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

// ---------------------------------------------------------------------------
// Connection::Core

void Connection::Core::on_packet(const ngtcp2_path& p, const std::uint8_t* data, std::size_t len) {
  // The peer may not have received our close, so each further packet is answered with the same
  // stored bytes. Nothing is given to ngtcp2 any more.
  if (phase == Phase::Closing) {
    if (!close_pkt.empty()) send_batch(close_pkt.data(), close_pkt.size(), close_pkt.size());
    return;
  }
  if (phase == Phase::Gone) return;
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn, &p, &pi, data, len, now_ts());
  if (rv != 0) {
    // Draining means the peer has closed. Before the handshake is done this is a refusal, for a
    // client often by the server's key or protocol check, and the text says so.
    if (rv == NGTCP2_ERR_DRAINING) {
      ngtcp2_connection_close_error cc{};
      ngtcp2_conn_get_connection_close_error(conn, &cc);
      CloseInfo info;
      info.by_peer = true;
      info.application = cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
      info.code = cc.error_code;
      info.reason.assign(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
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
      // The reason found by verify_peer comes first, then the TLS alert, and ngtcp2's general text
      // when there is neither.
      std::string why = verify_failure ? *verify_failure : fmt::format("TLS error ({})", ngtcp2_strerror(rv));
      if (!verify_failure && rv == NGTCP2_ERR_CRYPTO) {
        const auto alert = ngtcp2_conn_get_tls_alert(conn);
        if (alert) why = fmt::format("TLS alert: {}", alert_text(alert));
      }
      fail("handshake failed: " + why, rv);
      return;
    }
    // The packet was unusable but the connection is unharmed, so it is ignored and no service run
    // is asked for.
    if (rv == NGTCP2_ERR_DISCARD_PKT || rv == NGTCP2_ERR_DECRYPT) return;
    fail(fmt::format("protocol error: {}", ngtcp2_strerror(rv)), rv);
    return;
  }
  if (!in_service) {
    auto& t = ep->touched;
    if (std::find(t.begin(), t.end(), this) == t.end()) t.push_back(this);
  }
}

// Brings the connection up to date after any event: packets, a timer, a writable socket or a
// request from the public API. Streams are served before packets are written, so that new data and
// returned credit travel in the same packets, and the timer is armed last because writing changes
// the next expiry. The local reference keeps the object alive if it is dropped on the way.
void Connection::Core::service() {
  if (phase == Phase::Gone) return;
  auto keep = shared_from_this();
  in_service = true;
  // The callbacks only set handshake_done. Acting on it here keeps announce(), which can close
  // connections, out of ngtcp2's own call.
  if (handshake_done && phase == Phase::Handshake) {
    phase = Phase::Ready;
    ep->announce(*this);
  }
  if (phase == Phase::Gone) {
    in_service = false;
    return;
  }
  serve_streams();
  if (phase == Phase::Flushing) {
    // Drained means that every written byte is acknowledged and every wanted end mark has been
    // sent. A peer that stops acknowledging holds up the close until flush_deadline at most.
    bool drained = true;
    for (auto& [id, st] : streams)
      if (st->tx_buffered() > 0 || (st->fin_wanted && !st->fin_sent)) drained = false;
    if (drained || std::chrono::steady_clock::now() >= flush_deadline) {
      auto pc = *pending_close;
      // Sends what is still due, such as a last end mark, since nothing but the close can follow
      // send_app_close.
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

// Without a live Connection the stream could not keep its connection open, so the waiter gets an
// error instead.
void Connection::Core::hand_out(Waiter<Stream>& w, std::shared_ptr<Stream::State> st) {
  auto h = std::make_shared<Stream::Handle>();
  h->conn = handle.lock();
  h->st = std::move(st);
  if (!h->conn) w.complete(Error("connection closed"));
  else w.complete(Stream(h));
}

// Matches waiting operations with the state the callbacks left. Requests for streams are answered
// in order; after that each stream's pending read and write are tried once. An operation that
// cannot go on keeps its waiter and is tried again on the next service().
void Connection::Core::serve_streams() {
  if (extend_remote_streams > 0 && conn) {
    ngtcp2_conn_extend_max_streams_bidi(conn, extend_remote_streams);
    extend_remote_streams = 0;
  }
  // Incoming streams.
  while (!incoming.empty()) {
    while (!accept_bi_waiters.empty() && accept_bi_waiters.front()->done) accept_bi_waiters.pop_front();
    if (accept_bi_waiters.empty()) break;
    auto st = incoming.front();
    incoming.pop_front();
    auto w = accept_bi_waiters.front();
    accept_bi_waiters.pop_front();
    hand_out(*w, st);
  }
  // Stream opens waiting for credit.
  while (!open_bi_waiters.empty()) {
    auto w = open_bi_waiters.front();
    if (w->done) {
      open_bi_waiters.pop_front();
      continue;
    }
    std::int64_t sid = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(conn, &sid, nullptr);
    // The peer's stream limit is reached. The waiter stays in front and is tried again after the
    // peer grants more.
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) break;
    open_bi_waiters.pop_front();
    if (rv != 0) {
      w->complete(Error(fmt::format("opening a stream: {}", ngtcp2_strerror(rv))));
      continue;
    }
    auto st = std::make_shared<Stream::State>();
    st->id = sid;
    streams[sid] = st;
    hand_out(*w, st);
  }
  std::vector<std::int64_t> gone;
  for (auto& [sid, stp] : streams) {
    auto& st = *stp;
    // Reads.
    if (st.reader && st.reader->done) st.reader.reset();
    if (st.reader) {
      // The order fixes what a reader sees: first the buffered bytes, then the end as 0, and an
      // error only when neither is there. A read completes with whatever is available and does not
      // wait to fill its buffer.
      const std::size_t n = take_rx(st, st.read_buf);
      if (n > 0) {
        // The bytes have left the buffer, so the peer may send as many more, on this stream and on
        // the connection as a whole.
        if (!st.closed) {
          ngtcp2_conn_extend_max_stream_offset(conn, sid, n);
          ngtcp2_conn_extend_max_offset(conn, n);
        }
        auto w = std::move(st.reader);
        w->complete(n);
      } else if (st.rx_fin) {
        auto w = std::move(st.reader);
        w->complete(std::size_t{0});
      } else if (st.rx_error) {
        auto w = std::move(st.reader);
        w->complete(Error(*st.rx_error));
      }
    }
    // Writes: copy into the send buffer while there is room.
    if (st.writer && st.writer->done) st.writer.reset();
    if (st.writer) {
      if (st.tx_error) {
        auto w = std::move(st.writer);
        w->complete(Error(*st.tx_error));
      } else {
        // Copies until the caller's data or the 4 MiB of room runs out. A write of 5 MiB into an
        // empty buffer copies 4 MiB now and leaves 1 MiB in write_rest; each acknowledged 64 KiB
        // chunk makes room for as much again. Appending to a partly sent chunk is fine, since its
        // storage has full size from the start and does not move.
        while (!st.write_rest.empty() && st.tx_buffered() < kSendBufferLimit) {
          if (st.tx.empty() || st.tx.back().size == kChunkSize) {
            st.tx.push_back(Stream::State::new_chunk());
          }
          auto& ch = st.tx.back();
          const std::size_t take = std::min({kChunkSize - ch.size, st.write_rest.size(),
                                             kSendBufferLimit - st.tx_buffered()});
          std::memcpy(ch.data.get() + ch.size, st.write_rest.data(), take);
          ch.size += take;
          st.tx_end += take;
          st.write_rest = st.write_rest.subspan(take);
        }
        // Completes when the last byte is copied, not when it is acknowledged: from here on the
        // caller may reuse its memory.
        if (st.write_rest.empty()) {
          auto w = std::move(st.writer);
          w->complete(std::monostate{});
        }
      }
    }
    if (st.released && st.closed) gone.push_back(sid);
  }
  // Erased after the loop, because erasing inside it would invalidate the iterator in use.
  for (auto sid : gone) streams.erase(sid);
}

// Sends len bytes as datagrams of gso bytes each, the last of which may be shorter. It returns
// false when the socket is full; the data is then queued in blocked, so the caller must not send
// it again. A true result does not mean delivery, as a lost packet is left to QUIC.
bool Connection::Core::send_batch(const std::uint8_t* data, std::size_t len, std::size_t gso) {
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
    // Lets the kernel cut one buffer into many datagrams and saves a system call for each. The
    // segment size goes along as control data; a single datagram does not need it.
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
      // One wait per connection, guarded by waiting_writable. The weak reference lets a connection
      // that ends in the meantime be freed.
      std::weak_ptr<Core> weak = shared_from_this();
      sock->sock.async_wait(asio::ip::udp::socket::wait_write, [weak](boost::system::error_code ec) {
        auto c = weak.lock();
        if (!c || ec) return;
        c->waiting_writable = false;
        auto pending = std::move(c->blocked);
        c->blocked.clear();
        while (!pending.empty()) {
          auto b = std::move(pending.front());
          pending.pop_front();
          // send_batch has put this datagram into the emptied queue itself, so only the ones after
          // it are added, and the order is kept.
          if (!c->send_batch(b.data.data(), b.data.size(), b.gso)) {
            for (auto& rest : pending) c->blocked.push_back(std::move(rest));
            return;
          }
        }
        // With the backlog gone, service() writes the packets that were held back meanwhile.
        c->service();
      });
      return false;
    }
    // These errors come from a path without segmentation support. It is switched off for the whole
    // socket, and the next pass sends the same buffer piece by piece.
    if ((errno == EIO || errno == EINVAL) && len > gso && sock->gso) {
      sock->gso = false;
      continue;
    }
    // Other errors (unreachable and the like): the packet is lost; QUIC
    // recovers or times out.
    return true;
  }
}

// Lets ngtcp2 fill packets from the ready streams and collects them in txbuf for segmented sends.
// It goes on until ngtcp2 has nothing more it may send or the socket is full. Stream data is only
// pointed at, not copied, so the chunks must stay in place until acked_cb frees them. While the
// socket is full nothing is made, because waiting packets would only age in the queue.
void Connection::Core::write_packets() {
  if (!conn || waiting_writable) return;
  const ngtcp2_tstamp ts = now_ts();
  const std::size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(conn);
  // The smallest of the three limits, but at least one packet so that sending can go on. With
  // 1452-byte packets and a send quantum of 14520 bytes, a batch holds 10.
  const std::size_t max_pkts =
      std::max<std::size_t>(1, std::min({kMaxGsoSegments, kMaxGsoBytes / max_udp,
                                         ngtcp2_conn_get_send_quantum(conn) / max_udp}));
  std::size_t off = 0;
  std::size_t gso = 0;
  std::size_t npkts = 0;
  // Streams with something to send, in id order; blocked ones are skipped.
  std::vector<Stream::State*> ready;
  // Blocked by flow control or not is decided by ngtcp2 below; here only closed, failed and idle
  // streams are left out.
  for (auto& [sid, st] : streams)
    if (!st->closed && !st->tx_error && st->tx_pending()) ready.push_back(st.get());
  std::size_t next = 0;
  // Sends the batch collected so far and empties it. False means that the socket is full and the
  // batch has moved to blocked.
  auto flush = [&]() -> bool {
    if (off == 0) return true;
    const bool ok = send_batch(txbuf.data(), off, gso);
    off = 0;
    gso = 0;
    npkts = 0;
    return ok;
  };
  for (;;) {
    Stream::State* st = next < ready.size() ? ready[next] : nullptr;
    ngtcp2_vec vecs[16];
    std::size_t nvec = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    std::int64_t sid = -1;
    if (st) {
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      sid = st->id;
      std::uint64_t pos = st->tx_base;
      // Collects the unsent part of the chunks. With ends at 65536 and 75536 and tx_sent = 70000,
      // the first chunk is skipped and the second contributes from its byte 4464 on, 5536 bytes.
      // Sixteen pieces, at most 1 MiB, are offered per call, and the rest follows in later passes.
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
      // The end mark may only go along when the pieces reach tx_end; with more than sixteen chunks
      // waiting it would otherwise cut the stream short.
      std::uint64_t covered = st->tx_sent;
      for (std::size_t i = 0; i < nvec; ++i) covered += vecs[i].len;
      if (st->fin_wanted && covered == st->tx_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_pkt_info pi{};
    // The MORE flag lets several streams share a packet. Once the streams are used up, the call is
    // made with sid -1, which finishes a packet begun earlier and sends acknowledgements and other
    // control frames.
    const ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(conn, nullptr, &pi, txbuf.data() + off, max_udp, &ndatalen,
                                                          flags, sid, vecs, nvec, ts);
    if (nwrite < 0) {
      switch (nwrite) {
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          // Out of credit on this stream or the connection; the next stream gets a try, and this
          // one is looked at again on the next service().
          ++next;
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
          if (st && !st->tx_error) st->tx_error = "stream already shut for writing";
          ++next;
          continue;
        case NGTCP2_ERR_WRITE_MORE:
          // The data was taken but the packet still has room. Nothing has been put into txbuf for
          // sending yet, so the loop must call again; it moves on once this stream has no more to
          // give.
          if (st && ndatalen >= 0) {
            st->tx_sent += static_cast<std::uint64_t>(ndatalen);
            if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st->tx_sent == st->tx_end) {
              st->fin_sent = true;
              ++next;
            } else if (st->tx_sent == st->tx_end) {
              ++next;
            }
          }
          continue;
        default:
          flush();
          fail(fmt::format("sending: {}", ngtcp2_strerror(static_cast<int>(nwrite))), static_cast<int>(nwrite));
          return;
      }
    }
    if (st && ndatalen >= 0) {
      // A finished packet can carry stream data too, perhaps only part of what was offered, so
      // progress is counted by ndatalen.
      st->tx_sent += static_cast<std::uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st->tx_sent == st->tx_end) st->fin_sent = true;
      if (!st->tx_pending()) ++next;
    }
    // Nothing to send, or congestion control and pacing forbid it for now. The collected batch
    // goes out, and the timer or an acknowledgement brings us back.
    if (nwrite == 0) {
      flush();
      break;
    }
    const std::size_t pktlen = static_cast<std::size_t>(nwrite);
    // The first packet sets the segment size of the batch. All others must have that size, except
    // that the last may be shorter.
    if (npkts == 0) {
      gso = pktlen;
      off = pktlen;
      npkts = 1;
    } else if (pktlen > gso) {
      // A bigger packet cannot join this batch: send the batch, then move
      // the packet to the front.
      std::vector<std::uint8_t> pkt(txbuf.data() + off, txbuf.data() + off + pktlen);
      // The flushed batch went to blocked, so this packet must queue up behind it instead of
      // getting ahead.
      if (!flush()) {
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
    // A shorter packet can only be the last of a batch, so it sends the batch off. With sizes
    // 1452, 1452 and 300, one send of 3204 bytes goes out. Flushing at max_pkts also keeps the
    // next packet within txbuf.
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

void Connection::Core::arm_timer() {
  if (!conn || phase == Phase::Gone) return;
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
  // The flush deadline is no concern of ngtcp2, so it is merged in here; otherwise a silent peer
  // could delay the close past it.
  if (phase == Phase::Flushing) {
    const auto fd = static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(flush_deadline.time_since_epoch()).count());
    expiry = std::min(expiry, fd);
  }
  if (expiry == timer_at) return;
  if (expiry != UINT64_MAX && expiry <= now_ts()) {
    // Already due (a paced send may go on at once): it runs after what is
    // queued instead of through the timer, whose arming costs a system call
    // and whose firing a wake-up through epoll.
    if (!expiry_posted) {
      expiry_posted = true;
      std::weak_ptr<Core> weak = shared_from_this();
      asio::post(ep->ioc, [weak] {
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
  // ngtcp2 has nothing scheduled.
  if (expiry == UINT64_MAX) {
    timer->cancel();
    return;
  }
  // Setting a new time cancels the wait before it, whose handler then sees an error and returns.
  timer->expires_at(ts_to_time(expiry));
  std::weak_ptr<Core> weak = shared_from_this();
  timer->async_wait([weak](boost::system::error_code ec) {
    if (ec) return;
    if (auto c = weak.lock()) c->on_timer();
  });
}

void Connection::Core::on_timer() {
  // The timer has fired and is no longer armed. Left at the old value, arm_timer could take it for
  // a timer still pending and not arm it again.
  timer_at = UINT64_MAX;
  on_expiry();
}

void Connection::Core::on_expiry() {
  if (phase == Phase::Gone || phase == Phase::Closing) {
    if (phase == Phase::Closing) drop_from_endpoint();
    return;
  }
  const int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
  if (rv != 0) {
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      // During a handshake the text names the address, because for a dial it ends up in the list
      // of failed addresses.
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
  // The first reason wins, and a connection that is already closing needs no second close.
  if (phase == Phase::Gone || phase == Phase::Closing) return;
  if (liberr && conn) {
    ngtcp2_connection_close_error cc{};
    // For a TLS failure the alert is passed on, which close_error_text on the other side turns
    // into a readable name.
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

// Ends every operation that still waits on the connection and records why it closed. Called with
// phase Closing it leaves the connection registered, so that stray packets can still be answered;
// otherwise the connection is dropped at the end. The first close_info is kept.
void Connection::Core::finish_closed(CloseInfo info) {
  const bool was_handshake = phase == Phase::Handshake;
  if (!close_info) close_info = std::move(info);
  if (phase != Phase::Closing) phase = Phase::Gone;
  const std::string text = close_info->text;
  const std::string err = closed_text();
  for (auto& [sid, st] : streams) {
    // Neither a stream that received its end mark nor one with an earlier error gets the
    // connection's error for its reader.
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
    // Any reader left here was kept by the loop above because bytes are waiting. No credit is
    // given back for them, as the connection is over. What does not fit its buffer can still be
    // fetched by later read() calls.
    if (st->reader && !st->reader->done) {
      const std::size_t n = take_rx(*st, st->read_buf);
      auto w = std::move(st->reader);
      w->complete(n);
    }
    st->closed = true;
  }
  for (auto& w : accept_bi_waiters) w->complete(Error(err));
  accept_bi_waiters.clear();
  for (auto& w : open_bi_waiters) w->complete(Error(err));
  open_bi_waiters.clear();
  for (auto& w : close_waiters) w->complete(CloseInfo(*close_info));
  close_waiters.clear();
  // Only an undecided dial is still attached. The failure goes to it, and it either waits for the
  // other attempts or reports to the caller.
  if (is_client && dial) ep->attempt_failed(*this, was_handshake ? text : closed_text());
  if (phase == Phase::Gone) drop_from_endpoint();
}

// Removes every reference the endpoint holds, after which the last handle frees the object. self
// has to exist before the erasures, since one of them may take the last other reference. Calling
// it again does no harm.
void Connection::Core::drop_from_endpoint() {
  phase = Phase::Gone;
  if (timer) timer->cancel();
  for (auto& cid : cids) ep->unregister_cid(cid);
  cids.clear();
  auto self = shared_from_this();
  ep->conns.erase(self);
  std::erase(ep->touched, this);
  std::erase(ep->accepted, self);
}

// Sends a close with the application's code at once, without waiting for data; app_close is the
// way in that waits. The packet is kept for on_packet to repeat. If none could be made, close_pkt
// is empty and stray packets stay unanswered.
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
  // Set before finish_closed, which would otherwise take the connection for Gone and drop it now.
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

// Starts an orderly close: the phase blocks new writes and streams, and service() sends the close
// once all data is acknowledged or five seconds have passed. With nothing left to send, this
// happens within the call below. A second close is ignored, so the first code and reason stand.
void Connection::Core::app_close(std::uint64_t code, std::string reason) {
  if (phase == Phase::Gone || phase == Phase::Closing || phase == Phase::Flushing) return;
  if (phase == Phase::Handshake) {
    // There is no application data to drain yet, so the attempt is simply ended.
    fail("closed before the handshake completed", std::nullopt);
    return;
  }
  pending_close = {code, std::move(reason)};
  phase = Phase::Flushing;
  flush_deadline = std::chrono::steady_clock::now() + kCloseFlushLimit;
  service();
}

// ---------------------------------------------------------------------------
// Public API

namespace {

// Built outside the coroutine: GCC 12 mishandles lambdas with moved
// captures created inside coroutine bodies.
asio::awaitable<Result<std::shared_ptr<Connection>>> dial_op(std::shared_ptr<Endpoint::Impl> impl, EndpointId id,
                                                             std::vector<UdpEndpoint> addrs, std::string alpn) {
  auto* raw = impl.get();
  return raw->run<std::shared_ptr<Connection>>(
      [impl = std::move(impl), id, addrs = std::move(addrs), alpn = std::move(alpn)](auto w) mutable {
        impl->start_dial(id, std::move(addrs), std::move(alpn), std::move(w));
      });
}

}  // namespace

Endpoint::Endpoint(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Connections hold the Impl too, so letting go of impl_ might not end the thread; stopping
// explicitly closes the connections that are still open.
Endpoint::~Endpoint() { impl_->stop(); }

Result<std::shared_ptr<Endpoint>> Endpoint::bind(EndpointOptions options) {
  auto impl = std::make_shared<Impl>();
  if (auto r = impl->init(options); !r) return std::move(r).error();
  // Keeps run() from returning when there is no work for a moment. It is set, and the first reads
  // are started, before the thread exists, so nothing here races with the loop.
  impl->keep.emplace(impl->ioc.get_executor());
  for (auto& s : impl->sockets) impl->start_read(s.get());
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->ioc.run(); });
  QS_DEBUG(kLogTarget, "endpoint {} bound", impl->identity.id.to_hex());
  return std::make_shared<Endpoint>(std::move(impl));
}

const EndpointId& Endpoint::id() const { return impl_->identity.id; }

// Can be called from any thread: neither the list of sockets nor their recorded addresses change
// after bind().
std::vector<UdpEndpoint> Endpoint::local_addrs() const {
  std::vector<UdpEndpoint> out;
  for (auto& s : impl_->sockets) out.push_back(to_endpoint(s->local));
  return out;
}

asio::awaitable<Result<std::shared_ptr<Connection>>> Endpoint::connect(EndpointId id,
                                                                       std::vector<UdpEndpoint> direct_addrs,
                                                                       std::string alpn) {
  if (alpn.empty()) co_return Error("no protocol given for the connection");
  // Given addresses are used as they are; only a dial by id alone reads the environment and goes
  // through the lookup.
  if (direct_addrs.empty()) {
    auto config = LookupConfig::from_env();
    if (!config) co_return std::move(config).error();
    auto found = co_await lookup_addresses(id, std::move(*config));
    if (!found) co_return std::move(found).error();
    direct_addrs = std::move(*found);
  }
  co_return co_await dial_op(impl_, id, std::move(direct_addrs), std::move(alpn));
}

asio::awaitable<Result<std::shared_ptr<Connection>>> Endpoint::accept() {
  auto impl = impl_;
  if (impl->alpns.empty()) co_return Error("this endpoint accepts no connections");
  // The operation is built apart from co_await: GCC 12 destroys lambda
  // temporaries inside co_await expressions twice.
  auto op = impl->run<std::shared_ptr<Connection>>([impl](auto w) {
    while (!impl->accepted.empty()) {
      auto c = impl->accepted.front();
      impl->accepted.pop_front();
      // A connection that ended while it was queued is passed over.
      if (c->phase != Connection::Core::Phase::Ready) continue;
      auto conn = std::make_shared<Connection>(impl, c);
      c->handle = conn;
      w->complete(std::shared_ptr<Connection>(conn));
      return;
    }
    // Nothing is ready, so announce() will complete this waiter when the next handshake is done.
    impl->accept_waiters.push_back(w);
  });
  co_return co_await std::move(op);
}

Connection::Connection(std::shared_ptr<Endpoint::Impl> ep, std::shared_ptr<Core> core)
    : ep_(std::move(ep)), core_(std::move(core)) {}

// Dropping the last handle closes an established connection with code 0, after its written data
// has drained. The task holds the Core, not the Connection, and does nothing if a close is already
// under way.
Connection::~Connection() {
  auto core = core_;
  ep_->post([core] {
    if (core->phase == Core::Phase::Ready) core->app_close(0, "");
  });
}

// This and the two accessors below read loop state without posting. The values are settled during
// the handshake, before a Connection exists, and do not change later.
const EndpointId& Connection::remote_id() const { return core_->remote_id; }
const std::string& Connection::alpn() const { return core_->alpn; }
UdpEndpoint Connection::remote_addr() const { return core_->remote_endpoint(); }

namespace {

// Queues a stream request on one of the connection's waiting lists.
asio::awaitable<Result<Stream>> stream_op(Endpoint::Impl& ep, std::shared_ptr<Core> core,
                                          std::deque<WaiterPtr<Stream>> Core::*queue) {
  return ep.run<Stream>([core, queue](auto w) {
    // A connection that is being closed takes no new streams, even while it is still flushing the
    // old ones.
    if (core->phase != Core::Phase::Ready) {
      w->complete(Error(core->closed_text()));
      return;
    }
    ((*core).*queue).push_back(w);
    // Serves the request at once if a stream or credit is available, instead of waiting for the
    // next packet.
    core->service();
  });
}

}  // namespace

asio::awaitable<Result<Stream>> Connection::open_bi() { return stream_op(*ep_, core_, &Core::open_bi_waiters); }

asio::awaitable<Result<Stream>> Connection::accept_bi() { return stream_op(*ep_, core_, &Core::accept_bi_waiters); }

void Connection::close(std::uint64_t code, std::string reason) {
  auto core = core_;
  ep_->post([core, code, reason = std::move(reason)]() mutable { core->app_close(code, std::move(reason)); });
}

asio::awaitable<CloseInfo> Connection::closed() {
  auto core = core_;
  auto op = ep_->run<CloseInfo>([core](auto w) {
    // After the close the answer comes from the stored record, so this can be asked late and more
    // than once.
    if (core->close_info) {
      w->complete(CloseInfo(*core->close_info));
      return;
    }
    core->close_waiters.push_back(w);
  });
  auto r = co_await std::move(op);
  // The wait itself failed, by cancellation or because the endpoint stopped. The result has no
  // error form, so the text goes into a CloseInfo with nothing else set.
  if (!r) {
    CloseInfo info;
    info.text = r.error().one_line();
    co_return info;
  }
  co_return std::move(*r);
}

Stream::Handle::~Handle() {
  if (!conn) return;
  auto c = conn->core_;
  auto s = st;
  // The connection handle goes with the posted task so that its own close
  // comes after the stream's release.
  conn->ep_->post([c, s, keep = std::move(conn)] {
    s->released = true;
    // What ngtcp2 is told depends on how far the stream got. Without finish() both directions are
    // aborted, so the peer does not mistake a cut-off stream for a complete one. After finish()
    // the written data still goes out, and only the reading side is stopped, unless the peer has
    // already ended it.
    if (!s->closed && c->conn && c->phase != Core::Phase::Gone && c->phase != Core::Phase::Closing) {
      if (!s->fin_wanted) {
        ngtcp2_conn_shutdown_stream(c->conn, s->id, 0);
      } else if (!s->rx_fin) {
        ngtcp2_conn_shutdown_stream_read(c->conn, s->id, 0);
      }
      // Credit for bytes nobody will read.
      std::size_t unread = 0;
      for (auto& b : s->rx) unread += b.size;
      // The first chunk may be partly read: chunks of 65536 and 1000 bytes with rx_front = 500
      // leave 66036 to give back. Without this the connection's window would shrink with every
      // stream dropped unread.
      unread -= s->rx_front;
      s->rx.clear();
      s->rx_front = 0;
      if (unread > 0) {
        ngtcp2_conn_extend_max_stream_offset(c->conn, s->id, unread);
        ngtcp2_conn_extend_max_offset(c->conn, unread);
      }
      c->service();
    } else if (s->closed) {
      // The stack finished first and left the entry for this handle; now nobody needs it.
      c->streams.erase(s->id);
    }
  });
}

std::int64_t Stream::id() const { return h_ ? h_->st->id : -1; }

asio::awaitable<Result<std::size_t>> Stream::read(std::span<std::byte> buf) {
  if (!h_) co_return Error("stream is not open");
  // An empty buffer returns 0 right away. For any other buffer 0 means the end of the stream, so
  // callers must not pass an empty one to test for it.
  if (buf.empty()) co_return std::size_t{0};
  auto h = h_;
  auto op = h->conn->ep_->run<std::size_t>([h, buf](auto w) {
    auto& st = *h->st;
    // There is one slot per stream; a second reader would overwrite the first, which would then
    // never be completed.
    if (st.reader && !st.reader->done) {
      w->complete(Error("another read is already pending on this stream"));
      return;
    }
    auto& core = *h->conn->core_;
    // service() does nothing useful for such a connection, so the outcome is worked out here, in
    // the same order as in serve_streams: data, end, error.
    if (core.phase == Core::Phase::Gone || core.phase == Core::Phase::Closing) {
      // The connection has ended: hand out what arrived before.
      const std::size_t n = take_rx(st, buf);
      if (n > 0) w->complete(n);
      else if (st.rx_fin) w->complete(std::size_t{0});
      else w->complete(Error(st.rx_error ? *st.rx_error : core.closed_text()));
      return;
    }
    st.reader = w;
    st.read_buf = buf;
    // The buffer is forgotten before the coroutine resumes, so data that arrives later is not
    // copied into memory the caller may have freed. The captured handle also keeps the stream
    // alive while the read is pending.
    w->on_cancel = [h] { h->st->read_buf = {}; };
    core.service();
  });
  co_return co_await std::move(op);
}

namespace {

// Why the sending side cannot take another write or the finish, if so.
std::optional<std::string> write_refusal(const Stream::State& st, const Core& core) {
  if (st.writer && !st.writer->done) return "another write is already pending on this stream";
  if (st.fin_wanted) return "stream already finished";
  if (st.tx_error) return *st.tx_error;
  // This covers Flushing too: data added then would hold up a close that has already been asked
  // for.
  if (core.phase != Core::Phase::Ready) return core.closed_text();
  return std::nullopt;
}

Result<void> void_result(Result<std::monostate> r) {
  if (!r) return std::move(r).error();
  return ok();
}

}  // namespace

// Returns once all data is in the send buffer, which may be well before the peer has it; large
// writes wait for acknowledgements to make room. The caller's memory must stay valid until then.
// An empty write completes at once.
asio::awaitable<Result<void>> Stream::write_all(std::span<const std::byte> data) {
  if (!h_) co_return Error("stream is not open");
  auto h = h_;
  auto op = h->conn->ep_->run<std::monostate>([h, data](auto w) {
    auto& st = *h->st;
    auto& core = *h->conn->core_;
    if (auto no = write_refusal(st, core)) {
      w->complete(Error(*no));
      return;
    }
    st.writer = w;
    st.write_rest = data;
    // Bytes already copied are still sent after a cancellation, so the stream may carry the first
    // part of the data.
    w->on_cancel = [h] { h->st->write_rest = {}; };
    core.service();
  });
  co_return void_result(co_await std::move(op));
}

// Marks the end of the sending side. The mark goes out after the bytes already written, and
// success means that it was requested, not that the peer has seen it. Reading goes on as before,
// while further writes and a second finish are refused.
asio::awaitable<Result<void>> Stream::finish() {
  if (!h_) co_return Error("stream is not open");
  auto h = h_;
  auto op = h->conn->ep_->run<std::monostate>([h](auto w) {
    auto& st = *h->st;
    auto& core = *h->conn->core_;
    if (auto no = write_refusal(st, core)) {
      w->complete(Error(*no));
      return;
    }
    st.fin_wanted = true;
    core.service();
    w->complete(std::monostate{});
  });
  co_return void_result(co_await std::move(op));
}

}  // namespace qs::p2p
