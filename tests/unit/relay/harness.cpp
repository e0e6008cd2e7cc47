/*
 * Runs the relay's SSH server on a loopback port inside the test process and backs it with fake
 * machines that are plain TCP sockets. A test registers ids with the dialer, calls start(), then
 * runs ssh commands against the port. For a forward, the dialer turns an id into a connection, and
 * the stream opened on it carries bytes to the registered port. Two threads run the shared io
 * context, so the dialer's tables and records sit behind its mutex m and the captured log behind
 * its own. ssh_command() needs the port that start() sets, and the destructor lets live
 * connections drain before it stops the context.
 */
#include "harness.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/log.hpp"
#include "core/sshkey.hpp"
#include "ssh/settings.hpp"
#include "ssh/signal.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace qs::test {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The timer never measures time: its expiry is the flag for the lifted send limit. The maximum
// time point means not lifted, the minimum means lifted. It is shared so that a posted lift can
// still run after the stream is gone.
class TcpStream final : public relay::MachineStream {
 public:
  explicit TcpStream(std::shared_ptr<tcp::socket> s)
      : s_(std::move(s)), lifted_(std::make_shared<asio::steady_timer>(s_->get_executor())) {
    lifted_->expires_at(asio::steady_timer::time_point::max());
  }
  asio::awaitable<Result<std::size_t>> read(std::span<std::byte> buf) override {
    auto [ec, n] = co_await s_->async_read_some(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
    // End of input is reported as a successful read of zero bytes; other failures become an Error.
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return Error(ec.message());
    co_return n;
  }
  asio::awaitable<Result<void>> write_all(std::span<const std::byte> data) override {
    // Once lifted, a write no longer waits: the transport would take the
    // rest whole and deliver it with its close; this stand-in drops it.
    if (lifted_->expiry() != asio::steady_timer::time_point::max()) co_return ok();
    auto write = asio::async_write(*s_, asio::buffer(data.data(), data.size()), asio::as_tuple(asio::use_awaitable));
    // Waits beside the write so that a lift can end a write the peer is holding up. Both
    // operations report errors in a tuple instead of throwing, so whichever completes first, even
    // with an error, decides the race and the other is cancelled.
    auto lift = lifted_->async_wait(asio::as_tuple(asio::use_awaitable));
    auto r = co_await (std::move(write) || std::move(lift));
    // Index 1 is the timer: the limit was lifted during the write, which counts as success
    // although part of the data may be unsent.
    if (r.index() == 1) co_return ok();
    auto [ec, n] = std::get<0>(r);
    if (ec) co_return Error(ec.message());
    co_return ok();
  }
  void lift_send_limit() override {
    // Changing the expiry cancels a pending wait, which wakes a blocked write_all(), and leaves
    // the mark that later writes check. Posting it keeps the caller from touching the timer
    // directly.
    asio::post(s_->get_executor(), [t = lifted_] { t->expires_at(asio::steady_timer::time_point::min()); });
  }
  asio::awaitable<Result<void>> finish() override {
    boost::system::error_code ec;
    // Shuts down the sending side only, so the machine sees the end of input while its remaining
    // output can still be read.
    s_->shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return Error(ec.message());
    co_return ok();
  }

 private:
  std::shared_ptr<tcp::socket> s_;
  std::shared_ptr<asio::steady_timer> lifted_;
};

// Each stream it opens uses the one socket, so streams are not independent of each other. The
// dialer is held by plain pointer and must outlive the connection, because close() writes its
// record there.
class TcpConnection final : public relay::MachineConnection {
 public:
  TcpConnection(std::shared_ptr<tcp::socket> s, TcpDialer* dialer, bool fail_open, bool delivering = false)
      : s_(std::move(s)), dialer_(dialer), fail_open_(fail_open), delivering_(delivering) {}
  asio::awaitable<Result<std::shared_ptr<relay::MachineStream>>> open_bi() override {
    if (fail_open_) co_return Error("connection lost");
    co_return std::shared_ptr<relay::MachineStream>(std::make_shared<TcpStream>(s_));
  }
  void close(std::uint64_t code, std::string reason) override {
    bool held = false;
    {
      std::lock_guard lk(dialer_->m);
      dialer_->closes.emplace_back(code, reason);
      // Decided under the same lock that end_deliveries() takes. A close either joins the list
      // before it is swapped out or sees deliveries_ended and is not held, so its signal cannot be
      // missed.
      held = delivering_ && !dialer_->deliveries_ended;
      if (held) dialer_->deliveries.push_back(ended_);
    }
    asio::post(s_->get_executor(), [s = s_] {
      boost::system::error_code ec;
      s->close(ec);
    });
    if (!held) ended_->set();
  }
  // Finishes once ended_ is set: by close() itself in the plain case, or by end_deliveries() for a
  // held close.
  asio::awaitable<void> closed() override {
    auto w = co_await ended_->wait(asio::as_tuple(asio::use_awaitable));
    (void)w;
  }

