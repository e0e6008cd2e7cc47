// The jump host end to end in one process: real OpenSSH clients against the
// relay's SSH service, machines reached over loopback TCP.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <libssh/libssh.h>

#include "core/log_budget.hpp"
#include "core/sshkey.hpp"
#include "harness.hpp"
#include "relay/server.hpp"
#include "ssh/settings.hpp"

namespace qs::test {
namespace {

using namespace std::chrono_literals;

std::size_t count_lines(const std::vector<std::string>& lines, const std::string& needle) {
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}

bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

std::string banner_for(const Harness& h) {
  return relay::jump_host_banner_text("relay.test:" + std::to_string(h.port));
}

// The forward to `id` ended once: one INFO line, its connection closed with
// code 0 and "done".
void expect_one_closed_forward(Harness& h, const std::string& id) {
  EXPECT_TRUE(h.wait_for_log("forward to " + id + " closed"));
  EXPECT_EQ(count_lines(h.log_lines(), "forward to " + id + " closed"), 1u);
  std::lock_guard lk(h.dialer->m);
  ASSERT_EQ(h.dialer->closes.size(), 1u);
  EXPECT_EQ(h.dialer->closes[0], std::make_pair(std::uint64_t{0}, std::string("done")));
}

// `ssh -N` holding a local forward from `local` to the machine `id`; the
// certificate goes first, so no refused key waits out the rejection delay.
std::string forward_command(const Harness& h, const std::filesystem::path& user, unsigned short local,
                            const std::string& id) {
  return h.ssh_command("-N -o CertificateFile=" + user.string() + "-cert.pub -i " + user.string() + " -L " +
                       std::to_string(local) + ":" + id + ":22 qs@127.0.0.1");
}

// Connects to a local forward as soon as its client listens.
bool connect_local(boost::asio::ip::tcp::socket& sock, unsigned short port) {
  return eventually([&] {
    boost::system::error_code ec;
    sock = boost::asio::ip::tcp::socket(sock.get_executor());
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
  });
}

TEST(JumpHost, ShellAndOtherCommandsGetTheBannerAndExitStatusOne) {
  Harness h;
  h.start();
  auto key = h.make_key("user");
  for (std::string request : {"-T", "-T -o RequestTTY=no enroll-other-word", "-T ls -la", "-T scp -t /tmp"}) {
    std::string args = request.find(' ') == std::string::npos ? request + " enroll@127.0.0.1"
                                                               : "-T enroll@127.0.0.1 " + request.substr(3);
    auto r = run_command(h.ssh_command("-i " + key.string() + " " + args));
    EXPECT_EQ(r.status, 1) << request << ": " << r.err;
    EXPECT_EQ(r.out, banner_for(h)) << request;
  }
}

TEST(JumpHost, ShellBannerComesWithoutEofAndWithoutAReply) {
  Harness h;
  h.start();
  auto key = h.make_key("user");
  auto r = run_command(h.ssh_command("-vv -T -i " + key.string() + " enroll@127.0.0.1"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("rcvd close"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("rcvd eof"), std::string::npos) << r.err;
  // Neither success nor failure answers the shell request.
  EXPECT_EQ(r.err.find("PTY allocation request failed"), std::string::npos);
  EXPECT_EQ(r.err.find("channel_input_status_confirm"), std::string::npos);
}

TEST(JumpHost, CertificateForwardCopiesBytesBothWays) {
  Harness h;
  h.start();
  auto [ca, user, id] = h.prove();
  h.dialer->add(id, h.start_echo());
  std::string input(200000, 'x');
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
  // Standard input stays open a while after the data: the forward ends at
  // the client's EOF, and the echo must have come back before it.
  auto in = h.dir / "input";
  std::ofstream(in, std::ios::binary) << input;
  auto r = run_command("(cat " + in.string() + "; sleep 2) | " +
                       h.ssh_command("-i " + user.string() + " -W " + id + ":22 qs@127.0.0.1"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.size(), input.size());
  EXPECT_TRUE(r.out == input);
  ASSERT_TRUE(h.wait_for_log("forward to " + id + " closed"));
  auto lines = h.log_lines();
  EXPECT_EQ(count_lines(lines, "INFO quillstream_relay: Some(127.0.0.1:"), 3u);
  EXPECT_EQ(count_lines(lines, ": certificate test id for daemon " + id), 1u);
  EXPECT_EQ(count_lines(lines, ": forwarding to " + id), 1u);
  EXPECT_EQ(count_lines(lines, ": forward to " + id + " closed"), 1u);
  EXPECT_EQ(count_lines(lines, "session error"), 0u);
  std::lock_guard lk(h.dialer->m);
  EXPECT_EQ(h.dialer->alpns, std::vector<std::string>{"quillstream-ssh/0"});
  ASSERT_EQ(h.dialer->closes.size(), 1u);
  EXPECT_EQ(h.dialer->closes[0], std::make_pair(std::uint64_t{0}, std::string("done")));
}

TEST(JumpHost, HostIsTrimmedAndLowerCased) {
  Harness h;
  h.start();
  auto [ca, user, id] = h.prove();
  std::string upper = id;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  h.dialer->add(id, h.start_echo());
  auto r = run_command("(printf ping; sleep 5) | " +
                       h.ssh_command("-i " + user.string() + " -W " + upper + ":22 qs@127.0.0.1"));
  EXPECT_EQ(r.out, "ping") << r.err;
  EXPECT_TRUE(h.wait_for_log("forwarding to " + id));
}

struct RefusalCase {
  const char* name;
  std::size_t max_conns;
  bool plain_key;  // log in as enroll with a plain key instead of a certificate
  const char* machine;  // "echo", "unknown", "hang", "stream"
  const char* reason;   // what the client prints
  const char* warn;     // expected WARN text ("" for none)
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusals, OpenIsRefusedWithItsReasonAndLog) {
  const auto& c = GetParam();
  Harness h;
  h.start(16, c.max_conns, 500ms);
  auto ca = h.make_key("machine");
  auto user = h.make_key("user");
  std::string id = h.daemon_id(ca);
  std::string login = "qs";
  if (c.plain_key)
    login = "enroll";
  else
    h.sign(ca, user);
  std::string m = c.machine;
  if (m == "echo") h.dialer->add(id, h.start_echo());
  if (m == "hang") h.dialer->hang(id);
  if (m == "stream") h.dialer->fail_stream_open(id);
  auto r = run_command(
      h.ssh_command("-i " + user.string() + " -W " + id + ":2222 " + login + "@127.0.0.1", "VERBOSE"));
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find(std::string("open failed: ") + c.reason), std::string::npos) << r.err;
  std::string warn = c.warn;
  if (!warn.empty()) {
    auto pos = warn.find("{id}");
    if (pos != std::string::npos) warn.replace(pos, 4, id);
    EXPECT_TRUE(h.wait_for_log(warn)) << warn;
  }
  std::this_thread::sleep_for(200ms);
  auto lines = h.log_lines();
  EXPECT_EQ(count_lines(lines, " WARN "), warn.empty() ? 0u : 1u);
  EXPECT_EQ(count_lines(lines, "forwarding to"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    JumpHost, Refusals,
    ::testing::Values(
        RefusalCase{"unproven", 4096, true, "echo", "administratively prohibited: Administratively prohibited",
                    "WARN quillstream_relay: Some(127.0.0.1:"},
        RefusalCase{"unproven_text", 4096, true, "echo", "administratively prohibited",
                    ": refused forward to {id}:2222 (not proven by certificate)"},
        RefusalCase{"no_room", 0, false, "echo", "resource shortage: Resource shortage", ""},
        RefusalCase{"unproven_before_limits", 0, true, "echo", "administratively prohibited",
                    "(not proven by certificate)"},
        RefusalCase{"unreachable", 4096, false, "unknown", "connect failed: Connect failed",
                    ": p2p connect to {id} failed: connect error: no route to the machine"},
        RefusalCase{"dial_timeout", 4096, false, "hang", "connect failed: Connect failed",
                    ": p2p connect to {id} failed: deadline elapsed"},
        RefusalCase{"stream_open", 4096, false, "stream", "connect failed: Connect failed",
                    "WARN quillstream_relay: opening the stream to the machine failed: connection lost"}),
    [](const auto& info) { return std::string(info.param.name); });

struct CertCase {
  const char* name;
  const char* ca_type;
  const char* options;
  bool tamper;
};

void PrintTo(const CertCase& c, std::ostream* os) { *os << c.name; }

class CertificateRefusals : public ::testing::TestWithParam<CertCase> {};

// Flips one byte of the key id inside the certificate file.
void tamper_with(const std::filesystem::path& cert) {
  std::ifstream f(cert);
  std::string type, b64, rest;
  f >> type >> b64;
  auto blob = sshkey::base64_decode(b64);
  ASSERT_TRUE(blob.ok());
  std::string text(sshkey::as_text(*blob));
  auto pos = text.find("test id");
  ASSERT_NE(pos, std::string::npos);
  (*blob)[pos] ^= 0x20;
  std::ofstream(cert) << type << " " << sshkey::base64_encode(*blob) << "\n";
}

TEST_P(CertificateRefusals, LoginIsRefusedAndNothingIsProven) {
  const auto& c = GetParam();
  Harness h;
  h.start();
  auto ca = h.make_key("machine", c.ca_type);
  auto user = h.make_key("user");
  auto cert = h.sign(ca, user, c.options);
  if (c.tamper) tamper_with(cert);
  auto r = run_command(h.ssh_command("-o PubkeyAuthentication=yes -o IdentitiesOnly=yes -i " + user.string() +
                                     " -o CertificateFile=" + cert.string() + " -T qs@127.0.0.1"));
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
  EXPECT_EQ(count_lines(h.log_lines(), "certificate"), 0u);
}

INSTANTIATE_TEST_SUITE_P(JumpHost, CertificateRefusals,
                         ::testing::Values(CertCase{"expired", "ed25519", "-V -2h:-1h", false},
                                           CertCase{"not_yet_valid", "ed25519", "-V +1h:+2h", false},
                                           CertCase{"host_certificate", "ed25519", "-h -V -5m:+1h", false},
                                           CertCase{"ecdsa_signed", "ecdsa", "-V -5m:+1h", false},
                                           CertCase{"rsa_signed", "rsa", "-V -5m:+1h", false},
                                           CertCase{"changed_after_signing", "ed25519", "-V -5m:+1h", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JumpHost, CertificateLoginWorksUnderAnyUserName) {
  Harness h;
  h.start();
  auto ca = h.make_key("machine");
  auto user = h.make_key("user");
  h.sign(ca, user, "-V always:forever");
  std::string id = h.daemon_id(ca);
  for (std::string login : {"qs", "someone-else"}) {
    auto r = run_command(h.ssh_command("-T -i " + user.string() + " " + login + "@127.0.0.1"));
    EXPECT_EQ(r.status, 1) << login << ": " << r.err;
  }
  auto lines = h.log_lines();
  EXPECT_EQ(count_lines(lines, ": certificate test id for daemon " + id), 2u) << ::testing::PrintToString(lines);
}

TEST(JumpHost, PlainKeyWorksOnlyForEnroll) {
  Harness h;
  h.start();
  auto key = h.make_key("user");
  for (std::string login : {"Enroll", "qs"}) {
    auto start = std::chrono::steady_clock::now();
    auto r = run_command(h.ssh_command("-T -i " + key.string() + " " + login + "@127.0.0.1"));
    EXPECT_EQ(r.status, 255) << login;
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
    // The refusal of the signed attempt waits for the rejection delay.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2500ms) << login;
  }
  EXPECT_TRUE(h.log_lines().empty());
}

TEST(JumpHost, ConnectAndCloseLogsOneSessionErrorAndServingGoesOn) {
  Harness h;
  h.start();
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), h.port});
  }
  ASSERT_TRUE(h.wait_for_log("WARN quillstream_relay: session error: "));
  auto key = h.make_key("user");
  auto r = run_command(h.ssh_command("-T -i " + key.string() + " enroll@127.0.0.1"));
  EXPECT_EQ(r.out, banner_for(h));
  auto lines = h.log_lines();
  EXPECT_EQ(count_lines(lines, "session error"), 1u) << ::testing::PrintToString(lines);
}

TEST(JumpHost, ExecRequestsFollowedAtOnceByEofAreEachAnswered) {
  // One SSH connection with many session channels; on each, the exec request
  // and the client's EOF go out back to back, while the relay is busy
  // answering the channels before it. Every request must get its answer:
  // the error line, exit status 1, EOF and close.
  Harness h;
  h.start();
  auto key_path = h.make_key("user");
  ssh_session s = ssh_new();
  ASSERT_NE(s, nullptr);
  int port = h.port;
  int no = 0;
  ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, "enroll");
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ASSERT_EQ(ssh_connect(s), SSH_OK) << ssh_get_error(s);
  ssh_key key = nullptr;
  ASSERT_EQ(ssh_pki_import_privkey_file(key_path.c_str(), nullptr, nullptr, nullptr, &key), SSH_OK);
  ASSERT_EQ(ssh_userauth_publickey(s, nullptr, key), SSH_AUTH_SUCCESS) << ssh_get_error(s);
  ssh_key_free(key);

  constexpr int kChannels = 300;
  const std::string token = "quillstream" + std::string(32, 'a');
  std::vector<ssh_channel> channels;
  for (int i = 0; i < kChannels; ++i) {
    ssh_channel c = ssh_channel_new(s);
    ASSERT_EQ(ssh_channel_open_session(c), SSH_OK) << ssh_get_error(s);
    channels.push_back(c);
  }
  ssh_set_blocking(s, 0);
  for (int i = 0; i < kChannels; ++i) {
    ASSERT_NE(ssh_channel_request_exec(channels[i], token.c_str()), SSH_ERROR) << ssh_get_error(s);
    ASSERT_NE(ssh_channel_send_eof(channels[i]), SSH_ERROR) << ssh_get_error(s);
    // Paced at about the relay's answering speed, in varying steps, so that
    // requests keep arriving while earlier answers go out.
    std::this_thread::sleep_for(std::chrono::microseconds(50 * (i % 8)));
  }
  ssh_set_blocking(s, 1);

  // The in-process relay has no transport, so every enrollment fails at once
  // with the same line.
  const std::string expected = "quillstream-relay: the relay has no peer-to-peer endpoint\n";
  std::vector<std::string> wrong;
  for (int i = 0; i < kChannels; ++i) {
    ssh_channel c = channels[i];
    std::string err;
    char buf[256];
    for (;;) {
      int n = ssh_channel_read_timeout(c, buf, sizeof buf, 1, 20000);
      if (n <= 0) break;
      err.append(buf, static_cast<std::size_t>(n));
    }
    int status = ssh_channel_get_exit_status(c);
    if (status != 1 || err != expected)
      wrong.push_back("channel " + std::to_string(i) + ": status " + std::to_string(status) + ", stderr " + err);
    ssh_channel_free(c);
  }
  ssh_disconnect(s);
  ssh_free(s);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << kChannels << " requests went unanswered; first: "
                             << wrong.front();
  // Every request reached the hook: the first few are logged one by one,
  // the rest told as a count when the connection ends.
  ASSERT_TRUE(h.wait_for_log("more enrollment requests (exec, scp, sftp) not logged one by one"));
  std::size_t told = count_lines(h.log_lines(), ": exec enrollment quillstreama");
  for (const auto& line : h.log_lines()) {
    auto at = line.find(" more enrollment requests (exec, scp, sftp) not logged one by one");
    if (at == std::string::npos) continue;
    auto start = line.rfind(' ', at - 1) + 1;
    told += std::stoul(line.substr(start, at - start));
  }
  EXPECT_EQ(count_lines(h.log_lines(), ": exec enrollment quillstreama"), log::LogBudget::kFirstLines);
  EXPECT_EQ(told, static_cast<std::size_t>(kChannels));
}

// Runs `ssh -N -L ...` with one local port per target id.
std::unique_ptr<Background> local_forwards(Harness& h, const std::filesystem::path& key,
                                           const std::vector<std::pair<unsigned short, std::string>>& fwd) {
  std::string args = "-N -o ExitOnForwardFailure=no -i " + key.string();
  for (auto& [port, id] : fwd) args += " -L " + std::to_string(port) + ":" + id + ":22";
  return std::make_unique<Background>(h.ssh_command(args + " qs@127.0.0.1"));
}

TEST(JumpHost, PendingDialDoesNotHoldUpOtherForwards) {
  Harness h;
  h.start(16, 4096, 4s);
  auto [ca, user, id] = h.prove();
  h.dialer->add(id, h.start_echo());
  unsigned short hang_port = Harness::free_port();
  unsigned short echo_port = Harness::free_port();
  auto ssh = local_forwards(h, user, {{hang_port, id}, {echo_port, id}});
  ASSERT_EQ(tcp_exchange(echo_port, "warm", 4, 10000), "warm");
  h.dialer->hang(id);
  std::thread stuck([&] { tcp_exchange(hang_port, "x", 1, 6000); });
  std::this_thread::sleep_for(300ms);
  // The same connection's open forward keeps flowing while the dial waits.
  {
    std::lock_guard lk(h.dialer->m);
    h.dialer->hanging.clear();
  }
  // Well within the 4 s that the other dial waits.
  EXPECT_EQ(tcp_exchange(echo_port, "while waiting", 13, 3000), "while waiting");
  stuck.join();
  EXPECT_TRUE(h.wait_for_log("failed: deadline elapsed"));
}

TEST(JumpHost, PendingDialIsGivenUpWhenTheConnectionEnds) {
  Harness h;
  h.start(16, 4096, 2s);
  auto [ca, user, id] = h.prove();
  h.dialer->hang(id);
  auto ssh = std::make_unique<Background>(h.ssh_command("-i " + user.string() + " -W " + id + ":22 qs@127.0.0.1"));
  ASSERT_TRUE(h.wait_for_log(": certificate test id for daemon " + id));
  std::this_thread::sleep_for(500ms);
  ssh->stop();
  // Twice the dial's deadline: nobody is left to tell, so nothing is logged.
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(count_lines(h.log_lines(), "WARN"), 0u) << ::testing::PrintToString(h.log_lines());
  // A dial whose client stays still runs out of time and says so.
  auto r = run_command(h.ssh_command("-i " + user.string() + " -W " + id + ":22 qs@127.0.0.1", "VERBOSE"));
  EXPECT_NE(r.err.find("open failed: connect failed"), std::string::npos) << r.err;
  EXPECT_EQ(count_lines(h.log_lines(), "failed: deadline elapsed"), 1u);
}

TEST(JumpHost, CountsStayWithTheConnectionUntilItEnds) {
  Harness h;
  h.start(2, 4096);
  auto [ca, user, id] = h.prove();
  h.dialer->add(id, h.start_echo());
  unsigned short port = Harness::free_port();
  auto ssh = local_forwards(h, user, {{port, id}});
  // Two forwards one after the other: both admitted, both closed again.
  EXPECT_EQ(tcp_exchange(port, "one", 3, 10000), "one");
  EXPECT_EQ(tcp_exchange(port, "two", 3, 10000), "two");
  auto ip = boost::asio::ip::make_address("127.0.0.1");
  EXPECT_TRUE(eventually([&] { return h.limits->count_for(ip) == 2; }));
  // The third is refused although nothing is open any more.
  EXPECT_EQ(tcp_exchange(port, "three", 5, 3000), "");
  EXPECT_EQ(h.limits->active.load(), 2u);
  // Another connection from the same address shares the count.
  auto key2 = h.make_key("user2");
  h.sign(ca, key2);
  auto r = run_command(
      h.ssh_command("-i " + key2.string() + " -W " + id + ":22 qs@127.0.0.1", "VERBOSE"));
  EXPECT_NE(r.err.find("open failed: resource shortage"), std::string::npos) << r.err;
  // All counts come back when the SSH connection ends.
  ssh->stop();
  EXPECT_TRUE(eventually([&] { return h.limits->active.load() == 0 && h.limits->count_for(ip) == 0; }));
  std::lock_guard lk(h.limits->by_ip_mutex);
  EXPECT_TRUE(h.limits->by_ip.empty());
}

// A forward whose machine connection is still delivering when the SSH
// connection ends keeps its count until that delivery ends; the forwards
// that had ended give theirs back with the connection.
TEST(JumpHost, CountsOfForwardsStillDeliveringComeBackWhenEachEnds) {
  Harness h;
  h.start(3, 4096);
  auto [ca, user, id] = h.prove();
  h.dialer->add(id, h.start_echo());
  auto ip = boost::asio::ip::make_address("127.0.0.1");
  unsigned short port = Harness::free_port();
  auto ssh = local_forwards(h, user, {{port, id}});
  // The first forward ends and its machine connection is gone; the next
  // two end while their machine connections still deliver.
  EXPECT_EQ(tcp_exchange(port, "one", 3, 10000), "one");
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(h.dialer->m);
    return h.dialer->closes.size() == 1;
  }));
  h.dialer->keep_delivering(id);
  EXPECT_EQ(tcp_exchange(port, "two", 3, 10000), "two");
  EXPECT_EQ(tcp_exchange(port, "six", 3, 10000), "six");
  EXPECT_TRUE(eventually([&] { return h.dialer->deliveries_held() == 2; }));
  EXPECT_EQ(h.limits->count_for(ip), 3u);
  ssh->stop();
  // The ended forward's count came back with the connection, the two still
  // delivering hold theirs: another connection from the address gets one
  // forward, and a refusal for the next.
  EXPECT_TRUE(eventually([&] { return h.limits->count_for(ip) == 2; }));
  EXPECT_EQ(h.limits->active.load(), 2u);
  auto key2 = h.make_key("user2");
  h.sign(ca, key2);
  unsigned short port2 = Harness::free_port();
  auto ssh2 = local_forwards(h, key2, {{port2, id}});
  EXPECT_EQ(tcp_exchange(port2, "three", 5, 10000), "three");
  EXPECT_EQ(tcp_exchange(port2, "four", 4, 3000), "");
  EXPECT_EQ(h.limits->count_for(ip), 3u);
  // Once the deliveries end, their counts come back one each; the second
  // connection still holds its one.
  h.dialer->end_deliveries();
  EXPECT_TRUE(eventually([&] { return h.limits->count_for(ip) == 1; }));
  EXPECT_EQ(h.limits->active.load(), 1u);
  ssh2->stop();
  EXPECT_TRUE(eventually([&] { return h.limits->active.load() == 0 && h.limits->count_for(ip) == 0; }));
  std::lock_guard lk(h.limits->by_ip_mutex);
  EXPECT_TRUE(h.limits->by_ip.empty());
}

