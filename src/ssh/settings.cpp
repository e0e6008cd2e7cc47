/*
 * Turns the process's descriptor limit into connection caps and fills the settings object the
 * relay shares read-only. relay_settings reads the soft limit once, so a later change to it leaves
 * the caps as they were.
 */
#include "ssh/settings.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>

namespace qs::ssh {

SourceCaps startup_caps(std::uint64_t descriptor_limit) {
  const std::uint64_t total = std::clamp<std::uint64_t>(descriptor_limit / 8, 4, 256);
  // The total is at least 4, so the bounds 2 and total stay in order, as std::clamp requires. A
  // limit of 1,024 gives 128 overall and 32 per source.
  return {static_cast<std::size_t>(total), static_cast<std::size_t>(std::clamp<std::uint64_t>(total / 4, 2, total))};
}

SourceCaps anonymous_caps(std::uint64_t descriptor_limit) {
  const std::uint64_t total = std::clamp<std::uint64_t>(descriptor_limit / 8, 4, 1024);
  // A total of 128 gives 16 per source; a total of 1,024 would give 128 and is cut to 32.
  return {static_cast<std::size_t>(total), static_cast<std::size_t>(std::clamp<std::uint64_t>(total / 8, 2, 32))};
}

std::shared_ptr<const Settings> relay_settings(sshkey::SecretString host_key_openssh,
                                               std::chrono::milliseconds login_grace_time,
                                               std::chrono::milliseconds inactivity_timeout) {
  auto s = std::make_shared<Settings>();
  s->host_key_openssh = std::move(host_key_openssh);
  s->auth_rejection_delay = std::chrono::seconds(3);
  s->first_auth_rejection_delay = std::chrono::seconds(0);
  s->inactivity_timeout = inactivity_timeout;
  s->login_grace_time = login_grace_time;
  rlimit nofile{};
  // Stands in when getrlimit fails. An unlimited table becomes UINT64_MAX instead, which the
  // clamps bring down to 256 and 1,024.
  std::uint64_t limit = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0)
    limit = nofile.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(nofile.rlim_cur);
  const SourceCaps caps = startup_caps(limit);
  s->max_startups = caps.total;
  s->max_startups_per_source = caps.per_source;
  const SourceCaps anonymous = anonymous_caps(limit);
  s->max_anonymous = anonymous.total;
  s->max_anonymous_per_source = anonymous.per_source;
  return s;
}

}  // namespace qs::ssh
