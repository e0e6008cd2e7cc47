// An in-memory session channel and enrollment source for delivery tests.
#pragma once

#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "scp/delivery.hpp"

namespace qs::testing {

namespace asio = boost::asio;
using delivery::ChannelEvent;

// Runs one coroutine to completion on a fresh io_context.
template <class T>
T run(asio::awaitable<T> a) {
  asio::io_context ctx;
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(ctx, std::move(a), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) out.emplace(std::move(v));
  });
  ctx.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

inline void run(asio::awaitable<void> a) {
  asio::io_context ctx;
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(ctx, std::move(a), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  ctx.run();
  if (failure) std::rethrow_exception(failure);
  if (!done) throw std::runtime_error("coroutine did not finish");
}

inline ChannelEvent data(std::string bytes) { return {ChannelEvent::Kind::Data, std::move(bytes)}; }
inline ChannelEvent eof() { return {ChannelEvent::Kind::Eof, {}}; }
inline ChannelEvent closed() { return {ChannelEvent::Kind::Closed, {}}; }
inline ChannelEvent other() { return {ChannelEvent::Kind::Other, {}}; }

class FakeChannel : public delivery::DeliveryChannel {
 public:
  // What the client sends, in order; once empty, the channel is gone.
  std::deque<ChannelEvent> inbound;
  std::size_t events_taken = 0;
  // Everything sent to the client, in order: "out:<bytes>", "err:<bytes>",
  // "exit:<code>", "eof", "close".
  std::vector<std::string> sent;
  // Writes (data and standard error) fail from this one on (0-based).
  std::optional<std::size_t> fail_writes_from;

  asio::awaitable<Result<ChannelEvent>> next_event() override {
    if (inbound.empty()) co_return Error("channel gone");
    ++events_taken;
    ChannelEvent e = std::move(inbound.front());
    inbound.pop_front();
    co_return e;
  }
  asio::awaitable<Result<void>> write(std::string bytes) override { co_return record("out:" + bytes); }
  asio::awaitable<Result<void>> write_stderr(std::string bytes) override { co_return record("err:" + bytes); }
  asio::awaitable<Result<void>> send_exit_status(std::uint32_t code) override {
    sent.push_back("exit:" + std::to_string(code));
    co_return ok();
  }
  asio::awaitable<Result<void>> send_eof() override {
    sent.push_back("eof");
    co_return ok();
  }
  asio::awaitable<Result<void>> close() override {
    sent.push_back("close");
    co_return ok();
  }

  // All channel data, and all standard-error bytes, concatenated.
  std::string out() const { return joined("out:"); }
  std::string err() const { return joined("err:"); }
  // The part after the last data/stderr write: exit, eof, close.
  std::vector<std::string> tail(std::size_t n) const {
    return {sent.end() - static_cast<std::ptrdiff_t>(std::min(n, sent.size())), sent.end()};
  }

 private:
  Result<void> record(std::string entry) {
    if (fail_writes_from && writes_ >= *fail_writes_from) {
      ++writes_;
      return Error("write failed");
    }
    ++writes_;
    sent.push_back(std::move(entry));
    return ok();
  }
  std::string joined(std::string_view prefix) const {
    std::string all;
    for (const auto& s : sent)
      if (s.starts_with(prefix)) all += s.substr(prefix.size());
    return all;
  }
  std::size_t writes_ = 0;
};

// Enrollment results by token, with a record of every lookup.
class FakeEnroller {
 public:
  std::map<std::string, Result<delivery::Enrollment>> results;
  std::vector<std::string> calls;

  delivery::FetchEnrollment fetch() {
    return [this](std::string token) { return lookup(this, std::move(token)); };
  }

 private:
  static asio::awaitable<Result<delivery::Enrollment>> lookup(FakeEnroller* self, std::string token) {
    self->calls.push_back(token);
    auto it = self->results.find(token);
    if (it == self->results.end()) co_return Error("the machine refused the token: unknown");
    co_return it->second;
  }
};

inline constexpr const char* kToken = "quillstreamabcdefghijklmnopqrstuvwxyz2345";

inline delivery::Enrollment sample_enrollment() {
  return delivery::Enrollment{
      "web",
      {{"cert.pub", "ssh-ed25519-cert-v01@openssh.com AAAAC3Nz certificate\n"},
       {"known_hosts", "[web.quillstream]:22 ssh-ed25519 AAAAhost\n@cert-authority * ssh-ed25519 AAAArelay\n"},
       {"config", "Host web.quillstream\n  ProxyJump qs@relay.example\n"}},
      "\nSUMMARY for web\n\n"};
}

}  // namespace qs::testing
