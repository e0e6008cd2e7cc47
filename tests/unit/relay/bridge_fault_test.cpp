// Forwards whose machine or client fails while bytes are on their way: the
// bridge must still end, once, whatever it was waiting for.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "harness.hpp"

namespace qs::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

std::size_t count_lines(const std::vector<std::string>& lines, const std::string& needle) {
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}

// A machine that takes the connection and never reads from it: the kernel
// completes the handshake from the backlog, then its buffers fill up.
class StalledMachine {
 public:
  StalledMachine() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
};

// Writes to the port until the writes fail (the forward is gone).
class Flood {
 public:
  explicit Flood(unsigned short port) {
    thread_ = std::thread([this, port] {
      asio::io_context io;
      boost::system::error_code ec;
      tcp::socket s = connect_with_retry(io, port, ec);
      fd_ = s.native_handle();
      const std::string block(64 * 1024, 'x');
      while (!ec && !stop_) {
        asio::write(s, asio::buffer(block), ec);
        if (!ec) written_ += block.size();
      }
      // The socket stays open until the destructor is done with it.
      while (!stop_) std::this_thread::sleep_for(10ms);
    });
  }
  ~Flood() {
    stop_ = true;
    // Wakes a write that is blocked for good.
    if (int fd = fd_; fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
  }
  std::size_t written() const { return written_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> fd_{-1};
  std::atomic<std::size_t> written_{0};
  std::thread thread_;
};

TEST(BridgeFaults, ClientGoneWhileAStalledMachineHoldsBackItsBytes) {
  Harness h;
  h.start();
  auto [ca, user, id] = h.prove();
  StalledMachine machine;
  h.dialer->add(id, machine.port());
  const unsigned short local = Harness::free_port();
  auto ssh = std::make_unique<Background>(
      h.ssh_command("-N -i " + user.string() + " -L " + std::to_string(local) + ":" + id + ":22 qs@127.0.0.1"));
  {
    Flood flood(local);
    ASSERT_TRUE(h.wait_for_log("forwarding to " + id, 20000));
    // More than every buffer on the way can hold: the bridge now waits for
    // the machine to read.
    for (int i = 0; i < 200 && flood.written() < (64u << 20); ++i) std::this_thread::sleep_for(50ms);
    const std::size_t stuck_at = flood.written();
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(flood.written(), stuck_at) << "the machine was expected to hold the bytes back";
    // The client leaves.
    ssh->stop();
  }
  ASSERT_TRUE(h.wait_for_log("forward to " + id + " closed", 30000));
  auto lines = h.log_lines();
  EXPECT_EQ(count_lines(lines, ": forward to " + id + " closed"), 1u);
  std::lock_guard lk(h.dialer->m);
  ASSERT_EQ(h.dialer->closes.size(), 1u);
  EXPECT_EQ(h.dialer->closes[0], std::make_pair(std::uint64_t{0}, std::string("done")));
}

}  // namespace
}  // namespace qs::test
