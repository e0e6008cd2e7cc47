/*
 * Adapts an SSH channel handle to the DeliveryChannel interface, so that delivery tasks do not
 * depend on the SSH layer. Incoming messages are translated kind by kind, while writes and closing
 * steps go straight to the handle and hand back its results.
 */
#include "scp/ssh_channel.hpp"

namespace qs::delivery {
namespace {

class SshDeliveryChannel final : public DeliveryChannel {
 public:
  explicit SshDeliveryChannel(ssh::ChannelHandle channel) : channel_(std::move(channel)) {}

  asio::awaitable<Result<ChannelEvent>> next_event() override {
    ssh::ChannelMessage m = co_await channel_.next_message();
    switch (m.kind) {
      case ssh::ChannelMessage::Kind::data:
        co_return ChannelEvent{ChannelEvent::Kind::Data, std::move(m.data)};
      case ssh::ChannelMessage::Kind::eof:
        co_return ChannelEvent{ChannelEvent::Kind::Eof, {}};
      case ssh::ChannelMessage::Kind::close:
        co_return ChannelEvent{ChannelEvent::Kind::Closed, {}};
      case ssh::ChannelMessage::Kind::other:
        co_return ChannelEvent{ChannelEvent::Kind::Other, {}};
      case ssh::ChannelMessage::Kind::none:
        // No message means that none will follow; it leaves the switch and becomes an error, which
        // ends a caller's wait loop.
        break;
    }
    co_return Error("the channel is gone");
  }
  // The bytes are a by-value parameter, so they live in the coroutine frame until the write has
  // completed.
  asio::awaitable<Result<void>> write(std::string bytes) override { co_return co_await channel_.write(bytes); }
  asio::awaitable<Result<void>> write_stderr(std::string bytes) override {
    co_return co_await channel_.write_stderr(bytes);
  }
  asio::awaitable<Result<void>> send_exit_status(std::uint32_t code) override {
    co_return co_await channel_.send_exit_status(code);
  }
  asio::awaitable<Result<void>> send_eof() override { co_return co_await channel_.send_eof(); }
  asio::awaitable<Result<void>> close() override { co_return co_await channel_.close(); }

 private:
  ssh::ChannelHandle channel_;
};

// A separate coroutine because its parameters are kept in its own frame. Captures of a coroutine
// lambda stay in the closure and would dangle if the writer were destroyed during a write.
asio::awaitable<Result<void>> write_stderr_to(ssh::ChannelHandle channel, std::string bytes) {
  co_return co_await channel.write_stderr(bytes);
}

}  // namespace

std::shared_ptr<DeliveryChannel> make_ssh_delivery_channel(ssh::ChannelHandle channel) {
  return std::make_shared<SshDeliveryChannel>(std::move(channel));
}

ByteWriter ssh_stderr_writer(ssh::ChannelHandle channel) {
  return [channel](std::string bytes) { return write_stderr_to(channel, std::move(bytes)); };
}

}  // namespace qs::delivery
