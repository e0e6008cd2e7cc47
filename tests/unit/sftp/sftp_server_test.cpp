/*
 * Runs whole SFTP sessions over a fake channel and compares what the session sent. Channel events
 * are queued first, then serve_sftp_session reads them, answers through a small handler and closes
 * the channel. The tests settle the order of answers, which input ends a session, and the exit
 * status that goes with it.
 */
#include <gtest/gtest.h>

#include "scp/fake_channel.hpp"
#include "sftp/sftp_server.hpp"
#include "sftp/wire.hpp"

namespace qs::sftp {
namespace {

using namespace qs::testing;

// Answers STAT with its path's length as the size; everything else is unsupported.
class EchoHandler : public SftpHandler {
 public:
  std::vector<std::string> paths;
  asio::awaitable<Reply> stat(std::string path) override {
    paths.push_back(path);
    co_return reply::Attributes{Attrs{path.size(), {}}};
  }
};

std::string stat_packet(std::uint32_t id, std::string_view path) { return Wire(type::kStat).u32(id).str(path).packet(); }
// The mask 1 announces a size and nothing else, because EchoHandler leaves the permissions unset.
std::string stat_answer(std::uint32_t id, std::size_t size) { return Wire(type::kAttrs).u32(id).u32(1).u64(size).packet(); }

struct Session {
  FakeChannel ch;
  EchoHandler handler;
  // Queues the events before the session starts, so a test decides beforehand how the bytes are
  // split up.
  void run_with(std::vector<ChannelEvent> events, std::uint32_t limit = kMaxPacketLength) {
    ch.inbound.assign(events.begin(), events.end());
    run(serve_sftp_session(ch, handler, limit));
  }
  // Data sent to the client, each entry one write.
  std::vector<std::string> writes() const {
    // Drops standard error, exit status, eof and close, and removes the four characters of "out:".
    std::vector<std::string> out;
    for (const auto& s : ch.sent)
      if (s.starts_with("out:")) out.push_back(s.substr(4));
    return out;
  }
};

const std::vector<std::string> kEnd = {"exit:0", "eof", "close"};
// A broken session still sends eof and closes; only the exit status tells it from a normal end.
const std::vector<std::string> kBroken = {"exit:1", "eof", "close"};

TEST(SftpSession, InitIsAnsweredWithVersionThreeAndNoExtensions) {
  Session s;
  s.run_with({data(Wire(type::kInit).u32(6).str("limits@openssh.com").str("1").packet()), eof()});
  // A client offering version 6 is answered with 3, and its extension gets no mention in the
  // reply.
  EXPECT_EQ(s.writes(), std::vector<std::string>{Wire(type::kVersion).u32(3).packet()});
  EXPECT_EQ(s.ch.tail(3), kEnd);
}

TEST(SftpSession, AnswersInArrivalOrderWhateverTheChunking) {
  Session s;
  const std::string stream = stat_packet(1, "a") + stat_packet(2, "bb") + stat_packet(3, "ccc");
  std::vector<ChannelEvent> events;
  // One byte per event, 45 in all, so no packet arrives in one piece.
  for (char c : stream) events.push_back(data(std::string(1, c)));
  events.push_back(other());
  s.run_with(events);
  EXPECT_EQ(s.writes(), (std::vector<std::string>{stat_answer(1, 1), stat_answer(2, 2), stat_answer(3, 3)}));
  EXPECT_EQ(s.handler.paths, (std::vector<std::string>{"a", "bb", "ccc"}));
  EXPECT_EQ(s.ch.tail(3), kBroken) << "a channel that goes away ends the session";
}

TEST(SftpSession, UnhandledAndUnknownTypesGetOperationUnsupported) {
  Session s;
  // WRITE and OPEN are real request types, but EchoHandler overrides only stat, so they end up
  // with the same status as the unknown 99.
  s.run_with({data(Wire(type::kWrite).u32(11).str("h1").u64(0).str("x").packet() + Wire(type::kOpen).u32(12).str("p").u32(1).u32(0).packet() +
                   Wire(99).u32(13).packet() + Wire(type::kExtended).u32(14).str("statvfs@openssh.com").str("/").packet()),
              closed()});
  std::vector<std::string> expected;
  for (std::uint32_t id : {11, 12, 13, 14}) expected.push_back(encode_status(id, status::kOpUnsupported));
  EXPECT_EQ(s.writes(), expected);
}

TEST(SftpSession, MalformedPacketEndsTheSessionAfterEarlierAnswers) {
  Session s;
  // Its length prefix fits the short body, so cutting out the packet works and decoding fails for
  // want of offset and length.
  const std::string truncated_read = Wire(type::kRead).u32(2).str("h1").packet();
  s.run_with({data(stat_packet(1, "a") + truncated_read + stat_packet(3, "never")), data(stat_packet(4, "never"))});
  EXPECT_EQ(s.writes(), std::vector<std::string>{stat_answer(1, 1)});
  EXPECT_EQ(s.ch.tail(3), kBroken);
  EXPECT_EQ(s.ch.events_taken, 1u) << "nothing more is read once the stream is broken";
}

TEST(SftpSession, OversizedPacketEndsTheSessionBeforeItsBody) {
  Session s;
  std::string header = Wire(type::kStat).u32(1).packet().substr(0, 4);
  // The bytes 00 04 00 01 make 262145, one more than 256 KiB.
  header[0] = 0;
  header[1] = 0x04;  // 256 KiB + ...
  header[2] = 0x00;
  header[3] = 0x01;
  s.run_with({data(stat_packet(1, "a")), data(header), data(std::string(1000, 'x'))});
  EXPECT_EQ(s.writes(), std::vector<std::string>{stat_answer(1, 1)});
  EXPECT_EQ(s.ch.events_taken, 2u);
  EXPECT_EQ(s.ch.tail(3), kBroken);
}

TEST(SftpSession, LimitIsInclusive) {
  Session s;
  const std::string p = stat_packet(1, "abc");
  // The packet has 16 bytes, 12 without the prefix: a limit of 12 lets it through, and 11 ends the
  // session.
  s.run_with({data(p), eof()}, static_cast<std::uint32_t>(p.size() - 4));
  EXPECT_EQ(s.writes().size(), 1u);
  Session t;
  t.run_with({data(p), eof()}, static_cast<std::uint32_t>(p.size() - 5));
  EXPECT_TRUE(t.writes().empty());
}

TEST(SftpSession, FailedWriteEndsTheSession) {
  Session s;
  s.ch.fail_writes_from = 0;
  s.run_with({data(stat_packet(1, "a") + stat_packet(2, "b")), data(stat_packet(3, "c"))});
  // The second STAT was already buffered, yet it never reaches the handler once the first answer
  // could not be written.
  EXPECT_EQ(s.handler.paths, std::vector<std::string>{"a"});
  EXPECT_EQ(s.ch.sent, kBroken);
}

TEST(SftpSession, RunSftpServerReturnsAtOnceAndServesOnTheExecutor) {
  asio::io_context ctx;
  auto ch = std::make_shared<FakeChannel>();
  ch->inbound = {data(Wire(type::kInit).u32(3).packet()), eof()};
  run_sftp_server(ctx.get_executor(), ch, std::make_unique<EchoHandler>());
  // Nothing may be sent before the context runs; the session is only scheduled so far.
  EXPECT_TRUE(ch->sent.empty());
  ctx.run();
  EXPECT_EQ(ch->sent, (std::vector<std::string>{"out:" + Wire(type::kVersion).u32(3).packet(), "exit:0", "eof", "close"}));
}

}  // namespace
}  // namespace qs::sftp
