// Counts of what clients hold, overall and per source, for the relay's own
// protection: connections not logged in yet, connections logged in without
// a machine certificate, enrollment exchanges, AI proxy connections.
//
// A source is an IPv4 address (an IPv4 address mapped into IPv6, as a
// listener on [::] sees it, counts as that address) or an IPv6 /64 prefix:
// one host or site is usually given a whole /64, so counting IPv6 clients
// per full address would let one of them take any cap alone.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/ip/address.hpp>

namespace qs::net {

using Source = std::optional<boost::asio::ip::address>;

// The source under which `client` is counted (see above). Clients whose
// address is unknown all share the empty source.
Source source_of(const Source& client);

class SourceLimit;

// One counted place; given back when released or dropped. Used by one
// thread at a time.
class SourceSlot {
 public:
  SourceSlot() = default;
  SourceSlot(SourceSlot&& other) noexcept;
  SourceSlot& operator=(SourceSlot&& other) noexcept;
  SourceSlot(const SourceSlot&) = delete;
  SourceSlot& operator=(const SourceSlot&) = delete;
  ~SourceSlot();

  bool held() const { return limit_ != nullptr; }
  explicit operator bool() const { return held(); }
  void release();

 private:
  friend class SourceLimit;
  SourceSlot(std::shared_ptr<SourceLimit> limit, Source source)
      : limit_(std::move(limit)), source_(std::move(source)) {}
  std::shared_ptr<SourceLimit> limit_;
  Source source_;
};

// Thread-safe; never waits beyond one short lock.
class SourceLimit : public std::enable_shared_from_this<SourceLimit> {
 public:
  SourceLimit(std::size_t total, std::size_t per_source) : total_(total), per_source_(per_source) {}

  // A held slot when one more place for `client` fits under both caps, else
  // an empty one.
  SourceSlot admit(const Source& client);

  // Places held now, overall and by the source of `client`.
  std::size_t count() const;
  std::size_t count(const Source& client) const;
  std::size_t total() const { return total_; }
  std::size_t per_source() const { return per_source_; }

 private:
  friend class SourceSlot;
  void give_back(const Source& source);

  const std::size_t total_;
  const std::size_t per_source_;
  mutable std::mutex m_;
  std::size_t count_ = 0;
  // Ordered, so that no choice of addresses makes a lookup slow.
  std::map<Source, std::size_t> by_source_;
};

}  // namespace qs::net
