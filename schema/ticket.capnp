@0x9f4d83b33d00db02;
# The enrollment ticket: what a machine prints (packed, base32) so that a
# client can enroll through the relay.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("qs::schema");

enum AccessMode {
  readWrite @0;
  readOnly @1;
}

struct Ticket {
  accessMode @0 :AccessMode;       # data bytes 0-1
  expiresAt @1 :UInt64;            # data bytes 8-15, Unix seconds
  endpointId @2 :Data;             # pointer 0: the machine's Ed25519 public key
  relayUrls @3 :List(Text);        # pointer 1: transport relay servers
  directAddresses @4 :List(Text);  # pointer 2: "ip:port" / "[ip6]:port"
  secret @5 :Data;                 # pointer 3: presented back in the hello request
}
