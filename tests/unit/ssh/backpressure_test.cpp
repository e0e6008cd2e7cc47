// Back-pressure of a channel's inbound queue: bytes the queue cannot take
// stay with libssh, and the reader's draining must ask the connection thread
// to read them (nothing else will: a client out of window sends nothing more
// that would bring them up again).
#include <gtest/gtest.h>
#include <poll.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "ssh/channel.hpp"
#include "ssh/mailbox.hpp"

namespace qs::ssh {
namespace {

namespace asio = boost::asio;
using detail::ChannelShared;

constexpr std::size_t kLimit = ChannelShared::kInboundLimit;

std::string pattern(std::size_t from, std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((from + i) * 131 % 251);
  return s;
}

// Takes every queued message; returns the data bytes.
std::string drain(ChannelShared& shared) {
  std::string out;
  while (auto m = shared.try_next()) out += m->data;
  return out;
}

TEST(InboundQueue, BytesLeftWithLibsshAreAskedForOnceTheReaderDrains) {
  struct Case {
    const char* name;
    std::vector<std::size_t> offers;
  };
  const Case cases[] = {
      {"everything fits", {1000, 32768, 4096}},
      {"exactly full", {kLimit / 2, kLimit / 2}},
      {"last offer taken in part", {kLimit - 1000, 32768}},
      {"one offer larger than the queue", {kLimit + 5}},
      {"refused whole after a partial take", {kLimit - 10, 100, 32768}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mb = std::make_shared<detail::Mailbox>();
    ChannelShared shared(mb, 1);
    std::string offered, taken;
    std::size_t pos = 0;
    bool left_over = false;
    for (std::size_t len : c.offers) {
      std::string bytes = pattern(pos, len);
      std::size_t n = shared.offer(bytes.data(), bytes.size());
      ASSERT_LE(n, len);
      offered += bytes.substr(0, n);
      pos += n;
      left_over = left_over || n < len;
      // Nothing is asked for while the queue is still full.
      EXPECT_TRUE(mb->take().empty());
    }
    taken = drain(shared);
    EXPECT_EQ(taken, offered);
    EXPECT_LE(taken.size(), kLimit);
    // One refill request when bytes were left behind, none otherwise.
    EXPECT_EQ(mb->take().size(), left_over ? 1u : 0u);
  }
}

// Whatever the mix of tiny data and other messages a client sends, the
// queue keeps a few messages, not one for each, and takes no more bytes than
// its limit: it counts what the messages cost, not only the bytes they carry.
TEST(InboundQueue, TinyPiecesInAnyMixStayWithinTheLimit) {
  struct Case {
    const char* name;
    std::size_t piece;
    bool other_between;
  };
  const Case cases[] = {
      {"1-byte data alone", 1, false},
      {"1-byte data and other in turn", 1, true},
      {"100-byte data and other in turn", 100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mb = std::make_shared<detail::Mailbox>();
    ChannelShared shared(mb, 1);
    std::string offered;
    const std::string piece = pattern(0, c.piece);
    for (std::size_t i = 0; i < 2 * kLimit / c.piece; ++i) {
      offered.append(piece, 0, shared.offer(piece.data(), piece.size()));
      if (c.other_between) shared.push({ChannelMessage::Kind::other, {}});
    }
    std::size_t messages = 0;
    std::string taken;
    while (auto m = shared.try_next()) {
      ++messages;
      taken += m->data;
    }
    EXPECT_EQ(taken, offered);
    EXPECT_LE(taken.size(), kLimit);
    EXPECT_GE(taken.size(), kLimit / 2);
    // Joined data messages of at most kJoinLimit bytes, and one other.
    EXPECT_LE(messages, kLimit / ChannelShared::kJoinLimit + 3);
  }
}

TEST(InboundQueue, OffersToAGoneChannelAreDropped) {
  auto mb = std::make_shared<detail::Mailbox>();
  ChannelShared shared(mb, 1);
  shared.mark_gone();
  std::string bytes = pattern(0, kLimit * 2);
  EXPECT_EQ(shared.offer(bytes.data(), bytes.size()), bytes.size());
  auto m = shared.try_next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, ChannelMessage::Kind::none);
}

// Blocks until the mailbox's eventfd is readable (no timeout: a lost refill
// request shows as a hang, which the test runner's limit turns into a failure).
void wait_readable(const detail::Mailbox& mb) {
  pollfd p{mb.fd(), POLLIN, 0};
  while (::poll(&p, 1, -1) < 0) {
  }
}

// The connection thread's side as libssh drives it: bytes arrive in packets
// of varying size and are offered; what the queue refuses stays buffered,
// and no packet comes until a refill request lets the thread read the
// buffer (room-limited, as Connection::pump does). A reader on another
// thread drains the queue in its own time; every byte arrives, in order.
TEST(InboundQueue, SlowReaderOnAnotherThreadGetsEveryByteThroughRefills) {
  constexpr std::size_t kTotal = 24 << 20;
  auto mb = std::make_shared<detail::Mailbox>();
  auto shared = std::make_shared<ChannelShared>(mb, 9);
  ChannelHandle handle(shared);
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::string got;
  got.reserve(kTotal);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (;;) {
      ChannelMessage m = co_await handle.next_message();
      if (m.kind != ChannelMessage::Kind::data) break;
      got += m.data;
      // A slow reader: lets the connection thread run ahead and fill the queue.
      std::this_thread::yield();
    }
    work.reset();
  }, asio::detached);
  std::thread reader([&] { io.run(); });

  const std::string all = pattern(0, kTotal);
  std::size_t sent = 0;      // bytes that arrived from the "client"
  std::size_t buffered = 0;  // of those, bytes still held by "libssh"
  std::size_t packet = 1;
  while (sent < kTotal || buffered > 0) {
    if (buffered == 0) {
      // A packet arrives; its bytes are offered at once.
      packet = packet * 7 % 32768 + 1;
      std::size_t len = std::min(packet, kTotal - sent);
      std::size_t n = shared->offer(all.data() + sent, len);
      buffered = len - n;
      sent += len;
      continue;
    }
    // Bytes are held back: nothing more arrives until the reader asks.
    // (A wakeup may be left over from a request already taken.)
    do wait_readable(*mb);
    while (mb->take().empty());
    std::size_t at = sent - buffered;
    for (;;) {
      std::size_t room = shared->inbound_room();
      if (room == 0 || buffered == 0) break;
      std::size_t n = std::min({room, buffered, std::size_t{32768}});
      shared->push({ChannelMessage::Kind::data, all.substr(at, n)});
      at += n;
      buffered -= n;
    }
  }
  shared->push({ChannelMessage::Kind::eof, {}});
  reader.join();
  ASSERT_EQ(got.size(), kTotal);
  EXPECT_TRUE(got == all);
}

}  // namespace
}  // namespace qs::ssh
