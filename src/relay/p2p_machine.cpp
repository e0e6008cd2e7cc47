/*
 * Adapts the peer-to-peer transport to the relay's machine interfaces. A dial parses the endpoint
 * id, has the shared endpoint connect to it and wraps the resulting connection, which in turn
 * wraps each stream it opens in the form the enrollment exchange also reads and writes. Failures
 * on the way come back as the error of the step that failed.
 */
#include "relay/p2p_machine.hpp"

#include "enroll/machine_link.hpp"
#include "p2p/transport.hpp"

namespace asio = boost::asio;

namespace qs::relay {
namespace {

class P2pConnection final : public MachineConnection {
 public:
  explicit P2pConnection(std::shared_ptr<p2p::Connection> c) : c_(std::move(c)) {}
  asio::awaitable<Result<std::shared_ptr<MachineStream>>> open_bi() override {
    auto s = co_await c_->open_bi();
    if (!s.ok()) co_return std::move(s).error();
    co_return std::shared_ptr<MachineStream>(enroll::endpoint_stream(std::move(*s)));
  }
  void close(std::uint64_t code, std::string reason) override { c_->close(code, std::move(reason)); }
  // What the transport reports about the ending is dropped, so the caller learns only that the
  // connection has ended.
  asio::awaitable<void> closed() override { [[maybe_unused]] auto info = co_await c_->closed(); }
  asio::any_io_executor executor() override { return c_->executor(); }

 private:
  std::shared_ptr<p2p::Connection> c_;
};

class P2pDialer final : public MachineDialer {
 public:
  explicit P2pDialer(std::shared_ptr<p2p::Endpoint> ep) : ep_(std::move(ep)) {}
  // Parses the id and discards the value; connect() parses again and so does not depend on this
  // check having run.
  Result<void> check_endpoint_id(std::string_view text) override {
    auto id = p2p::parse_endpoint_id(text);
    if (!id.ok()) return std::move(id).error();
    return ok();
  }
  asio::awaitable<Result<std::shared_ptr<MachineConnection>>> connect(std::string_view text,
                                                                     std::string alpn) override {
    // The coroutine body starts only when awaited, so the characters behind `text` must live until
    // then; after this parse the view is not read again.
    auto id = p2p::parse_endpoint_id(text);
    if (!id.ok()) co_return std::move(id).error();
    // The id alone: the transport's address lookup finds the machine. Named
    // arguments only (g++ 12 mishandles temporaries in co_await expressions).
    const std::vector<p2p::UdpEndpoint> no_addrs;
    const p2p::EndpointId target = *id;
    auto c = co_await ep_->connect(target, no_addrs, alpn);
    if (!c.ok()) co_return std::move(c).error();
    co_return std::shared_ptr<MachineConnection>(std::make_shared<P2pConnection>(std::move(*c)));
  }

 private:
  std::shared_ptr<p2p::Endpoint> ep_;
};

}  // namespace

std::shared_ptr<MachineDialer> p2p_dialer(std::shared_ptr<p2p::Endpoint> endpoint) {
  return std::make_shared<P2pDialer>(std::move(endpoint));
}

}  // namespace qs::relay
