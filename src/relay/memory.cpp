#include "relay/memory.hpp"

#include <malloc.h>

#include <cstdlib>
#include <memory>

#include <boost/asio/steady_timer.hpp>

namespace qs::relay {

void configure_allocator() {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 2);
  // Without these, freeing a large block hands its pages back at once (a
  // thread arena shrinks its heap as soon as 128 KiB lie free at its top, and
  // blocks from 128 KiB up are mapped for themselves), and the next message
  // of a busy forward faults them in anew: about a tenth of the relay's time
  // while it forwards. The periodic trim still returns what stays free.
  if (std::getenv("MALLOC_TRIM_THRESHOLD_") == nullptr) mallopt(M_TRIM_THRESHOLD, 32 << 20);
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) mallopt(M_MMAP_THRESHOLD, 4 << 20);
}

namespace {

void schedule_trim(std::shared_ptr<boost::asio::steady_timer> timer, std::chrono::seconds every) {
  timer->expires_after(every);
  timer->async_wait([timer, every](const boost::system::error_code& ec) {
    if (ec) return;
    // Walks the free chunks of every arena and releases their whole pages;
    // what is in use is untouched.
    malloc_trim(0);
    schedule_trim(timer, every);
  });
}

}  // namespace

void return_free_memory_periodically(boost::asio::any_io_executor ex, std::chrono::seconds every) {
  schedule_trim(std::make_shared<boost::asio::steady_timer>(std::move(ex)), every);
}

}  // namespace qs::relay
