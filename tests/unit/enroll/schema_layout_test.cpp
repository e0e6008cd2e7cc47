// Pins where the generated message code puts every field: the machines read
// and write these exact slots, so a schema edit that moves one must fail here.
#include <capnp/schema.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "schema/machine.capnp.h"
#include "schema/ticket.capnp.h"

namespace {

struct Slot {
  bool pointer = false;
  unsigned begin = 0;  // first bit of a data field, or the pointer index
  unsigned bits = 0;   // width of a data field
};

// Finds "a.b" (group member) in `s` and reports its slot.
Slot slot_of(capnp::StructSchema s, std::string_view path) {
  // A group has no sections of its own, so the offsets found through its type count in the
  // sections of the enclosing struct. That makes "hello.version" a position in ClientMessage
  // itself.
  auto dot = path.find('.');
  if (dot != std::string_view::npos) {
    auto group = s.getFieldByName(std::string(path.substr(0, dot)));
    return slot_of(group.getType().asStruct(), path.substr(dot + 1));
  }
  auto field = s.getFieldByName(std::string(path));
  auto proto = field.getProto();
  // Only a slot field has an offset to read; a group has none.
  EXPECT_TRUE(proto.isSlot()) << path;
  auto offset = proto.getSlot().getOffset();
  auto type = field.getType();
  // Pointers sit in their own section, where the offset is an index and a bit width has no
  // meaning.
  if (type.isText() || type.isData() || type.isList() || type.isStruct() || type.isAnyPointer()) {
    return {true, offset, 0};
  }
  unsigned bits = 0;
  // Just these types are given a width. A field of another data type fails the test until its
  // width is added here.
  switch (type.which()) {
    case capnp::schema::Type::UINT16:
    case capnp::schema::Type::ENUM: bits = 16; break;
    case capnp::schema::Type::UINT32: bits = 32; break;
    case capnp::schema::Type::UINT64: bits = 64; break;
    case capnp::schema::Type::VOID: bits = 0; break;
    default: ADD_FAILURE() << "unexpected type for " << path;
  }
  // A data offset counts in units of the field's own width: sign.validityDays has offset 1 and 32
  // bits, so it begins at bit 32, which is byte 4 in the table below.
  return {false, offset * bits, bits};
}

unsigned discriminant_of(capnp::StructSchema s, std::string_view member) {
  return s.getFieldByName(std::string(member)).getProto().getDiscriminantValue();
}

// One expected slot. Data positions are in bytes here but in bits in Slot, so the test multiplies
// by 8. For pointers `bytes` is 0 and is not compared.
struct SlotCase {
  capnp::StructSchema schema;
  const char* path;
  bool pointer;
  unsigned begin;  // byte offset of data, or pointer index
  unsigned bytes;
};

TEST(SchemaLayout, EveryFieldSitsInItsSlot) {
  auto ticket = capnp::Schema::from<qs::schema::Ticket>();
  auto client = capnp::Schema::from<qs::schema::ClientMessage>();
  auto cred = capnp::Schema::from<qs::schema::Credential>();
  auto info = capnp::Schema::from<qs::schema::ClientInfo>();
  auto cert = capnp::Schema::from<qs::schema::SshCertReply>();
  // `hello` and `sign` are members of one union, so their fields overlap: hello.version and
  // sign.accessMode both take bytes 0-1, and the tag tells which is meant.
  const SlotCase cases[] = {
      {ticket, "accessMode", false, 0, 2},
      {ticket, "expiresAt", false, 8, 8},
      {ticket, "endpointId", true, 0, 0},
      {ticket, "relayUrls", true, 1, 0},
      {ticket, "directAddresses", true, 2, 0},
      {ticket, "secret", true, 3, 0},
      {client, "hello.version", false, 0, 2},
      {client, "hello.credential", true, 0, 0},
      {client, "hello.client", true, 1, 0},
      {client, "sign.accessMode", false, 0, 2},
      {client, "sign.validityDays", false, 4, 4},
      {client, "sign.publicKey", true, 0, 0},
      {client, "sign.label", true, 1, 0},
      {client, "sign.principal", true, 2, 0},
      {cred, "kind", false, 0, 2},
      {cred, "secret", true, 0, 0},
      {info, "software", true, 0, 0},
      {info, "description", true, 1, 0},
      {cert, "reserved0", true, 0, 0},
      {cert, "hostName", true, 1, 0},
      {cert, "keyDescription", true, 2, 0},
      {cert, "certificate", true, 3, 0},
      {cert, "machineKnownHosts", true, 4, 0},
      {cert, "sshConfig", true, 5, 0},
      {cert, "reserved1", false, 0, 8},
      {cert, "accessMode", false, 8, 2},
      {cert, "validUntil", false, 16, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.schema.getShortDisplayName().cStr()) + "." + c.path);
    Slot s = slot_of(c.schema, c.path);
    EXPECT_EQ(s.pointer, c.pointer);
    if (c.pointer) {
      EXPECT_EQ(s.begin, c.begin);
    } else {
      EXPECT_EQ(s.begin, c.begin * 8);
      EXPECT_EQ(s.bits, c.bytes * 8);
    }
  }
}

