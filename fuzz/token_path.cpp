// Token paths as scp and SFTP clients send them: "<token>" or
// "<token>/<file>", quoted, with "./" and slashes around.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "enroll/token.hpp"

using namespace qs::enroll;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const bool command = is_token_command(path);
  auto parsed = parse_token_path(path);
  if (command) {
    // A bare token is its own path.
    QS_FUZZ_CHECK(parsed && parsed->token == path && !parsed->file);
  }
  if (!parsed) return 0;
  QS_FUZZ_CHECK(is_token_command(parsed->token));
  QS_FUZZ_CHECK(path.find(parsed->token) != std::string_view::npos);
  if (parsed->file) {
    QS_FUZZ_CHECK(!parsed->file->empty() && parsed->file->find('/') == std::string::npos);
    QS_FUZZ_CHECK(path.find(parsed->token + "/" + *parsed->file) != std::string_view::npos);
  }
  return 0;
}
