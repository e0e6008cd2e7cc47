/*
 * Checks the byte level of SFTP in both directions. PacketReader cuts a byte stream into packets
 * by their length prefix, decode_request turns one packet body into a typed request, and the
 * encode functions build complete reply packets. Input is built with Wire, whose body() leaves out
 * the length prefix that packet() puts in front. The error cases matter as much as the good ones,
 * since lengths come from the peer and must be checked before they are used.
 */
#include <gtest/gtest.h>

#include "sftp/sftp_codec.hpp"
#include "sftp/wire.hpp"

namespace qs::sftp {
namespace {

using qs::testing::Reader;
using qs::testing::Wire;

// Big-endian, as SFTP sends it: each cast keeps the low eight bits, so 17 becomes 00 00 00 11. It
// allows a length to be sent without a matching body.
std::string length_prefix(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

TEST(PacketReader, ReassemblesPacketsAcrossAndWithinFeeds) {
  const std::string a = Wire(type::kInit).u32(3).packet();
  const std::string b = Wire(type::kStat).u32(7).str("/").packet();
  // The lengths are 9, 14 and 9 bytes, 32 together, which gives 33 cuts. A cut at 11 falls inside
  // the second length prefix; cuts at 0 and 32 make one of the feeds empty.
  const std::string stream = a + b + a;
  // Every split point of the stream gives the same packets.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    PacketReader r;
    r.feed(stream.substr(0, cut));
    std::vector<std::string> got;
    // An ok result without a value means that more bytes are needed. Packets completed by the
    // first feed are taken out here, so the second feed meets a partly used buffer.
    for (auto p = r.next(); p.ok() && p->has_value(); p = r.next()) got.push_back(**p);
    r.feed(stream.substr(cut));
    for (auto p = r.next(); p.ok() && p->has_value(); p = r.next()) got.push_back(**p);
    // The reader strips the four length bytes; a packet starts with its type.
    EXPECT_EQ(got, (std::vector<std::string>{a.substr(4), b.substr(4), a.substr(4)})) << "cut at " << cut;
    EXPECT_EQ(r.buffered(), 0u);
  }
}

TEST(PacketReader, LengthLimitAndEmptyPackets) {
  {
    // The limit is inclusive and covers the body alone: 16 bytes pass although 20 are fed.
    PacketReader r(16);
    r.feed(length_prefix(16) + std::string(16, '\x11'));
    auto p = r.next();
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->value().size(), 16u);
  }
  {
    // Refused as soon as the length is known, before the body arrives.
    PacketReader r(16);
    r.feed(length_prefix(17));
    auto p = r.next();
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().one_line(), "SFTP packet of 17 bytes exceeds the limit of 16");
  }
  {
    PacketReader r;
    // Adding the four prefix bytes to this length in 32 bits would wrap round to 3, so the size
    // has to be refused before such a sum is relied on.
    r.feed(length_prefix(0xFFFFFFFF));
    EXPECT_FALSE(r.next().ok());
  }
  {
    PacketReader r;
    r.feed(length_prefix(0));
    auto p = r.next();
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().one_line(), "SFTP packet without a type");
  }
  {
    PacketReader r;
    // The explicit count is needed because the literal would otherwise end at its first zero byte.
    // Three bytes are not yet a length, which is a reason to wait and not an error.
    r.feed(std::string("\0\0\0", 3));
    auto p = r.next();
    ASSERT_TRUE(p.ok());
    EXPECT_FALSE(p->has_value());
  }
}

TEST(DecodeRequest, EveryServedType) {
  {
    // INIT has the version where other requests have their id. The extension pair behind it does
    // not disturb decoding.
    auto r = decode_request(Wire(type::kInit).u32(6).str("ext@x").str("1").body());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(std::get<request::Init>(*r).version, 6u);
  }
  {
    // The attributes after the flags, here a mask and a mode, may be present without making the
    // request invalid.
    auto r = decode_request(Wire(type::kOpen).u32(9).str("p").u32(0x1a).u32(0x4).u32(0600).body());
    ASSERT_TRUE(r.ok());
    const auto& o = std::get<request::Open>(*r);
    EXPECT_EQ(o.id, 9u);
    EXPECT_EQ(o.path, "p");
    EXPECT_EQ(o.pflags, 0x1au);
  }
  for (std::uint8_t t : {type::kRealpath, type::kStat, type::kLstat, type::kOpendir}) {
    // The path has a zero byte in the middle. Strings go by their length, so all three bytes must
    // survive.
    auto r = decode_request(Wire(t).u32(1000).str(std::string("a\0b", 3)).body());
    ASSERT_TRUE(r.ok());
    const auto& p = std::get<request::Path>(*r);
    EXPECT_EQ(p.type, t);
    EXPECT_EQ(p.id, 1000u);
    EXPECT_EQ(p.path, std::string("a\0b", 3));
  }
  for (std::uint8_t t : {type::kClose, type::kFstat, type::kReaddir}) {
    auto r = decode_request(Wire(t).u32(5).str("h1").body());
    ASSERT_TRUE(r.ok());
    const auto& h = std::get<request::Handle>(*r);
    EXPECT_EQ(h.type, t);
    EXPECT_EQ(h.handle, "h1");
  }
  {
    // The offset needs more than 32 bits; losing the upper half would turn it into 2.
    auto r = decode_request(Wire(type::kRead).u32(2).str("h3").u64(0x100000002ull).u32(32768).body());
    ASSERT_TRUE(r.ok());
    const auto& rd = std::get<request::Read>(*r);
    EXPECT_EQ(rd.handle, "h3");
    EXPECT_EQ(rd.offset, 0x100000002ull);
    EXPECT_EQ(rd.length, 32768u);
  }
}

