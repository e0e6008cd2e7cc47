// Exec commands as a client sends them: "scp -f <path>" and its variants, a
// bare token, or anything else.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "check.hpp"
#include "enroll/token.hpp"
#include "scp/scp_command.hpp"
#include "scp/unicode_text.hpp"

using namespace qs::delivery;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // The words as parse_scp_command gets them after "scp".
  std::vector<std::string> words = split_white_space(bytes);
  for (const auto& w : words) QS_FUZZ_CHECK(!w.empty());
  if (auto request = parse_scp_command(words)) {
    // The sink form ("-t" among the options before the path) is never served.
    for (const auto& w : words) {
      if (w == "--") continue;
      if (!w.starts_with('-')) break;
      QS_FUZZ_CHECK(w.find('t', 1) == std::string::npos);
    }
  }

  const ExecAction action = classify_exec_command(bytes);
  if (auto* enroll = std::get_if<ExecEnrollment>(&action)) {
    QS_FUZZ_CHECK(qs::enroll::is_token_command(enroll->token));
  }
  return 0;
}
