// Enrollment over the real transport: the relay's exchange on one endpoint,
// the test machine's enrollment side on another (in process, or the
// test-machine program itself), all on loopback.
#include "enroll/machine_link.hpp"
#include "enroll/cache.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "enroll_serve.hpp"
#include "fake_machine.hpp"
#include "p2p/transport.hpp"

// Handed to `posix_spawn` so that the child gets this process's environment.
extern char** environ;

namespace qs::enroll {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using testmachine::EnrollMisbehaviour;
using testmachine::EnrollOptions;

// A machine endpoint that answers every "quillstream/0" connection.
struct Machine {
  // Its seed is also the endpoint's key, so the id the relay dials and the key that signs
  // certificates are the same.
  sshkey::Ed25519KeyPair identity = sshkey::Ed25519KeyPair::generate().value();
  std::shared_ptr<p2p::Endpoint> endpoint;
  EnrollOptions options;
  // Declared after `identity`, `endpoint` and `options`, and so destroyed before them, along with
  // the handlers it still holds.
  asio::io_context io;
  std::thread thread;
  // Counted on the machine's thread and read from the test's, hence atomic.
  std::atomic<int> connections{0};

  // The order matters: the endpoint is bound before `accept_loop` can use it, and the loop is
  // spawned before the thread starts, as `run` returns at once when it has no work.
  explicit Machine(EnrollOptions o) : options(std::move(o)) {
    p2p::EndpointOptions eo;
    std::array<std::uint8_t, 32> seed;
    std::copy(identity.seed().begin(), identity.seed().end(), seed.begin());
    eo.secret_seed = seed;
    eo.accept_alpns = {std::string(kEnrollAlpn)};
    // Port 0 lets the system pick a free port; tokens take the real one from `local_addrs`.
    eo.bind_addrs = {p2p::UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0)};
    endpoint = p2p::Endpoint::bind(std::move(eo)).value();
    asio::co_spawn(io, accept_loop(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  ~Machine() { stop(); }
  // May be called by a test and again by the destructor: after the first call the thread is no
  // longer joinable and nothing happens. The thread is joined before the endpoint is released,
  // because the accept loop uses it there.
  void stop() {
    if (!thread.joinable()) return;
    io.stop();
    thread.join();
    endpoint.reset();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto c = co_await endpoint->accept();
      if (!c) co_return;
      // Counted before the connection is served, so refused and silent exchanges count too.
      ++connections;
      // Each connection gets its own coroutine, so one that stays silent does not hold up the next
      // accept.
      asio::co_spawn(io, testmachine::serve_enroll_connection(*c, identity, options, [](const std::string&) {}), asio::detached);
    }
  }

  // Needs a live endpoint, so it must be called before `stop`. The token is made from `options` as
  // they stand at the time of the call.
  std::string token() const {
    return testmachine::enroll_token(identity.public_key(), endpoint->local_addrs(), options);
  }
  std::string id_hex() const {
    std::string s;
    for (auto b : identity.public_key()) s += fmt::format("{:02x}", b);
    return s;
  }
};

EnrollOptions plain_options() {
  EnrollOptions o;
  o.secret = {1, 2, 3, 4};
  // An hour ahead is ample for a run; the test that needs an expired token moves this back.
  o.expires_at = static_cast<std::uint64_t>(std::time(nullptr)) + 3600;
  o.host_name = "bench-7.lan";
  o.ssh_host_key = "ssh-ed25519 AAAAhost";
  return o;
}

// The relay's side: one client key and one endpoint, which tests reuse for several exchanges, also
// after failed ones.
struct Relay {
  std::shared_ptr<p2p::Endpoint> endpoint;
  sshkey::Ed25519KeyPair client = sshkey::Ed25519KeyPair::generate().value();

  Relay() {
    p2p::EndpointOptions eo;
    eo.bind_addrs = {p2p::UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0)};
    endpoint = p2p::Endpoint::bind(std::move(eo)).value();
  }

