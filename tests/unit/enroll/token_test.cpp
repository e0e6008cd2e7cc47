/*
 * Checks the reading of enrollment tokens from the outside in: the cheap shape test, the token
 * inside a file path, the base32 text, then the ticket message within. `parse_ticket` takes a
 * whole token and passes through prefix, base32 and message, while `decode_ticket_bytes` is called
 * directly for faults in the message alone. Where several things are wrong at once, the expected
 * fault also fixes the order of the checks.
 */
#include "enroll/token.hpp"

#include <gtest/gtest.h>

#include <string>

#include "schema/machine.capnp.h"
#include "ticket_fixture.hpp"

namespace qs::enroll {
namespace {

using testing::default_spec;
using testing::ticket_bytes;
using testing::TicketSpec;
using testing::token_of;

std::string upper(std::string s) {
  // `toupper` is undefined for most negative values, which a plain `char` may hold, hence the cast
  // to unsigned first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(TokenShape, LengthPrefixAndCharacters) {
  // 11 + 29 bytes, one short of the least that passes: 40 is refused and 41 accepted. The two
  // misspelt prefixes come with 30 more characters, 41 in all, so only the prefix can fail them.
  const std::string base = "quillstream" + std::string(29, 'a');  // 40 bytes
  struct Case {
    std::string text;
    bool token;
  } cases[] = {
      {base, false},
      {base + "a", true},
      {base + "9", true},  // digits outside the base32 alphabet still have the shape
      {base + "A", false},
      {base + "=", false},
      {base + " ", false},
      {" " + base + "a", false},
      {base + "\xc3\xa9", false},
      {"Quillstream" + std::string(30, 'a'), false},
      {"quillstrean" + std::string(30, 'a'), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_token_command(c.text), c.token) << c.text;
}

TEST(TokenPath, TrimsQuotesDotsAndSlashes) {
  const std::string t = "quillstream" + std::string(40, 'b');
  using P = std::optional<TokenPath>;
  // The cases fix the trimming order: double quotes go before single ones, and leading `./` before
  // slashes. So `.//` before a token is removed whole, while `/./` loses its slash only after the
  // dots were looked at. Quotes nested the other way round leave the double quotes on. At most one
  // file name may follow the token.
  struct Case {
    std::string path;
    P want;
  } cases[] = {
      {"\"'./" + t + "/cert.pub'\"", TokenPath{t, "cert.pub"}},
      {"'\"" + t + "\"'", std::nullopt},
      {"/" + t + "/", TokenPath{t, std::nullopt}},
      {t + "/a/b", std::nullopt},
      {t + "//cert.pub", std::nullopt},
      {"././" + t, TokenPath{t, std::nullopt}},
      {"/./" + t, std::nullopt},  // the dot survives: not a token path
      {".//" + t, TokenPath{t, std::nullopt}},
      {" \t" + t + "/config\n", TokenPath{t, "config"}},
      {t + "/", TokenPath{t, std::nullopt}},
      {"quillstream" + std::string(29, 'b') + "/x", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_token_path(c.path), c.want) << c.path;
}

TEST(Base32, DecodesRfcVectorsAndReportsFaults) {
  // No `=` padding is expected: MY is ten bits, eight for `f` and two zero bits left over.
  struct Ok {
    const char* in;
    const char* out;
  } oks[] = {{"", ""}, {"MY", "f"}, {"MZXQ", "fo"}, {"MZXW6", "foo"}, {"MZXW6YQ", "foob"},
             {"MZXW6YTB", "fooba"}, {"MZXW6YTBOI", "foobar"}};
  for (const auto& c : oks) {
    auto r = decode_base32(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(std::string(r->begin(), r->end()), c.out);
      }
  using K = Base32Fault::Kind;
  // Positions count symbols from zero. Three symbols hold 15 bits: two suffice for one byte and
  // four are needed for two, so the third of MZX, at index 2, is one too many. MZ is 01100 11001,
  // which leaves 01 after the byte for `f`; MY would leave 00.
  struct Bad {
    std::string in;
    Base32Fault fault;
    const char* text;
  } bads[] = {
      {"!!!!!!!!!", {K::InvalidLength, 8}, "invalid length at 8"},  // length before symbols
      {"M", {K::InvalidLength, 0}, "invalid length at 0"},
      {"MZX", {K::InvalidLength, 2}, "invalid length at 2"},
      {"MZXW6Y", {K::InvalidLength, 5}, "invalid length at 5"},
      {"MZXW6YTBMZXW1YTB", {K::InvalidSymbol, 12}, "invalid symbol at 12"},
      {"MZXW6YTBMZXW=YTB", {K::InvalidSymbol, 12}, "invalid symbol at 12"},
      {"mZXW6YTB", {K::InvalidSymbol, 0}, "invalid symbol at 0"},  // the caller uppercases
      {"MZ", {K::NonZeroTrailingBits, 1}, "non-zero trailing bits at 1"},
      {"MZXR", {K::NonZeroTrailingBits, 3}, "non-zero trailing bits at 3"},
      {"MZXW7", {K::NonZeroTrailingBits, 4}, "non-zero trailing bits at 4"},
      {"MZXW6YR", {K::NonZeroTrailingBits, 6}, "non-zero trailing bits at 6"},
  };
  for (const auto& c : bads) {
    auto r = decode_base32(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error(), c.fault) << c.in;
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST(ParseTicket, DecodesEveryField) {
  TicketSpec s = default_spec();
  // The dot that ends the host name comes back unchanged: the URL is kept as written.
  s.relay_urls = {"https://relay.example.net./", "https://relay.example.net./", "https://b.example/"};
  s.direct_addresses = {"192.0.2.7:4433", "[2001:db8::1]:7", "192.0.2.7:4433", "127.0.0.1:1"};
  s.expires_at = 1'900'000'000;
  s.access_mode = 1;
  auto r = parse_ticket(token_of(s));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(std::vector<std::uint8_t>(r->endpoint.id.begin(), r->endpoint.id.end()), s.id);
  EXPECT_EQ(r->secret, s.secret);
  EXPECT_EQ(r->expires_at, 1'900'000'000u);
  EXPECT_EQ(r->access_mode, AccessMode::ReadOnly);
  // In the ticket's order, each repeat dropped and its first place kept.
  EXPECT_EQ(r->endpoint.relay_urls,
            (std::vector<std::string>{"https://relay.example.net./", "https://b.example/"}));
  using boost::asio::ip::make_address;
  using Ep = boost::asio::ip::udp::endpoint;
  EXPECT_EQ(r->endpoint.direct_addresses,
            (std::vector<Ep>{Ep(make_address("192.0.2.7"), 4433), Ep(make_address("2001:db8::1"), 7),
                             Ep(make_address("127.0.0.1"), 1)}));
}

// Every address of the socket-address form is kept, those no dial can use
// (a wildcard bind address, port 0) included: the dial skips them.
TEST(ParseTicket, KeepsAddressesThatCannotBeDialled) {
  TicketSpec s = default_spec();
  s.direct_addresses = {"0.0.0.0:4433", "[::]:4433", "127.0.0.1:0", "[::1]:0", "127.0.0.1:4433"};
  auto r = parse_ticket(token_of(s));
  ASSERT_TRUE(r.ok()) << r.error().text();
  using boost::asio::ip::make_address;
  using Ep = boost::asio::ip::udp::endpoint;
  EXPECT_EQ(r->endpoint.direct_addresses,
            (std::vector<Ep>{Ep(make_address("0.0.0.0"), 4433), Ep(make_address("::"), 4433),
                             Ep(make_address("127.0.0.1"), 0), Ep(make_address("::1"), 0),
                             Ep(make_address("127.0.0.1"), 4433)}));
}

TEST(ParseTicket, WhiteSpaceAndCaseOfTheBase32Part) {
  TicketSpec s = default_spec();
  const std::string token = token_of(s);
  const std::string body = token.substr(kTicketKind.size());
  // U+00A0 and U+3000 are trimmed as well as ASCII white space.
  for (const std::string& text : {" \t\n" + token + "\r\n ", "\u00a0" + token + "\u3000",
                                  "quillstream" + upper(body)}) {
    auto r = parse_ticket(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(r->secret, s.secret);
  }
  // Parsing is more lenient than the shape test: an upper-case body parses but does not count as a
  // token command, so success in one does not imply the other.
  EXPECT_FALSE(is_token_command("quillstream" + upper(body)));
}

TEST(ParseTicket, ErrorCasesAndTheirTexts) {
  // One case replaces symbol 12 instead of removing it, so the length stays valid and the symbol
  // is what fails. Nine symbols fail on length at 8. An empty body and eight `a`, which are five
  // zero bytes, are valid base32 and fail only as messages.
  const std::string body = token_of(default_spec()).substr(kTicketKind.size());
  struct Case {
    std::string text;
    TicketParseError::Kind kind;
    const char* message;
  } cases[] = {
      {"QUILLSTREAM" + body, TicketParseError::Kind::WrongPrefix, "wrong prefix, expected quillstream"},
      {"quillstrea", TicketParseError::Kind::WrongPrefix, "wrong prefix, expected quillstream"},
      {"  ", TicketParseError::Kind::WrongPrefix, "wrong prefix, expected quillstream"},
      {"quillstreamabcdefghi", TicketParseError::Kind::BadEncoding, "invalid length at 8"},
      {"quillstream" + body.substr(0, 12) + "1" + body.substr(13), TicketParseError::Kind::BadEncoding,
       "invalid symbol at 12"},
      {"quillstream", TicketParseError::Kind::Malformed, "verification failed: malformed quillstream ticket"},
      {"quillstreamaaaaaaaa", TicketParseError::Kind::Malformed,
       "verification failed: malformed quillstream ticket"},
  };
  for (const auto& c : cases) {
    auto r = parse_ticket(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_EQ(r.error().text(), c.message) << c.text;
  }
}

TEST(DecodeTicket, MalformedTickets) {
  // `change` edits the spec, not the bytes, so the message framing stays valid in the cases built
  // this way.
  auto with = [](auto change) {
    TicketSpec s = default_spec();
    change(s);
    return ticket_bytes(s);
  };
  // Point encodings are little-endian, so the first byte holds the low bits of y.
  std::vector<std::uint8_t> not_a_point(32, 0);
  not_a_point[0] = 2;  // y = 2 has no x on the curve
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
      {"id of 31 bytes", with([](TicketSpec& s) { s.id.pop_back(); })},
      {"id of 33 bytes", with([](TicketSpec& s) { s.id.push_back(1); })},
      {"no id", with([](TicketSpec& s) { s.id.clear(); })},
      {"id not on the curve", with([&](TicketSpec& s) { s.id = not_a_point; })},
      {"access mode 2", with([](TicketSpec& s) { s.access_mode = 2; })},
      {"host name with port", with([](TicketSpec& s) { s.direct_addresses = {"localhost:4433"}; })},
      {"address without port", with([](TicketSpec& s) { s.direct_addresses = {"127.0.0.1"}; })},
      {"IPv6 without brackets", with([](TicketSpec& s) { s.direct_addresses = {"::1:4433"}; })},
      {"port too large", with([](TicketSpec& s) { s.direct_addresses = {"127.0.0.1:65536"}; })},
      {"leading zero in IPv4", with([](TicketSpec& s) { s.direct_addresses = {"127.0.0.01:1"}; })},
      {"address not UTF-8", with([](TicketSpec& s) { s.direct_addresses = {"\xff"}; })},
      {"relay URL not a URL", with([](TicketSpec& s) { s.relay_urls = {"not a url"}; })},
      {"relay URL not UTF-8", with([](TicketSpec& s) { s.relay_urls = {"https://\xc3(.example/"}; })},
      {"empty", {}},
      {"garbage", {0xff, 0x01, 0x02, 0x03}},
  };
  for (const auto& [what, bytes] : cases) {
    auto r = decode_ticket_bytes(bytes.data(), bytes.size());
    ASSERT_FALSE(r.ok()) << what;
    // One kind and one text for all: the caller is not told which part was wrong.
    EXPECT_EQ(r.error().kind, TicketParseError::Kind::Malformed) << what;
    EXPECT_EQ(r.error().text(), "verification failed: malformed quillstream ticket") << what;
  }
}

// Re-frames a one-segment ticket: `segments` segments in all (the extra
// ones empty) and the first segment padded with zero words to `words`.
std::vector<std::uint8_t> reframed_ticket(std::uint32_t segments, std::uint32_t words) {
  capnp::MallocMessageBuilder builder;
  {
    // Rebuild the default ticket in one segment.
    auto bytes = ticket_bytes(default_spec());
    kj::ArrayInputStream in(kj::arrayPtr(bytes.data(), bytes.size()));
    capnp::PackedMessageReader reader(in);
    // Deep-copies the ticket, so the reader and its bytes may go at the end of the block.
    builder.setRoot(reader.getRoot<qs::schema::Ticket>());
  }
  auto segs = builder.getSegmentsForOutput();
  // The copy below takes only the first segment, so a ticket spread over two would lose data.
  EXPECT_EQ(segs.size(), 1u);
  std::vector<std::uint32_t> table;
  // Cap'n Proto framing: a 32-bit segment count less one, then each segment's length in words.
  table.push_back(segments - 1);
  table.push_back(words);
  for (std::uint32_t i = 1; i < segments; ++i) table.push_back(0);
  // Segments start on an 8-byte boundary, so the table needs an even number of entries: 512
  // segments give 513 entries, and one is added.
  if (table.size() % 2) table.push_back(0);
  std::vector<std::uint8_t> flat(table.size() * 4 + std::size_t{words} * 8, 0);
  std::memcpy(flat.data(), table.data(), table.size() * 4);
  // `words` must be no smaller than the ticket's own length, since this copies the whole segment.
  std::memcpy(flat.data() + table.size() * 4, segs[0].begin(), segs[0].size() * 8);
  kj::VectorOutputStream out;
  {
    capnp::_::PackedOutputStream packer(out);
    // Packing turns a run of up to 256 zero words into two bytes, so a small input can unpack to a
    // message of many megabytes.
    packer.write(flat.data(), flat.size());
  }
  auto a = out.getArray();
  return {a.begin(), a.end()};
}

TEST(DecodeTicket, ReaderLimits) {
  // Each limit is tried on both sides: 511 segments pass and 512 do not, and 4194304 words, 32 MiB
  // at 8 bytes each, pass while one more does not.
  struct Case {
    std::uint32_t segments, words;
    bool ok;
  } cases[] = {
      {1, 64, true},
      {511, 64, true},
      {512, 64, false},
      {1, 4'194'304, true},
      {1, 4'194'305, false},
  };
  for (const auto& c : cases) {
    auto bytes = reframed_ticket(c.segments, c.words);
    EXPECT_EQ(decode_ticket_bytes(bytes.data(), bytes.size()).ok(), c.ok) << c.segments << " " << c.words;
  }
  // Trailing bytes after a valid message are not examined.
  auto good = ticket_bytes(default_spec());
  good.insert(good.end(), {0xde, 0xad, 0xbe, 0xef});
  EXPECT_TRUE(decode_ticket_bytes(good.data(), good.size()).ok());
  // A message that ends early.
  good.resize(good.size() - 12);
  EXPECT_FALSE(decode_ticket_bytes(good.data(), good.size()).ok());
}

TEST(DecodeTicket, ShortStructsTakeDefaults) {
  // A struct of one data word and one pointer: access mode and id only.
  auto id = testing::fresh_endpoint_id();
  capnp::MallocMessageBuilder builder;
  // A `Credential` is read here as a shorter ticket: its kind sits where the access mode is read
  // and its secret where the id is read. Fields past the end of the struct read as their defaults,
  // hence expiry 0, an empty secret and no addresses.
  auto short_struct = builder.initRoot<qs::schema::Credential>();
  short_struct.setKind(1);
  short_struct.setSecret(kj::arrayPtr(id.data(), id.size()));
  auto bytes = testing::packed(builder);
  auto r = decode_ticket_bytes(bytes.data(), bytes.size());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->expires_at, 0u);
  EXPECT_EQ(r->access_mode, AccessMode::ReadOnly);
  EXPECT_TRUE(r->secret.empty());
  EXPECT_TRUE(r->endpoint.relay_urls.empty());
  EXPECT_TRUE(r->endpoint.direct_addresses.empty());

  // A ticket that offers no address and no relay URL is still well formed.
  TicketSpec s = default_spec();
  s.direct_addresses.clear();
  auto no_addresses = parse_ticket(token_of(s));
  ASSERT_TRUE(no_addresses.ok());
  EXPECT_TRUE(no_addresses->endpoint.direct_addresses.empty());
  EXPECT_TRUE(no_addresses->endpoint.relay_urls.empty());
}

TEST(TextHelpers, TextToStringChecksUtf8) {
  capnp::MallocMessageBuilder builder;
  auto info = builder.initRoot<qs::schema::ClientInfo>();
  info.setSoftware("h\xc3\xa9llo");
  // 0xC3 opens a two-byte sequence, and 0x28 is `(`, not a continuation byte. The setter stores it
  // unchecked, so the reading side has to find it.
  info.setDescription("bad \xc3\x28");
  auto reader = info.asReader();
  auto good = text_to_string(reader.getSoftware());
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, "h\xc3\xa9llo");
  EXPECT_FALSE(text_to_string(reader.getDescription()).ok());
}

TEST(TextHelpers, NotInSchemaText) {
  EXPECT_EQ(not_in_schema_error(23).text(), "Enum value or union discriminant 23 was not present in the schema.");
}

}  // namespace
}  // namespace qs::enroll