 private:
  std::shared_ptr<tcp::socket> s_;
  TcpDialer* dialer_;
  bool fail_open_;
  // Still delivering after its close, until the dialer ends deliveries.
  bool delivering_;
  std::shared_ptr<ssh::Signal> ended_ = std::make_shared<ssh::Signal>();
};

}  // namespace

// Accepts exactly 64 lower-case hex digits, the form daemon_id() produces from 32 bytes;
// upper-case digits are refused.
Result<void> TcpDialer::check_endpoint_id(std::string_view text) {
  if (text.size() != 64 || !std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      }))
    return Error("invalid endpoint id");
  return ok();
}

asio::awaitable<Result<std::shared_ptr<relay::MachineConnection>>> TcpDialer::connect(std::string_view id_view,
                                                                                     std::string alpn) {
  // Copied because the coroutine can outlive the text the view points to.
  std::string id(id_view);
  unsigned short port = 0;
  bool hang_here = false;
  bool fail_open = false;
  bool delivers = false;
  {
    // The tables are read in one go and the lock is dropped before the first co_await, so a
    // suspended dial never holds the mutex. The protocol is recorded even for dials that fail.
    std::lock_guard lk(m);
    alpns.push_back(alpn);
    if (std::count(hanging.begin(), hanging.end(), id)) hang_here = true;
    if (std::count(delivering.begin(), delivering.end(), id)) delivers = true;
    if (std::count(stream_failures.begin(), stream_failures.end(), id)) fail_open = true;
    auto it = ports.find(id);
    if (it != ports.end()) port = it->second;
  }
  auto ex = co_await asio::this_coro::executor;
  // Hanging is checked first, so it wins over a registered port. The hour is far longer than the
  // default dial timeout of 20 seconds; cancelling the wait ends it early and still reaches the
  // error return.
  if (hang_here) {
    asio::steady_timer t(ex, std::chrono::hours(1));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return Error("cancelled");
  }
  auto s = std::make_shared<tcp::socket>(ex);
  // No port is needed here: the dial succeeds with an unconnected socket, and the failure shows
  // only when open_bi() is called.
  if (fail_open) co_return std::shared_ptr<relay::MachineConnection>(std::make_shared<TcpConnection>(s, this, true));
  if (port == 0) co_return Error("no route to the machine");
  auto [ec] = co_await s->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                        asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error(ec.message());
  co_return std::shared_ptr<relay::MachineConnection>(std::make_shared<TcpConnection>(s, this, fail_open, delivers));
}

void TcpDialer::add(const std::string& id, unsigned short p) {
  std::lock_guard lk(m);
  ports[id] = p;
}
void TcpDialer::hang(const std::string& id) {
  std::lock_guard lk(m);
  hanging.push_back(id);
}
void TcpDialer::fail_stream_open(const std::string& id) {
  std::lock_guard lk(m);
  stream_failures.push_back(id);
}
void TcpDialer::keep_delivering(const std::string& id) {
  std::lock_guard lk(m);
  delivering.push_back(id);
}
void TcpDialer::end_deliveries() {
  std::vector<std::shared_ptr<ssh::Signal>> ended;
  {
    std::lock_guard lk(m);
    deliveries_ended = true;
    ended.swap(deliveries);
  }
  // Set after the lock is released, so code woken by a signal can take m.
  for (auto& e : ended) e->set();
}
std::size_t TcpDialer::deliveries_held() {
  std::lock_guard lk(m);
  return deliveries.size();
}

// Blocks until the command ends. The process id and a counter keep the temporary files of parallel
// test processes and repeated calls apart.
CommandResult run_command(const std::string& command, const std::string& input) {
  static std::atomic<int> n{0};
  auto base = std::filesystem::temp_directory_path() /
              ("qs-cmd-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  // The temporary stream is destroyed at the end of this statement, which flushes the input before
  // the shell opens the file.
  std::ofstream(base.string() + ".in", std::ios::binary) << input;
  // The parentheses make the redirections cover the whole command, even one with several parts or
  // a pipe.
  std::string full = "( " + command + " ) <" + base.string() + ".in >" + base.string() + ".out 2>" + base.string() + ".err";
  int rc = std::system(full.c_str());
  CommandResult r;
  // A command that exits with 3 gives 3; one that did not exit normally gives -1.
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = read_file(base.string() + ".out");
  r.err = read_file(base.string() + ".err");
  for (auto ext : {".in", ".out", ".err"}) std::filesystem::remove(base.string() + ext);
  return r;
}

Background::Background(const std::string& command) {
  // Made before the fork: the child of a threaded process must not allocate.
  const std::string script = "exec " + command + " </dev/null >/dev/null 2>&1";
  // The script starts with exec, so the command replaces the shell and pid_ is the command's own
  // process, the one stop() signals. It gets its own process group, apart from the test's.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::execl("/bin/sh", "sh", "-c", script.c_str(), nullptr);
    ::_exit(127);
  }
}

