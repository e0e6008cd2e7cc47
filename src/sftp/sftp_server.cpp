/*
 * Drives one SFTP session up to the closing of its channel. Channel data goes into a PacketReader;
 * each whole packet is decoded, passed to the handler by the answer() overloads, and its reply
 * encoded and written before the next packet is looked at. serve_sftp_session() only borrows the
 * channel and handler, while run_sftp_server() starts it in a task that owns both.
 */
#include "sftp/sftp_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/log.hpp"

namespace qs::sftp {
namespace {

asio::awaitable<Reply> unsupported() { co_return reply::Status{status::kOpUnsupported}; }

// Merges several lambdas into one visitor, whose call operators std::visit chooses from by the
// variant's alternative; an alternative without a match does not compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// The request is taken by value so that it lives in the coroutine's frame while the handler is
// suspended. The handler is a reference and must outlive the call.
asio::awaitable<std::string> answer(SftpHandler& h, request::Path r) {
  Reply out = reply::Status{status::kOpUnsupported};
  switch (r.type) {
    case type::kRealpath: out = co_await h.realpath(std::move(r.path)); break;
    case type::kStat: out = co_await h.stat(std::move(r.path)); break;
    case type::kLstat: out = co_await h.lstat(std::move(r.path)); break;
    case type::kOpendir: out = co_await h.opendir(std::move(r.path)); break;
  }
  co_return encode_reply(r.id, out);
}

asio::awaitable<std::string> answer(SftpHandler& h, request::Handle r) {
  Reply out = reply::Status{status::kOpUnsupported};
  switch (r.type) {
    case type::kClose: out = co_await h.close(std::move(r.handle)); break;
    case type::kFstat: out = co_await h.fstat(std::move(r.handle)); break;
    case type::kReaddir: out = co_await h.readdir(std::move(r.handle)); break;
  }
  co_return encode_reply(r.id, out);
}

asio::awaitable<std::string> answer(SftpHandler& h, Request req) {
  // The answer is version 3 whatever version the client names, and it carries no request id.
  if (std::holds_alternative<request::Init>(req)) co_return encode_version(3);
  if (auto* r = std::get_if<request::Open>(&req)) co_return encode_reply(r->id, co_await h.open(std::move(r->path), r->pflags));
  if (auto* r = std::get_if<request::Read>(&req))
    co_return encode_reply(r->id, co_await h.read(std::move(r->handle), r->offset, r->length));
  // This call and the next must find the overloads declared above: with only this function in
  // sight, the value would convert back to a Request and the call would recurse without end.
  if (auto* r = std::get_if<request::Path>(&req)) co_return co_await answer(h, std::move(*r));
  if (auto* r = std::get_if<request::Handle>(&req)) co_return co_await answer(h, std::move(*r));
  co_return encode_status(std::get<request::Other>(req).id, status::kOpUnsupported);
}

}  // namespace

asio::awaitable<Reply> SftpHandler::realpath(std::string) { return unsupported(); }
asio::awaitable<Reply> SftpHandler::stat(std::string) { return unsupported(); }
asio::awaitable<Reply> SftpHandler::lstat(std::string) { return unsupported(); }
asio::awaitable<Reply> SftpHandler::fstat(std::string) { return unsupported(); }
asio::awaitable<Reply> SftpHandler::opendir(std::string) { return unsupported(); }
asio::awaitable<Reply> SftpHandler::readdir(std::string) { return unsupported(); }
asio::awaitable<Reply> SftpHandler::open(std::string, std::uint32_t) { return unsupported(); }
asio::awaitable<Reply> SftpHandler::read(std::string, std::uint64_t, std::uint32_t) { return unsupported(); }
asio::awaitable<Reply> SftpHandler::close(std::string) { return unsupported(); }

std::string encode_reply(std::uint32_t id, const Reply& r) {
  return std::visit(Overload{
                        [&](const reply::Status& s) { return encode_status(id, s.code); },
                        [&](const reply::Handle& h) { return encode_handle(id, h.handle); },
                        [&](const reply::Data& d) { return encode_data(id, d.data); },
                        [&](const reply::Name& n) { return encode_name(id, n.entries); },
                        [&](const reply::Attributes& a) { return encode_attrs(id, a.attrs); },
                    },
                    r);
}

asio::awaitable<void> serve_sftp_session(delivery::DeliveryChannel& channel, SftpHandler& handler,
                                         std::uint32_t max_packet_length) {
  PacketReader reader(max_packet_length);
  bool running = true;
  // Like a server process: 0 when the client ends the session, 1 when it breaks.
  std::uint32_t exit_status = 1;
  while (running) {
    // Answer every whole packet already received before reading more.
    for (;;) {
      auto packet = reader.next();
      // After a bad length the start of the next packet is unknown, so the session ends without a
      // reply and exit_status stays 1.
      if (!packet) {
        QS_DEBUG(log::kSftp, "sftp session ended: {}", packet.error().one_line());
        running = false;
        break;
      }
      if (!packet->has_value()) break;
      auto request = decode_request(**packet);
      if (!request) {
        QS_DEBUG(log::kSftp, "sftp session ended: {}", request.error().one_line());
        running = false;
        break;
      }
      std::string answer_bytes = co_await answer(handler, std::move(*request));
      // Waiting for the write before next() runs again keeps the answers in request order, one at
      // a time.
      if (!(co_await channel.write(std::move(answer_bytes)))) {
        running = false;
        break;
      }
    }
    if (!running) break;
    // No whole packet is left in the reader here, so an end reported now can cut off only a
    // partial one. No event at all counts as a break, with status 1.
    auto event = co_await channel.next_event();
    if (!event) break;
    switch (event->kind) {
      case delivery::ChannelEvent::Kind::Data:
        reader.feed(event->data);
        break;
      case delivery::ChannelEvent::Kind::Eof:
      case delivery::ChannelEvent::Kind::Closed:
        exit_status = 0;
        running = false;
        break;
      case delivery::ChannelEvent::Kind::Other:
        break;
    }
  }
  // The clients' exit status follows the session's (scp in SFTP mode fails without one).
  co_await delivery::finish_channel(channel, exit_status);
}

void run_sftp_server(asio::any_io_executor executor, std::shared_ptr<delivery::DeliveryChannel> channel,
                     std::unique_ptr<SftpHandler> handler) {
  // The lambda owns the channel and handler, and co_spawn keeps the lambda until the coroutine is
  // done, so the references passed on stay valid. asio::detached drops the outcome: the caller is
  // not told when or how the session ends.
  asio::co_spawn(
      executor,
      [channel = std::move(channel), handler = std::move(handler)]() -> asio::awaitable<void> {
        co_await serve_sftp_session(*channel, *handler);
      },
      asio::detached);
}

}  // namespace qs::sftp