  // Blocks until the exchange ends. The `io_context` is made for this call and, declared after the
  // dialer, is destroyed before it.
  Result<Enrollment> exchange(const std::string& token, ExchangeTimings timings = {}) {
    ExchangeRequest req;
    req.relay_public = "relay.example:2222";
    req.relay_known_hosts_line = "[relay.example]:2222 ssh-ed25519 AAAArelay";
    req.token = token;
    req.public_key_text =
        sshkey::public_key_text(sshkey::kEd25519, sshkey::ed25519_public_blob(client.public_key()), "");
    req.label = "enroll@127.0.0.1 AbCdEfGh";
    req.timings = timings;
    auto dialer = endpoint_dialer(endpoint);
    asio::io_context io;
    return run_to_end(io, exchange_with_machine(*dialer, std::move(req)));
  }
};

TEST(OverTheTransport, EnrollsWithACertificateFromTheMachine) {
  Machine machine(plain_options());
  Relay relay;
  auto r = relay.exchange(machine.token());
  ASSERT_TRUE(r.ok()) << r.error().one_line();
  EXPECT_EQ(r->alias, "bench-7");
  auto cert = sshkey::parse_certificate(sshkey::parse_public_key_text(r->files[0].content).value().blob);
  ASSERT_TRUE(cert.ok());
  EXPECT_TRUE(sshkey::verify(*cert).ok());
  EXPECT_EQ(sshkey::ed25519_signature_key(*cert).value(), machine.identity.public_key());
  EXPECT_EQ(r->files[1].content,
            machine.id_hex() + " ssh-ed25519 AAAAhost\n[relay.example]:2222 ssh-ed25519 AAAArelay\n");
  // Checking the token and signing the key happen over one connection.
  EXPECT_EQ(machine.connections.load(), 1);
}

TEST(OverTheTransport, RefusalsArriveWithTheirTexts) {
  struct Case {
    EnrollMisbehaviour m;
    std::string text;  // empty: starts with "capnp: "
  } cases[] = {
      {EnrollMisbehaviour::Rejected, "the machine refused the token: enrollment refused by the test machine"},
      {EnrollMisbehaviour::Error, "the machine refused to sign the key: signing refused by the test machine"},
      {EnrollMisbehaviour::Unexpected, "unexpected reply from the machine: pong"},
      {EnrollMisbehaviour::Oversized, "frame of 1048577 bytes exceeds the 1048576 byte limit"},
      {EnrollMisbehaviour::Close, "the machine closed the connection before answering"},
      {EnrollMisbehaviour::Damaged, ""},
  };
  Relay relay;
  for (const auto& c : cases) {
    EnrollOptions o = plain_options();
    o.misbehaviour = c.m;
    // A new machine each time, since its options are set when it is built; the relay's endpoint
    // carries over from case to case.
    Machine machine(o);
    auto r = relay.exchange(machine.token());
    ASSERT_FALSE(r.ok());
    if (c.text.empty()) {
      EXPECT_EQ(r.error().one_line().rfind("capnp: ", 0), 0u) << r.error().one_line();
    } else {
      EXPECT_EQ(r.error().one_line(), c.text);
    }
  }
}

TEST(OverTheTransport, WrongSecretAndExpiry) {
  Machine machine(plain_options());
  Relay relay;
  EnrollOptions other = machine.options;
  // Same machine and addresses, different secret: the machine is reached, and it is the one that
  // refuses.
  other.secret = {9};
  auto wrong = relay.exchange(testmachine::enroll_token(machine.identity.public_key(),
                                                       machine.endpoint->local_addrs(), other));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().one_line(), "the machine refused the token: the enrollment secret does not match");

  EnrollOptions expired = machine.options;
  // One second in the past. The relay gives up before it reaches the machine, which the unchanged
  // connection count below shows.
  expired.expires_at = static_cast<std::uint64_t>(std::time(nullptr)) - 1;
  const int before = machine.connections.load();
  auto old = relay.exchange(testmachine::enroll_token(machine.identity.public_key(),
                                                     machine.endpoint->local_addrs(), expired));
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error().one_line(), "this enrollment token has expired; run `quillstream enroll` on the machine again");
  EXPECT_EQ(machine.connections.load(), before);
}

