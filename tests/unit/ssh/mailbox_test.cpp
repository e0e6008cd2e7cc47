// The connection thread's mailbox and the channel handles under real
// concurrency: posts from many threads while the connection ends, messages
// pushed while a reader on another thread takes them, and operations queued
// from several executors while the mailbox closes.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "ssh/channel.hpp"
#include "ssh/connection.hpp"
#include "ssh/mailbox.hpp"

namespace qs::ssh {
namespace {

namespace asio = boost::asio;

// A connection that is never run: mailbox work needs one to be called with,
// and it has no channels, so channel work posted to it fails as for a
// channel that is gone.
std::unique_ptr<Connection> idle_connection() {
  return std::make_unique<Connection>(std::make_shared<Settings>(), nullptr, -1, std::nullopt, nullptr, nullptr);
}

// Blocks until the mailbox's eventfd is readable (no timeout: a lost wakeup
// shows as a hang, which the test runner's limit turns into a failure).
void wait_readable(const detail::Mailbox& mb) {
  pollfd p{mb.fd(), POLLIN, 0};
  while (::poll(&p, 1, -1) < 0) {
  }
}

TEST(Mailbox, EveryAcceptedPostRunsOnceAndNoneAfterTheClose) {
  constexpr int kThreads = 6;
  constexpr int kPosts = 3000;
  // Where the connection ends, in work items run: early, midway, after all.
  for (int close_after : {0, 1, kThreads * kPosts / 2, kThreads * kPosts}) {
    auto conn = idle_connection();
    detail::Mailbox mb;
    ASSERT_TRUE(mb.valid());
    // runs[t][i]: how often work i of thread t ran (connection thread only).
    std::vector<std::vector<int>> runs(kThreads, std::vector<int>(kPosts, 0));
    // accepted[t][i]: whether post() took it (thread t only).
    std::vector<std::vector<char>> accepted(kThreads, std::vector<char>(kPosts, 0));
    std::thread consumer([&] {
      int ran = 0;
      while (ran < close_after) {
        wait_readable(mb);
        for (auto& w : mb.take()) {
          w(*conn);
          ++ran;
        }
      }
      // The connection ends: what was posted before the close still runs.
      for (auto& w : mb.close()) w(*conn);
    });
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
      posters.emplace_back([&, t] {
        for (int i = 0; i < kPosts; ++i)
          accepted[t][i] = mb.post([&runs, t, i](Connection&) { ++runs[t][i]; });
      });
    }
    for (auto& p : posters) p.join();
    consumer.join();

    int total = 0;
    for (int t = 0; t < kThreads; ++t) {
      bool refused = false;
      for (int i = 0; i < kPosts; ++i) {
        ASSERT_EQ(runs[t][i], accepted[t][i] ? 1 : 0) << "close after " << close_after << ", thread " << t << " work " << i;
        // Once refused, always refused: the mailbox does not reopen.
        if (refused) {
          ASSERT_FALSE(accepted[t][i]);
        }
        refused = refused || !accepted[t][i];
        total += runs[t][i];
      }
    }
    EXPECT_GE(total, close_after);
    if (close_after == kThreads * kPosts) {
      EXPECT_EQ(total, kThreads * kPosts);
    }
    // After the close nothing is taken any more.
    EXPECT_FALSE(mb.post([](Connection&) {}));
    EXPECT_TRUE(mb.take().empty());
  }
}

// A reader coroutine on its own thread takes every message the connection
// thread pushes, in order, then learns that the channel is gone.
TEST(ChannelShared, ReaderOnAnotherThreadGetsEveryMessageThenNone) {
  constexpr int kMessages = 20000;
  for (int round = 0; round < 4; ++round) {
    auto mb = std::make_shared<detail::Mailbox>();
    auto shared = std::make_shared<detail::ChannelShared>(mb, 7);
    ChannelHandle handle(shared);
    asio::io_context io;
    // Waits on the channel are not work of the io_context: keep it running.
    auto work = asio::make_work_guard(io);
    std::vector<std::string> got;
    bool saw_none = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      for (;;) {
        ChannelMessage m = co_await handle.next_message();
        if (m.kind == ChannelMessage::Kind::none) {
          saw_none = true;
          work.reset();
          co_return;
        }
        got.push_back(m.kind == ChannelMessage::Kind::data ? m.data : std::string("<eof>"));
      }
    }, asio::detached);
    std::thread reader([&] { io.run(); });

    // The connection thread: pushes within the inbound limit, as on_data does.
    for (int i = 0; i < kMessages; ++i) {
      std::string text = std::to_string(i);
      while (shared->inbound_room() < text.size()) std::this_thread::yield();
      shared->push({ChannelMessage::Kind::data, std::move(text)});
    }
    shared->push({ChannelMessage::Kind::eof, {}});
    shared->mark_gone();
    // Pushes after the end are dropped.
    shared->push({ChannelMessage::Kind::data, "late"});
    reader.join();

    ASSERT_TRUE(saw_none);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kMessages) + 1);
    for (int i = 0; i < kMessages; ++i) ASSERT_EQ(got[i], std::to_string(i));
    EXPECT_EQ(got.back(), "<eof>");
  }
}

// Writes awaited from several threads while the connection thread serves
// its mailbox and then ends: every write completes exactly once, on its own
// executor, with the text of how it failed (the idle connection has no
// channels, so served work fails as for a closed channel).
TEST(ChannelHandle, WritesFromManyThreadsAllCompleteWhileTheConnectionEnds) {
  constexpr int kThreads = 4;
  constexpr int kWrites = 400;
  for (int close_after : {0, kThreads * kWrites / 3, kThreads * kWrites}) {
    auto conn = idle_connection();
    auto mb = std::make_shared<detail::Mailbox>();
    ChannelHandle handle(std::make_shared<detail::ChannelShared>(mb, 3));
    std::vector<std::unique_ptr<asio::io_context>> ios;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> works;
    std::vector<std::vector<std::string>> results(kThreads);
    std::vector<std::thread::id> thread_ids(kThreads);
    std::atomic<int> wrong_thread{0};
    for (int t = 0; t < kThreads; ++t) {
      ios.push_back(std::make_unique<asio::io_context>());
      works.push_back(asio::make_work_guard(*ios[t]));
      asio::co_spawn(*ios[t], [&, t]() -> asio::awaitable<void> {
        for (int i = 0; i < kWrites; ++i) {
          auto op = handle.write("bytes " + std::to_string(i));
          Result<void> r = co_await std::move(op);
          if (std::this_thread::get_id() != thread_ids[t]) ++wrong_thread;
          results[t].push_back(r.ok() ? std::string("ok") : r.error().one_line());
        }
        works[t].reset();
      }, asio::detached);
    }
    std::thread consumer([&] {
      int ran = 0;
      while (ran < close_after) {
        wait_readable(*mb);
        for (auto& w : mb->take()) {
          w(*conn);
          ++ran;
        }
      }
      for (auto& w : mb->close()) w(*conn);
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        thread_ids[t] = std::this_thread::get_id();
        ios[t]->run();
      });
    }
    for (auto& th : threads) th.join();
    consumer.join();

    EXPECT_EQ(wrong_thread.load(), 0);
    int served = 0;
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_EQ(results[t].size(), static_cast<std::size_t>(kWrites)) << "thread " << t;
      for (const auto& r : results[t]) {
        ASSERT_TRUE(r == "channel closed" || r == "the SSH connection has ended") << r;
        served += r == "channel closed";
      }
    }
    EXPECT_GE(served, close_after);
  }
}

}  // namespace
}  // namespace qs::ssh
