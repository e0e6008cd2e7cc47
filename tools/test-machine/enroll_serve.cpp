/*
 * Connects an EnrollConversation to a real stream, as one coroutine per connection. Bytes read go
 * into the conversation, and what comes back is logged, written and, when asked for, followed by
 * the end of the sending side. Read and write failures leave the loop instead of being reported,
 * and then share the closing wait with the normal end.
 */
#include "enroll_serve.hpp"

#include <cstdio>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace qs::testmachine {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Flushing per line lets a program reading through a pipe see each event at once.
void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

asio::awaitable<void> serve_enroll_connection(std::shared_ptr<p2p::Connection> connection,
                                              const sshkey::Ed25519KeyPair& identity, EnrollOptions options,
                                              std::function<void(const std::string&)> say) {
  if (!say) say = print_line;
  say("enroll: connection");
  auto stream = co_await connection->accept_bi();
  if (!stream) {
    say("enroll: no stream: " + stream.error().one_line());
    co_return;
  }
  EnrollConversation conversation(identity, std::move(options));
  std::vector<std::byte> buf(16384);
  // events() returns the whole history, so this index keeps a line from being logged twice.
  std::size_t seen = 0;
  bool finished = false;
  while (!finished) {
    auto n = co_await stream->read(buf);
    if (!n || *n == 0) break;
    auto out = conversation.feed({reinterpret_cast<const std::uint8_t*>(buf.data()), *n});
    for (; seen < conversation.events().size(); ++seen) say("enroll: " + conversation.events()[seen]);
    // The reply must be written before finish() below, which ends the sending side.
    if (!out.bytes.empty()) {
      const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(out.bytes.data()), out.bytes.size());
      auto w = co_await stream->write_all(bytes);
      if (!w) break;
    }
    if (out.finish) {
      (void)co_await stream->finish();
      finished = true;
    }
    // Repeats the same frame each second without reading further; only a failed write ends it.
    if (auto again = conversation.trickle()) {
      // Never answers, yet the relay never waits long for a reply.
      const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(again->data()), again->size());
      asio::steady_timer tick(co_await asio::this_coro::executor);
      for (;;) {
        tick.expires_after(std::chrono::seconds(1));
        co_await tick.async_wait(asio::use_awaitable);
        if (!co_await stream->write_all(bytes)) break;
      }
      finished = true;
    }
  }
  // Keep the connection until the relay is done with it.
  asio::steady_timer quiet(co_await asio::this_coro::executor, std::chrono::minutes(1));
  auto closed = connection->closed();
  auto waited = quiet.async_wait(asio::use_awaitable);
  // Whichever finishes first cancels the other, so a peer that never closes delays the end by a
  // minute at most.
  co_await (std::move(closed) || std::move(waited));
  say("enroll: done");
}

}  // namespace qs::testmachine
