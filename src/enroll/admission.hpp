// How many enrollment exchanges run at once for one client address. Anyone
// may log in to enroll and present a token of their own making; each
// exchange holds a connection to the machine the token names for as long as
// that machine keeps answering, so their number per address is bounded.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/ip/address.hpp>

namespace qs::enroll {

// Exchanges that may run at once for one client IP address (all clients
// whose address is unknown share one count). A person enrolls one machine
// at a time and an exchange with a machine that answers takes a moment, so
// this leaves room for a few people behind one address.
inline constexpr std::size_t kExchangesPerAddress = 4;

class ExchangeAdmission : public std::enable_shared_from_this<ExchangeAdmission> {
 public:
  using Address = std::optional<boost::asio::ip::address>;

  // One running exchange; dropping it gives its place back.
  class Slot {
   public:
    Slot(std::shared_ptr<ExchangeAdmission> owner, Address ip) : owner_(std::move(owner)), ip_(std::move(ip)) {}
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&& other) noexcept;
    ~Slot();

   private:
    std::shared_ptr<ExchangeAdmission> owner_;
    Address ip_;
  };

  explicit ExchangeAdmission(std::size_t per_address = kExchangesPerAddress) : per_address_(per_address) {}

  // A place for one more exchange of `ip`, or none when `per_address()` of
  // its exchanges are running. Never waits.
  std::optional<Slot> try_admit(const Address& ip);
  // The exchanges running for `ip`.
  std::size_t running(const Address& ip);
  std::size_t per_address() const { return per_address_; }

 private:
  void release(const Address& ip);

  const std::size_t per_address_;
  std::mutex mutex_;
  // Addresses with at least one running exchange; ordered, so that no
  // choice of addresses makes a lookup slow.
  std::map<Address, std::size_t> running_;
};

}  // namespace qs::enroll