TEST(OverTheTransport, TimeoutsAndConnectFailures) {
  Relay relay;
  EnrollOptions o = plain_options();
  o.misbehaviour = EnrollMisbehaviour::Silent;
  Machine silent(o);
  // The machine accepts the connection and then says nothing, so the failure is a missing answer
  // and not an unreachable machine.
  auto r = relay.exchange(silent.token(), ExchangeTimings{2s, 300ms, kEnrollExchangeDeadline});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().one_line(), "the machine did not answer in time");

  // Nobody answers at this address.
  Machine gone(plain_options());
  // Token and id are taken while the machine still runs, because `stop` releases the endpoint that
  // `token` reads.
  const std::string token = gone.token();
  const std::string id = gone.id_hex();
  gone.stop();
  auto unreachable = relay.exchange(token, ExchangeTimings{500ms, 300ms, kEnrollExchangeDeadline});
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error().one_line(), "the machine " + id + " is not reachable right now");

  // Someone answers, but with another identity: the transport's failure
  // comes under the connect context.
  Machine other(plain_options());
  // Pairs one machine's key with another's addresses, so the dial reaches a live endpoint that
  // cannot prove the expected identity.
  auto refused = relay.exchange(
      testmachine::enroll_token(gone.identity.public_key(), other.endpoint->local_addrs(), other.options));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "connecting to " + id);
  // The outer text names only the step; at least one more entry in the chain holds the cause.
  EXPECT_GE(refused.error().chain().size(), 2u) << refused.error().one_line();
}

TEST(EnrollDial, TriesTheFirstFewDialableAddressesInTheirOrder) {
  const auto at = [](const char* ip, unsigned short port) {
    return p2p::UdpEndpoint(asio::ip::make_address(ip), port);
  };
  // A wildcard address and a port 0 come first. They are skipped without using up the limit, so
  // the result starts at `listed[2]`, the address with port 1.
  std::vector<p2p::UdpEndpoint> listed = {at("0.0.0.0", 7000), at("127.0.0.1", 0)};
  for (unsigned short port = 1; port <= 20; ++port) listed.push_back(at("127.0.0.1", port));
  const auto tried = enroll_dial_addresses(listed);
  ASSERT_EQ(tried.size(), kEnrollDialAddresses);
  for (std::size_t i = 0; i < tried.size(); ++i) EXPECT_EQ(tried[i], listed[i + 2]);
  // A list shorter than the limit comes back whole and in its order.
  const std::vector<p2p::UdpEndpoint> few = {at("::1", 9), at("127.0.0.1", 9)};
  EXPECT_EQ(enroll_dial_addresses(few), few);
}

// The dial takes the token's first eight distinct addresses in the token's
// own order: the machine's address listed after eight others that nobody
// answers at is not tried; listed after seven (repeats counting once), or
// first and before many others, it is.
TEST(EnrollDial, TakesTheFirstFewAddressesInTheTokensOrder) {
  Relay relay;
  Machine machine(plain_options());
  const auto dead = [](unsigned short port) { return p2p::UdpEndpoint(asio::ip::make_address("127.0.0.1"), port); };
  const auto own = machine.endpoint->local_addrs();
  const auto token_of = [&](const std::vector<p2p::UdpEndpoint>& before, const std::vector<p2p::UdpEndpoint>& after) {
    std::vector<p2p::UdpEndpoint> addrs = before;
    addrs.insert(addrs.end(), own.begin(), own.end());
    addrs.insert(addrs.end(), after.begin(), after.end());
    return testmachine::enroll_token(machine.identity.public_key(), addrs, machine.options);
  };
  std::vector<p2p::UdpEndpoint> eight, twelve;
  for (unsigned short port = 1; port <= 8; ++port) eight.push_back(dead(port));
  for (unsigned short port = 1; port <= 12; ++port) twelve.push_back(dead(port));
  // Ports 1 to 7, then ten more copies of port 1 in front: 17 entries but 7 distinct ones, which
  // leaves the eighth place for the machine. Were repeats counted, the machine would come 18th and
  // not be tried.
  std::vector<p2p::UdpEndpoint> seven_repeated(eight.begin(), eight.end() - 1);
  for (int i = 0; i < 10; ++i) seven_repeated.insert(seven_repeated.begin(), dead(1));
  struct Case {
    const char* name;
    std::vector<p2p::UdpEndpoint> before, after;
    bool reached;
  };
  const std::vector<Case> cases = {
      {"first, then eight", {}, eight, true},
      {"first, then twelve", {}, twelve, true},
      {"after seven listed with repeats", seven_repeated, {}, true},
      {"after eight", eight, {}, false},
  };
  // One machine serves all cases, so its count only grows: it ends at 3, and the case that must
  // not reach it leaves it unchanged.
  int connections = 0;
  for (const auto& c : cases) {
    auto r = relay.exchange(token_of(c.before, c.after), ExchangeTimings{2s, 2s, kEnrollExchangeDeadline});
    if (c.reached) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().one_line();
      ++connections;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().one_line(), "the machine " + machine.id_hex() + " is not reachable right now") << c.name;
    }
    EXPECT_EQ(machine.connections.load(), connections) << c.name;
  }
}

