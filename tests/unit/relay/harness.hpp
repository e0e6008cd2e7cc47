// A jump host served in-process on loopback, with machines reached over
// plain TCP instead of the peer-to-peer transport, driven by the real
// OpenSSH client.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "relay/server.hpp"
#include "ssh/settings.hpp"

namespace qs::ssh {
class Signal;
}

namespace qs::test {

// Dials "machines" that are TCP ports on 127.0.0.1. Ids it does not know
// fail; ids marked as hanging never connect. The connections of ids marked
// as delivering are still handing over bytes after their close, as a
// transport connection to a slow machine is, until end_deliveries().
class TcpDialer final : public relay::MachineDialer {
 public:
  Result<void> check_endpoint_id(std::string_view text) override;
  boost::asio::awaitable<Result<std::shared_ptr<relay::MachineConnection>>> connect(std::string_view id,
                                                                                   std::string alpn) override;
  void add(const std::string& id, unsigned short port);
  void hang(const std::string& id);
  void fail_stream_open(const std::string& id);
  void keep_delivering(const std::string& id);
  // Ends every delivery held so far and holds no more.
  void end_deliveries();
  // Closed connections still delivering.
  std::size_t deliveries_held();

  std::mutex m;
  std::map<std::string, unsigned short> ports;
  std::vector<std::string> hanging;
  std::vector<std::string> stream_failures;
  std::vector<std::string> delivering;
  std::vector<std::shared_ptr<ssh::Signal>> deliveries;  // held closes
  bool deliveries_ended = false;
  std::vector<std::string> alpns;  // every protocol asked for
  std::vector<std::pair<std::uint64_t, std::string>> closes;  // every close code and reason
};

struct CommandResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a shell command with the given standard input.
CommandResult run_command(const std::string& command, const std::string& input = "");

// A command running in the background until stopped (or destroyed).
class Background {
 public:
  explicit Background(const std::string& command);
  ~Background();
  void stop();

 private:
  pid_t pid_ = -1;
};

// Connects to a loopback port, sends `data`, and reads until the peer closes
// or `want` bytes arrived or the timeout passed.
// Connects to a loopback port, retrying for about five seconds while nothing
// listens there yet; `ec` holds the last failure.
boost::asio::ip::tcp::socket connect_with_retry(boost::asio::io_context& io, unsigned short port,
                                                boost::system::error_code& ec);

std::string tcp_exchange(unsigned short port, const std::string& data, std::size_t want, int timeout_ms);

class Harness {
 public:
  Harness();
  ~Harness();

  // Starts serving with these limits; `tune` may change the relay's SSH
  // settings first (shorter delays and timeouts).
  void start(std::size_t per_ip = 16, std::size_t max_conns = 4096,
             std::chrono::milliseconds dial_timeout = std::chrono::seconds(20),
             const std::function<void(ssh::Settings&)>& tune = {});

  // A CA key pair made by ssh-keygen (type e.g. "ed25519", "ecdsa", "rsa").
  std::filesystem::path make_key(const std::string& name, const std::string& type = "ed25519");
  // The daemon id of an Ed25519 CA key: its 32 public bytes in hex.
  std::string daemon_id(const std::filesystem::path& ca);
  // Signs `key`.pub with the CA; extra ssh-keygen options (e.g. "-h", "-V ...").
  std::filesystem::path sign(const std::filesystem::path& ca, const std::filesystem::path& key,
                             const std::string& options = "-V -5m:+1h");

  // A machine key, a user key with a certificate it signed, and the
  // machine's daemon id.
  struct Proven {
    std::filesystem::path machine;
    std::filesystem::path user;
    std::string id;
  };
  Proven prove(const std::string& options = "-V -5m:+1h");

  // ssh with the relay's options; `args` follow them.
  std::string ssh_command(const std::string& args, const std::string& log_level = "ERROR") const;

  // A TCP server on loopback that echoes every byte; its port.
  unsigned short start_echo();
  // A TCP server on loopback that sends `bytes` to each client and closes
  // at once; its port.
  unsigned short start_sender(std::string bytes);
  // A free loopback TCP port.
  static unsigned short free_port();

  std::vector<std::string> log_lines();
  bool wait_for_log(const std::string& needle, int timeout_ms = 10000);

  unsigned short port = 0;
  std::filesystem::path dir;
  std::shared_ptr<TcpDialer> dialer = std::make_shared<TcpDialer>();
  std::shared_ptr<relay::ConnectionLimits> limits = std::make_shared<relay::ConnectionLimits>();

 private:
  boost::asio::io_context io_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::vector<std::thread> threads_;
  std::mutex log_m_;
  std::vector<std::string> log_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::acceptor>> echoes_;
};

}  // namespace qs::test
