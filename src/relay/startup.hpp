// Process entry body: builds the runtime, runs the relay, reports how it ended.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/error.hpp"

namespace qs::relay {

// The asynchronous runtime: one io_context per worker thread. A task posted
// from another thread (the transport's, an SSH connection's) then wakes the
// one thread that runs its context, instead of whichever of a shared pool's
// idle threads the scheduler picks, which moves every step of a busy forward
// to another thread.
class Runtime {
 public:
  // Fails when the worker-count variable is unusable or asks for more
  // threads than the system allows; allocates nothing per worker.
  static Result<std::unique_ptr<Runtime>> build();
  // Makes the workers' contexts and starts their threads.
  Result<void> start();
  ~Runtime();  // shuts down: cancels what still runs and joins the workers

  // The first worker's context: the accept loop, the HTTP service, timers.
  boost::asio::io_context& context() { return *contexts_.front(); }
  // The workers' contexts in turn, for spreading connections.
  boost::asio::any_io_executor next_executor();
  std::size_t workers() const { return threads_.size(); }
  void shutdown();

 private:
  Runtime() = default;
  std::size_t count_ = 0;
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::atomic<std::size_t> next_{0};
  std::vector<std::thread> threads_;
};

// Worker count: the variable's value when set (a positive number), else one
// per CPU. Exposed for tests.
Result<std::size_t> worker_count(const char* value, unsigned cpus);

// The SSH login grace time: the variable's value when set (a positive
// number of seconds), else the default. Exposed for tests.
inline constexpr const char* kLoginGraceVariable = "QUILLSTREAM_RELAY_LOGIN_GRACE_TIME";
Result<std::chrono::seconds> login_grace_time(const char* value);

// The SSH inactivity timeout after login: the variable's value when set (a
// positive number of seconds), else the default. Exposed for tests.
inline constexpr const char* kInactivityTimeoutVariable = "QUILLSTREAM_RELAY_INACTIVITY_TIMEOUT";
Result<std::chrono::seconds> inactivity_timeout(const char* value);

// Builds the runtime and runs the relay on the calling thread. Returns after
// the runtime has shut down. Ends the process itself for help, version and
// command-line errors (0/2) and for status 101.
Result<void> relay_main(int argc, char** argv);

// Exit status for the result of relay_main; writes the fatal report.
int report_main_result(const Result<void>& result);

}  // namespace qs::relay
