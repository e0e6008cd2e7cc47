// Work posted to a connection thread from other threads; the thread wakes on
// an eventfd and runs the posted functions between libssh polls.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

namespace qs::ssh {
class Connection;
}

namespace qs::ssh::detail {

class Mailbox {
 public:
  using Work = std::function<void(Connection&)>;

  Mailbox();
  ~Mailbox();
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // False when the connection has ended: the work is not run.
  bool post(Work w);
  // Connection thread: takes everything posted so far.
  std::vector<Work> take();
  // Connection thread: no more work is accepted; returns what was left.
  std::vector<Work> close();

 private:
  std::mutex m_;
  std::vector<Work> q_;
  bool closed_ = false;
  int fd_ = -1;
};

}  // namespace qs::ssh::detail
