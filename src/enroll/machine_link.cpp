#include "enroll/machine_link.hpp"

#include "p2p/transport.hpp"

namespace qs::enroll {

namespace asio = boost::asio;

namespace {

class EndpointStream : public MachineStream {
 public:
  explicit EndpointStream(p2p::Stream s) : s_(std::move(s)) {}
  asio::awaitable<Result<std::size_t>> read(std::span<std::byte> buf) override { return s_.read(buf); }
  asio::awaitable<Result<void>> write_all(std::span<const std::byte> data) override { return s_.write_all(data); }
  asio::awaitable<Result<void>> finish() override { return s_.finish(); }

 private:
  p2p::Stream s_;
};

class EndpointConnection : public MachineConnection {
 public:
  explicit EndpointConnection(std::shared_ptr<p2p::Connection> c) : c_(std::move(c)) {}
  asio::awaitable<Result<std::unique_ptr<MachineStream>>> open_bi() override {
    auto s = co_await c_->open_bi();
    if (!s) co_return std::move(s).error();
    co_return std::unique_ptr<MachineStream>(std::make_unique<EndpointStream>(std::move(s).value()));
  }
  void close(std::uint64_t code, std::string reason) override { c_->close(code, std::move(reason)); }

 private:
  std::shared_ptr<p2p::Connection> c_;
};

class EndpointDialer : public MachineDialer {
 public:
  explicit EndpointDialer(std::shared_ptr<p2p::Endpoint> ep) : ep_(std::move(ep)) {}
  asio::awaitable<Result<std::unique_ptr<MachineConnection>>> connect(const EndpointAddress& address,
                                                                      std::string alpn) override {
    auto c = co_await ep_->connect(p2p::EndpointId(address.id), address.direct_addresses, std::move(alpn));
    if (!c) co_return std::move(c).error();
    co_return std::unique_ptr<MachineConnection>(std::make_unique<EndpointConnection>(std::move(c).value()));
  }

 private:
  std::shared_ptr<p2p::Endpoint> ep_;
};

}  // namespace

std::unique_ptr<MachineDialer> endpoint_dialer(std::shared_ptr<p2p::Endpoint> endpoint) {
  return std::make_unique<EndpointDialer>(std::move(endpoint));
}

}  // namespace qs::enroll