// The id is enough to answer a request that is not served, so whatever follows it is not required
// or examined. This holds for known types and for numbers without a meaning here.
TEST(DecodeRequest, OtherTypesNeedOnlyTheirId) {
  for (std::uint8_t t : {type::kWrite, type::kSetstat, type::kFsetstat, type::kRemove, type::kMkdir, type::kRmdir,
                         type::kRename, type::kReadlink, type::kSymlink, type::kExtended, std::uint8_t{2},
                         std::uint8_t{99}, std::uint8_t{255}}) {
    auto r = decode_request(Wire(t).u32(77).body());
    ASSERT_TRUE(r.ok()) << int(t);
    EXPECT_EQ(std::get<request::Other>(*r).type, t);
    EXPECT_EQ(std::get<request::Other>(*r).id, 77u);
  }
}

TEST(DecodeRequest, TruncatedPacketsAreErrors) {
  // Each row ends before a field its type needs. The string length 0xFFFFFFFF also checks that the
  // bounds test does not overflow when it adds the length to a position.
  const std::vector<std::string> bad = {
      "",
      Wire(type::kInit).body(),
      Wire(type::kInit).raw("\0\0\0").body(),
      Wire(99).raw("\0\0").body(),
      Wire(type::kOpen).u32(1).str("p").body(),             // no flags
      Wire(type::kOpen).u32(1).u32(10).raw("short").body(),  // string past the end
      Wire(type::kStat).u32(1).body(),
      Wire(type::kStat).u32(1).u32(0xFFFFFFFF).body(),
      Wire(type::kClose).u32(1).raw("\0\0").body(),
      Wire(type::kRead).u32(1).str("h1").u64(0).body(),      // no length
      Wire(type::kRead).u32(1).str("h1").u32(0).body(),      // offset cut short
      Wire(type::kReaddir).body(),
  };
  for (const auto& b : bad) EXPECT_FALSE(decode_request(b).ok()) << ::testing::PrintToString(b);
}

TEST(Encode, RepliesByteForByte) {
  // Reply types are mostly written as plain numbers, so a wrong constant in the code under test
  // cannot cancel itself out.
  EXPECT_EQ(encode_version(3), Wire(type::kVersion).u32(3).packet());
  EXPECT_EQ(encode_status(4, status::kNoSuchFile), Wire(101).u32(4).u32(2).str("No such file").str("en-US").packet());
  EXPECT_EQ(encode_handle(5, "h12"), Wire(102).u32(5).str("h12").packet());
  EXPECT_EQ(encode_data(6, std::string("\0x", 2)), Wire(103).u32(6).str(std::string("\0x", 2)).packet());
  // The mask 0x5 announces size (1) and permissions (4), in that order. With neither set, as in
  // the next check, the mask is 0 and nothing follows.
  EXPECT_EQ(encode_attrs(7, Attrs{42, 0100600}), Wire(105).u32(7).u32(0x5).u64(42).u32(0100600).packet());
  EXPECT_EQ(encode_attrs(7, Attrs{}), Wire(105).u32(7).u32(0).packet());
  const std::vector<NameEntry> names = {{"a", "la", Attrs{1, 0100600}}, {"b", "lb", Attrs{0, 040700}}};
  EXPECT_EQ(encode_name(8, names), Wire(104)
                                       .u32(8)
                                       .u32(2)
                                       .str("a").str("la").u32(5).u64(1).u32(0100600)
                                       .str("b").str("lb").u32(5).u64(0).u32(040700)
                                       .packet());
}

TEST(Encode, StatusTexts) {
  const std::vector<std::pair<std::uint32_t, std::string>> texts = {
      {0, "Ok"}, {1, "Eof"}, {2, "No such file"}, {3, "Permission denied"}, {4, "Failure"},
      {5, "Bad message"}, {6, "No connection"}, {7, "Connection lost"}, {8, "Operation unsupported"}};
  for (const auto& [code, text] : texts) {
    const std::string packet = encode_status(1, code);
    Reader r(packet);
    // Skips length, type and id to get to the status code.
    r.u32();
    r.u8();
    r.u32();
    EXPECT_EQ(r.u32(), code);
    EXPECT_EQ(r.str(), text);
    EXPECT_EQ(r.str(), "en-US");
    EXPECT_TRUE(r.empty());
  }
}

TEST(LongName, LsStyleLines) {
  EXPECT_EQ(long_name("/", Attrs{0, 040700}), "drwx------ 0 0 0 0 Jan 01 1970 00:00 /");
  EXPECT_EQ(long_name("cert.pub", Attrs{1234, 0100600}), "-rw------- 0 0 0 1234 Jan 01 1970 00:00 cert.pub");
  // The mode digits 7, 5 and 4 give rwx, r-x and r--, and the regular-file type gives the leading
  // dash.
  EXPECT_EQ(long_name("x", Attrs{7, 0100754}), "-rwxr-xr-- 0 0 0 7 Jan 01 1970 00:00 x");
}

}  // namespace
}  // namespace qs::sftp
