// Connections that have not logged in yet, counted overall and per source
// address. Each holds a thread and two descriptors until it logs in or
// ends, so a connection beyond either cap is closed as soon as it is
// accepted.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace qs::ssh {

class StartupLimits;

// One counted connection; given back when released or dropped. Used by one
// thread at a time.
class StartupSlot {
 public:
  StartupSlot() = default;
  StartupSlot(StartupSlot&& other) noexcept;
  StartupSlot& operator=(StartupSlot&& other) noexcept;
  StartupSlot(const StartupSlot&) = delete;
  StartupSlot& operator=(const StartupSlot&) = delete;
  ~StartupSlot();

  bool held() const { return limits_ != nullptr; }
  void release();

 private:
  friend class StartupLimits;
  StartupSlot(std::shared_ptr<StartupLimits> limits, std::optional<boost::asio::ip::address> source)
      : limits_(std::move(limits)), source_(std::move(source)) {}
  std::shared_ptr<StartupLimits> limits_;
  std::optional<boost::asio::ip::address> source_;
};

// Thread-safe.
class StartupLimits : public std::enable_shared_from_this<StartupLimits> {
 public:
  StartupLimits(std::size_t total, std::size_t per_source) : total_(total), per_source_(per_source) {}

  // A held slot when one more connection from `peer` fits under both caps,
  // else an empty one. Without a peer address only the overall cap counts.
  StartupSlot admit(const std::optional<boost::asio::ip::tcp::endpoint>& peer);

  std::size_t count() const;
  std::size_t count(const boost::asio::ip::address& source) const;

 private:
  friend class StartupSlot;
  void give_back(const std::optional<boost::asio::ip::address>& source);

  const std::size_t total_;
  const std::size_t per_source_;
  mutable std::mutex m_;
  std::size_t count_ = 0;
  std::map<boost::asio::ip::address, std::size_t> by_source_;
};

// An IPv4 address mapped into IPv6 (a client of a listener on [::]) counts
// as that IPv4 address.
boost::asio::ip::address source_address(const boost::asio::ip::address& a);

}  // namespace qs::ssh
