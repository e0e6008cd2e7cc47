// SFTP version 3 packets from a client: the byte stream split into packets,
// each decoded; and a whole session over an in-memory channel serving the
// enrollment tree, which answers every request it reads.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "check.hpp"
#include "scp/fake_channel.hpp"
#include "sftp/enroll_sftp_handler.hpp"
#include "sftp/sftp_codec.hpp"
#include "sftp/wire.hpp"

using namespace qs::sftp;
namespace t = qs::testing;

namespace {

// A small limit lets the fuzzer reach it.
constexpr std::uint32_t kLimit = 4096;

// Encodes a decoded request the way a client would; decoding it again must
// give the same fields.
std::string reencode(const Request& r) {
  return std::visit(
      [](const auto& q) -> std::string {
        using Q = std::decay_t<decltype(q)>;
        if constexpr (std::is_same_v<Q, request::Init>) return t::Wire(type::kInit).u32(q.version).body();
        if constexpr (std::is_same_v<Q, request::Open>)
          return t::Wire(type::kOpen).u32(q.id).str(q.path).u32(q.pflags).body();
        if constexpr (std::is_same_v<Q, request::Path>) return t::Wire(q.type).u32(q.id).str(q.path).body();
        if constexpr (std::is_same_v<Q, request::Handle>) return t::Wire(q.type).u32(q.id).str(q.handle).body();
        if constexpr (std::is_same_v<Q, request::Read>)
          return t::Wire(type::kRead).u32(q.id).str(q.handle).u64(q.offset).u32(q.length).body();
        if constexpr (std::is_same_v<Q, request::Other>) return t::Wire(q.type).u32(q.id).body();
      },
      r);
}

void codec(std::string_view stream, std::size_t step) {
  PacketReader reader(kLimit);
  while (!stream.empty()) {
    const std::size_t n = std::min(step, stream.size());
    reader.feed(stream.substr(0, n));
    stream.remove_prefix(n);
    for (;;) {
      auto packet = reader.next();
      if (!packet) {
        QS_FUZZ_CHECK(!packet.error().text().empty());
        return;
      }
      if (!*packet) break;
      const std::string& body = **packet;
      QS_FUZZ_CHECK(!body.empty() && body.size() <= kLimit);
      auto request = decode_request(body);
      if (!request) continue;
      const std::string again = reencode(*request);
      auto redecoded = decode_request(again);
      QS_FUZZ_CHECK(redecoded);
      QS_FUZZ_CHECK(reencode(*redecoded) == again);
      // Every field read is in the packet: the re-encoding is never longer.
      QS_FUZZ_CHECK(again.size() <= body.size());
    }
  }
}

asio::awaitable<void> session(t::FakeChannel& channel) {
  t::FakeEnroller enroller;
  enroller.results.emplace(t::kToken, t::sample_enrollment());
  EnrollSftpHandler handler(enroller.fetch(),
                            [&channel](std::string b) { return channel.write_stderr(std::move(b)); }, 4);
  co_await serve_sftp_session(channel, handler, kLimit);
}

// Every reply the server sent is a whole packet of a reply type.
void check_replies(const std::string& out) {
  PacketReader reader(1 << 20);
  reader.feed(out);
  for (;;) {
    auto packet = reader.next();
    QS_FUZZ_CHECK(packet);
    if (!*packet) break;
    const auto type = static_cast<std::uint8_t>((**packet)[0]);
    QS_FUZZ_CHECK(type == type::kVersion || (type >= type::kStatus && type <= type::kAttrs));
  }
  QS_FUZZ_CHECK(reader.buffered() == 0);
}

}  // namespace

// The first byte picks codec or session and how many bytes arrive at a time.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t step = static_cast<std::size_t>(data[0] >> 1) * 4 + 1;
  if (data[0] % 2 == 0) {
    codec(rest, step);
    return 0;
  }
  t::FakeChannel channel;
  for (std::size_t i = 0; i < rest.size(); i += step) channel.inbound.push_back(t::data(std::string(rest.substr(i, step))));
  channel.inbound.push_back(t::eof());
  t::run(session(channel));
  check_replies(channel.out());
  // The session always ends with exit status, EOF and close.
  const auto tail = channel.tail(3);
  QS_FUZZ_CHECK(tail.size() == 3 && tail[0].starts_with("exit:") && tail[1] == "eof" && tail[2] == "close");
  return 0;
}
