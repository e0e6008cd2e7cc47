// How much one client can write to the log by repeating a request it may
// repeat without end (a refused forward, an enrollment request): the first
// few lines of a kind are written as they come, the rest are counted, and at
// most one line per interval says how many were left out; what is still
// counted when the budget ends (with its connection) gets one last such line.
// After an interval with nothing left out, lines are written as they come
// again.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "core/log.hpp"

namespace qs::log {

class LogBudget {
 public:
  static constexpr std::size_t kFirstLines = 5;
  static constexpr std::chrono::seconds kInterval{10};

  // The left-out lines are told at `level` and `target` as
  // "{prefix}: {n} more {what} not logged one by one" (without "{prefix}: "
  // when the prefix is empty).
  LogBudget(Level level, std::string_view target, std::string prefix, std::string what,
            std::size_t first_lines = kFirstLines, std::chrono::steady_clock::duration interval = kInterval);
  ~LogBudget();
  LogBudget(const LogBudget&) = delete;
  LogBudget& operator=(const LogBudget&) = delete;

  // Whether the caller writes this event's own line now. When it does not,
  // the event is counted, and a line telling the count is written once the
  // interval has passed since the last one. Thread-safe.
  bool take(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  // Events left out so far (tests).
  std::size_t left_out() const;

 private:
  void tell(std::size_t count);

  const Level level_;
  const std::string_view target_;
  const std::string prefix_;
  const std::string what_;
  const std::size_t first_lines_;
  const std::chrono::steady_clock::duration interval_;
  mutable std::mutex m_;
  std::size_t seen_ = 0;
  std::size_t untold_ = 0;  // left out since the last line that told them
  std::size_t left_out_ = 0;
  std::chrono::steady_clock::time_point told_at_{};
};

}  // namespace qs::log
