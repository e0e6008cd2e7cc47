// In-process tests of the HTTP client and the connection timers, against
// small loopback peers written with plain sockets.
#include "aiproxy/http_client.hpp"
#include "aiproxy/service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace qs::aiproxy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A loopback server that runs `serve` on each accepted connection, one
// thread per connection.
class Peer {
 public:
  // The zeroed sin_port asks the kernel for a free port and getsockname reads back the chosen one,
  // so tests can run side by side. Listening starts before the accept thread does, so a client
  // that connects right after construction waits in the backlog and is not refused.
  explicit Peer(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        workers_.emplace_back([this, c] {
          serve_(c);
          ::close(c);
        });
      }
    });
  }
  // Shutting down the listening socket wakes the blocked accept, which then fails and ends the
  // accept loop. That thread is joined first because it is the one that appends to workers_; only
  // then can the list be walked without a lock. Joining the workers waits for `serve` to return,
  // so a `serve` function has to end by itself.
  ~Peer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto& w : workers_) w.join();
  }
  unsigned short port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
  std::vector<std::thread> workers_;
};

// Reads byte by byte so that nothing after the blank line is consumed. If the connection ends or
// fails earlier, the part received so far is returned.
std::string read_head(int fd) {
  std::string got;
  char c;
  while (got.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) got += c;
  return got;
}

// send may accept only part of the data, so the rest is offered again until nothing is left.
// MSG_NOSIGNAL turns a write to a closed connection into a false result; without it SIGPIPE would
// end the test process.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Runs a coroutine to completion on a fresh two-thread io_context.
template <class T>
T run(std::function<asio::awaitable<T>()> body) {
  // The coroutine is spawned before either thread calls run(), because run() returns at once when
  // the context has no work. `body` stays alive in this frame until get(), which keeps the
  // lambda's captures valid across every suspension. An exception thrown in the coroutine comes
  // out of get().
  asio::io_context ioc;
  auto fut = asio::co_spawn(ioc, body(), asio::use_future);
  std::thread other([&] { ioc.run(); });
  ioc.run();
  other.join();
  return fut.get();
}

std::shared_ptr<HttpClient> make_client() {
  auto c = HttpClient::build({std::string(AI_USER_AGENT), 20000ms}, ProxyEnv{});
  EXPECT_TRUE(c.ok());
  return *c;
}

TEST(HttpClient, SlowReaderPausesTheTransfer) {
  constexpr std::size_t kTotal = 256u << 20;
  // Written by the peer's worker thread and read by the coroutine's thread, hence atomic.
  std::atomic<std::size_t> sent{0};
  Peer up([&](int fd) {
    read_head(fd);
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n");
    // Blocks of 65536 bytes divide the 268435456 byte total exactly, so 4096 of them match the
    // announced Content-Length.
    std::string block(1 << 16, 'x');
    while (sent < kTotal && send_all(fd, block)) sent += block.size();
  });
  auto client = make_client();
  auto [held, total] = run<std::pair<std::size_t, std::size_t>>([&]() -> asio::awaitable<std::pair<std::size_t, std::size_t>> {
    auto head = co_await client->send("GET", up.url("/big"), {}, std::nullopt);
    EXPECT_TRUE(head.ok());
    EXPECT_EQ(head->status, 200u);
    // Nobody reads for a while: the transfer must stall, not buffer.
    asio::steady_timer t(co_await asio::this_coro::executor, 1500ms);
    co_await t.async_wait(asio::use_awaitable);
    // Taken before the first next(), so it counts what the peer could push while nobody was
    // reading: socket buffers plus whatever the client holds itself.
    std::size_t held = sent.load();
    std::size_t got = 0;
    for (;;) {
      BodyEvent ev = co_await head->body->next();
      if (auto* c = std::get_if<BodyChunk>(&ev)) {
        got += c->bytes.size();
        continue;
      }
      // An error event fails the check here but still leaves the loop, so a broken transfer cannot
      // hang the test.
      EXPECT_TRUE(std::holds_alternative<BodyEnd>(ev));
      break;
    }
    co_return std::pair{held, got};
  });
  // The limit is 32 MiB, an eighth of the whole body. That leaves ample room for the socket
  // buffers of both ends, yet a client that kept on reading would pass it.
  EXPECT_LT(held, 32u << 20);
  EXPECT_EQ(total, kTotal);
  EXPECT_EQ(client->active_transfers(), 0u);
}