// Keys that are refused, then a good certificate. OpenSSH offers the user's
// plain key (refused too: it is not a certificate) right before the
// certificate loaded with it. The tenth refused attempt ends the connection.
struct AttemptCase {
  const char* name;
  int strangers;  // keys nobody knows, offered first
  bool logged_in;
};

void PrintTo(const AttemptCase& c, std::ostream* os) { *os << c.name; }

class AuthAttempts : public ::testing::TestWithParam<AttemptCase> {};

std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  return out;
}

TEST_P(AuthAttempts, TenRefusedAttemptsEndTheConnection) {
  const auto& c = GetParam();
  Harness h;
  // No rejection delay, or ten refusals would take half a minute.
  h.start(16, 4096, 20s, [](ssh::Settings& s) { s.auth_rejection_delay = 0ms; });
  auto [ca, user, id] = h.prove();
  std::string args = "-v -T -o IdentitiesOnly=yes";
  for (int i = 0; i < c.strangers; ++i) args += " -i " + h.make_key("stranger" + std::to_string(i)).string();
  args += " -i " + user.string();
  auto r = run_command(h.ssh_command(args + " qs@127.0.0.1", "DEBUG"));
  // Every plain key passes the unsigned query and is refused when signed.
  std::size_t refused = 0;
  bool certificate_accepted = false;
  for (auto& line : lines_with(r.err, "debug1: Server accepts key: ")) {
    if (line.find("CERT") == std::string::npos)
      ++refused;
    else
      certificate_accepted = true;
  }
  EXPECT_EQ(refused, std::min<std::size_t>(c.strangers + 1, 10)) << r.err;
  EXPECT_EQ(certificate_accepted, c.logged_in) << r.err;
  EXPECT_EQ(r.err.find("Authenticated to") != std::string::npos, c.logged_in) << r.err;
  if (c.logged_in) {
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, banner_for(h));
  } else {
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Refusals are not logged, and the ended connection is no session error.
  auto lines = h.log_lines();
  EXPECT_EQ(count_lines(lines, "WARN"), 0u) << ::testing::PrintToString(lines);
  EXPECT_EQ(count_lines(lines, ": certificate test id for daemon " + id), c.logged_in ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(JumpHost, AuthAttempts,
                         ::testing::Values(AttemptCase{"certificate_is_the_tenth_attempt", 8, true},
                                           AttemptCase{"tenth_refusal_comes_first", 9, false},
                                           AttemptCase{"twelve_strangers", 12, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// An idle SSH connection is closed by the server once its inactivity timeout
// has passed, and an idle forward on it ends with its connection.
TEST(JumpHost, IdleConnectionIsClosedAndItsForwardEnds) {
  Harness h;
  h.start(16, 4096, 20s, [](ssh::Settings& s) { s.inactivity_timeout = 1s; });
  auto [ca, user, id] = h.prove();
  h.dialer->add(id, h.start_echo());
  unsigned short local = Harness::free_port();
  CommandResult r;
  // `timeout` only bounds a relay that never closes the connection.
  std::thread ssh([&] { r = run_command("timeout 60 " + forward_command(h, user, local, id)); });
  // One forward, silent after its first exchange, held open by this socket.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  bool connected = connect_local(sock, local);
  std::string got(2, '\0');
  if (connected) {
    boost::system::error_code ec;
    boost::asio::write(sock, boost::asio::buffer(std::string("hi")), ec);
    boost::asio::read(sock, boost::asio::buffer(got), ec);
  }
  ssh.join();
  EXPECT_TRUE(connected) << r.err;
  EXPECT_EQ(got, "hi");
  // The server ended the connection: ssh reports it lost (not the 124 of `timeout`).
  EXPECT_EQ(r.status, 255) << r.err;
  expect_one_closed_forward(h, id);
  auto ip = boost::asio::ip::make_address("127.0.0.1");
  EXPECT_TRUE(eventually([&] { return h.limits->active.load() == 0 && h.limits->count_for(ip) == 0; }));
}

// The machine sends more than a whole SSH window and ends its stream at
// once: every byte reaches the client, then the end; one INFO line.
TEST(JumpHost, MachineDataRightBeforeItsEndReachesTheClientWhole) {
  Harness h;
  h.start();
  auto [ca, user, id] = h.prove();
  std::string blob(5 * 1024 * 1024 + 123, '\0');
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>((i * 7919) >> 5);
  h.dialer->add(id, h.start_sender(blob));
  unsigned short local = Harness::free_port();
  Background ssh(forward_command(h, user, local, id));
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  ASSERT_TRUE(connect_local(sock, local));
  // Until the client's side closes the socket, after the channel's end.
  std::string got;
  boost::system::error_code ec;
  boost::asio::read(sock, boost::asio::dynamic_buffer(got), ec);
  EXPECT_EQ(ec, boost::asio::error::eof) << ec.message();
  EXPECT_EQ(got.size(), blob.size());
  EXPECT_TRUE(got == blob);
  expect_one_closed_forward(h, id);
}

}  // namespace
}  // namespace qs::test