// ---- the cache in front of the exchange ---------------------------------------------

EnrollContext keyed_context(const Relay& relay) {
  EnrollContext ctx = new_enroll_context("relay.example:2222", "[relay.example]:2222 ssh-ed25519 AAAArelay",
                                         relay.endpoint);
  auto blob = sshkey::ed25519_public_blob(relay.client.public_key());
  ctx.offered_key = OfferedPublicKey{"ssh-ed25519", std::string(blob.begin(), blob.end()), ""};
  ctx.label = "enroll@127.0.0.1 AbCdEfGh";
  return ctx;
}

// A new `io_context` for each call, so whatever a later fetch remembers has to live in the
// context.
Result<Enrollment> fetch(const EnrollContext& ctx, const std::string& token) {
  asio::io_context io;
  return run_to_end(io, fetch_enrollment_cached(ctx, token));
}

TEST(CachedOverTheTransport, LaterFetchesDoNotContactTheMachine) {
  Machine machine(plain_options());
  Relay relay;
  EnrollContext ctx = keyed_context(relay);
  const std::string token = machine.token();
  auto first = fetch(ctx, token);
  ASSERT_TRUE(first.ok()) << first.error().one_line();
  machine.stop();  // gone: only the cache can answer now
  // The clone has to share the cache of `ctx`: the machine is gone, so an empty cache would end in
  // a failed dial.
  auto second = fetch(clone_enroll_context(ctx), token);
  ASSERT_TRUE(second.ok()) << second.error().one_line();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(machine.connections.load(), 1);
}

TEST(CachedOverTheTransport, StoredFailuresAndOverlappingFetches) {
  Relay relay;
  {
    EnrollOptions o = plain_options();
    o.misbehaviour = EnrollMisbehaviour::Rejected;
    Machine machine(o);
    EnrollContext ctx = keyed_context(relay);
    auto r = fetch(ctx, machine.token());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().one_line(), "the machine refused the token: enrollment refused by the test machine");
    auto again = fetch(ctx, machine.token());
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().one_line(), r.error().one_line());
    // Still 1 after two fetches, so the second refusal came from the cache.
    EXPECT_EQ(machine.connections.load(), 1);
  }
  {
    Machine machine(plain_options());
    EnrollContext ctx = keyed_context(relay);
    const std::string token = machine.token();
    asio::io_context io;
    // Filled in by the coroutines; an empty one after `run` means that its fetch never finished.
    std::optional<Result<Enrollment>> a, b;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { a.emplace(co_await fetch_enrollment_cached(ctx, token)); },
                   asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { b.emplace(co_await fetch_enrollment_cached(ctx, token)); },
                   asio::detached);
    io.run();
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->ok() && b->ok());
    EXPECT_EQ(machine.connections.load(), 2);  // nothing marks a fetch as under way
    // Both fetches store under the same key, so one entry is left.
    EXPECT_EQ(ctx.cache->entries.size(), 1u);
  }
}

TEST(CachedOverTheTransport, KeysThatCannotBeWritten) {
  Machine machine(plain_options());
  Relay relay;
  EnrollContext ctx = keyed_context(relay);
  ctx.offered_key->type = "ssh-rsa";  // the blob says ssh-ed25519
  auto r = fetch(ctx, machine.token());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "encoding public key");
  EXPECT_EQ(r.error().one_line(), "encoding public key: key type ssh-rsa does not match its blob (ssh-ed25519)");
}

