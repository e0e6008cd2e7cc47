/*
 * Runs the enrollment exchange against a scripted machine and checks the requests sent, the files
 * built and the text of each failure. A Session holds the ticket fields, the machine's script and
 * the request. A test adjusts these first, then go() makes the token and runs the exchange to its
 * end, and afterwards the machine's record and requests() show what was sent. Replies are built as
 * frames and placed in the script's reads, whole, joined or cut up. The last tests call the alias
 * and file building functions directly, without a machine.
 */
#include "enroll/exchange.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <capnp/serialize.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "enroll/summary.hpp"
#include "fake_machine.hpp"
#include "ticket_fixture.hpp"

namespace qs::enroll {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr std::string_view kRelayLine = "[relay.example]:2222 ssh-ed25519 AAAArelay";

// The callback picks the union member on a fresh root, and encode_frame adds the framing. Tests
// write frame bytes by hand only where they need a malformed one.
std::vector<std::uint8_t> reply_frame(const std::function<void(schema::MachineMessage::Builder)>& fill) {
  capnp::MallocMessageBuilder b;
  fill(b.initRoot<schema::MachineMessage>());
  auto f = encode_frame(b);
  EXPECT_TRUE(f.ok());
  return f.value();
}

std::vector<std::uint8_t> hello_ok() {
  return reply_frame([](auto m) { m.initHelloOk(); });
}
std::vector<std::uint8_t> session_event() {
  return reply_frame([](auto m) { m.initSessionEvent(); });
}

// The certificate has spaces and blank lines around it and the host name has capitals and a
// domain, so that trimming and alias rules show in the results. The last number is midnight UTC on
// 2026-12-17, the date expected in the summary.
SshCertReply sample_reply() {
  return {"Web-01.lan", "ED25519 SHA256:abc", "  ssh-ed25519-cert-v01@openssh.com AAAAcert  \n\n",
          "web-01 ssh-ed25519 AAAAmachine", "Host web.quillstream\n  ProxyJump qs@relay.example:2222\n",
          AccessMode::ReadOnly, 1'797'465'600};
}

std::vector<std::uint8_t> cert_frame(const SshCertReply& r) {
  return reply_frame([&](auto m) {
    auto c = m.initSshCert();
    c.setReserved0("cert");
    c.setHostName(r.host_name);
    c.setKeyDescription(r.key_description);
    c.setCertificate(r.certificate);
    c.setMachineKnownHosts(r.machine_known_hosts);
    c.setSshConfig(r.ssh_config);
    // The cast carries the number over, so both enums must number their modes alike.
    c.setAccessMode(static_cast<schema::AccessMode>(r.access_mode));
    c.setValidUntil(r.valid_until);
  });
}

std::vector<std::uint8_t> join(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Session {
  TicketSpec ticket_fields = default_spec();
  MachineScript machine;
  ExchangeRequest request;

  Session() {
    request.relay_public = "relay.example:2222";
    request.relay_known_hosts_line = std::string(kRelayLine);
    request.public_key_text = std::string("ssh-ed25519 AAAAclient");
    request.label = "enroll@127.0.0.1 AbCdEfGh";
    // Short limits let the hanging cases end within about a second. Tests that script delays rely
    // on these values: a gap must stay under 200 ms to count as in time.
    request.timings.connect = 200ms;
    request.timings.read = 200ms;
    request.timings.overall = 1s;
    // The clock stands exactly at the ticket's expiry, which still counts as valid.
    request.now_seconds = [] { return std::optional<std::uint64_t>(1'800'000'000); };
    ticket_fields.expires_at = 1'800'000'000;
  }

  // The token is made only now, so changes to ticket_fields after construction take effect, while
  // a token set by the test is kept. The request is moved away, so a Session serves for one run; a
  // second exchange needs a second Session.
  Result<Enrollment> go() {
    if (request.token.empty()) request.token = token_of(ticket_fields);
    asio::io_context io;
    FakeDialer dialer(machine);
    return run_to_end(io, exchange_with_machine(dialer, std::move(request)));
  }

  // Two lowercase digits for each byte, as the connection errors print the machine's id.
  std::string id_hex() const {
    std::string s;
    for (auto b : ticket_fields.id) s += fmt::format("{:02x}", b);
    return s;
  }

  // The requests the relay wrote, decoded.
  std::vector<std::unique_ptr<ReceivedFrame>> requests() {
    std::vector<std::unique_ptr<ReceivedFrame>> out;
    // Works on a copy, so the record in machine stays whole and the method can be called again.
    auto buf = machine.written;
    for (;;) {
      auto t = take_frame(buf);
      auto* f = std::get_if<std::unique_ptr<ReceivedFrame>>(&t);
      // Anything but a complete frame ends the loop. The check on buf below then fails if a
      // partial frame or stray bytes were left over.
      if (!f) break;
      out.push_back(std::move(*f));
    }
    EXPECT_TRUE(buf.empty());
    return out;
  }
};

TEST(Exchange, SuccessSendsBothRequestsAndBuildsTheFiles) {
  Session run;
  // Holds a zero and a non-ASCII byte, so a secret handled as text would not arrive intact.
  run.ticket_fields.secret = {0, 1, 2, 0xff};
  run.ticket_fields.access_mode = 1;
  run.ticket_fields.direct_addresses = {"127.0.0.1:4433", "[::1]:4433"};
  // All three frames arrive in one read, so the exchange must take them apart and pass over the
  // first two to reach the certificate.
  run.machine.reads = {bytes_after(join({hello_ok(), session_event(), cert_frame(sample_reply())}))};
  auto r = run.go();
  ASSERT_TRUE(r.ok()) << r.error().one_line();

  EXPECT_EQ(run.machine.alpn, "quillstream/0");
  ASSERT_TRUE(run.machine.dialed);
  EXPECT_EQ(run.machine.dialed->direct_addresses.size(), 2u);
  EXPECT_TRUE(run.machine.finished);
  EXPECT_EQ(run.machine.closed, (std::pair<std::uint64_t, std::string>{0, "done"}));

  auto reqs = run.requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto hello = reqs[0]->reader().getRoot<schema::ClientMessage>();
  ASSERT_TRUE(hello.isHello());
  auto secret = hello.getHello().getCredential().getSecret();
  EXPECT_EQ(std::vector<std::uint8_t>(secret.begin(), secret.end()), run.ticket_fields.secret);
  EXPECT_EQ(std::string(hello.getHello().getClient().getDescription().cStr()),
            "relay enrollment for enroll@127.0.0.1 AbCdEfGh");
  auto sign = reqs[1]->reader().getRoot<schema::ClientMessage>();
  ASSERT_TRUE(sign.isSign());
  EXPECT_EQ(sign.getSign().getAccessMode(), schema::AccessMode::READ_ONLY);
  EXPECT_EQ(std::string(sign.getSign().getPublicKey().cStr()), "ssh-ed25519 AAAAclient");
  EXPECT_EQ(std::string(sign.getSign().getLabel().cStr()), "enroll@127.0.0.1 AbCdEfGh");
  // The principal is "qs@" in front of relay_public, the same address the ProxyJump line uses.
  EXPECT_EQ(std::string(sign.getSign().getPrincipal().cStr()), "qs@relay.example:2222");
  EXPECT_EQ(sign.getSign().getValidityDays(), 365u);

  const Enrollment& e = r.value();
  EXPECT_EQ(e.alias, "web-01");
  // The certificate is trimmed and given one newline. In known_hosts the machine's line comes
  // before the relay's. The config already ends in a newline and stays as it is.
  EXPECT_EQ(e.files, (std::vector<EnrollFile>{
                         {"cert.pub", "ssh-ed25519-cert-v01@openssh.com AAAAcert\n"},
                         {"known_hosts", "web-01 ssh-ed25519 AAAAmachine\n" + std::string(kRelayLine) + "\n"},
                         {"config", "Host web.quillstream\n  ProxyJump qs@relay.example:2222\n"},
                     }));
  EXPECT_EQ(e.summary, render_enroll_summary("Web-01.lan", "web-01", "ED25519 SHA256:abc", "read-only", "2026-12-17"));
}

TEST(Exchange, FramesAfterTheCertificateAreDropped) {
  Session run;
  // A length header, low byte first: 0x00100001 is 1048577, one over the frame limit. Reading it
  // would fail the exchange, so success shows that decoding stops at the certificate.
  std::vector<std::uint8_t> oversized = {0x01, 0x00, 0x10, 0x00};
  run.machine.reads = {bytes_after(join({cert_frame(sample_reply()), hello_ok(), oversized}))};
  EXPECT_TRUE(run.go().ok());
}

TEST(Exchange, RepliesSplitAcrossReadsAndSlowButSteadyMachines) {
  Session run;
  auto all = join({hello_ok(), cert_frame(sample_reply())});
  // One byte for each read cuts the frames at every possible place, inside the length header as
  // well as the body.
  for (auto b : all) run.machine.reads.push_back(bytes_after({b}));
  EXPECT_TRUE(run.go().ok());

  // Each read gets its own timeout: three gaps of 120 ms against 200 ms.
  Session slow;
  // The gaps add up to 360 ms, which would break a 200 ms limit shared by all reads but fits the
  // overall 1 s.
  slow.machine.reads = {bytes_after(hello_ok(), 120ms), bytes_after(session_event(), 120ms),
                        bytes_after(cert_frame(sample_reply()), 120ms)};
  EXPECT_TRUE(slow.go().ok());
}

// A machine that keeps sending replies to be skipped, each within the read
// timeout, or that never takes the requests, is given up at the overall
// deadline; nothing of the exchange is left running (the run ends).
TEST(Exchange, TheWholeExchangeHasADeadline) {
  struct Case {
    const char* what;
    std::function<void(Session&)> setup;
  };
  const Case cases[] = {
      {"trickling machine",
       [](Session& r) {
         // The script lasts 4 s, but each 100 ms gap is within the read limit, so only the overall
         // 1 s can end it.
         for (int i = 0; i < 40; ++i) r.machine.reads.push_back(bytes_after(session_event(), 100ms));
       }},
      {"requests never taken", [](Session& r) { r.machine.write_hangs = true; }},
      {"connect and reads each within their limits",
       [](Session& r) {
         // Each read takes 150 ms of its 200 ms, but the two need 300 ms against 250 ms overall.
         r.request.timings.overall = 250ms;
         r.machine.reads = {bytes_after(hello_ok(), 150ms), bytes_after(cert_frame(sample_reply()), 150ms)};
       }},
  };
  for (const auto& c : cases) {
    Session run;
    c.setup(run);
    const auto started = std::chrono::steady_clock::now();
    auto r = run.go();
    ASSERT_FALSE(r.ok()) << c.what;
    // This text differs from that of a read timeout, so it shows which of the limits struck.
    EXPECT_EQ(r.error().one_line(), "the machine did not finish the enrollment in time") << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << c.what;
    EXPECT_FALSE(run.machine.finished) << c.what;
  }
}

TEST(Exchange, ExpiryIsStrict) {
  // A token expires only once the clock is past expires_at: 1000 is valid at 1000 and expired at
  // 1001. Zero is an ordinary time, not "no expiry", and without a clock reading the token is
  // accepted.
  struct Case {
    std::uint64_t expires_at;
    std::optional<std::uint64_t> now;
    bool expired;
  } cases[] = {
      {1000, 1000, false}, {1000, 1001, true}, {1000, 999, false}, {0, 0, false}, {0, 1, true}, {5, std::nullopt, false},
  };
  for (const auto& c : cases) {
    Session run;
    run.ticket_fields.expires_at = c.expires_at;
    run.request.now_seconds = [now = c.now] { return now; };
    run.machine.reads = {bytes_after(cert_frame(sample_reply()))};
    auto r = run.go();
    if (c.expired) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().one_line(),
                "this enrollment token has expired; run `quillstream enroll` on the machine again");
      // Expiry is checked before dialing, so the machine never hears of an expired token.
      EXPECT_EQ(run.machine.connects, 0);
    } else {
      EXPECT_TRUE(r.ok()) << c.expires_at;
    }
  }
}

TEST(Exchange, EveryFailureText) {
  struct Case {
    const char* what;
    std::function<void(Session&)> setup;
    // Takes the Session because some texts contain the ticket's id. It is called after the run,
    // which is fine since go() moves the request but not ticket_fields.
    std::function<std::string(Session&)> text;
    int frames_written;  // -1: the machine is not contacted
  };
  // Both helpers capture by value, because the functions they return outlive the arguments.
  auto fixed = [](std::string s) { return [s](Session&) { return s; }; };
  auto replies = [](std::vector<std::uint8_t> b) {
    return [b](Session& r) { r.machine.reads = {bytes_after(b)}; };
  };
  // The frame counts pin the order of steps. A bad token stops before dialing, and failures to
  // connect, open or write leave 0 frames. The key's error surfaces only after the hello is
  // written, hence 1. Replies are read once both requests are out, so even a refused token shows
  // 2. In the base32 case the position leaves out the prefix: 41 valid letters fill 0 to 40, and
  // the "1" is at 41.
  const Case cases[] = {
      {"not a token", [](Session& r) { r.request.token = "hello"; },
       fixed("not a quillstream enrollment token: wrong prefix, expected quillstream"), -1},
      {"bad base32", [](Session& r) { r.request.token = "quillstream" + std::string(41, 'a') + "1"; },
       fixed("not a quillstream enrollment token: invalid symbol at 41"), -1},
      {"malformed", [](Session& r) { r.request.token = "quillstreamaaaaaaaa"; },
       fixed("not a quillstream enrollment token: verification failed: malformed quillstream ticket"), -1},
      {"connect deadline", [](Session& r) { r.machine.connect_hangs = true; },
       [](Session& r) { return "the machine " + r.id_hex() + " is not reachable right now"; }, 0},
      {"connect fails", [](Session& r) { r.machine.connect_error = "handshake failed"; },
       [](Session& r) { return "connecting to " + r.id_hex() + ": handshake failed"; }, 0},
      {"open fails", [](Session& r) { r.machine.open_error = "connection lost"; }, fixed("connection lost"), 0},
      {"write fails", [](Session& r) { r.machine.write_error = "stream reset"; }, fixed("stream reset"), 0},
      {"key cannot be written", [](Session& r) { r.request.public_key_text = Error("unknown key type"); },
       fixed("encoding public key: unknown key type"), 1},
      {"no answer", [](Session& r) { r.machine.reads = {read_hangs()}; },
       fixed("the machine did not answer in time"), 2},
      {"answer too late", [](Session& r) { r.machine.reads = {bytes_after(hello_ok(), 300ms)}; },
       fixed("the machine did not answer in time"), 2},
      {"read fails", [](Session& r) { r.machine.reads = {read_fails("reset by peer")}; },
       fixed("reading from the machine: reset by peer"), 2},
      {"closed early", [](Session& r) { r.machine.reads = {bytes_after(hello_ok()), read_ends()}; },
       fixed("the machine closed the connection before answering"), 2},
      {"rejected", replies(reply_frame([](auto m) { m.setRejected("bad secret"); })),
       fixed("the machine refused the token: bad secret"), 2},
      {"error", replies(join({hello_ok(), reply_frame([](auto m) { m.setError("not allowed"); })})),
       fixed("the machine refused to sign the key: not allowed"), 2},
      {"unexpected", replies(reply_frame([](auto m) { m.initPong(); })),
       fixed("unexpected reply from the machine: pong"), 2},
      {"oversized frame", replies({0x01, 0x00, 0x10, 0x00}),
       fixed("frame of 1048577 bytes exceeds the 1048576 byte limit"), 2},
  };
  for (const auto& c : cases) {
    Session run;
    c.setup(run);
    auto r = run.go();
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().one_line(), c.text(run)) << c.what;
    if (c.frames_written < 0) {
      EXPECT_EQ(run.machine.connects, 0) << c.what;
    } else {
      EXPECT_EQ(static_cast<int>(run.requests().size()), c.frames_written) << c.what;
    }
    // Only a successful exchange closes with a code and reason; after a failure the record stays
    // empty.
    EXPECT_FALSE(run.machine.closed) << c.what;
  }
}

TEST(Exchange, DecodeFailuresOfReplies) {
  // A reply with tag 23, and one whose body is not a message.
  capnp::MallocMessageBuilder b;
  auto m = b.initRoot<schema::MachineMessage>();
  m.initHelloOk();
  auto words = capnp::messageToFlatArray(b);
  auto bytes = words.asBytes();
  // The frame is put together by hand, a four-byte length and then the message, so that a byte
  // inside can be changed afterwards.
  std::vector<std::uint8_t> frame(4 + bytes.size());
  const auto n = static_cast<std::uint32_t>(bytes.size());
  std::memcpy(frame.data(), &n, 4);
  std::memcpy(frame.data() + 4, bytes.begin(), bytes.size());
  // The tag sits at data bytes 12-13 of the root: segment table (8 bytes),
  // root pointer (8 bytes), then the data section.
  frame[4 + 8 + 8 + 12] = 23;

  Session run;
  run.machine.reads = {bytes_after(frame)};
  auto r = run.go();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().one_line(), "Enum value or union discriminant 23 was not present in the schema.");

  Session garbage;
  // The length of 8 matches the body, so the framing is accepted and the error comes from Cap'n
  // Proto, which finds ff ff ff ff where the segment count belongs.
  garbage.machine.reads = {bytes_after({8, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0})};
  auto g = garbage.go();
  ASSERT_FALSE(g.ok());
  // Checks only that the text starts with the prefix, since the rest is the library's own wording.
  EXPECT_EQ(g.error().one_line().rfind("capnp: ", 0), 0u) << g.error().one_line();
}

TEST(Exchange, DefaultLimits) {
  ExchangeRequest request;
  EXPECT_EQ(request.timings.connect, 25s);
  EXPECT_EQ(request.timings.read, 20s);
  // Less than the sum of the parts: a full connect and one full read take 45 s, and a second full
  // read would reach 65 s, so the overall limit ends it first.
  EXPECT_EQ(request.timings.overall, 60s);
  // A frame of the largest size, 1048576 bytes, takes at least 64 such reads.
  EXPECT_EQ(kReadChunk, 16384u);
}

TEST(EnrollmentFiles, AliasRules) {
  // The name is cut at the first dot, lowercased by Unicode rules and then reduced to ASCII
  // letters, digits, "-" and "_"; "host" stands in when nothing remains. Lowercasing must come
  // before the filter, or the Kelvin sign would be dropped instead of becoming k. Some literals
  // are split in two because a hex escape would otherwise swallow following letters such as the c
  // of "code".
  struct Case {
    const char* host;
    const char* alias;
  } cases[] = {
      {"Web-01.example.com", "web-01"},
      {"db_2", "db_2"},
      {".hidden", "host"},
      {"", "host"},
      {"\xc3\x9cn\xc3\xaf" "code.lan", "ncode"},  // Ü n ï c o d e
      {"my host!", "myhost"},
      {"\xe2\x84\xaa" "ELVIN", "kelvin"},  // KELVIN SIGN lowercases to k
      {"\xc4\xb0" "STANBUL", "istanbul"},  // I WITH DOT ABOVE lowercases to i + combining dot
      {"\xff\xfe", "host"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_alias(c.host), c.alias) << c.host;
}

TEST(EnrollmentFiles, ContentsFromTheReply) {
  SshCertReply r = sample_reply();
  r.ssh_config = "";
  r.machine_known_hosts = "";
  r.valid_until = 0;
  r.access_mode = AccessMode::ReadWrite;
  // The relay line is trimmed too. An empty machine line still takes up its own line, so
  // known_hosts begins with a newline.
  auto e = build_enrollment(r, "  relay-line \n");
  ASSERT_EQ(e.files.size(), 3u);
  EXPECT_EQ(e.files[0].content, "ssh-ed25519-cert-v01@openssh.com AAAAcert\n");
  EXPECT_EQ(e.files[1].content, "\nrelay-line\n");
  EXPECT_EQ(e.files[2].content, "\n");
  // Zero is printed as a plain date, the first day of Unix time. The two escaped bytes are a
  // middle dot in UTF-8.
  EXPECT_NE(e.summary.find("read/write  \xc2\xb7  valid until 1970-01-01"), std::string::npos);

  r.ssh_config = "Host x\n\n";
  // Unlike the certificate, the config is not trimmed: a newline is added only if the text does
  // not end in one, so two stay two and none becomes one.
  EXPECT_EQ(build_enrollment(r, "l").files[2].content, "Host x\n\n");
  r.ssh_config = "Host x";
  EXPECT_EQ(build_enrollment(r, "l").files[2].content, "Host x\n");
}

}  // namespace
}  // namespace qs::enroll