TEST(HttpClient, DroppingTheBodyAbortsTheTransfer) {
  std::atomic<bool> peer_saw_close{false};
  Peer up([&](int fd) {
    read_head(fd);
    send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Each write is one complete five-byte chunk, and the zero-length chunk that would end the
    // body is not sent. With 20 ms pauses the stream goes on for about 4 seconds unless a write
    // fails first.
    for (int i = 0; i < 200; ++i) {
      if (!send_all(fd, "5\r\nhello\r\n")) {
        peer_saw_close = true;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  auto client = make_client();
  run<int>([&]() -> asio::awaitable<int> {
    auto head = co_await client->send("GET", up.url("/s"), {}, std::nullopt);
    EXPECT_TRUE(head.ok());
    BodyEvent ev = co_await head->body->next();
    EXPECT_EQ(std::get<BodyChunk>(ev).bytes, "hello");
    head->body.reset();
    co_return 0;
  });
  // The count may drop a little after the reset, so it is polled for up to 2 seconds. This is
  // shorter than the peer's 4 seconds of streaming, so the transfer cannot pass the test by simply
  // running out.
  for (int i = 0; i < 200 && client->active_transfers() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(client->active_transfers(), 0u);
  client.reset();
  // The peer thread finishes (joined by ~Peer) once its writes fail.
}

TEST(HttpClient, ErrorsHaveTexts) {
  Peer drop([](int fd) { read_head(fd); });  // closes without an answer
  auto client = make_client();
  struct Case {
    std::string url;
    std::string contains;
  };
  const Case cases[] = {
      {"/models", "invalid URL"},
      {"ftp://127.0.0.1/x", "ftp"},
      {drop.url("/x"), "Empty reply"},
  };
  for (const auto& c : cases) {
    auto text = run<std::string>([&]() -> asio::awaitable<std::string> {
      auto r = co_await client->send("GET", c.url, {}, std::nullopt);
      co_return r.ok() ? std::string("no error") : r.error().one_line();
    });
    // Only a fragment is compared, which leaves the wording around it free. The URL and the full
    // text are printed when it is absent.
    EXPECT_NE(text.find(c.contains), std::string::npos) << c.url << ": " << text;
  }
}

TEST(HttpClient, ConnectionEndingInsideTheHeadIsAnError) {
  // libcurl itself reports such an exchange as a whole answer with no body.
  for (std::string sent : {"HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK\r\nContent-Type: text/ev",
                           "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-A: 1\r\n"}) {
    // The three texts stop after the status line, in the middle of a header line and after a
    // complete header line. None contains the blank line that ends a head, and the peer closes as
    // soon as it has sent its text.
    Peer cut([&](int fd) {
      read_head(fd);
      send_all(fd, sent);
    });
    auto client = make_client();
    auto text = run<std::string>([&]() -> asio::awaitable<std::string> {
      auto r = co_await client->send("GET", cut.url("/x"), {}, std::nullopt);
      // A wrongly accepted answer becomes "status 200", so the failure message shows what the
      // client made of it.
      co_return r.ok() ? "status " + std::to_string(r->status) : r.error().one_line();
    });
    EXPECT_EQ(text, "the connection ended inside the response head") << sent;
  }
  // A head that is whole, with the connection ending right after it, is an
  // answer without a body.
  Peer whole([](int fd) {
    read_head(fd);
    send_all(fd, "HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n");
  });
  auto client = make_client();
  auto status = run<unsigned>([&]() -> asio::awaitable<unsigned> {
    auto r = co_await client->send("GET", whole.url("/x"), {}, std::nullopt);
    // Zero stands for an error here, since it is no HTTP status.
    co_return r.ok() ? r->status : 0u;
  });
  EXPECT_EQ(status, 204u);
}

TEST(HttpClient, HeadLinesThatCouldSplitFurtherOnAreRefused) {
  struct Case {
    std::string lines;  // header lines after the status line
    std::string want;   // "status name=value ..." or the start of the error text
  };
  const std::string bad = "error: the response head has a malformed header line";
  // `want` is compared as a prefix, so a bare "error: " accepts whatever wording follows. The last
  // entry passes its length of 10 because a plain literal would be cut at the embedded NUL byte.
  const Case cases[] = {
      {"X-A: 1\r\nX-B: two words\r\n", "200 x-a=1 x-b=two words"},
      {"X-A : 1\r\n", "200 x-a=1"},  // white space before the colon is dropped
      {"X-A: a\rSet-Cookie: evil=1\r\n", bad},
      {"X-A: 1\r\r\n", bad},
      {"X-A\rSet-Cookie: evil=1\r\n", "error: "},  // libcurl refuses this one itself
      {"X A: 1\r\n", bad},
      {": 1\r\n", bad},
      {"X-A: 1\r\n \rfolded\r\n", bad},
      {std::string("X-A: a\0b\r\n", 10), "error: "},
  };
  for (const auto& c : cases) {
    Peer up([&](int fd) {
      read_head(fd);
      send_all(fd, "HTTP/1.1 200 OK\r\n" + c.lines + "Content-Length: 0\r\n\r\n");
    });
    auto client = make_client();
    auto got = run<std::string>([&]() -> asio::awaitable<std::string> {
      auto r = co_await client->send("GET", up.url("/x"), {}, std::nullopt);
      if (!r.ok()) co_return "error: " + r.error().one_line();
      std::string out = std::to_string(r->status);
      // Header names are expected in lower case, as "x-a" for a sent "X-A". The Content-Length
      // that the peer adds to each answer is left out of the comparison.
      for (const auto& h : r->headers)
        if (h.name != "content-length") out += " " + h.name + "=" + h.value;
      co_return out;
    });
    EXPECT_TRUE(got.starts_with(c.want)) << c.lines << " gave " << got;
    if (c.want.starts_with("error")) {
      EXPECT_EQ(got.find("200"), std::string::npos) << got;
    }
  }
}

TEST(HttpClient, ShutdownEndsPendingReads) {
  Peer up([](int fd) {
    read_head(fd);
    // Three of the announced 100 bytes arrive, so a second read has to wait. The peer then holds
    // the connection open for 1.5 seconds, far beyond the 100 ms after which the client goes away,
    // so it is not the peer's close that ends the read.
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
    std::this_thread::sleep_for(1500ms);
  });
  auto client = make_client();
  auto ev = run<BodyEvent>([&]() -> asio::awaitable<BodyEvent> {
    auto head = co_await client->send("GET", up.url("/"), {}, std::nullopt);
    EXPECT_TRUE(head.ok());
    auto body = std::move(head->body);
    EXPECT_EQ(std::get<BodyChunk>(co_await body->next()).bytes, "abc");
    // The test's only reference to the client moves into this thread and is dropped there while
    // next() is suspended. The body was moved out of the head before and outlives that reference.
    std::thread([c = std::move(client)]() mutable {
      std::this_thread::sleep_for(100ms);
      c.reset();
    }).detach();
    co_return co_await body->next();
  });
  ASSERT_TRUE(std::holds_alternative<BodyError>(ev));
  EXPECT_EQ(std::get<BodyError>(ev).text, "http client shut down");
}

// ---------------------------------------------------------------------------
// Connection timers.

class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto acceptor = bind_tcp_listener(ioc_.get_executor(), "127.0.0.1:0");
    ASSERT_TRUE(acceptor.ok());
    // The port has to be read before the acceptor is moved into the coroutine below.
    port_ = acceptor->local_endpoint().port();
    auto state = std::make_shared<AiProxyState>();
    state->upstream = "http://127.0.0.1:9";
    state->origins = {"http://o"};
    state->client = make_client();
    // With a single slot, a request that failed to give its slot back would show in the very next
    // request.
    state->max_inflight = 1;
    asio::co_spawn(ioc_, accept_ai_proxy(std::move(*acceptor), state, {300ms, 600ms, 400ms, 100ms}, max_connections_),
                   asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  void TearDown() override {
    // The accept loop would otherwise keep run() busy and the join would wait for it. The thread
    // has to be gone before ioc_ is destroyed.
    ioc_.stop();
    thread_.join();
  }
  int connect() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Bounds each recv to 5 seconds. A connection that the server fails to close then yields about
    // 5000 ms in closed_after, above the 3000 ms the tests allow, and does not hang the run.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }
  // Milliseconds until the server closes the connection.
  long closed_after(int fd) {
    auto start = std::chrono::steady_clock::now();
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  }

  // Everything the server sends until it closes.
  std::string all_of(int fd) {
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    return got;
  }

  asio::io_context ioc_;
  std::thread thread_;
  unsigned short port_ = 0;
  // Read in SetUp, so a derived fixture has to set it in its constructor. With zero, connections
  // are still served, as the tests on the base fixture show.
  std::size_t max_connections_ = 0;
};

TEST_F(TimerTest, IncompleteHeadIsCutOff) {
  int fd = connect();
  send_all(fd, "GET /ai/ HTTP/1.1\r\nHost: x\r\n");
  long ms = closed_after(fd);
  EXPECT_LT(ms, 3000);
  ::close(fd);
}

TEST_F(TimerTest, IdleKeptAliveConnectionIsClosedButAnsweredFirst) {
  int fd = connect();
  // The second round uses the same connection, so it passes only if the first answer left it open.
  for (int i = 0; i < 2; ++i) {
    std::this_thread::sleep_for(200ms);  // within the idle limit
    ASSERT_TRUE(send_all(fd, "GET /ai/ HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string got;
    char buf[4096];
    while (got.find(std::string(AI_INFO_TEXT)) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      got.append(buf, static_cast<std::size_t>(n));
    }
    // `got` starts empty in each round, so bytes left over from the first answer would make this
    // fail in the second.
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n"));
  }
  long ms = closed_after(fd);
  EXPECT_LT(ms, 3000);
  ::close(fd);
}

TEST_F(TimerTest, StalledBodyClosesTheConnectionAndFreesItsSlot) {
  // The body stalls once before its first byte and once after 3 of the announced 10.
  for (std::string sent : {"", "abc"}) {
    int fd = connect();
    send_all(fd, "POST /ai/codex/responses HTTP/1.1\r\nOrigin: http://o\r\nContent-Length: 10\r\n\r\n" + sent);
    EXPECT_EQ(all_of(fd), "") << sent;
    ::close(fd);
    // The one slot is free: the next request reaches the (absent) upstream.
    fd = connect();
    // "Connection: close" lets all_of return as soon as the answer is complete, without waiting
    // for a timer.
    send_all(fd, "GET /ai/codex/models HTTP/1.1\r\nOrigin: http://o\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(all_of(fd).starts_with("HTTP/1.1 502 ")) << sent;
    ::close(fd);
  }
}

class CappedTest : public TimerTest {
 protected:
  CappedTest() { max_connections_ = 2; }
};

TEST_F(CappedTest, ConnectionsOverTheLimitAreAnsweredBusyAndClosed) {
  // Neither connection sends anything yet: being open is enough to use up the limit of two.
  int a = connect();
  int b = connect();
  int over = connect();
  std::string refused = all_of(over);
  ::close(over);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused;
  EXPECT_NE(refused.find("\r\nconnection: close\r\n"), std::string::npos) << refused;
  EXPECT_TRUE(refused.ends_with("\r\n\r\nbusy\n")) << refused;
  // The two that were taken are served.
  send_all(a, "GET /ai/ HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(all_of(a).starts_with("HTTP/1.1 200 OK\r\n"));
  ::close(a);
  // One of them ended: a new connection is taken again.
  std::string got;
  // The server may notice the end of a connection slightly after the client does, so a busy answer
  // is retried, up to 50 times with 20 ms pauses.
  for (int i = 0; i < 50 && !got.starts_with("HTTP/1.1 200"); ++i) {
    int c = connect();
    send_all(c, "GET /ai/ HTTP/1.1\r\nConnection: close\r\n\r\n");
    got = all_of(c);
    ::close(c);
    if (!got.starts_with("HTTP/1.1 200")) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  ::close(b);
}

}  // namespace
}  // namespace qs::aiproxy
