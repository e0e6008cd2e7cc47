/*
 * Checks the sending side of the scp protocol in three layers: reading one client answer, sending
 * one file, and serving a whole request. Client answers are queued in FakeChannel beforehand, and
 * ScpReceiveBuffer carries unread bytes from one wait to the next. FakeChannel reports itself gone
 * once its queue is empty, so a wait too many turns up as a failed transfer. A served request
 * checks the path, waits for the client's first zero, fetches the enrollment, sends its records,
 * and ends with exit status, eof and close even after a failure.
 */
#include <gtest/gtest.h>

#include "scp/fake_channel.hpp"
#include "scp/scp_source.hpp"

namespace qs::delivery {
namespace {

using namespace qs::testing;

const std::string kSummaryBarText = "\x1b[38;5;208m\xe2\x96\x90\x1b[0m ";

// Each call runs on a fresh io_context, so the only state carried between calls is in buf and ch.
Result<void> ack(FakeChannel& ch, ScpReceiveBuffer& buf) { return run(read_scp_ack(buf, ch)); }

TEST(ReadScpAck, ZeroIsSuccessAndLaterBytesWaitForTheNextAnswer) {
  FakeChannel ch;
  // The explicit length is needed because building a string from a plain literal stops at the
  // first NUL and would give an empty one. Both answers arrive in one event: the first call uses
  // one byte and leaves the other in buf.
  ch.inbound = {data(std::string("\0\0", 2))};
  ScpReceiveBuffer buf;
  EXPECT_TRUE(ack(ch, buf).ok());
  EXPECT_EQ(buf.bytes, std::string(1, '\0'));
  EXPECT_TRUE(ack(ch, buf).ok());
  EXPECT_EQ(ch.events_taken, 1u) << "the second answer came from the buffer";
  EXPECT_TRUE(buf.bytes.empty());
}

TEST(ReadScpAck, SkipsEmptyDataAndOtherMessagesWhileWaiting) {
  FakeChannel ch;
  ch.inbound = {other(), data(""), other(), data(std::string(1, '\0'))};
  ScpReceiveBuffer buf;
  EXPECT_TRUE(ack(ch, buf).ok());
  EXPECT_EQ(ch.events_taken, 4u);
}

TEST(ReadScpAck, AnswersThatFail) {
  struct Case {
    std::vector<ChannelEvent> inbound;
    std::string error;
  };
  // A first byte of 1 or 2 starts a report whose text runs to the newline, or to the end of what
  // has arrived. A carriage return just before the newline is dropped, but one inside the text
  // stays. Other nonzero first bytes are protocol errors. Some literals are split because the next
  // letter is a hex digit that the \x escape would swallow.
  const std::vector<Case> cases = {
      {{data("\x02word\r\nmore text")}, "scp client reported: word"},
      {{data("\x01")}, "scp client reported: "},
      {{data("\x01no newline")}, "scp client reported: no newline"},
      {{data("\x01" "a\rb\n")}, "scp client reported: a\rb"},
      {{data("\x02\xFF" "bad\n")}, "scp client reported: \xEF\xBF\xBD" "bad"},
      // Only what has already arrived counts: the rest of the line is not awaited.
      {{data("\x01" "partial"), data(" rest\n")}, "scp client reported: partial"},
      {{data("C")}, "scp protocol error"},
      {{data("\x03")}, "scp protocol error"},
      {{eof()}, "scp client went away"},
      {{closed()}, "scp client went away"},
      {{other()}, "scp client went away"},  // then the channel is gone
      {{}, "scp client went away"},
  };
  for (const auto& c : cases) {
    FakeChannel ch;
    ch.inbound.assign(c.inbound.begin(), c.inbound.end());
    ScpReceiveBuffer buf;
    auto r = ack(ch, buf);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().one_line(), c.error);
  }
}

TEST(SendScpFile, RecordContentAndNulEachAnswered) {
  FakeChannel ch;
  // Two answers cover three writes: one for the record, and one for the content together with its
  // closing NUL. The 4 in the expected record is the byte length of "abc\n".
  ch.inbound = {data(std::string("\0", 1)), data(std::string("\0", 1))};
  ScpReceiveBuffer buf;
  ASSERT_TRUE(run(send_scp_file(buf, ch, "cert.pub", "abc\n")).ok());
  EXPECT_EQ(ch.sent, (std::vector<std::string>{"out:C0600 4 cert.pub\n", "out:abc\n", std::string("out:\0", 5)}));
}

TEST(SendScpFile, EmptyContentSendsTheNulAlone) {
  FakeChannel ch;
  ch.inbound = {data(std::string("\0\0", 2))};
  ScpReceiveBuffer buf;
  ASSERT_TRUE(run(send_scp_file(buf, ch, "x", "")).ok());
  // Zero-length content must cause no write at all; an empty write would show up as a bare "out:"
  // entry between these two.
  EXPECT_EQ(ch.sent, (std::vector<std::string>{"out:C0600 0 x\n", std::string("out:\0", 5)}));
}

TEST(SendScpFile, StopsAtTheFirstRefusal) {
  FakeChannel ch;
  // The refusal answers the C record, so sending must stop before the 7 bytes that the record
  // announced.
  ch.inbound = {data("\x02no space\n")};
  ScpReceiveBuffer buf;
  auto r = run(send_scp_file(buf, ch, "x", "content"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().one_line(), "scp client reported: no space");
  EXPECT_EQ(ch.out(), "C0600 7 x\n") << "no content after a refused record";
}

TEST(SendScpFile, WriteFailureIsTheError) {
  FakeChannel ch;
  ch.fail_writes_from = 0;
  ScpReceiveBuffer buf;
  auto r = run(send_scp_file(buf, ch, "x", "content"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().one_line(), "write failed");
  // A failed write must return at once; waiting for an answer to a record that never left could
  // block on a real client.
  EXPECT_EQ(ch.events_taken, 0u);
}

// Serves one request with a client that answers every wait with 0.
struct Served {
  FakeChannel ch;
  FakeEnroller enroller;
};

// Puts all the zero answers into one data event, replacing what was queued before. acks must cover
// each wait of the request, or the transfer fails with "scp client went away"; surplus zeros go
// unnoticed. The deleter does nothing because s owns the channel.
void serve(Served& s, ScpRequest req, std::size_t acks) {
  s.ch.inbound.assign(1, data(std::string(acks, '\0')));
  run(serve_scp_source(std::shared_ptr<DeliveryChannel>(&s.ch, [](DeliveryChannel*) {}), std::move(req),
                       s.enroller.fetch()));
}

const std::vector<std::string> kSuccessTail = {"exit:0", "eof", "close"};
const std::vector<std::string> kFailureTail = {"exit:1", "eof", "close"};

TEST(ServeScpSource, CertificateAloneWithTheNotice) {
  Served s;
  s.enroller.results.emplace(kToken, sample_enrollment());
  // Three answers: the client's initial zero, one for the record and one for the content. The
  // record carries the token as the file name, not cert.pub, so the name matches the path the
  // client asked for.
  serve(s, {kToken, false}, 3);
  const std::string cert = sample_enrollment().files[0].content;
  EXPECT_EQ(s.ch.out(), "C0600 " + std::to_string(cert.size()) + " " + kToken + "\n" + cert + std::string(1, '\0'));
  EXPECT_EQ(s.ch.err(), "\n" + kSummaryBarText +
                            "\x1b[1;38;5;208mquillstream\x1b[0m  that was only the certificate; `scp -r` fetches "
                            "config and known_hosts too (`quillstream enroll` on web prints the command)\n\n");
  EXPECT_EQ(s.ch.tail(3), kSuccessTail);
  EXPECT_EQ(s.enroller.calls, std::vector<std::string>{kToken});
}

TEST(ServeScpSource, RecursiveSendsTheDirectoryThenTheSummary) {
  Served s;
  const auto e = sample_enrollment();
  s.enroller.results.emplace(kToken, e);
  // The leading "./" and the trailing slash must be ignored when the token is recognised. The 9
  // answers are the initial zero, the directory record, two for each of the three files, and the
  // closing E.
  serve(s, {std::string("./") + kToken + "/", true}, 1 + 1 + 3 * 2 + 1);
  std::string expected = "D0700 0 web\n";
  for (const auto& f : e.files)
    expected += "C0600 " + std::to_string(f.content.size()) + " " + f.name + "\n" + f.content + std::string(1, '\0');
  expected += "E\n";
  EXPECT_EQ(s.ch.out(), expected);
  EXPECT_EQ(s.ch.err(), e.summary);
  EXPECT_EQ(s.ch.tail(3), kSuccessTail);
}

TEST(ServeScpSource, NamedFileAloneEvenWhenRecursive) {
  for (bool recursive : {false, true}) {
    Served s;
    s.enroller.results.emplace(kToken, sample_enrollment());
    serve(s, {std::string(kToken) + "/config", recursive}, 3);
    const std::string config = sample_enrollment().files[2].content;
    EXPECT_EQ(s.ch.out(), "C0600 " + std::to_string(config.size()) + " config\n" + config + std::string(1, '\0'));
    EXPECT_EQ(s.ch.err(), "") << "no notice for a named file";
    EXPECT_EQ(s.ch.tail(3), kSuccessTail);
  }
}

TEST(ServeScpSource, MissingCertificateSendsAnEmptyFile) {
  Served s;
  auto e = sample_enrollment();
  // The first entry is cert.pub. Without it the request still succeeds from the client's side,
  // with a record of size 0 followed by the NUL.
  e.files.erase(e.files.begin());
  s.enroller.results.emplace(kToken, e);
  serve(s, {kToken, false}, 3);
  EXPECT_EQ(s.ch.out(), std::string("C0600 0 ") + kToken + "\n" + std::string(1, '\0'));
}

// The report travels on standard output as a record starting with byte 1, where an scp client
// reads protocol messages, and standard error stays empty. The fetch count shows where each case
// stops: "-r" fails on its shape before a lookup, while the unknown file name and the unknown
// token need one. File names match by case, so Config is not config.
TEST(ServeScpSource, FailuresArriveAsOneWarningRecord) {
  struct Case {
    std::string path;
    std::string error;
    std::size_t fetches;
  };
  const std::string T = kToken;
  const std::vector<Case> cases = {
      {"-r", "the path must be the enrollment token printed by `quillstream enroll` (this is a jump host, not a file "
             "server)", 0},
      {T + "/Config", "no such file in the enrollment: Config", 1},
      {"quillstreamzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz", "the machine refused the token: unknown", 1},
  };
  for (const auto& c : cases) {
    Served s;
    s.enroller.results.emplace(kToken, sample_enrollment());
    serve(s, {c.path, false}, 3);
    EXPECT_EQ(s.ch.out(), "\x01quillstream-relay: " + c.error + "\n") << c.path;
    EXPECT_EQ(s.ch.err(), "");
    EXPECT_EQ(s.ch.tail(3), kFailureTail);
    EXPECT_EQ(s.enroller.calls.size(), c.fetches);
  }
}

TEST(ServeScpSource, NotATokenIsReportedBeforeReadingTheClient) {
  Served s;
  serve(s, {"/etc/passwd", true}, 1);
  // An answer is queued, yet it must stay untouched, because the path is checked before the first
  // wait.
  EXPECT_EQ(s.ch.events_taken, 0u);
  EXPECT_EQ(s.ch.sent.front().substr(0, 5), "out:\x01");
}

TEST(ServeScpSource, ClientGoneOrRefusingMidTransfer) {
  Served s;
  s.enroller.results.emplace(kToken, sample_enrollment());
  // The two zeros answer the initial wait and the directory record, so the refusal lands on the
  // record of the first file.
  s.ch.inbound = {data(std::string("\0\0", 2)), data("\x02" "disk full\n")};
  run(serve_scp_source(std::shared_ptr<DeliveryChannel>(&s.ch, [](DeliveryChannel*) {}), {kToken, true},
                       s.enroller.fetch()));
  // Directory record, first file record, then the refusal.
  EXPECT_EQ(s.ch.sent.back(), "close");
  // Comparing from the first byte 1 to the end also proves that no further file data follows the
  // report.
  EXPECT_EQ(s.ch.out().substr(s.ch.out().find('\x01')), "\x01quillstream-relay: scp client reported: disk full\n");

  Served gone;
  gone.enroller.results.emplace(kToken, sample_enrollment());
  gone.ch.inbound = {eof()};
  run(serve_scp_source(std::shared_ptr<DeliveryChannel>(&gone.ch, [](DeliveryChannel*) {}), {kToken, false},
                       gone.enroller.fetch()));
  EXPECT_EQ(gone.ch.out(), "\x01quillstream-relay: scp client went away\n");
  EXPECT_TRUE(gone.enroller.calls.empty()) << "nothing is fetched before the client is ready";
  EXPECT_EQ(gone.ch.tail(3), kFailureTail);
}

TEST(ServeScpSource, WriteFailuresStillEndWithStatusEofAndClose) {
  Served s;
  s.enroller.results.emplace(kToken, sample_enrollment());
  // The file record fails to go out, and so does the report of that failure, which leaves just the
  // closing three entries, with status 1.
  s.ch.fail_writes_from = 0;
  serve(s, {kToken, false}, 3);
  EXPECT_EQ(s.ch.sent, kFailureTail);
}

}  // namespace
}  // namespace qs::delivery