TEST(SchemaLayout, SectionSizesAndUnionTags) {
  struct Size {
    capnp::StructSchema schema;
    unsigned data_words, pointers;
  };
  // A new field can grow a section without moving an existing slot, and these counts catch that.
  // The hand-written messages in the protocol test rely on the same numbers, such as 2 data words
  // and 3 pointers for ClientMessage.
  const Size sizes[] = {
      {capnp::Schema::from<qs::schema::Ticket>(), 2, 4},
      {capnp::Schema::from<qs::schema::ClientMessage>(), 2, 3},
      {capnp::Schema::from<qs::schema::Credential>(), 1, 1},
      {capnp::Schema::from<qs::schema::ClientInfo>(), 0, 2},
      {capnp::Schema::from<qs::schema::SshCertReply>(), 3, 6},
  };
  for (const auto& s : sizes) {
    SCOPED_TRACE(s.schema.getShortDisplayName().cStr());
    auto proto = s.schema.getProto().getStruct();
    EXPECT_EQ(proto.getDataWordCount(), s.data_words);
    EXPECT_EQ(proto.getPointerCount(), s.pointers);
  }

  auto client = capnp::Schema::from<qs::schema::ClientMessage>();
  // The discriminant offset counts 16-bit units, hence the factor of 2: unit 1 is byte 2 here, and
  // unit 6 is byte 12 for MachineMessage below.
  EXPECT_EQ(client.getProto().getStruct().getDiscriminantOffset() * 2, 2u);  // bytes 2-3
  EXPECT_EQ(discriminant_of(client, "hello"), 0u);
  EXPECT_EQ(discriminant_of(client, "sign"), 9u);

  auto machine = capnp::Schema::from<qs::schema::MachineMessage>();
  EXPECT_EQ(machine.getProto().getStruct().getDiscriminantOffset() * 2, 12u);  // bytes 12-13
  const char* names[] = {"helloOk", "rejected", "sessions", "sessionEvent", "sessionCreated", "error",
                         "ticket", "controlModeOk", "sshCert", "sshEnrollCommand", "passkeyCert",
                         "pong", "attachInlineOk", "approvalRequested", "approvalResolved", "approvals",
                         "joinGranted", "githubLoginRequested", "githubLoginResolved", "upgradeStarting",
                         "pipeOpened", "pipeData", "pipeClosed"};
  // A member added to the union fails here, since the loop below looks at just these 23 names. The
  // list is in tag order, so the index is the expected tag.
  EXPECT_EQ(machine.getUnionFields().size(), 23u);
  for (unsigned i = 0; i < 23; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(discriminant_of(machine, names[i]), i);
    EXPECT_EQ(slot_of(machine, names[i]).begin, 0u);  // the member is at pointer 0
    EXPECT_TRUE(slot_of(machine, names[i]).pointer);
  }

  auto mode = capnp::Schema::from<qs::schema::AccessMode>();
  EXPECT_EQ(mode.getEnumerants().size(), 2u);
  // The ordinal is the number that is sent, and zero is also what a missing field reads as.
  // Swapping the two would change the meaning of existing messages and turn an absent mode into
  // readOnly.
  EXPECT_EQ(mode.getEnumerantByName("readWrite").getOrdinal(), 0u);
  EXPECT_EQ(mode.getEnumerantByName("readOnly").getOrdinal(), 1u);
}

}  // namespace
