// The test machine's enrollment side against the relay's exchange, joined
// in process through the transport seam.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ctime>

#include "enroll/exchange.hpp"
#include "enroll_machine.hpp"
#include "fake_machine.hpp"

namespace qs::enroll {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using testmachine::EnrollConversation;
using testmachine::EnrollMisbehaviour;
using testmachine::EnrollOptions;

// A stream whose far end is an EnrollConversation.
struct Wire {
  EnrollConversation machine;
  // Filled by `write_all` and drained by `read`, so a reply waits here until the relay asks for
  // it.
  std::vector<std::uint8_t> to_relay;
  // Kept beside the bytes so that a finished machine's last reply is still read in full before the
  // end of the stream shows.
  bool machine_finished = false;
};

class WireStream : public MachineStream {
 public:
  explicit WireStream(Wire& w) : w_(w) {}
  asio::awaitable<Result<std::size_t>> read(std::span<std::byte> buf) override {
    // Queued bytes come first; with none left, a finished machine reads as zero bytes, the end of
    // the stream, and any other one leaves the read waiting until the relay's own timer ends it.
    if (w_.to_relay.empty()) {
      if (w_.machine_finished) co_return std::size_t{0};
      co_await pause(std::nullopt);  // a silent machine
    }
    // A small buffer takes only the front of the queue and the rest stays for the next read: with
    // 10 bytes queued and room for 4, 6 remain.
    const std::size_t n = std::min(buf.size(), w_.to_relay.size());
    std::memcpy(buf.data(), w_.to_relay.data(), n);
    w_.to_relay.erase(w_.to_relay.begin(), w_.to_relay.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  asio::awaitable<Result<void>> write_all(std::span<const std::byte> data) override {
    // The machine answers inside the write itself, so its reply is already queued when the relay
    // starts to read.
    auto out = w_.machine.feed({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
    w_.to_relay.insert(w_.to_relay.end(), out.bytes.begin(), out.bytes.end());
    // Or-ing keeps the flag set: a later write whose result does not finish cannot reopen the
    // stream.
    w_.machine_finished |= out.finish;
    co_return ok();
  }
  asio::awaitable<Result<void>> finish() override { co_return ok(); }

 private:
  Wire& w_;
};

// Plays dialer and connection at once. Each object made here refers to the same `Wire`, so the
// conversation does not depend on which object is used, and the `Wire` must outlive them all.
class WireDialer : public MachineDialer, public MachineConnection {
 public:
  explicit WireDialer(Wire& w) : w_(w) {}
  asio::awaitable<Result<std::unique_ptr<MachineConnection>>> connect(const EndpointAddress&, std::string) override {
    co_return std::unique_ptr<MachineConnection>(std::make_unique<WireDialer>(w_));
  }
  asio::awaitable<Result<std::unique_ptr<MachineStream>>> open_bi() override {
    co_return std::unique_ptr<MachineStream>(std::make_unique<WireStream>(w_));
  }
  void close(std::uint64_t, std::string) override {}

 private:
  Wire& w_;
};

struct MachineRun {
  sshkey::Ed25519KeyPair identity = sshkey::Ed25519KeyPair::generate().value();
  sshkey::Ed25519KeyPair client = sshkey::Ed25519KeyPair::generate().value();
  EnrollOptions options;
  // The secret put in the token, held apart from `options.secret`, which the machine checks;
  // making them differ gives the wrong-secret case.
  std::vector<std::uint8_t> presented_secret = {9, 8, 7};

  MachineRun() {
    options.secret = {9, 8, 7};
    options.expires_at = 4'000'000'000;
    options.access_mode = 1;
    options.host_name = "Build-Box.example";
    options.ssh_host_key = "ssh-ed25519 AAAAhostkey";
  }

  Result<Enrollment> go() {
    EnrollOptions token_options = options;
    token_options.secret = presented_secret;
    ExchangeRequest req;
    req.relay_public = "relay.example:2222";
    req.relay_known_hosts_line = "[relay.example]:2222 ssh-ed25519 AAAArelay";
    req.token = testmachine::enroll_token(identity.public_key(), {}, token_options);
    req.public_key_text = sshkey::public_key_text(sshkey::kEd25519, sshkey::ed25519_public_blob(client.public_key()), "");
    req.label = "enroll@127.0.0.1 AbCdEfGh";
    // Bounds the silent case, where the read would otherwise wait on.
    req.timings.read = 100ms;
    Wire wire{EnrollConversation(identity, options), {}, false};
    WireDialer dialer(wire);
    // Declared last and so destroyed first, before the dialer and the wire that the exchange
    // refers to.
    asio::io_context io;
    return run_to_end(io, exchange_with_machine(dialer, std::move(req)));
  }
};

TEST(TestMachine, SignsAVerifiableUserCertificate) {
  MachineRun run;
  const auto before = static_cast<std::uint64_t>(std::time(nullptr));
  auto r = run.go();
  ASSERT_TRUE(r.ok()) << r.error().one_line();
  const Enrollment& e = r.value();
  // Build-Box.example is put in lower case and loses the part after its dot.
  EXPECT_EQ(e.alias, "build-box");

  auto line = sshkey::parse_public_key_text(e.files[0].content);
  ASSERT_TRUE(line.ok()) << line.error().one_line();
  auto cert = sshkey::parse_certificate(line->blob);
  ASSERT_TRUE(cert.ok()) << cert.error().one_line();
  EXPECT_TRUE(sshkey::verify(*cert).ok());
  EXPECT_EQ(cert->cert_type, sshkey::kUserCert);
  EXPECT_EQ(cert->principals, std::vector<std::string>{"qs@relay.example:2222"});
  EXPECT_EQ(cert->key_blob, sshkey::ed25519_public_blob(run.client.public_key()));
  EXPECT_EQ(sshkey::ed25519_signature_key(*cert).value(), run.identity.public_key());
  EXPECT_LE(cert->valid_after, before);
  EXPECT_GE(cert->valid_before, before + 365 * 86400);
  // 365 * 86400 is 31536000 seconds, one year; the 5 extra allow for time passing between reading
  // the clock above and signing.
  EXPECT_LE(cert->valid_before, before + 365 * 86400 + 5);

  // The machine's public key in hex, two digits a byte, stands as the host name in both
  // known_hosts and HostName, so ssh finds the pinned host key under the name it connects to.
  std::string id;
  for (auto b : run.identity.public_key()) id += fmt::format("{:02x}", b);
  EXPECT_EQ(e.files[1].content, id + " ssh-ed25519 AAAAhostkey\n[relay.example]:2222 ssh-ed25519 AAAArelay\n");
  EXPECT_NE(e.files[2].content.find("Host build-box.quillstream\n"), std::string::npos);
  EXPECT_NE(e.files[2].content.find("  ProxyCommand ssh -o CertificateFile=~/.ssh/quillstream/build-box/cert.pub"
                                    " -o UserKnownHostsFile=~/.ssh/quillstream/build-box/known_hosts"
                                    " -W %h:%p ssh://qs@relay.example:2222\n"),
            std::string::npos);
  EXPECT_NE(e.files[2].content.find("  HostName " + id + "\n"), std::string::npos);
  EXPECT_NE(e.summary.find("read-only"), std::string::npos);
}

TEST(TestMachine, RefusalsAndMisbehaviours) {
  struct Case {
    const char* what;
    EnrollMisbehaviour m;
    bool wrong_secret;
    std::string text;
  } cases[] = {
      {"wrong secret", EnrollMisbehaviour::None, true, "the machine refused the token: the enrollment secret does not match"},
      {"rejected", EnrollMisbehaviour::Rejected, false, "the machine refused the token: enrollment refused by the test machine"},
      {"error", EnrollMisbehaviour::Error, false, "the machine refused to sign the key: signing refused by the test machine"},
      {"unexpected", EnrollMisbehaviour::Unexpected, false, "unexpected reply from the machine: pong"},
      {"oversized", EnrollMisbehaviour::Oversized, false, "frame of 1048577 bytes exceeds the 1048576 byte limit"},
      {"silent", EnrollMisbehaviour::Silent, false, "the machine did not answer in time"},
      {"close", EnrollMisbehaviour::Close, false, "the machine closed the connection before answering"},
  };
  for (const auto& c : cases) {
    MachineRun run;
    run.options.misbehaviour = c.m;
    // Only the token's secret changes, so the machine still holds {9, 8, 7} and refuses.
    if (c.wrong_secret) run.presented_secret = {1, 2, 3};
    auto r = run.go();
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().one_line(), c.text) << c.what;
  }
  // Kept out of the table because only the start of this text is compared, not the whole of it.
  MachineRun damaged;
  damaged.options.misbehaviour = EnrollMisbehaviour::Damaged;
  auto r = damaged.go();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().one_line().rfind("capnp: ", 0), 0u) << r.error().one_line();
}

}  // namespace
}  // namespace qs::enroll
