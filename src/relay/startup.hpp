// Process entry body: builds the runtime, runs the relay, reports how it ended.
#pragma once

#include "core/error.hpp"

namespace qs::relay {

// Builds the runtime and runs the relay on the calling thread.
Result<void> relay_main(int argc, char** argv);

// Exit status for the result of relay_main; writes the fatal report.
int report_main_result(const Result<void>& result);

}  // namespace qs::relay
