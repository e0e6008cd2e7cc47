// Delivery channels on the SSH layer's channel handles.
#pragma once

#include <memory>

#include "scp/delivery.hpp"
#include "ssh/channel.hpp"

namespace qs::delivery {

// A delivery channel over a session channel; the channel is gone once the
// SSH connection has ended.
std::shared_ptr<DeliveryChannel> make_ssh_delivery_channel(ssh::ChannelHandle channel);

// Writes to the channel's standard error stream (extended data of type 1).
ByteWriter ssh_stderr_writer(ssh::ChannelHandle channel);

}  // namespace qs::delivery
