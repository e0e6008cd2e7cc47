#include "ssh/server.hpp"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/accept.hpp"
#include "core/log.hpp"
#include "core/log_budget.hpp"
#include "ssh/connection.hpp"
#include "core/source_limit.hpp"

namespace asio = boost::asio;

namespace qs::ssh {

namespace {

std::atomic<std::size_t> g_live{0};

// The running connection threads, so that they can be ended when the
// server ends; guarded by g_threads_mutex.
std::mutex g_threads_mutex;
std::condition_variable g_threads_ended;
std::unordered_set<Connection*> g_threads;

void thread_started(Connection* conn) {
  std::lock_guard lk(g_threads_mutex);
  g_threads.insert(conn);
  ++g_live;
}

// Before the connection is dropped: end_connections() no longer reaches it.
void thread_leaving(Connection* conn) {
  std::lock_guard lk(g_threads_mutex);
  g_threads.erase(conn);
}

void thread_ended() {
  std::lock_guard lk(g_threads_mutex);
  --g_live;
  g_threads_ended.notify_all();
}

std::once_flag g_init_once;

}  // namespace

void init_library() {
  std::call_once(g_init_once, [] { ssh_init(); });
}

std::string_view open_failure_description(OpenFailure reason) {
  switch (reason) {
    case OpenFailure::administratively_prohibited: return "Administratively prohibited";
    case OpenFailure::connect_failed: return "Connect failed";
    case OpenFailure::resource_shortage: return "Resource shortage";
  }
  return "";
}

asio::awaitable<Result<ChannelHandle>> PendingOpen::accept() {
  auto s = s_;
  if (!s || s->answered.exchange(true)) co_return Error("the channel open was already answered");
  auto init = [s](auto handler) {
        asio::any_io_executor ex = asio::get_associated_executor(handler, asio::system_executor());
        auto h = std::make_shared<asio::any_completion_handler<void(Result<ChannelHandle>)>>(std::move(handler));
        auto done = [h, ex](Result<ChannelHandle> r) {
          asio::post(ex, [h, r = std::move(r)]() mutable { std::move (*h)(std::move(r)); });
        };
        bool posted = s->mailbox->post([key = s->key, done](Connection& c) { c.accept_open(key, done); });
        if (!posted) done(Error("the SSH connection has ended"));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Result<ChannelHandle>)>(init, asio::use_awaitable);
}

void PendingOpen::refuse(OpenFailure reason) {
  if (!s_ || s_->answered.exchange(true)) return;
  s_->mailbox->post([key = s_->key, reason](Connection& c) { c.refuse_open(key, reason); });
}

asio::awaitable<void> PendingOpen::wait_connection_end() {
  if (!s_) co_return;
  auto ended = s_->connection_ended;
  auto r = co_await ended->wait(asio::as_tuple(asio::use_awaitable));
  (void)r;
}

std::size_t live_connections() { return g_live.load(); }

bool end_connections(std::chrono::milliseconds wait) {
  std::unique_lock lk(g_threads_mutex);
  for (Connection* conn : g_threads) conn->interrupt();
  return g_threads_ended.wait_for(lk, wait, [] { return g_live.load() == 0; });
}

asio::awaitable<Error> run_ssh_server(std::shared_ptr<const Settings> settings, asio::ip::tcp::acceptor& listener,
                                      NewClient new_client, SessionErrorHook on_session_error) {
  init_library();
  auto ex = co_await asio::this_coro::executor;

  // One bind holds the host key; every connection takes its settings from it.
  std::shared_ptr<ssh_bind_struct> bind(ssh_bind_new(), [](ssh_bind b) { ssh_bind_free(b); });
  if (!bind) co_return Error("cannot create the SSH server");
  bool process_config = false;
  ssh_bind_options_set(bind.get(), SSH_BIND_OPTIONS_PROCESS_CONFIG, &process_config);
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(settings->host_key_openssh.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK)
    co_return Error("the host key cannot be used by the SSH server");
  int rc = ssh_bind_options_set(bind.get(), SSH_BIND_OPTIONS_IMPORT_KEY, key);
  if (rc != SSH_OK) {
    ssh_key_free(key);
    co_return Error(ssh_get_error(bind.get()));
  }
  if (ssh_bind_options_set(bind.get(), SSH_BIND_OPTIONS_KEY_EXCHANGE, kKeyExchanges) != SSH_OK)
    co_return Error(ssh_get_error(bind.get()));
  auto startups = std::make_shared<net::SourceLimit>(settings->max_startups, settings->max_startups_per_source);
  // One line about connections turned away, then one per interval.
  log::LogBudget turned_away_log(log::Level::Warn, log::kRelay, "",
                                 "connections closed for too many not logged in yet", 1);

  auto report = [ex, on_session_error](Error e) {
    if (!on_session_error) return;
    asio::post(ex, [on_session_error, e = std::move(e)] { on_session_error(e); });
  };

  for (;;) {
    auto [ec, sock] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!is_transient_accept_error(ec)) co_return Error(ec.message());
      co_await net::warn_and_pause_after_accept_failure(
          log::kRelay, fmt::format("accepting a connection failed: {}; retrying", ec.message()));
      continue;
    }
    boost::system::error_code pec;
    Peer peer;
    auto ep = sock.remote_endpoint(pec);
    if (!pec) peer = ep;
    // Until it logs in, a connection is one of a capped number; beyond the
    // cap it is closed at once.
    net::SourceSlot startup = startups->admit(peer ? net::Source(peer->address()) : std::nullopt);
    if (!startup.held()) {
      sock.close(pec);
      if (turned_away_log.take()) {
        QS_WARN(log::kRelay,
                "{}: connection closed: too many connections not logged in yet ({} of at most {}; {} from this address, "
                "at most {})",
                log::peer_debug(peer), startups->count(), settings->max_startups,
                peer ? startups->count(peer->address()) : 0, settings->max_startups_per_source);
      }
      continue;
    }
    // Channel window adjustments are small packets that the client waits
    // for: they must not be held back until earlier bytes are acknowledged.
    sock.set_option(asio::ip::tcp::no_delay(true), pec);
    // Non-blocking, so that a client that stops reading never holds its
    // connection's thread in a send: unsent bytes wait in the session's
    // bounded output buffer and the thread's timers go on running.
    sock.non_blocking(true, pec);
    if (pec) continue;
    auto handler = new_client(peer);
    int fd = sock.release(pec);
    if (pec) continue;
    auto conn =
        std::make_shared<Connection>(settings, bind.get(), fd, peer, std::move(handler), report, std::move(startup));
    thread_started(conn.get());
    try {
      std::thread([conn, bind]() mutable {
        conn->run();
        thread_leaving(conn.get());
        conn.reset();
        thread_ended();
      }).detach();
    } catch (const std::system_error& e) {
      // No thread for this client: its connection is closed at once, the
      // server goes on.
      thread_leaving(conn.get());
      conn.reset();
      thread_ended();
      ::close(fd);
      QS_WARN(log::kRelay, "{}: connection closed: its thread cannot be started: {}", log::peer_debug(peer), e.what());
    }
  }
}

}  // namespace qs::ssh
