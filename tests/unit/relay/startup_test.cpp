/*
 * Checks the startup pieces of the relay: binding a TCP listener from text, parsing the worker
 * count and the two time limits, and running a Runtime. The parsers take their text as an
 * argument, so their tests leave the process environment alone, while Runtime::build() is driven
 * through an environment variable set just before the call. Listener tests bind port 0 and ask the
 * socket which port it got, so they depend on no fixed port being free.
 */
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "relay/listener.hpp"
#include "relay/startup.hpp"

namespace qs::relay {
namespace {

// Reads back the port the kernel picked for a socket bound to port 0. sockaddr_storage has room
// for either address family, and ss_family tells which layout to read; the port is stored in
// network byte order, hence ntohs.
int bound_port(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

TEST(BindTcpListener, LiteralAddresses) {
  for (auto text : {"127.0.0.1:0", "[::1]:0"}) {
    auto fd = bind_tcp_listener(text);
    ASSERT_TRUE(fd.ok()) << text << ": " << fd.error().one_line();
    EXPECT_GT(bound_port(fd->get()), 0);
  }
}

TEST(BindTcpListener, HostNameResolves) {
  auto fd = bind_tcp_listener("localhost:0");
  ASSERT_TRUE(fd.ok()) << fd.error().one_line();
}

TEST(BindTcpListener, PortInUseGivesSystemText) {
  // first must stay in scope until the second bind, since its open listener is what makes the port
  // taken.
  auto first = bind_tcp_listener("127.0.0.1:0");
  ASSERT_TRUE(first.ok());
  auto second = bind_tcp_listener("127.0.0.1:" + std::to_string(bound_port(first->get())));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "Address already in use");
}

// 99999 is above 65535, the largest TCP port, and an empty port after the colon gives the same
// error instead of being read as 0.
TEST(BindTcpListener, BadTexts) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"no-port-here", "invalid socket address"},
      {"127.0.0.1:99999", "invalid port value"},
      {"127.0.0.1:", "invalid port value"},
      {"host.invalid:22", "could not resolve to any address"},
  };
  for (const auto& c : cases) {
    auto fd = bind_tcp_listener(c.text);
    ASSERT_FALSE(fd.ok()) << c.text;
    // A resolver may also answer with its own failure text for .invalid names.
    if (std::string_view(c.text) != "host.invalid:22") {
      EXPECT_EQ(fd.error().text(), c.error) << c.text;
    }
  }
}

// With null text the second argument becomes the result, raised to 1 when it is 0. Given text must
// be a whole positive number: "3 " fails for its trailing space.
TEST(WorkerCount, Values) {
  EXPECT_EQ(*worker_count(nullptr, 8), 8u);
  EXPECT_EQ(*worker_count(nullptr, 0), 1u);
  EXPECT_EQ(*worker_count("3", 8), 3u);
  for (auto bad : {"", "0", "-1", "x", "3 "}) EXPECT_FALSE(worker_count(bad, 8).ok()) << bad;
}

struct SecondsVariable {
  const char* name;
  Result<std::chrono::seconds> (*parse)(const char*);
  std::chrono::seconds fallback;
};

// Both parsers share one contract: null gives the fallback, and whole seconds from 1 to 86400 (24
// * 3600) are accepted, so 86401 is the first value refused at the top. The error must name the
// variable, so that the operator knows which setting to correct.
TEST(SecondsVariables, Values) {
  for (const SecondsVariable& v : {SecondsVariable{"QUILLSTREAM_RELAY_LOGIN_GRACE_TIME", login_grace_time, std::chrono::seconds(120)},
                                   SecondsVariable{"QUILLSTREAM_RELAY_INACTIVITY_TIMEOUT", inactivity_timeout, std::chrono::seconds(3600)}}) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(*v.parse(nullptr), v.fallback);
    EXPECT_EQ(*v.parse("5"), std::chrono::seconds(5));
    EXPECT_EQ(*v.parse("86400"), std::chrono::seconds(86400));
    for (auto bad : {"", "0", "-1", "x", "3 ", "86401"}) {
      auto r = v.parse(bad);
      ASSERT_FALSE(r.ok()) << bad;
      EXPECT_NE(r.error().one_line().find(v.name), std::string::npos);
    }
  }
}

// The count includes the descriptor that the directory iterator itself holds open. That extra one
// is present in each call, so it cancels out when two counts are compared.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Each worker runs a context of its own: executors are handed out in turn,
// everything posted to one runs on that worker's one thread, and the
// contexts' descriptors exist from the start (a connection's first timer on
// a worker adds none).
TEST(Runtime, OneContextPerWorkerHandedOutInTurn) {
  ASSERT_EQ(::setenv("QUILLSTREAM_RELAY_WORKER_THREADS", "3", 1), 0);
  auto rt = Runtime::build();
  ::unsetenv("QUILLSTREAM_RELAY_WORKER_THREADS");
  ASSERT_TRUE(rt.ok()) << rt.error().one_line();
  ASSERT_TRUE((*rt)->start().ok());
  EXPECT_EQ((*rt)->workers(), 3u);

  std::vector<boost::asio::any_io_executor> ex;
  // Six executors are two full rounds over three workers, so entry i must equal entry i + 3. The
  // (i + 1) % 3 comparisons cover the pairs 0-1, 1-2 and 2-0.
  for (int i = 0; i < 6; ++i) ex.push_back((*rt)->next_executor());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ex[i], ex[i + 3]) << i;
    EXPECT_NE(ex[i], ex[(i + 1) % 3]) << i;
  }
  EXPECT_TRUE(ex[0] == boost::asio::any_io_executor((*rt)->context().get_executor()));

  // Blocks the caller until the posted handler has run, so the workers must already be started,
  // and calling it from the worker being asked would hang.
  auto thread_of = [](const boost::asio::any_io_executor& e) {
    std::promise<std::thread::id> p;
    auto f = p.get_future();
    boost::asio::post(e, [&p] { p.set_value(std::this_thread::get_id()); });
    return f.get();
  };
  std::vector<std::thread::id> threads;
  for (auto& e : ex) threads.push_back(thread_of(e));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(threads[i], threads[i + 3]) << i;
    EXPECT_NE(threads[i], threads[(i + 1) % 3]) << i;
    EXPECT_NE(threads[i], std::this_thread::get_id()) << i;
  }

  const std::size_t before = open_descriptors();
  for (int i = 0; i < 3; ++i) {
    std::promise<void> done;
    boost::asio::post(ex[i], [&] {
      // The hour never elapses: t is destroyed when the handler returns, which cancels the wait.
      // Starting the wait is enough to show whether a first timer opens a descriptor.
      boost::asio::steady_timer t(ex[i], std::chrono::hours(1));
      t.async_wait([](auto) {});
      done.set_value();
    });
    done.get_future().get();
  }
  EXPECT_EQ(open_descriptors(), before);
  (*rt)->shutdown();
}

}  // namespace
}  // namespace qs::relay
