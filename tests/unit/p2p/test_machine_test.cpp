// Drives the test-machine program: its start lines, its forwarding of
// streams to a TCP target, and its misbehaviour modes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>

#include "p2p_test_util.hpp"

namespace qs::p2p {
namespace {

using namespace qs::p2p::testing;
using namespace asio::experimental::awaitable_operators;

constexpr const char* kSshAlpn = "quillstream-ssh/0";

// A running test-machine with the lines it printed.
class MachineProcess {
 public:
  explicit MachineProcess(std::vector<std::string> extra, std::string seed_file = {}) {
    char dir[] = "/tmp/qs-machine-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array.
    dir_ = mkdtemp(dir);
    // A seed file passed in lies in another MachineProcess's directory, so that object must
    // outlive this one's start.
    if (seed_file.empty()) seed_file = dir_ + "/seed";
    // Port 0 lets the system pick a free port; the real one is learned from the "addr" line below.
    std::vector<std::string> args = {TEST_MACHINE_PATH, "--seed-file", seed_file, "--bind", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    // Built before the fork: other threads (a dialer's endpoint) may hold the
    // allocator's lock at that moment, so the child must not allocate.
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must not change or go away before execv.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      execv(argv[0], argv.data());
      // _exit skips the exit handlers and stdio buffers copied from the test process. The parent
      // then reads end of file and id_ keeps its default value.
      _exit(127);
    }
    // With this copy of the write end still open, fgets would wait forever if the child died
    // before printing both lines.
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[256];
    // Doubles as the wait for start-up: the constructor returns after two lines, in either order,
    // or at the end of the output.
    for (int i = 0; i < 2 && std::fgets(line, sizeof line, f); ++i) {
      std::string l(line);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      if (l.rfind("endpoint-id ", 0) == 0) {
        auto id = parse_endpoint_id(l.substr(12));
        if (id) id_ = *id;
      } else if (l.rfind("addr ", 0) == 0) {
        auto a = parse_socket_address(l.substr(5));
        if (a) addr_ = *a;
      }
    }
    std::fclose(f);
  }
  ~MachineProcess() {
    // The check matters because kill() with pid -1 signals every process the caller may signal.
    // Waiting reaps the child and ensures it has ended before its directory is removed.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  const EndpointId& id() const { return id_; }
  std::vector<UdpEndpoint> addrs() const { return {addr_}; }
  std::string seed_file() const { return dir_ + "/seed"; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  EndpointId id_;
  UdpEndpoint addr_;
};

// A TCP server that answers each connection with "banner\n" and then
// echoes what it reads.
class EchoTarget {
 public:
  // The acceptor listens once constructed, so address() is valid before ioc runs; early
  // connections queue until the loop accepts them.
  explicit EchoTarget(asio::io_context& ioc) : acc_(ioc, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(ioc, loop(), asio::detached);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(acc_.local_endpoint().port()); }

 private:
  awaitable<void> loop() {
    for (;;) {
      auto [ec, sock] = co_await acc_.async_accept(asio::as_tuple(use_awaitable));
      if (ec) co_return;
      // Each connection gets its own coroutine that owns the socket, so a slow one does not hold
      // up further accepts.
      asio::co_spawn(acc_.get_executor(), echo(std::move(sock)), asio::detached);
    }
  }
  static awaitable<void> echo(asio::ip::tcp::socket s) {
    const std::string banner = "banner\n";
    co_await asio::async_write(s, asio::buffer(banner), asio::as_tuple(use_awaitable));
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
      // The peer's end of input also arrives as an error; leaving the loop destroys the socket and
      // so closes the connection.
      if (ec) break;
      auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf, n), asio::as_tuple(use_awaitable));
      if (wec) break;
    }
  }
  asio::ip::tcp::acceptor acc_;
};

awaitable<std::string> read_all(Stream s) {
  std::string out;
  std::array<std::byte, 4096> buf{};
  for (;;) {
    auto n = co_await s.read(buf);
    // The error goes in angle brackets after the bytes already received, so one string shows both:
    // data "ab" followed by a failure gives "ab<...>".
    if (!n) co_return out + "<" + n.error().one_line() + ">";
    if (*n == 0) co_return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

TEST(TestMachine, ForwardsStreamsToTheTcpTargetAndKeepsItsSeed) {
  asio::io_context ioc;
  EchoTarget target(ioc);
  MachineProcess m({"--ssh-target", target.address()});
  // A default id means the program never printed a readable id line.
  ASSERT_NE(m.id(), EndpointId());
  auto d = dialer();
  // The captures live in the lambda object, not in the coroutine. Calling it inside the run_co
  // argument keeps that object alive until run_co returns.
  auto res = run_co(ioc, [&]() -> awaitable<std::string> {
    auto conn = co_await d->connect(m.id(), m.addrs(), kSshAlpn);
    if (!conn) co_return conn.error().one_line();
    auto s = co_await (*conn)->open_bi();
    if (!s) co_return s.error().one_line();
    const std::string msg = "ping";
    (void)co_await s->write_all(std::as_bytes(std::span(msg)));
    (void)co_await s->finish();
    // This relies on the finish() before it: the target closes only after seeing the end of its
    // input, and read_all waits for that close.
    auto got = co_await read_all(*s);
    (*conn)->close(0, "done");
    co_return got;
  }());
  EXPECT_EQ(res, "banner\nping");
  // The seed file now names the same identity on the next start.
  MachineProcess again({"--ssh-target", target.address()}, m.seed_file());
  // The first machine must still exist here, since its destructor deletes the seed file.
  EXPECT_EQ(again.id(), m.id());
}

TEST(TestMachine, MisbehaviourModes) {
  asio::io_context ioc;
  EchoTarget target(ioc);
  auto d = dialer();
  const struct {
    std::string mode;
    std::string expect;
  } cases[] = {
      // The close may beat the end of the handshake or the stream open.
      {"refuse", "closed by peer: code 1 (refused)"},
      {"close", ""},
      {"stall", "<stalled>"},
  };
  for (const auto& c : cases) {
    MachineProcess m({"--ssh-target", target.address(), "--misbehave", c.mode});
    auto res = run_co(ioc, [&]() -> awaitable<std::string> {
      auto conn = co_await d->connect(m.id(), m.addrs(), kSshAlpn);
      if (!conn) co_return conn.error().one_line();
      auto s = co_await (*conn)->open_bi();
      if (!s) co_return "<" + s.error().one_line() + ">";
      const std::string msg = "hello";
      (void)co_await s->write_all(std::as_bytes(std::span(msg)));
      asio::steady_timer t(ioc, 1500ms);
      // Whichever side finishes first cancels the other. Index 1 means the timer won: the stream
      // neither ended nor failed within 1.5 seconds.
      auto r = co_await (read_all(*s) || t.async_wait(use_awaitable));
      if (r.index() == 1) co_return std::string("<stalled>");
      co_return std::get<0>(r);
    }());
    // The refusal may surface from connect, open_bi or the read, each wrapping the text
    // differently, so only a substring is compared. The other modes have one exact result.
    if (c.mode == "refuse")
      EXPECT_NE(res.find(c.expect), std::string::npos) << res;
    else
      EXPECT_EQ(res, c.expect) << c.mode;
    // run_co left the loop stopped, and the next mode needs it running again.
    ioc.restart();
  }
}

}  // namespace
}  // namespace qs::p2p
