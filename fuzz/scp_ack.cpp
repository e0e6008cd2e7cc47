// The scp client's answers as the source reads them: the fuzz bytes become
// channel events (data in pieces, EOF, close, other messages) on an
// in-memory channel, and answers are read until the first error.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "scp/fake_channel.hpp"
#include "scp/scp_source.hpp"

using namespace qs::delivery;
namespace t = qs::testing;

namespace {

// Each event starts with a byte: its low two bits give the kind, the rest
// the length of a data event's bytes.
void build_events(t::FakeChannel& channel, std::string_view in) {
  while (!in.empty()) {
    const auto head = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    switch (head & 3) {
      case 0:
      case 1: {
        const std::size_t n = std::min<std::size_t>(head >> 1, in.size());
        channel.inbound.push_back(t::data(std::string(in.substr(0, n))));
        in.remove_prefix(n);
        break;
      }
      case 2: channel.inbound.push_back(head & 4 ? t::eof() : t::closed()); break;
      case 3: channel.inbound.push_back(t::other()); break;
    }
  }
}

asio::awaitable<void> read_answers(t::FakeChannel& channel) {
  ScpReceiveBuffer buffer;
  for (;;) {
    auto ack = co_await read_scp_ack(buffer, channel);
    if (ack) continue;
    const std::string& text = ack.error().text();
    const bool known = text == "scp client went away" || text == "scp protocol error" ||
                       text.starts_with("scp client reported: ");
    QS_FUZZ_CHECK(known);
    QS_FUZZ_CHECK(text.find('\n') == std::string::npos);
    co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  t::FakeChannel channel;
  build_events(channel, std::string_view(reinterpret_cast<const char*>(data), size));
  t::run(read_answers(channel));
  QS_FUZZ_CHECK(channel.sent.empty());
  return 0;
}