Background::~Background() { stop(); }

void Background::stop() {
  // Makes a second stop harmless and covers a failed fork. The check matters because kill() with
  // -1 would signal every process the user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int st;
  ::waitpid(pid_, &st, 0);
  pid_ = -1;
}

tcp::socket connect_with_retry(asio::io_context& io, unsigned short port, boost::system::error_code& ec) {
  tcp::socket s(io);
  for (int i = 0; i < 100; ++i) {
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) break;
    // A socket whose connect failed is not reused; each attempt starts with a fresh one.
    s = tcp::socket(io);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return s;
}

// The timeout covers only the reading, not the connect retries or the write. A result can be
// longer than `want`, since a whole read is appended: with want 10 and 50 bytes ready, all 50 come
// back.
std::string tcp_exchange(unsigned short port, const std::string& data, std::size_t want, int timeout_ms) {
  asio::io_context io;
  boost::system::error_code ec;
  tcp::socket s = connect_with_retry(io, port, ec);
  if (ec) return "<connect failed>";
  asio::write(s, asio::buffer(data), ec);
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Switched on after the blocking write, so that a silent peer cannot hold a read past the
  // deadline.
  s.non_blocking(true);
  std::array<char, 65536> buf;
  while (out.size() < want && std::chrono::steady_clock::now() < deadline) {
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (ec) break;
    out.append(buf.data(), n);
  }
  return out;
}

