// Test helper: serves the delivery paths over standard input and output, so
// the real OpenSSH clients can drive them without an SSH server:
//   sftp -D delivery_stdio            (SFTP session: no arguments)
//   scp [-O] -S fake-ssh host:PATH    (fake-ssh runs: delivery_stdio ARGS...)
// The last argument is the command; with "-s" among the arguments it names a
// subsystem (always SFTP here). The one known token comes from QS_TEST_TOKEN; any other token is
// refused. The process exits with the exit status the task sent.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "scp/exec_delivery.hpp"
#include "scp/scp_command.hpp"
#include "scp/scp_source.hpp"
#include "sftp/enroll_sftp_handler.hpp"

namespace asio = boost::asio;
using namespace qs;
using namespace qs::delivery;

namespace {

int g_exit_status = 255;

class StdioChannel : public DeliveryChannel {
 public:
  explicit StdioChannel(asio::any_io_executor ex) : in_(ex, ::dup(0)), out_(ex, ::dup(1)), err_(ex, ::dup(2)) {}

  asio::awaitable<Result<ChannelEvent>> next_event() override {
    std::string buf(64 * 1024, '\0');
    auto [ec, n] = co_await in_.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return ChannelEvent{ChannelEvent::Kind::Eof, {}};
    if (ec) co_return Error(ec.message());
    buf.resize(n);
    co_return ChannelEvent{ChannelEvent::Kind::Data, std::move(buf)};
  }
  asio::awaitable<Result<void>> write(std::string bytes) override { co_return co_await put(out_, bytes); }
  asio::awaitable<Result<void>> write_stderr(std::string bytes) override { co_return co_await put(err_, bytes); }
  asio::awaitable<Result<void>> send_exit_status(std::uint32_t code) override {
    g_exit_status = static_cast<int>(code);
    co_return ok();
  }
  asio::awaitable<Result<void>> send_eof() override {
    out_.close();
    co_return ok();
  }
  asio::awaitable<Result<void>> close() override {
    in_.close();
    co_return ok();
  }

 private:
  static asio::awaitable<Result<void>> put(asio::posix::stream_descriptor& d, const std::string& bytes) {
    if (!d.is_open()) co_return Error("closed");
    auto [ec, n] = co_await asio::async_write(d, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error(ec.message());
    co_return ok();
  }
  asio::posix::stream_descriptor in_, out_, err_;
};

asio::awaitable<Result<Enrollment>> fetch(std::string token) {
  const char* known = std::getenv("QS_TEST_TOKEN");
  if (!known || token != known) co_return Error("the machine refused the token: not issued here");
  co_return Enrollment{
      "web-01",
      {{"cert.pub", "ssh-ed25519-cert-v01@openssh.com AAAAtestcertificate user@test\n"},
       {"known_hosts", "web-01.quillstream ssh-ed25519 AAAAhostkey\n@cert-authority * ssh-ed25519 AAAArelay\n"},
       {"config", "Host web-01.quillstream\n  HostName web-01\n  ProxyJump qs@relay.test\n"}},
      "[summary for web-01]\n"};
}

}  // namespace

int main(int argc, char** argv) {
  // No arguments: run by "sftp -D".
  bool subsystem = argc == 1;
  for (int i = 1; i < argc - 1; ++i)
    if (std::string_view(argv[i]) == "-s") subsystem = true;
  const std::string command = argc > 1 ? argv[argc - 1] : "";

  asio::io_context ctx;
  auto channel = std::make_shared<StdioChannel>(ctx.get_executor());
  if (subsystem) {
    auto writer = [channel](std::string b) { return channel->write_stderr(std::move(b)); };
    g_exit_status = 0;
    sftp::run_sftp_server(ctx.get_executor(), channel, std::make_unique<sftp::EnrollSftpHandler>(fetch, writer));
  } else {
    auto action = classify_exec_command(command);
    if (auto* scp = std::get_if<ScpRequest>(&action)) {
      asio::co_spawn(ctx, serve_scp_source(channel, *scp, fetch), asio::detached);
    } else if (auto* exec = std::get_if<ExecEnrollment>(&action)) {
      asio::co_spawn(ctx, run_exec_enrollment(channel, exec->token, fetch), asio::detached);
    } else {
      std::fputs("banner\n", stderr);
      return 1;
    }
  }
  channel.reset();
  ctx.run();
  return g_exit_status;
}
