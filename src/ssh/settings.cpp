#include "ssh/settings.hpp"

namespace qs::ssh {

std::shared_ptr<const Settings> relay_settings(sshkey::SecretString host_key_openssh) {
  auto s = std::make_shared<Settings>();
  s->host_key_openssh = std::move(host_key_openssh);
  s->auth_rejection_delay = std::chrono::seconds(3);
  s->first_auth_rejection_delay = std::chrono::seconds(0);
  s->inactivity_timeout = std::chrono::seconds(3600);
  return s;
}

}  // namespace qs::ssh
