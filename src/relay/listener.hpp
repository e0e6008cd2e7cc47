// The SSH service's TCP listener.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"

namespace qs::relay {

// Owns one file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

// Binds a non-blocking, close-on-exec listening socket with address reuse and
// a backlog of 128. A literal socket address is used directly; otherwise the
// text is resolved as host and port and each address is tried in turn.
Result<UniqueFd> bind_tcp_listener(std::string_view listen);

}  // namespace qs::relay
