// The machine's side of the enrollment conversation: length-prefixed Cap'n
// Proto frames arriving in pieces, each one acted on as a reply.
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "enroll/protocol.hpp"

using namespace qs::enroll;

namespace {

void act_on(ReceivedFrame& frame) {
  auto reply = handle_machine_reply(frame.reader());
  if (!reply) return;
  if (!*reply) QS_FUZZ_CHECK(!reply->error().text().empty());
}

}  // namespace

// The first byte sets how many bytes arrive at a time; the rest is the stream.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = std::size_t{data[0]} * 8 + 1;
  std::vector<std::uint8_t> buffer;
  std::size_t fed = 1;
  while (fed < size) {
    const std::size_t n = std::min(step, size - fed);
    buffer.insert(buffer.end(), data + fed, data + fed + n);
    fed += n;
    for (;;) {
      const std::size_t before = buffer.size();
      auto taken = take_frame(buffer);
      if (std::holds_alternative<NeedMoreBytes>(taken)) {
        QS_FUZZ_CHECK(buffer.size() == before);
        break;
      }
      if (auto* error = std::get_if<FrameError>(&taken)) {
        if (error->kind == FrameError::Kind::TooLarge) QS_FUZZ_CHECK(error->length > kMaxFrameBytes);
        QS_FUZZ_CHECK(!fmt_frame_error(*error).empty());
        // The stream cannot go on after a bad frame.
        return 0;
      }
      QS_FUZZ_CHECK(buffer.size() < before);
      act_on(*std::get<std::unique_ptr<ReceivedFrame>>(taken));
    }
  }
  for (unsigned v = 0; v < kMachineReplyVariants; ++v) QS_FUZZ_CHECK(!machine_reply_name(v).empty());
  return 0;
}