unsigned short Harness::free_port() {
  asio::io_context io;
  // Port 0 lets the kernel choose; the acceptor closes on return so that the caller can bind the
  // number.
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

Harness::Harness() {
  static std::atomic<int> n{0};
  dir = std::filesystem::temp_directory_path() / ("qs-jump-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  std::filesystem::create_directories(dir);
  log::Filter filter = log::Filter::from_env_text("", nullptr);
  // The sink may run on the io threads while a test reads the log, hence the lock.
  log::install(std::move(filter), false, [this](std::string_view line) {
    std::lock_guard lk(log_m_);
    log_.emplace_back(line);
  });
}

Harness::~Harness() {
  // Connection threads post their last completions to io_: stop accepting
  // and let them finish before the context goes away.
  asio::post(io_, [this] {
    boost::system::error_code ec;
    if (acceptor_) acceptor_->close(ec);
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Without start() there are no threads to run the posted close, so the wait is skipped.
  // Otherwise it lasts at most ten seconds.
  while (!threads_.empty() && ssh::live_connections() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Pending accepts of the echo and sender servers would keep run() going, so the context is
  // stopped explicitly before the joins.
  io_.stop();
  for (auto& t : threads_) t.join();
  std::filesystem::remove_all(dir);
}

void Harness::start(std::size_t per_ip, std::size_t max_conns, std::chrono::milliseconds dial_timeout,
                    const std::function<void(ssh::Settings&)>& tune) {
  auto key = make_key("host");
  auto text = read_file(key);
  auto settings = ssh::relay_settings(sshkey::SecretString(text.begin(), text.end()));
  if (tune) {
    // The change is made on a copy, which then replaces the settings the relay was going to use.
    auto tuned = std::make_shared<ssh::Settings>(*settings);
    tune(*tuned);
    settings = std::move(tuned);
  }
  acceptor_ = std::make_unique<tcp::acceptor>(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The kernel picked the port, so it must be read back before the names below and ssh_command()
  // can use it.
  port = acceptor_->local_endpoint().port();
  relay::RelayServer relay;
  relay.public_name = "relay.test:" + std::to_string(port);
  relay.known_hosts_line = "[relay.test]:" + std::to_string(port) + " ssh-ed25519 AAAA";
  relay.limits = limits;
  relay.per_ip = per_ip;
  relay.max_conns = max_conns;
  relay.dialer = dialer;
  relay.executor = io_.get_executor();
  relay.dial_timeout = dial_timeout;
  // Spawned before the threads start, because run() returns at once when the context has no work.
  asio::co_spawn(io_, relay::run_ssh_server(settings, *acceptor_, relay), asio::detached);
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

// Writes the private key to `name` and the public one to `name`.pub in the harness directory,
// without a passphrase. The names "host", "machine" and "user" are taken by start() and prove().
std::filesystem::path Harness::make_key(const std::string& name, const std::string& type) {
  auto p = dir / name;
  std::string bits = type == "rsa" ? " -b 2048" : "";
  auto r = run_command("ssh-keygen -q -t " + type + bits + " -N '' -C '' -f " + p.string());
  if (r.status != 0) throw std::runtime_error("ssh-keygen failed: " + r.err);
  return p;
}

std::string Harness::daemon_id(const std::filesystem::path& ca) {
  auto text = read_file(ca.string() + ".pub");
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  auto parsed = sshkey::parse_public_key_text(text);
  if (!parsed.ok()) throw std::runtime_error("bad public key");
  auto& blob = parsed->blob;
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // An Ed25519 key blob ends with its 32 key bytes, after the length-prefixed type name. A byte
  // 0xa7 becomes "a7": the high four bits index the first digit, the low four the second.
  for (std::size_t i = blob.size() - 32; i < blob.size(); ++i) {
    out.push_back(digits[blob[i] >> 4]);
    out.push_back(digits[blob[i] & 15]);
  }
  return out;
}

// The certificate carries the single principal x. ssh-keygen puts it beside the key, where ssh
// finds it by name when given the key with -i, so prove() need not pass the path on.
std::filesystem::path Harness::sign(const std::filesystem::path& ca, const std::filesystem::path& key,
                                    const std::string& options) {
  auto r = run_command("ssh-keygen -q -s " + ca.string() + " -I 'test id' -n x " + options + " " + key.string() +
                       ".pub");
  if (r.status != 0) throw std::runtime_error("ssh-keygen -s failed: " + r.err);
  return key.string() + "-cert.pub";
}

Harness::Proven Harness::prove(const std::string& options) {
  Proven p;
  p.machine = make_key("machine");
  p.user = make_key("user");
  sign(p.machine, p.user, options);
  p.id = daemon_id(p.machine);
  return p;
}

// The user's own configuration and known hosts are kept out, and batch mode makes ssh fail instead
// of waiting at a prompt.
std::string Harness::ssh_command(const std::string& args, const std::string& log_level) const {
  return "ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
         "-o LogLevel=" + log_level + " -o ConnectTimeout=20 -p " +
         std::to_string(port) + " " + args;
}

unsigned short Harness::start_echo() {
  auto acc = std::make_shared<tcp::acceptor>(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Keeps the acceptor for the life of the harness, alongside the copy the accept loop holds.
  echoes_.push_back(acc);
  asio::co_spawn(
      io_,
      [acc]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, s] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          asio::co_spawn(
              acc->get_executor(),
              [s = std::move(s)]() mutable -> asio::awaitable<void> {
                std::array<char, 4096> buf;
                for (;;) {
                  auto [e, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
                  if (e) break;
                  auto [e2, m] = co_await asio::async_write(s, asio::buffer(buf.data(), n),
                                                            asio::as_tuple(asio::use_awaitable));
                  if (e2) break;
                }
                boost::system::error_code ec2;
                // After the client's end of input, every byte read has been echoed, and the client
                // now gets an end of input in turn.
                s.shutdown(tcp::socket::shutdown_send, ec2);
              },
              asio::detached);
        }
      },
      asio::detached);
  return acc->local_endpoint().port();
}

unsigned short Harness::start_sender(std::string bytes) {
  auto acc = std::make_shared<tcp::acceptor>(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  echoes_.push_back(acc);
  // One immutable copy serves all clients and stays alive while any write still uses it.
  auto data = std::make_shared<const std::string>(std::move(bytes));
  asio::co_spawn(
      io_,
      [acc, data]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, s] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          auto sock = std::make_shared<tcp::socket>(std::move(s));
          asio::co_spawn(
              acc->get_executor(),
              [sock, data]() -> asio::awaitable<void> {
                auto [e, n] = co_await asio::async_write(*sock, asio::buffer(*data), asio::as_tuple(asio::use_awaitable));
                (void)e;
                (void)n;
                boost::system::error_code ec2;
                sock->shutdown(tcp::socket::shutdown_send, ec2);
              },
              asio::detached);
        }
      },
      asio::detached);
  return acc->local_endpoint().port();
}

// Returns a copy, so callers can search it while new lines arrive.
std::vector<std::string> Harness::log_lines() {
  std::lock_guard lk(log_m_);
  return log_;
}

// Searches the whole log each time, so a line written before the call also counts. Only the sleeps
// are counted: 10000 ms means up to 500 looks, and a timeout of zero returns false without
// looking.
bool Harness::wait_for_log(const std::string& needle, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 20) {
    for (auto& l : log_lines())
      if (l.find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace qs::test
