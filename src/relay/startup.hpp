// Process entry body: builds the runtime, runs the relay, reports how it ended.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/error.hpp"

namespace qs::relay {

// The asynchronous runtime: one io_context served by a pool of worker threads.
class Runtime {
 public:
  // Fails when the worker-count variable is unusable.
  static Result<std::unique_ptr<Runtime>> build();
  // Starts the worker threads.
  Result<void> start();
  ~Runtime();  // shuts down: cancels what still runs and joins the workers

  boost::asio::io_context& context() { return ctx_; }
  std::size_t workers() const { return threads_.size(); }
  void shutdown();

 private:
  Runtime() = default;
  boost::asio::io_context ctx_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::size_t count_ = 1;
  std::vector<std::thread> threads_;
};

// Worker count: the variable's value when set (a positive number), else one
// per CPU. Exposed for tests.
Result<std::size_t> worker_count(const char* value, unsigned cpus);

// Builds the runtime and runs the relay on the calling thread. Returns after
// the runtime has shut down. Ends the process itself for help, version and
// command-line errors (0/2) and for status 101.
Result<void> relay_main(int argc, char** argv);

// Exit status for the result of relay_main; writes the fatal report.
int report_main_result(const Result<void>& result);

}  // namespace qs::relay
