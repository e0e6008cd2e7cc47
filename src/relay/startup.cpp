#include "relay/startup.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gnutls/gnutls.h>

#include "core/cli.hpp"
#include "core/hostkey.hpp"
#include "core/log.hpp"
#include "relay/listener.hpp"
#include "relay/serve.hpp"
#include "relay/server.hpp"
#include "ssh/host_key.hpp"
#include "ssh/server.hpp"
#include "ssh/settings.hpp"

namespace qs::relay {

namespace {

constexpr const char* kWorkersVariable = "QUILLSTREAM_RELAY_WORKER_THREADS";

// A condition that ends the process with status 101 after the runtime is down.
struct Abort101 {
  std::string message;
};

[[noreturn]] void exit_101(const std::string& message) {
  std::string text = message + "\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
  std::_Exit(101);
}

// Writes one banner line in one write; a failure is fatal (status 101).
void print_line(const std::string& line) {
  std::string text = line + "\n";
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Abort101{fmt::format("failed printing to stdout: {}", n < 0 ? std::strerror(errno) : "wrote 0 bytes")};
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The process-wide TLS library set-up, done once before anything can open a
// TLS or QUIC connection. An already initialised library is kept.
void install_tls_provider() { (void)gnutls_global_init(); }

Result<void> run_relay(Runtime& rt, const Cli& cli) {
  // Host key, fingerprint and the relay's known_hosts line.
  auto key = load_or_create_host_key(cli.state, ssh::decode_host_key);
  if (!key) return std::move(key).error();
  const std::string fp = fingerprint(*key);
  auto known_hosts = build_known_hosts_line(cli.public_name, *key);
  if (!known_hosts) return std::move(known_hosts).error();

  // Peer-to-peer endpoint and SSH service.
  auto services = prepare_services(cli, *key, rt.workers());
  if (!services) return std::move(services).error();
  auto listener = bind_tcp_listener(cli.listen);
  if (!listener) return std::move(listener).error().context("binding " + cli.listen);

  print_line(fmt::format("quillstream-relay listening on {} (host key {})", cli.listen, fp));
  print_line(fmt::format("public name {}; known_hosts: {}", cli.public_name, *known_hosts));
  print_line(fmt::format(
      "clients: ssh -J qs@{} <endpoint-id> (certificate), {} (enrollment)", cli.public_name,
      scp_enroll_command(cli.public_name)));

  if (cli.http) {
    auto started = start_ai_proxy(rt.context().get_executor(), cli);
    if (!started) return std::move(started).error().context("http client");
  }

  return serve(rt.context(), [&rt] { return rt.next_executor(); }, std::move(*services), std::move(*listener), cli,
               *known_hosts);
}

// The most threads the system lets exist at once; a worker count above it
// can never be started.
std::size_t max_worker_count() {
  std::size_t limit = std::numeric_limits<int>::max();
  if (FILE* f = std::fopen("/proc/sys/kernel/threads-max", "r")) {
    unsigned long long n = 0;
    if (std::fscanf(f, "%llu", &n) == 1 && n > 0) limit = std::min<std::size_t>(limit, n);
    std::fclose(f);
  }
  return limit;
}

}  // namespace

namespace {

// The value of the environment variable `name` as a positive number.
Result<std::size_t> positive_number(const char* name, std::string_view text) {
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n == 0)
    return Error(fmt::format("{} must be a positive number, got \"{}\"", name, text));
  return n;
}

// The value of the environment variable `name`: whole seconds from 1 to a
// day (longer gives a stranger nothing but time), `fallback` when unset.
Result<std::chrono::seconds> seconds_variable(const char* name, const char* value, std::chrono::seconds fallback) {
  if (!value) return fallback;
  auto n = positive_number(name, value);
  if (!n) return std::move(n).error();
  if (*n > 86400) return Error(fmt::format("{} must be at most 86400 seconds, got \"{}\"", name, value));
  return std::chrono::seconds(*n);
}

}  // namespace

Result<std::size_t> worker_count(const char* value, unsigned cpus) {
  if (!value) return static_cast<std::size_t>(cpus ? cpus : 1);
  return positive_number(kWorkersVariable, value);
}

Result<std::chrono::seconds> login_grace_time(const char* value) {
  return seconds_variable(kLoginGraceVariable, value,
                          std::chrono::duration_cast<std::chrono::seconds>(ssh::kLoginGraceTime));
}

Result<std::chrono::seconds> inactivity_timeout(const char* value) {
  return seconds_variable(kInactivityTimeoutVariable, value,
                          std::chrono::duration_cast<std::chrono::seconds>(ssh::kInactivityTimeout));
}

Result<std::unique_ptr<Runtime>> Runtime::build() {
  auto count = worker_count(std::getenv(kWorkersVariable), std::thread::hardware_concurrency());
  if (!count) return std::move(count).error();
  const std::size_t limit = max_worker_count();
  if (*count > limit)
    return Error(fmt::format("{} worker threads asked for; the system allows at most {} threads", *count, limit));
  std::unique_ptr<Runtime> rt(new Runtime());
  rt->count_ = *count;
  return rt;
}

Result<void> Runtime::start() {
  // Everything a worker needs is made here, so a failure (out of memory,
  // descriptors or threads) is reported instead of thrown.
  try {
    contexts_.reserve(count_);
    for (std::size_t i = 0; i < count_; ++i) {
      contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
      guards_.emplace_back(contexts_.back()->get_executor());
      // A context makes its reactor (epoll, eventfd and timerfd descriptors)
      // when it first gets a timer or socket; made now, the process's
      // descriptors settle at start-up instead of with a worker's first
      // connection.
      boost::asio::steady_timer make_reactor(*contexts_.back());
    }
    for (auto& ctx : contexts_) threads_.emplace_back([ctx = ctx.get()] { ctx->run(); });
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  return {};
}

boost::asio::any_io_executor Runtime::next_executor() {
  const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
  return contexts_[i]->get_executor();
}

void Runtime::shutdown() {
  guards_.clear();
  for (auto& ctx : contexts_) ctx->stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

Runtime::~Runtime() { shutdown(); }

Result<void> relay_main(int argc, char** argv) {
  auto rt = Runtime::build();
  if (!rt) exit_101("Failed building the Runtime: " + rt.error().one_line());

  // Logging and the command line come first; help, version and command-line
  // errors end the process here, before any worker thread exists.
  log::init_logging();
  const Cli cli = parse_command_line(argc, argv);
  if (auto started = (*rt)->start(); !started) {
    (*rt)->shutdown();
    exit_101("Failed building the Runtime: " + started.error().one_line());
  }
  install_tls_provider();

  Result<void> result;
  try {
    result = run_relay(**rt, cli);
  } catch (const Abort101& abort) {
    (*rt)->shutdown();
    exit_101(abort.message);
  } catch (const std::exception& e) {
    // A step that throws ends the relay like one that returns its failure.
    result = Error(e.what());
  }
  // Cancel every task that still runs before the report is written.
  (*rt)->shutdown();
  // A connection thread that did not end in time may still post to the
  // workers' contexts: they then stay until the process ends.
  if (ssh::live_connections() != 0) (void)(*rt).release();
  return result;
}

int report_main_result(const Result<void>& result) {
  if (result.ok()) return 0;
  std::string report = result.error().fatal_report();
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, report.data(), report.size());
  return 1;
}

}  // namespace qs::relay
