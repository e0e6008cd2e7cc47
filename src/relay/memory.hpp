// Keeping the relay's resident memory in step with what it really uses.
//
// Every SSH connection has a thread of its own and thousands of them come and
// go in a burst. glibc would spread them over up to eight malloc arenas per
// core, and gives back to the system only the free memory at the top of each
// heap: after a burst most of what the connections used lies free below a few
// live blocks and stays resident. Left alone, the relay's memory creeps up with
// every burst although what it holds stays the same.
#pragma once

#include <chrono>

#include <boost/asio/any_io_executor.hpp>

namespace qs::relay {

// Two arenas for the whole process, unless MALLOC_ARENA_MAX says otherwise,
// and freed memory kept for reuse until the periodic trim (unless
// MALLOC_TRIM_THRESHOLD_ or MALLOC_MMAP_THRESHOLD_ say otherwise). Call
// before the first thread starts.
void configure_allocator();

// Hands the allocator's free pages back to the system every `every`, on
// `ex`, for as long as the executor runs.
void return_free_memory_periodically(boost::asio::any_io_executor ex, std::chrono::seconds every);

}  // namespace qs::relay
