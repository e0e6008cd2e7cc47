@0x95cab36f37856127;
# The enrollment conversation between the relay and a machine
# (protocol "quillstream/0"): the two requests the relay sends and the
# replies it reads. Placeholder members keep every field in the slot the
# machines expect; do not reorder or renumber.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("qs::schema");

using Ticket = import "ticket.capnp";
using AccessMode = Ticket.AccessMode;

struct Credential {
  kind @0 :UInt16;     # always 2
  secret @1 :Data;
}

struct ClientInfo {
  software @0 :Text;
  description @1 :Text;
}

# Relay to machine. Data section 2 words, 3 pointers, tag at bytes 2-3.
struct ClientMessage {
  union {
    hello :group {               # discriminant 0
      version @0 :UInt16;        # data bytes 0-1, always 2
      credential @1 :Credential; # pointer 0
      client @2 :ClientInfo;     # pointer 1
    }
    reserved1 @3 :Void;
    reserved2 @4 :Void;
    reserved3 @5 :Void;
    reserved4 @6 :Void;
    reserved5 @7 :Void;
    reserved6 @8 :Void;
    reserved7 @9 :Void;
    reserved8 @10 :Void;
    sign :group {                # discriminant 9
      accessMode @11 :AccessMode;  # data bytes 0-1
      publicKey @12 :Text;         # pointer 0, OpenSSH one-line form
      label @13 :Text;             # pointer 1
      validityDays @14 :UInt32;    # data bytes 4-7, always 365
      principal @15 :Text;         # pointer 2
    }
    reserved10 @16 :UInt64;      # data bytes 8-15
  }
}

# The member of the "sshCert" reply.
struct SshCertReply {
  reserved0 @0 :Text;              # pointer 0
  hostName @1 :Text;               # pointer 1
  keyDescription @2 :Text;         # pointer 2
  reserved1 @3 :UInt64;            # data bytes 0-7
  accessMode @4 :AccessMode;       # data bytes 8-9
  validUntil @5 :UInt64;           # data bytes 16-23, Unix seconds
  certificate @6 :Text;            # pointer 3
  machineKnownHosts @7 :Text;      # pointer 4
  sshConfig @8 :Text;              # pointer 5
}

# Machine to relay. Tag at data bytes 12-13; members at pointer 0.
struct MachineMessage {
  reserved0 @0 :UInt64;            # data bytes 0-7
  reserved1 @1 :UInt32;            # data bytes 8-11
  union {
    helloOk @2 :AnyPointer;
    rejected @3 :Text;
    sessions @4 :AnyPointer;
    sessionEvent @5 :AnyPointer;
    sessionCreated @6 :AnyPointer;
    error @7 :Text;
    ticket @8 :AnyPointer;
    controlModeOk @9 :AnyPointer;
    sshCert @10 :SshCertReply;
    sshEnrollCommand @11 :AnyPointer;
    passkeyCert @12 :AnyPointer;
    pong @13 :AnyPointer;
    attachInlineOk @14 :AnyPointer;
    approvalRequested @15 :AnyPointer;
    approvalResolved @16 :AnyPointer;
    approvals @17 :AnyPointer;
    joinGranted @18 :AnyPointer;
    githubLoginRequested @19 :AnyPointer;
    githubLoginResolved @20 :AnyPointer;
    upgradeStarting @21 :AnyPointer;
    pipeOpened @22 :AnyPointer;
    pipeData @23 :AnyPointer;
    pipeClosed @24 :AnyPointer;
  }
}