// ---- the test machine as its own process ------------------------------------------

// A child process whose standard output is read line by line.
class Child {
 public:
  // The child writes its standard output into the pipe. `args` is taken by value because `argv`
  // points into its strings, which must last until the spawn.
  explicit Child(std::vector<std::string> args) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Returns an error number instead of setting `errno`, and takes `argv[0]` as a path without
    // searching PATH.
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    // The parent gives up its write end; otherwise reading would never see the end of the output
    // after the child exits.
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
  }
  // Waits after the signal, so that no zombie is left and the child is gone before the test goes
  // on.
  ~Child() {
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
    if (out_) fclose(out_);
  }
  // The rest of the first line that starts with `prefix`.
  std::string wait_for(const std::string& prefix) {
    char line[4096];
    // Lines before the match are read and dropped, so calls must ask for lines in the order they
    // are printed. This blocks until a match or the end of the output, which then throws.
    while (fgets(line, sizeof line, out_)) {
      std::string s(line);
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      if (s.rfind(prefix, 0) == 0) return s.substr(prefix.size());
    }
    throw std::runtime_error("no line " + prefix);
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

TEST(TestMachineProcess, SignsACertificateThatSshKeygenReads) {
  // The process id keeps test runs side by side from sharing a directory.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("qs-enroll-{}", getpid());
  std::filesystem::create_directories(dir);
  const auto seed_file = dir / "seed";
  {
    // The temporary stream is destroyed at the end of the statement, so the file is complete
    // before the child starts.
    std::ofstream(seed_file) << std::string(64, 'a') << "\n";
  }
  Child machine({QS_TEST_MACHINE_BIN, "--seed-file", seed_file.string(), "--bind", "127.0.0.1:0",
                 "--enroll-host-name", "lab-3.example", "--enroll-expires-in", "600"});
  const std::string token = machine.wait_for("token ");
  Relay relay;
  auto r = relay.exchange(token);
  ASSERT_TRUE(r.ok()) << r.error().one_line();
  EXPECT_EQ(r->alias, "lab-3");
  const auto cert = dir / "cert.pub";
  // Also closed at the end of the statement, before ssh-keygen reads the file.
  std::ofstream(cert) << r->files[0].content;
  // Errors go to the same file, so a failed check below can print them.
  const std::string cmd = fmt::format("ssh-keygen -L -f '{}' > '{}' 2>&1", cert.string(), (dir / "out").string());
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(dir / "out");
  std::string shown((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(shown.find("user certificate"), std::string::npos) << shown;
  EXPECT_NE(shown.find("qs@relay.example:2222"), std::string::npos) << shown;
  std::filesystem::remove_all(dir);
}

TEST(TestMachineProcess, MisbehaviourOptions) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("qs-enroll-m-{}", getpid());
  std::filesystem::create_directories(dir);
  // Drives the misbehaviours through the program's command line. An expiry of 1 is one second into
  // 1970, so the relay refuses that token as expired.
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"--enroll-misbehave", "rejected"}, "the machine refused the token: enrollment refused by the test machine"},
      {{"--enroll-misbehave", "error"}, "the machine refused to sign the key: signing refused by the test machine"},
      {{"--enroll-misbehave", "unexpected"}, "unexpected reply from the machine: pong"},
      {{"--enroll-misbehave", "oversized"}, "frame of 1048577 bytes exceeds the 1048576 byte limit"},
      {{"--enroll-misbehave", "close"}, "the machine closed the connection before answering"},
      {{"--enroll-expires-at", "1"}, "this enrollment token has expired; run `quillstream enroll` on the machine again"},
  };
  Relay relay;
  for (const auto& c : cases) {
    std::vector<std::string> args = {QS_TEST_MACHINE_BIN, "--seed-file", (dir / "seed").string(), "--bind",
                                     "127.0.0.1:0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Lives for one pass of the loop, so each case has its own process and the next starts after
    // this one was reaped.
    Child machine(args);
    auto r = relay.exchange(machine.wait_for("token "));
    ASSERT_FALSE(r.ok()) << c.args[0];
    EXPECT_EQ(r.error().one_line(), c.text);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qs::enroll
