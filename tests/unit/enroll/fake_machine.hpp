// A scripted machine behind the exchange's transport seam: each read takes
// the next step of a script; every write is recorded.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "enroll/exchange.hpp"

namespace qs::enroll::testing {

namespace asio = boost::asio;

// One scripted read. `bytes` belongs to Bytes and `error` to Fail; `delay` is waited out first for
// each kind but Hang.
struct ReadStep {
  enum class Kind { Bytes, End, Fail, Hang } kind = Kind::Bytes;
  std::vector<std::uint8_t> bytes;
  std::string error;
  std::chrono::milliseconds delay{0};
};

inline ReadStep read_hangs() { return {ReadStep::Kind::Hang, {}, {}, {}}; }
inline ReadStep read_ends() { return {ReadStep::Kind::End, {}, {}, {}}; }
inline ReadStep read_fails(std::string text) { return {ReadStep::Kind::Fail, {}, std::move(text), {}}; }

// Runs `a` on `io` to its end and gives its result.
template <class T>
T run_to_end(asio::io_context& io, asio::awaitable<T> a) {
  // The optional lets T lack a default constructor. run() returns once the context has no work
  // left, so the result is in place when it is moved out. A context that has already run dry needs
  // restart() before it is passed here again.
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); }, asio::detached);
  io.run();
  return std::move(*out);
}

inline ReadStep bytes_after(std::vector<std::uint8_t> b, std::chrono::milliseconds delay = {}) {
  return {ReadStep::Kind::Bytes, std::move(b), {}, delay};
}

// State shared by the dialer, connection and stream below, which hold it by reference, so it must
// outlive them. The upper part steers the fakes and the lower part is filled in by them.
struct MachineScript {
  std::optional<std::string> connect_error;
  bool connect_hangs = false;
  std::optional<std::string> open_error;
  std::optional<std::string> write_error;
  bool write_hangs = false;  // the machine never takes a byte
  std::deque<ReadStep> reads;

  // What the relay did.
  int connects = 0;
  std::optional<EndpointAddress> dialed;
  std::string alpn;
  std::vector<std::uint8_t> written;
  bool finished = false;
  std::optional<std::pair<std::uint64_t, std::string>> closed;
};

// Waits for `d`, or for ever when `d` is none; cancellable.
inline asio::awaitable<void> pause(std::optional<std::chrono::milliseconds> d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  // A day stands in for ever. Cancelling the wait makes use_awaitable throw, so the code after a
  // pause does not go on as if the time had passed.
  t.expires_after(d ? *d : std::chrono::hours(24));
  co_await t.async_wait(asio::use_awaitable);
}

class FakeStream : public MachineStream {
 public:
  explicit FakeStream(MachineScript& s) : s_(s) {}
  asio::awaitable<Result<std::size_t>> read(std::span<std::byte> buf) override {
    if (s_.reads.empty()) co_return std::size_t{0};
    // The reference is kept across the pauses below, so the front step must stay in the deque
    // while a read waits.
    ReadStep& step = s_.reads.front();
    if (step.kind == ReadStep::Kind::Hang) co_await pause(std::nullopt);
    if (step.delay.count()) {
      co_await pause(step.delay);
      // A step larger than the buffer is served by several reads but delayed once: 10 bytes into a
      // 4-byte buffer come as 4, 4 and 2, with the wait before the first.
      step.delay = {};
    }
    // End and Fail steps are not popped, so later reads meet the same outcome.
    if (step.kind == ReadStep::Kind::End) co_return std::size_t{0};
    if (step.kind == ReadStep::Kind::Fail) co_return Error(step.error);
    const std::size_t n = std::min(buf.size(), step.bytes.size());
    std::memcpy(buf.data(), step.bytes.data(), n);
    step.bytes.erase(step.bytes.begin(), step.bytes.begin() + static_cast<std::ptrdiff_t>(n));
    if (step.bytes.empty()) s_.reads.pop_front();
    co_return n;
  }
  asio::awaitable<Result<void>> write_all(std::span<const std::byte> data) override {
    // A scripted error wins over a hang, and a write that fails or is cancelled while hanging
    // records nothing.
    if (s_.write_error) co_return Error(*s_.write_error);
    if (s_.write_hangs) co_await pause(std::nullopt);
    const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
    s_.written.insert(s_.written.end(), p, p + data.size());
    co_return ok();
  }
  asio::awaitable<Result<void>> finish() override {
    s_.finished = true;
    co_return ok();
  }

 private:
  MachineScript& s_;
};

class FakeConnection : public MachineConnection {
 public:
  explicit FakeConnection(MachineScript& s) : s_(s) {}
  asio::awaitable<Result<std::unique_ptr<MachineStream>>> open_bi() override {
    if (s_.open_error) co_return Error(*s_.open_error);
    // Streams work on the same script, so a second one would carry on with the reads the first
    // left.
    co_return std::unique_ptr<MachineStream>(std::make_unique<FakeStream>(s_));
  }
  void close(std::uint64_t code, std::string reason) override { s_.closed = {code, std::move(reason)}; }

 private:
  MachineScript& s_;
};

class FakeDialer : public MachineDialer {
 public:
  explicit FakeDialer(MachineScript& s) : s_(s) {}
  asio::awaitable<Result<std::unique_ptr<MachineConnection>>> connect(const EndpointAddress& address,
                                                                      std::string alpn) override {
    // Recorded before the hang and the error, so a dial that does not succeed can still be counted
    // and inspected.
    ++s_.connects;
    s_.dialed = address;
    s_.alpn = alpn;
    if (s_.connect_hangs) co_await pause(std::nullopt);
    if (s_.connect_error) co_return Error(*s_.connect_error);
    co_return std::unique_ptr<MachineConnection>(std::make_unique<FakeConnection>(s_));
  }

 private:
  MachineScript& s_;
};

}  // namespace qs::enroll::testing
