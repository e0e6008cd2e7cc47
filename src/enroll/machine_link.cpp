/*
 * Wraps the peer-to-peer endpoint, connection and stream in the interfaces the enrollment exchange
 * works with, and starts an exchange over them. run_enrollment_exchange builds a dialer and a
 * request and hands both to exchange_with_machine. The dialer's connect yields a connection, whose
 * open_bi yields a stream wrapped by endpoint_stream. The wrappers add no state of their own: they
 * forward calls and pass transport errors on as they came.
 */
#include "enroll/machine_link.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/sshkey.hpp"
#include "p2p/lookup.hpp"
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
  void lift_send_limit() override { s_.lift_send_limit(); }

 private:
  p2p::Stream s_;
};

class EndpointConnection : public MachineConnection {
 public:
  explicit EndpointConnection(std::shared_ptr<p2p::Connection> c) : c_(std::move(c)) {}
  asio::awaitable<Result<std::unique_ptr<MachineStream>>> open_bi() override {
    auto s = co_await c_->open_bi();
    if (!s) co_return std::move(s).error();
    co_return endpoint_stream(std::move(s).value());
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
    // Named arguments only: g++ 12 mishandles temporaries in co_await expressions.
    const p2p::EndpointId id(address.id);
    // Addresses that cannot be dialled (a wildcard bind address, port 0)
    // stay in the ticket and are skipped here, and so are those beyond the
    // first few.
    auto addrs = enroll_dial_addresses(address.direct_addresses);
    // The counts differ when an address was not dialable or fell past the cap; the message does
    // not tell the two apart.
    if (addrs.size() < address.direct_addresses.size()) {
      QS_DEBUG(kEnrollTarget, "enrollment dial to {}: trying {} of the token's {} direct addresses, the rest skipped",
               id.to_hex(), addrs.size(), address.direct_addresses.size());
    }
    auto dial = ep_->connect(id, std::move(addrs), std::move(alpn));
    auto c = co_await std::move(dial);
    if (!c) co_return std::move(c).error();
    co_return std::unique_ptr<MachineConnection>(std::make_unique<EndpointConnection>(std::move(c).value()));
  }

 private:
  std::shared_ptr<p2p::Endpoint> ep_;
};

}  // namespace

// Filtering comes before the cut, so undialable entries do not use up places: with 3 undialable
// addresses followed by 10 good ones, the first 8 good ones are returned. Cutting first would
// leave 5.
std::vector<asio::ip::udp::endpoint> enroll_dial_addresses(const std::vector<asio::ip::udp::endpoint>& addrs) {
  auto dialable = p2p::dialable_addresses(addrs);
  if (dialable.size() > kEnrollDialAddresses) dialable.resize(kEnrollDialAddresses);
  return dialable;
}

std::unique_ptr<MachineStream> endpoint_stream(p2p::Stream stream) {
  return std::make_unique<EndpointStream>(std::move(stream));
}

std::unique_ptr<MachineDialer> endpoint_dialer(std::shared_ptr<p2p::Endpoint> endpoint) {
  return std::make_unique<EndpointDialer>(std::move(endpoint));
}

// Reads the type a second time from inside the blob and compares it with the stated one, so the
// text line cannot name one type while its blob carries another. A blob whose type cannot be read
// fails with that error.
Result<std::string> offered_key_text(const OfferedPublicKey& key) {
  const auto blob = sshkey::as_bytes(key.blob);
  auto type = sshkey::blob_type(blob);
  if (!type) return std::move(type).error();
  if (*type != key.type) return Error(fmt::format("key type {} does not match its blob ({})", key.type, *type));
  return sshkey::public_key_text(key.type, blob, key.comment);
}

asio::awaitable<Result<Enrollment>> run_enrollment_exchange(std::shared_ptr<p2p::Endpoint> endpoint,
                                                            EnrollContext ctx, std::string token,
                                                            OfferedPublicKey key, std::string label,
                                                            ExchangeTimings timings) {
  // Checked here because EndpointDialer::connect uses its endpoint pointer without a test.
  if (!endpoint) co_return Error("the relay has no peer-to-peer endpoint");
  // The exchange gets the dialer by reference. As a local of this coroutine it stays alive until
  // the co_await below has finished, so that call must remain awaited here and not be detached.
  auto dialer = endpoint_dialer(std::move(endpoint));
  ExchangeRequest request;
  request.relay_public = ctx.relay_public;
  request.relay_known_hosts_line = ctx.known_hosts_line;
  request.token = std::move(token);
  // The result is stored without being looked at: a key that fails the conversion does not end
  // this function, and its error travels on inside the request.
  request.public_key_text = offered_key_text(key);
  request.label = std::move(label);
  request.timings = timings;
  co_return co_await exchange_with_machine(*dialer, std::move(request));
}

}  // namespace qs::enroll
