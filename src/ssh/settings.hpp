// Settings of the SSH server, built once at start-up and shared by every
// connection thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/sshkey.hpp"

namespace qs::ssh {

struct Settings {
  // The host key as the text of an unencrypted OpenSSH private key file.
  sshkey::SecretString host_key_openssh;
  // Delay before a failed authentication answer, counted from the request.
  std::chrono::milliseconds auth_rejection_delay{std::chrono::seconds(3)};
  // Delay for a "none" request that comes before any counted attempt.
  std::chrono::milliseconds first_auth_rejection_delay{0};
  // A connection with no traffic in either direction for this long is closed.
  std::chrono::milliseconds inactivity_timeout{std::chrono::seconds(3600)};
  // Refused attempts after which the connection is closed.
  unsigned max_auth_attempts = 10;
  // Re-keying limits.
  std::uint64_t rekey_data = std::uint64_t{1} << 30;
  std::uint32_t rekey_time_seconds = 3600;
};

// The relay's settings: the library defaults with our delays and timeout.
std::shared_ptr<const Settings> relay_settings(sshkey::SecretString host_key_openssh);

}  // namespace qs::ssh
