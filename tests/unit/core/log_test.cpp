/*
 * Checks logging from the filter text to the finished line. Filters are parsed from directives and
 * asked about pairs of level and target; the formatting and escaping functions are compared with
 * exact strings for fixed inputs. The last test joins the parts: it installs a filter with a
 * collecting sink, logs through the macros and `bridge`, and then installs another filter to see
 * the verdicts change.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>

namespace qs::log {
namespace {

using std::chrono::system_clock;

Filter from(std::string_view text, std::string* notes = nullptr) { return Filter::from_env_text(text, notes); }

// With no directives, other targets get Error, while a fixed directive holds the relay's own
// targets at Info. `max_level` is the most verbose of them, here Info.
TEST(Filter, UnsetShowsRelayInfoAndLibraryErrorsOnly) {
  Filter f = from("");
  EXPECT_TRUE(f.enabled(Level::Warn, kRelay));
  EXPECT_TRUE(f.enabled(Level::Info, kSftp));
  EXPECT_FALSE(f.enabled(Level::Debug, kAiProxy));
  EXPECT_TRUE(f.enabled(Level::Error, "libssh"));
  EXPECT_FALSE(f.enabled(Level::Warn, "libssh"));
  EXPECT_EQ(f.max_level(), Level::Info);
}

// The fixed directive names a target and so beats a bare level for that target, even though the
// bare level is more verbose.
TEST(Filter, BareDebugKeepsRelayAtInfo) {
  Filter f = from("debug");
  EXPECT_TRUE(f.enabled(Level::Debug, "libssh"));
  EXPECT_FALSE(f.enabled(Level::Debug, kRelay));
  EXPECT_FALSE(f.enabled(Level::Debug, kAiProxy));
  EXPECT_TRUE(f.enabled(Level::Info, kRelay));
}

// The text can neither raise nor silence this target: "debug" and "off" both end as Info. The
// fixed directive takes the place of the given one, so a single directive remains.
TEST(Filter, FixedDirectiveReplacesSameTarget) {
  for (auto text : {"quillstream_relay=debug", "quillstream_relay=off"}) {
    Filter f = from(text);
    EXPECT_TRUE(f.enabled(Level::Info, kRelay)) << text;
    EXPECT_FALSE(f.enabled(Level::Debug, kRelay)) << text;
    EXPECT_FALSE(f.enabled(Level::Error, "libssh")) << text;  // no ERROR default
    ASSERT_EQ(f.directives().size(), 1u);
  }
}

// The longest matching target decides, so only aiproxy gets Debug and its siblings stay at Info.
TEST(Filter, LongerTargetKeepsItsLevel) {
  Filter f = from("quillstream_relay::aiproxy=debug");
  EXPECT_TRUE(f.enabled(Level::Debug, kAiProxy));
  EXPECT_FALSE(f.enabled(Level::Debug, kRelay));
  EXPECT_FALSE(f.enabled(Level::Debug, kSftp));
}

TEST(Filter, InvalidPiecesAreNotedAndSkipped) {
  std::string notes;
  Filter f = from("libssh=debug,foo=loud,,=info", &notes);
  EXPECT_TRUE(f.enabled(Level::Debug, "libssh"));
  // Position 0 means that the first note belongs to the first bad piece.
  EXPECT_EQ(notes.find("ignoring `foo=loud`: "), 0u) << notes;
  EXPECT_NE(notes.find("ignoring `=info`: "), std::string::npos) << notes;
  // One line per bad piece: `foo=loud` and `=info`. The empty piece between the two commas is
  // skipped without a note.
  EXPECT_EQ(std::count(notes.begin(), notes.end(), '\n'), 2);
}

// If no piece is valid, the result is the same as for an empty text, including the Error default
// for libraries.
TEST(Filter, OnlyInvalidPiecesFallBackToError) {
  std::string notes;
  Filter f = from("x=y,a b", &notes);
  EXPECT_EQ(std::count(notes.begin(), notes.end(), '\n'), 2);
  EXPECT_TRUE(f.enabled(Level::Error, "libssh"));
  EXPECT_FALSE(f.enabled(Level::Warn, "libssh"));
  EXPECT_TRUE(f.enabled(Level::Info, kRelay));
}

// A lone word is a level if it names one, in either case or as a number such as 3 for Info;
// otherwise it is a target at Trace. An empty level after "=" also means Trace. An unknown level,
// a second "=" or a space fails.
TEST(Filter, DirectiveGrammar) {
  struct Case {
    const char* text;
    bool ok;
    std::optional<std::string> target;
    Level level;
  } cases[] = {
      {"info", true, std::nullopt, Level::Info}, {"WARN", true, std::nullopt, Level::Warn},
      {"3", true, std::nullopt, Level::Info},    {"libssh", true, "libssh", Level::Trace},
      {"a::b=error", true, "a::b", Level::Error}, {"a=", true, "a", Level::Trace},
      {"a=6", false, {}, Level::Off},           {"a=b=c", false, {}, Level::Off},
      {"sp ace", false, {}, Level::Off},
  };
  for (const auto& c : cases) {
    auto d = parse_directive(c.text);
    ASSERT_EQ(d.ok(), c.ok) << c.text;
    // Rows that fail carry placeholder targets and levels, and a failed result has no directive to
    // read.
    if (!c.ok) continue;
    EXPECT_EQ(d->target, c.target) << c.text;
    EXPECT_EQ(d->level, c.level) << c.text;
  }
}

// Seconds and microseconds since the Unix epoch, so that expected lines can be written out in
// full.
system_clock::time_point at(std::int64_t secs, std::int64_t micros) {
  return system_clock::time_point(std::chrono::seconds(secs) + std::chrono::microseconds(micros));
}

TEST(LineFormat, PlainLine) {
  // 2026-03-01T12:00:00.123456Z
  auto t = at(1772366400, 123456);
  // The level is right-aligned in five columns, which gives two spaces before INFO and one before
  // DEBUG.
  EXPECT_EQ(format_line(t, Level::Info, kRelay, "Some(203.0.113.7:622): sftp", false),
            "2026-03-01T12:00:00.123456Z  INFO quillstream_relay: Some(203.0.113.7:622): sftp\n");
  EXPECT_EQ(format_line(t, Level::Debug, kAiProxy, "m", false),
            "2026-03-01T12:00:00.123456Z DEBUG quillstream_relay::aiproxy: m\n");
  EXPECT_EQ(format_line(at(0, 5), Level::Warn, "t", "m", false), "1970-01-01T00:00:00.000005Z  WARN t: m\n");
}

TEST(LineFormat, ColouredLine) {
  auto t = at(1772366400, 0);
  // The padding of the level lies inside its colour, the target and its colon are dimmed
  // separately, and the message has no codes. A whole second still prints six decimals.
  EXPECT_EQ(format_line(t, Level::Warn, kRelay, "msg", true),
            "\x1b[2m2026-03-01T12:00:00.000000Z\x1b[0m \x1b[33m WARN\x1b[0m "
            "\x1b[2mquillstream_relay\x1b[0m\x1b[2m:\x1b[0m msg\n");
}

TEST(LineFormat, YearAboveNineThousandNineHundredNinetyNine) {
  // The argument is in microseconds; 253402300800 s is the first second of year 10000, and a year
  // of five digits gets a plus sign.
  EXPECT_EQ(format_timestamp_micros(253402300800LL * 1000000), "+10000-01-01T00:00:00.000000Z");
}

// Up to 16 bytes stay whole. Longer texts keep at most 12 bytes, fewer if the cut would split a
// character, followed by a three-byte ellipsis.
TEST(Shorten, ByteRules) {
  EXPECT_EQ(shorten_for_display("0123456789abcdef"), "0123456789abcdef");
  EXPECT_EQ(shorten_for_display("0123456789abcdefg"), "0123456789ab\xE2\x80\xA6");
  // Bytes 12..14 (1-based) form one three-byte character: cut before it.
  EXPECT_EQ(shorten_for_display("0123456789a\xE2\x82\xAC" "xxxxx"), "0123456789a\xE2\x80\xA6");
  // The thirteenth byte starts a character: exactly twelve bytes stay.
  EXPECT_EQ(shorten_for_display("0123456789ab\xE2\x82\xAC" "xx"), "0123456789ab\xE2\x80\xA6");
  EXPECT_EQ(shorten_for_display(""), "");
}

TEST(ClientText, ControlCharactersAreEscapedAndNothingElseChanges) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Some literals are split because a hex escape takes in all hex digits after it: "\x9B1m" would
  // read 9B1 as one value. The text with a NUL needs its length of 8, or the view would end at the
  // NUL.
  const Case cases[] = {
      {"e2e id", "e2e id"},
      {"", ""},
      // A line feed would start a line of the client's own.
      {"a\n2026-01-01T00:00:00.000000Z  INFO x: forged", "a\\n2026-01-01T00:00:00.000000Z  INFO x: forged"},
      {"\r\t", "\\r\\t"},
      {std::string_view("nul\0byte", 8), "nul\\u{0}byte"},
      // Escape sequences never reach the terminal: ESC, DEL, and C1 (CSI).
      {"\x1b[31mred", "\\u{1b}[31mred"},
      {"\x7f", "\\u{7f}"},
      {"\xC2\x80 \xC2\x9B" "1m", "\\u{80} \\u{9b}1m"},
      // Printable text beyond ASCII stays, backslashes and quotes too.
      {"\xC2\xA0" "caf\xC3\xA9 \xE2\x80\xA6 \\n \"", "\xC2\xA0" "caf\xC3\xA9 \xE2\x80\xA6 \\n \""},
      // A byte that is not UTF-8 (a lone 8-bit CSI) becomes U+FFFD.
      {"a\x9B" "b", "a\xEF\xBF\xBD" "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(client_text(c.in), c.out);
  }
  // Shortened texts stay shortened: the escape comes after the cut.
  EXPECT_EQ(client_text(shorten_for_display("\x1b\x1b\x1b\x1b\x1b\x1b\x1b\x1b\x1b\x1b\x1b\x1b\x1b\x1b\x1b\x1b\x1b")),
            "\\u{1b}\\u{1b}\\u{1b}\\u{1b}\\u{1b}\\u{1b}\\u{1b}\\u{1b}\\u{1b}\\u{1b}\\u{1b}\\u{1b}\xE2\x80\xA6");
}

TEST(PeerPrefix, Forms) {
  using boost::asio::ip::make_address;
  using boost::asio::ip::tcp;
  EXPECT_EQ(peer_debug(tcp::endpoint(make_address("203.0.113.7"), 622)), "Some(203.0.113.7:622)");
  EXPECT_EQ(peer_debug(tcp::endpoint(make_address("2001:db8::1"), 22)), "Some([2001:db8::1]:22)");
  auto v6 = make_address("fe80::1").to_v6();
  // A link-local address is ambiguous without its scope, so the scope id is printed after a
  // percent sign.
  v6.scope_id(3);
  EXPECT_EQ(peer_debug(tcp::endpoint(v6, 5)), "Some([fe80::1%3]:5)");
  EXPECT_EQ(peer_debug(std::nullopt), "None");
}

TEST(Install, EventsPassTheFilterAndSites) {
  std::vector<std::string> lines;
  install(from("quillstream_relay::aiproxy=debug"), false, [&](std::string_view l) { lines.emplace_back(l); });
  // Passes because the directive for aiproxy leaves the rest of the relay at Info.
  QS_INFO(kRelay, "{}: hello {}", "Some(1.2.3.4:5)", 7);
  QS_DEBUG(kRelay, "hidden");
  QS_DEBUG(kAiProxy, "shown");
  bridge(Level::Warn, "libssh", "library warn hidden");
  bridge(Level::Error, "libssh", "library error hidden: a valid directive was given");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" INFO quillstream_relay: Some(1.2.3.4:5): hello 7\n"), std::string::npos);
  EXPECT_NE(lines[1].find("DEBUG quillstream_relay::aiproxy: shown\n"), std::string::npos);
  // A new configuration invalidates the cached verdicts of sites.
  lines.clear();
  install(from("debug"), false, [&](std::string_view l) { lines.emplace_back(l); });
  // One call site run twice, so the second pass also meets the verdict that the first one left.
  for (int i = 0; i < 2; ++i) QS_DEBUG(kAiProxy, "site {}", i);
  EXPECT_EQ(lines.size(), 0u);  // aiproxy stays at INFO under the fixed directive
  bridge(Level::Debug, "libssh", "x");
  // The bare "debug" does reach libssh, which has no fixed directive.
  EXPECT_EQ(lines.size(), 1u);
}

}  // namespace
}  // namespace qs::log
