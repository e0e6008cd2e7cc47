#include "core/log_budget.hpp"

#include <utility>

#include <fmt/format.h>

namespace qs::log {

LogBudget::LogBudget(Level level, std::string_view target, std::string prefix, std::string what,
                     std::size_t first_lines, std::chrono::steady_clock::duration interval)
    : level_(level),
      target_(target),
      prefix_(std::move(prefix)),
      what_(std::move(what)),
      first_lines_(first_lines),
      interval_(interval) {}

LogBudget::~LogBudget() {
  if (untold_ != 0) tell(untold_);
}

bool LogBudget::take(std::chrono::steady_clock::time_point now) {
  std::size_t count = 0;
  {
    std::lock_guard lk(m_);
    // After a quiet interval (nothing left out since the last line), the
    // next events are written as they come again.
    if (seen_ >= first_lines_ && untold_ == 0 && now - told_at_ >= interval_) seen_ = 0;
    if (seen_ < first_lines_) {
      // The interval of the first left-out lines starts with the last
      // line written.
      if (++seen_ == first_lines_) told_at_ = now;
      return true;
    }
    ++untold_;
    ++left_out_;
    if (now - told_at_ < interval_) return false;
    count = std::exchange(untold_, 0);
    told_at_ = now;
  }
  tell(count);
  return false;
}

std::size_t LogBudget::left_out() const {
  std::lock_guard lk(m_);
  return left_out_;
}

void LogBudget::tell(std::size_t count) {
  if (!enabled(level_, target_)) return;
  if (prefix_.empty())
    emit(level_, target_, fmt::format("{} more {} not logged one by one", count, what_));
  else
    emit(level_, target_, fmt::format("{}: {} more {} not logged one by one", prefix_, count, what_));
}

}  // namespace qs::log
