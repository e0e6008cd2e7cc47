#include <csignal>

#include "relay/memory.hpp"
#include "relay/startup.hpp"

int main(int argc, char** argv) {
  // A write to a peer that has gone away fails with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  qs::relay::configure_allocator();
  return qs::relay::report_main_result(qs::relay::relay_main(argc, argv));
}
