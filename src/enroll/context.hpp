// What a connection needs to run an enrollment for its client: the relay's
// public name and known_hosts line, the key the client logged in with, the
// label the machine is told, the transport endpoint and the connection's
// cache of enrollment results.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "enroll/admission.hpp"

namespace qs::p2p {
class Endpoint;
}

namespace qs::enroll {

// A public key as offered in a login: its wire encoding and its comment.
struct OfferedPublicKey {
  std::string type;  // e.g. "ssh-ed25519"
  std::string blob;  // wire encoding
  std::string comment;
};

// A mutex whose waiters are suspended coroutines, never blocked threads.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept;
    ~Guard();

   private:
    AsyncMutex* m_ = nullptr;
  };

  // Waits for the mutex; the guard releases it.
  boost::asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  struct Waiter;
  void unlock();

  std::mutex m_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// Defined with the cache's rules (the enrollment cache module).
struct CachedEnrollment;

// The per-connection map from token text (compared byte for byte) to the
// result of its enrollment, behind an asynchronous mutex.
struct EnrollmentCache {
  AsyncMutex mutex;
  std::unordered_map<std::string, std::shared_ptr<const CachedEnrollment>> entries;
  std::deque<std::string> order;  // tokens in the order they were added
};

struct EnrollContext {
  std::string relay_public;
  std::string known_hosts_line;
  std::string label = "ssh";
  std::optional<OfferedPublicKey> offered_key;
  std::shared_ptr<p2p::Endpoint> endpoint;
  std::shared_ptr<EnrollmentCache> cache;
  // The relay's count of running exchanges per client address, shared by
  // every connection (none: not counted), and this client's address.
  std::shared_ptr<ExchangeAdmission> admission;
  std::optional<boost::asio::ip::address> client_ip;
};

// A new context for an accepted connection: label "ssh", no key, a new empty
// cache, the shared endpoint.
EnrollContext new_enroll_context(std::string relay_public, std::string known_hosts_line,
                                 std::shared_ptr<p2p::Endpoint> endpoint);

// A copy for a task: texts and key copied, endpoint and cache shared.
EnrollContext clone_enroll_context(const EnrollContext& ctx);

// Records the key of an accepted login and sets the label
// "{user part}@{host part} {fp8}".
void remember_offered_key(EnrollContext& ctx, std::string_view user, const OfferedPublicKey& key,
                          const std::optional<boost::asio::ip::tcp::endpoint>& peer);

// The parts of the label, exposed for tests.
std::string label_user_part(std::string_view user);
std::string label_host_part(const std::optional<boost::asio::ip::tcp::endpoint>& peer);

}  // namespace qs::enroll
