#include "relay/startup.hpp"

#include <unistd.h>

#include "core/log.hpp"

namespace qs::relay {

Result<void> relay_main(int, char**) {
  log::init_logging();
  return Error("not implemented yet");
}

int report_main_result(const Result<void>& result) {
  if (result.ok()) return 0;
  std::string report = result.error().fatal_report();
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, report.data(), report.size());
  return 1;
}

}  // namespace qs::relay
