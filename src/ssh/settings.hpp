// Settings of the SSH server, built once at start-up and shared by every
// connection thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/sshkey.hpp"

namespace qs::ssh {

inline constexpr std::chrono::seconds kLoginGraceTime{120};
// A logged-in connection with no traffic in either direction for this long is closed.
inline constexpr std::chrono::seconds kInactivityTimeout{3600};

// The key exchanges offered: the elliptic-curve ones and the 2048-bit group.
// The larger finite-field groups and group exchange are left out: a client
// can make each of their handshakes cost the server about 100 ms of CPU for
// next to nothing on its side.
inline constexpr const char* kKeyExchanges =
    "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,ecdh-sha2-nistp521,"
    "diffie-hellman-group14-sha256";

struct Settings {
  // The host key as the text of an unencrypted OpenSSH private key file.
  sshkey::SecretString host_key_openssh;
  // Delay before a failed authentication answer, counted from the request.
  std::chrono::milliseconds auth_rejection_delay{std::chrono::seconds(3)};
  // Delay for a "none" request that comes before any counted attempt.
  std::chrono::milliseconds first_auth_rejection_delay{0};
  // A connection with no traffic in either direction for this long is closed.
  std::chrono::milliseconds inactivity_timeout{kInactivityTimeout};
  // A connection that has not logged in this long after it was accepted is
  // closed, whatever it sends.
  std::chrono::milliseconds login_grace_time{kLoginGraceTime};
  // Connections not logged in yet: at most this many at once overall, and
  // from one source address (a connection beyond either is closed at once).
  std::size_t max_startups = 128;
  std::size_t max_startups_per_source = 32;
  // Connections logged in without a machine certificate (as `enroll`): at
  // most this many at once overall, and from one source. The relay holds
  // them to these caps; the SSH layer only carries them.
  std::size_t max_anonymous = 128;
  std::size_t max_anonymous_per_source = 16;
  // Refused attempts after which the connection is closed.
  unsigned max_auth_attempts = 10;
  // Re-keying limits.
  std::uint64_t rekey_data = std::uint64_t{1} << 30;
  std::uint32_t rekey_time_seconds = 3600;
};

// Caps on connections, overall and per source, from the process's
// descriptor limit. Each connection holds two descriptors and a thread.
struct SourceCaps {
  std::size_t total;
  std::size_t per_source;
};
// Connections not logged in yet may take a quarter of the table (an eighth
// of it in connections, at most 256), one source a quarter of that (at
// least 2).
SourceCaps startup_caps(std::uint64_t descriptor_limit);
// Connections logged in without a certificate may take another quarter (at
// most 1,024 connections), one source an eighth of that (at least 2, at most
// 32). With both full, half the table stays for certificate logins, their
// forwards and the relay itself.
SourceCaps anonymous_caps(std::uint64_t descriptor_limit);

// The relay's settings: the library defaults with our delays and timeouts,
// and startup caps from the current descriptor limit.
std::shared_ptr<const Settings> relay_settings(sshkey::SecretString host_key_openssh,
                                               std::chrono::milliseconds login_grace_time = kLoginGraceTime,
                                               std::chrono::milliseconds inactivity_timeout = kInactivityTimeout);

}  // namespace qs::ssh
