// Jump forwarding: proof, admission, the dial, and the bridge.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "relay/server.hpp"
#include "relay/text.hpp"
#include "ssh/signal.hpp"

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace qs::relay {
namespace {

// What the dial under its deadline gave.
struct DialOutcome {
  std::shared_ptr<MachineConnection> connection;  // set when connected
  std::optional<Error> error;                     // the transport's error
  bool expired = false;

  std::string debug() const {
    if (expired) return "deadline elapsed";
    if (error) return "connect error: " + error->one_line();
    return "connected";
  }
};

asio::awaitable<DialOutcome> dial_with_timeout(std::shared_ptr<MachineDialer> dialer, std::string daemon,
                                               std::chrono::milliseconds limit) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  auto r = co_await (dialer->connect(daemon, std::string(kJumpAlpn)) ||
                     deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  DialOutcome out;
  if (r.index() == 1) {
    out.expired = true;
  } else {
    auto& c = std::get<0>(r);
    if (c.ok())
      out.connection = std::move(*c);
    else
      out.error = std::move(c).error();
  }
  co_return out;
}

// A dialled machine with the stream opened to it.
struct ReachedMachine {
  std::shared_ptr<MachineConnection> connection;
  std::shared_ptr<MachineStream> stream;
};

// The dial and the stream open; a failure is logged and gives nothing.
asio::awaitable<std::optional<ReachedMachine>> reach_machine(std::shared_ptr<MachineDialer> dialer,
                                                             std::string daemon, ssh::Peer peer,
                                                             std::chrono::milliseconds limit) {
  // Given up from outside (the client's SSH connection ended): what the
  // dial or the stream open then gives is nobody's concern any more.
  auto cs = co_await asio::this_coro::cancellation_state;
  DialOutcome dialed = co_await dial_with_timeout(dialer, daemon, limit);
  dialer.reset();
  if (cs.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
  if (!dialed.connection) {
    QS_WARN(log::kRelay, "{}: p2p connect to {} failed: {}", log::peer_debug(peer), daemon, dialed.debug());
    co_return std::nullopt;
  }
  auto stream = co_await dialed.connection->open_bi();
  if (cs.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
  if (!stream.ok()) {
    QS_WARN(log::kRelay, "opening the stream to the machine failed: {}", stream.error().one_line());
    co_return std::nullopt;
  }
  co_return ReachedMachine{std::move(dialed.connection), std::move(*stream)};
}

// The dial and everything after it; answers the pending open in every case.
// When the client's SSH connection ends first, the dial is given up with it:
// nobody is left to answer, and nothing is logged. The forward runs, and
// holds its count, until its machine connection has ended: after the bridge
// that connection still hands the machine what the client sent (until the
// machine has it all, or has taken nothing for the stall limit), and its
// client may have left meanwhile.
asio::awaitable<void> forward(std::shared_ptr<MachineDialer> dialer, ssh::PendingOpen open, std::string daemon,
                              ssh::Peer peer, std::chrono::milliseconds limit, [[maybe_unused]] ForwardHold hold) {
  // Named awaitables, not temporaries inside the co_await expression (g++ 12
  // destroys those twice).
  auto reach = reach_machine(std::move(dialer), daemon, peer, limit);
  auto gone = open.wait_connection_end();
  auto raced = std::move(reach) || std::move(gone);
  auto r = co_await std::move(raced);
  if (r.index() == 1) co_return;
  auto reached = std::move(std::get<0>(r));
  if (!reached) {
    open.refuse(ssh::OpenFailure::connect_failed);
    co_return;
  }
  auto conn = std::move(reached->connection);
  auto stream = std::move(reached->stream);
  auto channel = co_await open.accept();
  if (!channel.ok()) {
    // The SSH connection ended while the dial ran.
    conn->close(0, "done");
    co_await conn->closed();
    co_return;
  }
  QS_INFO(log::kRelay, "{}: forwarding to {}", log::peer_debug(peer), daemon);
  // The bridge runs on the machine connection's thread: its every read and
  // write of the stream is then a step on its own thread, not a hand-over
  // to the transport's thread and back. A named bridge and task, not
  // temporaries inside the co_await expression (g++ 12 destroys such
  // temporaries twice).
  auto home = conn->executor();
  ForwardBridge bridge{std::move(*channel), std::move(stream), conn, std::move(daemon), std::move(peer)};
  auto bridged = bridge_forward(std::move(bridge));
  if (home)
    co_await asio::co_spawn(home, std::move(bridged), asio::use_awaitable);
  else
    co_await std::move(bridged);
  co_await conn->closed();
}

// Once the client's SSH connection has ended, lets the stream take the rest
// of the client's bytes at once, then waits until cancelled.
asio::awaitable<void> lift_when_client_gone(MachineStream& stream, ssh::ChannelHandle& channel) {
  co_await channel.wait_connection_end();
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return;
  stream.lift_send_limit();
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  auto w = co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)w;
}

// Writes the client's bytes to the machine. A machine that stops reading
// holds the write back for as long as it likes. Once the client's SSH
// connection has ended nobody waits for the write any more: what the relay
// accepted from the client (the rest of this write and the messages still
// queued) is handed to the stream whole, and the connection's close
// delivers it for as long as the machine takes it.
asio::awaitable<Result<void>> write_to_machine(MachineStream& stream, ssh::ChannelHandle& channel,
                                               std::span<const std::byte> bytes) {
  auto write = stream.write_all(bytes);
  auto gone = lift_when_client_gone(stream, channel);
  auto raced = std::move(write) || std::move(gone);
  auto r = co_await std::move(raced);
  if (r.index() == 1) co_return Error("the client left");
  co_return std::move(std::get<0>(r));
}

}  // namespace

Result<void> RelayConnection::direct_tcpip_open(ssh::PendingOpen open, const std::string& host, std::uint32_t port,
                                                const std::string&, std::uint32_t) {
  std::string daemon = normalize_daemon(host);
  if (!proven_daemons_.count(daemon)) {
    if (refused_forwards_log_.take())
      QS_WARN(log::kRelay, "{}: refused forward to {}:{} (not proven by certificate)", log::peer_debug(peer_),
              log::client_text(daemon), port);
    open.refuse(ssh::OpenFailure::administratively_prohibited);
    return ok();
  }
  auto hold = forward_counts_->admit(relay_.per_ip, relay_.max_conns);
  if (!hold) {
    open.refuse(ssh::OpenFailure::resource_shortage);
    return ok();
  }
  if (!relay_.dialer || !relay_.dialer->check_endpoint_id(daemon).ok()) {
    open.refuse(ssh::OpenFailure::connect_failed);
    return ok();
  }
  // The open is answered when the dial is done; the connection goes on
  // serving its other channels meanwhile.
  asio::co_spawn(relay_.executor,
                 forward(relay_.dialer, std::move(open), std::move(daemon), peer_, relay_.dial_timeout,
                         std::move(*hold)),
                 asio::detached);
  return ok();
}

namespace {

// How one direction of a bridge ended.
enum class End {
  none,
  client_ended,         // EOF, CLOSE, or the channel is gone
  machine_write_failed, // writing the client's bytes to the machine failed
  machine_ended,        // the machine's stream ended, or reading it failed
  channel_write_failed, // writing the machine's bytes to the channel failed
};

// What the two directions of one bridge share. The first direction to end
// claims the forward's end; the other then stops without sending anything.
struct BridgeState {
  std::atomic<bool> over{false};
  std::atomic<End> machine_side{End::none};
  // Wakes the client direction for channel messages and for the machine
  // direction's end.
  std::shared_ptr<ssh::Signal> wake = std::make_shared<ssh::Signal>();

  bool claim() { return !over.exchange(true); }
};

// The machine-to-client direction. Up to two channel writes are in flight
// while the next read fills the buffer (each write holds its own copy of the
// bytes): the connection thread finds the next write queued when it ends
// one, and the machine's data keeps flowing while the client's window comes
// back.
asio::awaitable<void> machine_to_client(std::shared_ptr<BridgeState> st, ssh::ChannelHandle channel,
                                        std::shared_ptr<MachineStream> stream) {
  constexpr std::size_t kWritesInFlight = 2;
  struct Written {
    std::shared_ptr<ssh::Signal> signal = std::make_shared<ssh::Signal>();
    std::mutex m;
    std::size_t finished = 0;
    bool failed = false;
    // Strings whose bytes were written, kept for the next writes: a fresh
    // string a step would fault in new pages for every copy.
    std::vector<std::string> spare;
  };
  auto written = std::make_shared<Written>();
  std::size_t queued = 0;
  // Waits until at most `limit` writes are in flight; false once one failed.
  auto settle = [&](std::size_t limit) -> asio::awaitable<bool> {
    for (;;) {
      {
        std::lock_guard lk(written->m);
        if (written->failed) co_return false;
        if (queued - written->finished <= limit) co_return true;
        // Reset under the lock: a write finishing after this sets it again.
        written->signal->reset();
      }
      auto w = co_await written->signal->wait(asio::as_tuple(asio::use_awaitable));
      (void)w;
    }
  };

  // Left uninitialised: pages a quiet forward never reads into stay unused.
  auto storage = std::make_unique_for_overwrite<std::byte[]>(kBridgeBufferSize);
  std::span<std::byte> buffer(storage.get(), kBridgeBufferSize);
  End end = End::none;
  for (;;) {
    auto r = co_await stream->read(buffer);
    if (st->over) co_return;
    if (!r.ok() || *r == 0) {
      // What was read before the end reaches the client before its EOF.
      auto flushed = co_await settle(0);
      end = flushed ? End::machine_ended : End::channel_write_failed;
      break;
    }
    auto previous = co_await settle(kWritesInFlight - 1);
    if (!previous) {
      end = End::channel_write_failed;
      break;
    }
    if (st->over) co_return;
    ++queued;
    std::string bytes;
    {
      std::lock_guard lk(written->m);
      if (!written->spare.empty()) {
        bytes = std::move(written->spare.back());
        written->spare.pop_back();
      }
    }
    bytes.assign(reinterpret_cast<const char*>(buffer.data()), *r);
    channel.queue_data(
        std::move(bytes),
        [written](Result<void> res) {
          {
            std::lock_guard lk(written->m);
            ++written->finished;
            if (!res.ok()) written->failed = true;
          }
          written->signal->set();
        },
        [written](std::string used) {
          std::lock_guard lk(written->m);
          if (written->spare.size() < kWritesInFlight) written->spare.push_back(std::move(used));
        });
  }
  // Recorded before the claim: whoever sees the claim taken reads it.
  st->machine_side = end;
  if (!st->claim()) co_return;
  st->wake->set();
}

}  // namespace

// Data messages smaller than this are joined before they are written (the
// channel itself joins a busy client's packets into messages this large).
constexpr std::size_t kJoinBelow = 64 * 1024;

asio::awaitable<void> bridge_forward(ForwardBridge b) {
  auto ex = co_await asio::this_coro::executor;
  // Each direction runs on its own, so a write waiting for the client's
  // window or the machine's credit never holds up the other way. This
  // coroutine carries the client-to-machine direction; either end ends the
  // whole forward.
  auto st = std::make_shared<BridgeState>();
  b.channel.set_listener(st->wake);
  asio::co_spawn(ex, machine_to_client(st, b.channel, b.stream), asio::detached);

  using Kind = ssh::ChannelMessage::Kind;
  // A message taken from the channel but not yet handled: the one that ended
  // a run of data messages joined into one write.
  std::optional<ssh::ChannelMessage> held;
  // Where queued data messages are joined; made once at its full size, so a
  // busy forward neither grows it nor faults in fresh pages for every write.
  std::string joined;
  End end = End::none;
  for (;;) {
    st->wake->reset();
    if (st->over) break;
    auto m = held ? std::exchange(held, std::nullopt) : b.channel.try_next();
    if (!m) {
      auto w = co_await st->wake->wait(asio::as_tuple(asio::use_awaitable));
      (void)w;
      continue;
    }
    if (m->kind == Kind::data) {
      // Small data messages already queued go to the machine in one write; a
      // large one is written as it is, without a copy.
      std::string_view up = m->data;
      bool joining = false;
      while (up.size() < kJoinBelow) {
        auto next = b.channel.try_next();
        if (!next) break;
        if (next->kind != Kind::data) {
          held = std::move(next);
          break;
        }
        if (!std::exchange(joining, true)) {
          joined.reserve(kBridgeBufferSize);  // only the first time allocates
          joined.assign(up);
        }
        joined += next->data;
        up = joined;
      }
      auto w = co_await write_to_machine(*b.stream, b.channel, std::as_bytes(std::span(up.data(), up.size())));
      if (!w.ok()) {
        end = End::machine_write_failed;
        break;
      }
      continue;
    }
    if (m->kind == Kind::other) continue;
    end = End::client_ended;
    break;
  }

  if (st->claim()) {
    if (end == End::client_ended) {
      [[maybe_unused]] auto f = co_await b.stream->finish();
    }
  } else if (st->machine_side == End::machine_ended) {
    [[maybe_unused]] auto e = co_await b.channel.send_eof();
  }
  [[maybe_unused]] auto c = co_await b.channel.close();
  b.connection->close(0, "done");
  QS_INFO(log::kRelay, "{}: forward to {} closed", log::peer_debug(b.peer), b.daemon);
}

asio::awaitable<Error> run_ssh_server(std::shared_ptr<const ssh::Settings> settings, asio::ip::tcp::acceptor& listener,
                                      RelayServer relay) {
  if (!relay.executor) relay.executor = co_await asio::this_coro::executor;
  auto shared = std::make_shared<const RelayServer>(std::move(relay));
  // Built outside the co_await expression (g++ 12 destroys captures of
  // lambdas made inside one twice).
  ssh::NewClient new_client = [shared](const ssh::Peer& peer) -> std::unique_ptr<ssh::Handler> {
    return std::make_unique<RelayConnection>(*shared, peer);
  };
  ssh::SessionErrorHook on_error = [](const Error& e) { QS_WARN(log::kRelay, "session error: {}", e.one_line()); };
  Error failure = co_await ssh::run_ssh_server(std::move(settings), listener, std::move(new_client), std::move(on_error));
  co_return failure;
}

}  // namespace qs::relay
