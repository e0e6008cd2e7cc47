/*
 * Keeps posted closures in a mutex-guarded queue and writes the eventfd only when that queue stops
 * being empty.
 */
#include "ssh/mailbox.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace qs::ssh::detail {

Mailbox::Mailbox() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Mailbox::~Mailbox() {
  if (fd_ >= 0) ::close(fd_);
}

bool Mailbox::post(Work w) {
  bool wake = false;
  {
    std::lock_guard lk(m_);
    if (closed_) return false;
    wake = q_.empty();
    q_.push_back(std::move(w));
  }
  if (wake) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
  }
  return true;
}

std::vector<Mailbox::Work> Mailbox::take() {
  std::uint64_t count;
  // Reset the counter before emptying the queue: in the other order, a post landing in between
  // would lose its wake-up and its work would sit unnoticed.
  [[maybe_unused]] auto n = ::read(fd_, &count, sizeof count);
  std::lock_guard lk(m_);
  return std::exchange(q_, {});
}

std::vector<Mailbox::Work> Mailbox::close() {
  std::lock_guard lk(m_);
  // Set under the same lock as the drain, so no post can slip in behind it.
  closed_ = true;
  return std::exchange(q_, {});
}

}  // namespace qs::ssh::detail
