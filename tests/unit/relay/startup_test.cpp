#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "relay/listener.hpp"
#include "relay/startup.hpp"

namespace qs::relay {
namespace {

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
  auto first = bind_tcp_listener("127.0.0.1:0");
  ASSERT_TRUE(first.ok());
  auto second = bind_tcp_listener("127.0.0.1:" + std::to_string(bound_port(first->get())));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "Address already in use");
}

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

TEST(WorkerCount, Values) {
  EXPECT_EQ(*worker_count(nullptr, 8), 8u);
  EXPECT_EQ(*worker_count(nullptr, 0), 1u);
  EXPECT_EQ(*worker_count("3", 8), 3u);
  for (auto bad : {"", "0", "-1", "x", "3 "}) EXPECT_FALSE(worker_count(bad, 8).ok()) << bad;
}

}  // namespace
}  // namespace qs::relay
