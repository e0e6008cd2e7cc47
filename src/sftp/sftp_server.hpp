// An SFTP version 3 server session over a session channel's bytes: one
// request at a time, in arrival order, each answered before the next is read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "scp/delivery.hpp"
#include "sftp/sftp_codec.hpp"

namespace qs::sftp {

namespace asio = boost::asio;

namespace reply {
struct Status {
  std::uint32_t code;
};
struct Handle {
  std::string handle;
};
struct Data {
  std::string data;
};
struct Name {
  std::vector<NameEntry> entries;
};
struct Attributes {
  Attrs attrs;
};
}  // namespace reply

using Reply = std::variant<reply::Status, reply::Handle, reply::Data, reply::Name, reply::Attributes>;

// The file-system side of a session. Every operation not overridden answers
// "Operation unsupported".
class SftpHandler {
 public:
  virtual ~SftpHandler() = default;
  virtual asio::awaitable<Reply> realpath(std::string path);
  virtual asio::awaitable<Reply> stat(std::string path);
  virtual asio::awaitable<Reply> lstat(std::string path);
  virtual asio::awaitable<Reply> fstat(std::string handle);
  virtual asio::awaitable<Reply> opendir(std::string path);
  virtual asio::awaitable<Reply> readdir(std::string handle);
  virtual asio::awaitable<Reply> open(std::string path, std::uint32_t pflags);
  virtual asio::awaitable<Reply> read(std::string handle, std::uint64_t offset, std::uint32_t length);
  virtual asio::awaitable<Reply> close(std::string handle);
};

// The encoded answer to request `id`.
std::string encode_reply(std::uint32_t id, const Reply& r);

// Runs the session until the client ends it, a write fails, or a packet is
// malformed or too long; then sends the exit status (0 when the client ended
// it, else 1), EOF and closes the channel.
asio::awaitable<void> serve_sftp_session(delivery::DeliveryChannel& channel, SftpHandler& handler,
                                         std::uint32_t max_packet_length = kMaxPacketLength);

// Starts the session as a detached task of its own and returns at once.
void run_sftp_server(asio::any_io_executor executor, std::shared_ptr<delivery::DeliveryChannel> channel,
                     std::unique_ptr<SftpHandler> handler);

}  // namespace qs::sftp
