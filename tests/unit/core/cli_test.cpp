/*
 * Checks how the relay turns its arguments and environment into settings, or into a text and an
 * exit status. The tests hand a list of arguments and a CliEnv value to parse_cli, which returns
 * either a filled Cli or a CliExit; small helpers unwrap the expected kind and report the other as
 * a failure. Expected messages are put together from shared pieces and mostly compared whole, so a
 * changed space or line break fails. The real process environment is touched only where reading it
 * is the point, and the variables set there are removed again. The wrapper that ends the process
 * runs in death tests.
 */
#include "core/cli.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

namespace qs {
namespace {

using ::testing::HasSubstr;

constexpr const char* kProg = "/usr/bin/quillstream-relay";
// Both pieces begin with two line feeds, so each is set off by a blank line from what precedes it.
// An error text is the message, then kUsage if it applies, then kTrailer.
constexpr const char* kTrailer = "\n\nFor more information, try '--help'.\n";
constexpr const char* kUsage = "\n\nUsage: quillstream-relay [OPTIONS]";

// Puts the program path in front, because parse_cli takes the first element as the program's name
// and not as an option.
std::vector<std::string> argv_of(std::vector<std::string> rest) {
  rest.insert(rest.begin(), kProg);
  return rest;
}

Cli parse_ok(std::vector<std::string> rest, const CliEnv& env = {}) {
  CliOutcome out = parse_cli(argv_of(std::move(rest)), env, CliStyle::plain());
  if (auto* exit = std::get_if<CliExit>(&out)) {
    // ADD_FAILURE records the problem without stopping the test. The default Cli returned after it
    // keeps the caller running, so further mismatches may follow this message and are only its
    // consequence.
    ADD_FAILURE() << "unexpected exit " << exit->status << ": " << exit->err << exit->out;
    return {};
  }
  return std::get<Cli>(out);
}

// Unlike parse_ok, this takes the complete list with the program path included. Callers wrap their
// arguments in argv_of, or pass a path of their own when the name matters.
CliExit parse_exit(std::vector<std::string> args, const CliEnv& env = {}, CliStyle style = CliStyle::plain()) {
  CliOutcome out = parse_cli(args, env, style);
  if (auto* exit = std::get_if<CliExit>(&out)) return *exit;
  ADD_FAILURE() << "parsed although an exit was expected";
  return {};
}

// The stderr text of a command-line error, checked to be a status-2 exit
// with nothing on stdout.
std::string error_text(std::vector<std::string> rest, const CliEnv& env = {}) {
  CliExit exit = parse_exit(argv_of(std::move(rest)), env);
  EXPECT_EQ(exit.status, 2);
  EXPECT_EQ(exit.out, "");
  return exit.err;
}

// `usage` tells whether the usage line stands between the message and the trailer. The tests
// expect it for unexpected, repeated and non-UTF-8 arguments, but not for a missing value or a bad
// number.
std::string plain_error(const std::string& text, bool usage) {
  return "error: " + text + (usage ? kUsage : "") + kTrailer;
}

TEST(Cli, DefaultsWithoutArgumentsOrEnvironment) {
  Cli cli = parse_ok({});
  EXPECT_EQ(cli.listen, "0.0.0.0:2222");
  EXPECT_EQ(cli.state, "/var/lib/quillstream-relay");
  EXPECT_EQ(cli.per_ip, 16u);
  EXPECT_EQ(cli.max_conns, 4096u);
  EXPECT_EQ(cli.public_name, "relay.quillstream.net:2222");
  // The HTTP address is the one setting without a default, and being unset differs from being
  // empty.
  EXPECT_EQ(cli.http, std::nullopt);
  EXPECT_EQ(cli.ai_upstream, "https://chatgpt.com/backend-api/codex");
  EXPECT_EQ(cli.ai_origins, "https://app.quillstream.net,http://localhost:*,http://127.0.0.1:*");
  EXPECT_EQ(cli.ai_max_inflight, 256u);
  // The default numbers also exist as texts. Checking both here keeps them from drifting apart.
  EXPECT_EQ(default_per_ip_text(), "16");
  EXPECT_EQ(default_max_conns_text(), "4096");
  EXPECT_EQ(default_ai_max_inflight_text(), "256");
}

TEST(Cli, EveryOptionInBothFormsFillsItsField) {
  for (bool joined : {false, true}) {
    // Each value differs from the option's default, so a field that was not filled shows up. The
    // first pass gives 18 separate arguments, the second 9 joined ones.
    std::vector<std::pair<std::string, std::string>> given = {
        {"--listen", "[::]:22"},         {"--state", "/tmp/st"},        {"--per-ip", "3"},
        {"--max-conns", "9"},            {"--public", "r.example:2200"}, {"--http", "127.0.0.1:8080"},
        {"--ai-upstream", "https://u/x"}, {"--ai-origins", "a,b"},       {"--ai-max-inflight", "5"}};
    std::vector<std::string> args;
    for (auto& [name, value] : given) {
      if (joined) {
        args.push_back(name + "=" + value);
      } else {
        args.push_back(name);
        args.push_back(value);
      }
    }
    SCOPED_TRACE(joined ? "--opt=value" : "--opt value");
    Cli cli = parse_ok(args);
    EXPECT_EQ(cli.listen, "[::]:22");
    EXPECT_EQ(cli.state, "/tmp/st");
    EXPECT_EQ(cli.per_ip, 3u);
    EXPECT_EQ(cli.max_conns, 9u);
    EXPECT_EQ(cli.public_name, "r.example:2200");
    EXPECT_EQ(cli.http, "127.0.0.1:8080");
    EXPECT_EQ(cli.ai_upstream, "https://u/x");
    EXPECT_EQ(cli.ai_origins, "a,b");
    EXPECT_EQ(cli.ai_max_inflight, 5u);
  }
}

TEST(Cli, ValuesAreTakenUnchanged) {
  // No trimming; an '=' inside a joined value stays; the next argument is the
  // value even when it looks like an option.
  Cli cli = parse_ok({"--listen", " a b ", "--public=h=1", "--ai-origins", "--http", "--ai-upstream", "-h"});
  EXPECT_EQ(cli.listen, " a b ");
  // The split is at the first '=', so "--public=h=1" gives the value "h=1".
  EXPECT_EQ(cli.public_name, "h=1");
  EXPECT_EQ(cli.ai_origins, "--http");
  // "--http" was consumed as the value of --ai-origins and therefore sets nothing itself. In the
  // same way the final "-h" is a value and does not ask for help.
  EXPECT_EQ(cli.http, std::nullopt);
  EXPECT_EQ(cli.ai_upstream, "-h");
}

TEST(Cli, EmptyTextValuesAreAccepted) {
  // --state is absent on purpose: an empty state directory counts as a missing value, as
  // CommandLineErrors shows.
  Cli cli = parse_ok({"--listen", "", "--public=", "--http="});
  EXPECT_EQ(cli.listen, "");
  EXPECT_EQ(cli.public_name, "");
  EXPECT_EQ(cli.http, "");
}

struct EnvCase {
  std::optional<std::string> CliEnv::*field;
  std::string flag;
  // Cli keeps http as an optional while the other settings in the table are plain strings, so one
  // member pointer type cannot cover them all. A null pointer marks that row.
  std::string Cli::*text;  // nullptr for http
};

TEST(Cli, CommandLineWinsOverEnvironmentWhichWinsOverDefault) {
  const std::vector<EnvCase> cases = {
      {&CliEnv::listen, "--listen", &Cli::listen},
      {&CliEnv::state, "--state", &Cli::state},
      {&CliEnv::public_name, "--public", &Cli::public_name},
      {&CliEnv::http, "--http", nullptr},
      {&CliEnv::ai_upstream, "--ai-upstream", &Cli::ai_upstream},
      {&CliEnv::ai_origins, "--ai-origins", &Cli::ai_origins},
  };
  // Brings both kinds of field to an optional string, so that one comparison serves all rows.
  auto field_of = [](const Cli& cli, const EnvCase& c) {
    return c.text ? std::optional<std::string>(cli.*c.text) : cli.http;
  };
  for (const EnvCase& c : cases) {
    SCOPED_TRACE(c.flag);
    CliEnv env;
    // The variable stays set for all three parses, so the two with a flag show that the flag
    // really overrides it.
    env.*c.field = "from-env";
    EXPECT_EQ(field_of(parse_ok({}, env), c), "from-env");
    EXPECT_EQ(field_of(parse_ok({c.flag, "from-flag"}, env), c), "from-flag");
    EXPECT_EQ(field_of(parse_ok({c.flag + "=from-flag"}, env), c), "from-flag");
    // Another variable does not leak into this field.
    CliEnv other;
    other.listen = "elsewhere";
    // The listen row is left out because there the value "elsewhere" would rightly arrive.
    if (c.field != &CliEnv::listen) {
      EXPECT_NE(field_of(parse_ok({}, other), c), "elsewhere");
    }
  }
}

TEST(Cli, EnvironmentSetToEmptyCounts) {
  CliEnv env;
  env.http = "";
  env.listen = "";
  env.public_name = "";
  Cli cli = parse_ok({}, env);
  // Comparing with an optional that holds an empty string makes sure the variable counts as set;
  // an unset one would be nullopt.
  EXPECT_EQ(cli.http, std::optional<std::string>(""));
  EXPECT_EQ(cli.listen, "");
  EXPECT_EQ(cli.public_name, "");
}

TEST(Cli, EnvironmentIsReadFromTheProcessIncludingEmptyValues) {
  ::setenv("QUILLSTREAM_RELAY_HTTP", "", 1);
  ::setenv("QUILLSTREAM_RELAY_PUBLIC", "p.example", 1);
  ::unsetenv("QUILLSTREAM_RELAY_LISTEN");
  // The three variables were first brought to a known state: set but empty, set to a text, and
  // absent. The record is filled before the cleanup below, which keeps the values away from later
  // tests that read the same process environment.
  CliEnv env = CliEnv::from_process();
  ::unsetenv("QUILLSTREAM_RELAY_HTTP");
  ::unsetenv("QUILLSTREAM_RELAY_PUBLIC");
  EXPECT_EQ(env.http, std::optional<std::string>(""));
  EXPECT_EQ(env.public_name, "p.example");
  EXPECT_EQ(env.listen, std::nullopt);
}

struct CountCase {
  std::string value;
  // With no number here the value must be refused, and `reason` is the end of the expected
  // message.
  std::optional<std::uint64_t> parsed;
  std::string reason;
};

TEST(Cli, CountsParseAsUnsignedDecimal) {
  // Digits are judged from left to right: twenty nines already exceed 18446744073709551615, so the
  // 'x' after them is not what gets reported. A lone "+" is a bad digit and not an empty string.
  // ':' and '/' are the ASCII neighbours of '9' and '0', which catches a digit range that is off
  // by one.
  const std::vector<CountCase> cases = {
      {"+7", 7, ""},
      {"0", 0, ""},
      {"007", 7, ""},
      {"18446744073709551615", UINT64_MAX, ""},
      {"18446744073709551616", std::nullopt, "number too large to fit in target type"},
      {"99999999999999999999x", std::nullopt, "number too large to fit in target type"},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"-1", std::nullopt, "invalid digit found in string"},
      {"-0", std::nullopt, "invalid digit found in string"},
      {" 5", std::nullopt, "invalid digit found in string"},
      {"5 ", std::nullopt, "invalid digit found in string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"++1", std::nullopt, "invalid digit found in string"},
      {"0x10", std::nullopt, "invalid digit found in string"},
      {"1_000", std::nullopt, "invalid digit found in string"},
      {"1:", std::nullopt, "invalid digit found in string"},
      {"/1", std::nullopt, "invalid digit found in string"},
      {"\xef\xbc\x91", std::nullopt, "invalid digit found in string"},  // fullwidth digit one
  };
  // The first text is the option as error messages show it, with its value name. The flag to pass
  // is the part before the space, so "--per-ip <PER_IP>" gives "--per-ip".
  const std::vector<std::pair<std::string, std::uint64_t Cli::*>> options = {
      {"--per-ip <PER_IP>", &Cli::per_ip},
      {"--max-conns <MAX_CONNS>", &Cli::max_conns},
      {"--ai-max-inflight <AI_MAX_INFLIGHT>", &Cli::ai_max_inflight}};
  for (const auto& [display, field] : options) {
    const std::string flag = display.substr(0, display.find(' '));
    for (const CountCase& c : cases) {
      SCOPED_TRACE(flag + " '" + c.value + "'");
      if (c.parsed) {
        EXPECT_EQ(parse_ok({flag, c.value}).*field, *c.parsed);
        EXPECT_EQ(parse_ok({flag + "=" + c.value}).*field, *c.parsed);
      } else {
        // The value is quoted exactly as given, and the message is the same for the separate and
        // the joined form.
        std::string expected = plain_error("invalid value '" + c.value + "' for '" + display + "': " + c.reason, false);
        EXPECT_EQ(error_text({flag, c.value}), expected);
        EXPECT_EQ(error_text({flag + "=" + c.value}), expected);
      }
    }
  }
}

struct ErrorCase {
  std::vector<std::string> args;
  std::string text;
  bool usage;
};

TEST(Cli, CommandLineErrors) {
  // Option names must match in full and in case, so "--lis" and "--LISTEN" are unknown. A repeated
  // --listen at the end of the line is reported for its missing value, but a repeated --state with
  // an empty value is reported as repeated. The UTF-8 check precedes the number check: "1\xff" for
  // --per-ip is not called an invalid digit.
  const std::vector<ErrorCase> cases = {
      // Unknown options and free-standing words, named as given.
      {{"relay.example.net"}, "unexpected argument 'relay.example.net' found", true},
      {{"--bogus"}, "unexpected argument '--bogus' found", true},
      {{"--bogus=1"}, "unexpected argument '--bogus=1' found", true},
      {{"--lis", "x"}, "unexpected argument '--lis' found", true},
      {{"--LISTEN", "x"}, "unexpected argument '--LISTEN' found", true},
      {{"-l", "x"}, "unexpected argument '-l' found", true},
      {{"-"}, "unexpected argument '-' found", true},
      {{""}, "unexpected argument '' found", true},
      {{"---listen", "x"}, "unexpected argument '---listen' found", true},
      {{"--help=yes"}, "unexpected argument '--help=yes' found", true},
      {{"-hV"}, "unexpected argument '-hV' found", true},
      {{"--", "--listen", "x"}, "unexpected argument '--listen' found", true},
      {{"--listen", "a", "b"}, "unexpected argument 'b' found", true},
      {{"--bogus\xff"}, "unexpected argument '--bogus\xef\xbf\xbd' found", true},
      // Given twice: the last value does not win.
      {{"--listen", "a", "--listen", "b"}, "the argument '--listen <LISTEN>' cannot be used multiple times", true},
      {{"--per-ip=1", "--per-ip=1"}, "the argument '--per-ip <PER_IP>' cannot be used multiple times", true},
      {{"--http", "a", "--http="}, "the argument '--http <HTTP>' cannot be used multiple times", true},
      {{"--state", "a", "--state", ""}, "the argument '--state <STATE>' cannot be used multiple times", true},
      // A missing value, at the end of the line or as an empty state.
      {{"--public"}, "a value is required for '--public <PUBLIC>' but none was supplied", false},
      {{"--listen", "a", "--listen"}, "a value is required for '--listen <LISTEN>' but none was supplied", false},
      {{"--per-ip"}, "a value is required for '--per-ip <PER_IP>' but none was supplied", false},
      {{"--state", ""}, "a value is required for '--state <STATE>' but none was supplied", false},
      {{"--state="}, "a value is required for '--state <STATE>' but none was supplied", false},
      // Text values must be UTF-8.
      {{"--listen", "\xff"}, "invalid UTF-8 was detected in one or more arguments", true},
      {{"--public=a\xc3"}, "invalid UTF-8 was detected in one or more arguments", true},
      {{"--ai-origins", "\xed\xa0\x80"}, "invalid UTF-8 was detected in one or more arguments", true},
      {{"--per-ip", "1\xff"}, "invalid UTF-8 was detected in one or more arguments", true},
      // The first problem in argument order is the one reported.
      {{"--per-ip", "x", "--bogus"}, "invalid value 'x' for '--per-ip <PER_IP>': invalid digit found in string",
       false},
      {{"--bogus", "--per-ip", "x"}, "unexpected argument '--bogus' found", true},
  };
  for (const ErrorCase& c : cases) {
    std::string joined;
    // The brackets keep empty arguments visible in the trace: a single empty one shows as "[]".
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    EXPECT_EQ(error_text(c.args), plain_error(c.text, c.usage));
  }
}

TEST(Cli, EnvironmentValuesAreConvertedLikeArguments) {
  // An empty variable for the state directory gives the same message as an empty flag value,
  // although no argument was passed at all.
  CliEnv empty_state;
  empty_state.state = "";
  EXPECT_EQ(error_text({}, empty_state),
            plain_error("a value is required for '--state <STATE>' but none was supplied", false));
  // The flag wins, so the variable's value is never looked at.
  EXPECT_EQ(parse_ok({"--state", "/s"}, empty_state).state, "/s");
  // Errors on the command line come first; help needs no valid environment.
  EXPECT_THAT(error_text({"stray"}, empty_state), HasSubstr("unexpected argument 'stray' found"));
  // Help exits with 0 although the environment could not be converted, so a user with a broken
  // variable can still read the page.
  EXPECT_EQ(parse_exit(argv_of({"-h"}), empty_state).status, 0);

  CliEnv bad_text;
  bad_text.ai_upstream = "https://\xfe";
  // The message speaks of arguments even though the bytes came from a variable, because both go
  // through the same conversion rules.
  EXPECT_EQ(error_text({}, bad_text), plain_error("invalid UTF-8 was detected in one or more arguments", true));
  EXPECT_EQ(parse_ok({"--ai-upstream=u"}, bad_text).ai_upstream, "u");
}

TEST(Cli, NonUtf8StateIsKeptAsBytes) {
  // The state directory is a file path, and such paths may hold arbitrary bytes on Linux. It is
  // therefore exempt from the UTF-8 rule that the other text options follow, and the bytes have to
  // come through unchanged from either form of the flag and from the environment.
  const std::string path = "/srv/st\xff\xfe-\xc3(";
  EXPECT_EQ(parse_ok({"--state", path}).state, path);
  EXPECT_EQ(parse_ok({"--state=" + path}).state, path);
  CliEnv env;
  env.state = path;
  EXPECT_EQ(parse_ok({}, env).state, path);
}

TEST(Cli, DoubleDashEndsOptions) {
  // A closing "--" with nothing after it is harmless. A word behind it would be refused as
  // unexpected, since the program takes no free-standing arguments.
  EXPECT_EQ(parse_ok({"--listen", "x", "--"}).listen, "x");
  // As the value of an option it is an ordinary value.
  EXPECT_EQ(parse_ok({"--listen", "--"}).listen, "--");
}

// The page for an empty environment, compared byte for byte. The text starts right after the
// opening parenthesis, so no line feed comes first, and it ends with exactly one. The brackets
// after each description depend on the option: the three counts have no variable, and --http has
// no default.
const char* const kHelpPage =
    R"(Stateless SSH jump host that forwards to quillstream daemons over the peer-to-peer transport

Usage: quillstream-relay [OPTIONS]

Options:
      --listen <LISTEN>
          Listen address for SSH [env: QUILLSTREAM_RELAY_LISTEN=] [default: 0.0.0.0:2222]
      --state <STATE>
          Directory for the relay's host key (created if missing) [env: QUILLSTREAM_RELAY_STATE=] [default: /var/lib/quillstream-relay]
      --per-ip <PER_IP>
          Max concurrent forwarded connections per source IP [default: 16]
      --max-conns <MAX_CONNS>
          Max concurrent forwarded connections overall [default: 4096]
      --public <PUBLIC>
          How clients reach this relay (`host[:port]`); goes into the ssh_config and known_hosts served during enrollment [env: QUILLSTREAM_RELAY_PUBLIC=] [default: relay.quillstream.net:2222]
      --http <HTTP>
          Also serve the AI proxy for the web client over plain HTTP on this address (put TLS in front of it). Off when unset [env: QUILLSTREAM_RELAY_HTTP=]
      --ai-upstream <AI_UPSTREAM>
          Upstream for `/ai/codex/*` [env: QUILLSTREAM_RELAY_AI_UPSTREAM=] [default: https://chatgpt.com/backend-api/codex]
      --ai-origins <AI_ORIGINS>
          Browser origins allowed to use the AI proxy (comma-separated; `scheme://host:*` = any port) [env: QUILLSTREAM_RELAY_AI_ORIGINS=] [default: https://app.quillstream.net,http://localhost:*,http://127.0.0.1:*]
      --ai-max-inflight <AI_MAX_INFLIGHT>
          Max concurrent proxied AI requests [default: 256]
  -h, --help
          Print help
  -V, --version
          Print version
)";

TEST(Cli, HelpPage) {
  for (const char* flag : {"-h", "--help"}) {
    SCOPED_TRACE(flag);
    // Help is acted on where it stands; what follows is not examined.
    CliExit exit = parse_exit(argv_of({"--per-ip", "1", flag, "--bogus"}));
    // The valid --per-ip in front is accepted and the unknown option behind the flag is not
    // reached, so the result is a clean exit.
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.out, kHelpPage);
    EXPECT_EQ(exit.err, "");
  }
}

TEST(Cli, HelpShowsEnvironmentValuesAsRead) {
  CliEnv env;
  env.public_name = "relay.example:2200";
  env.http = "";
  env.listen = "bad\xff";  // shown with a replacement character, and not converted
  CliExit exit = parse_exit(argv_of({"--help"}), env);
  EXPECT_EQ(exit.status, 0);
  EXPECT_THAT(exit.out, HasSubstr("[env: QUILLSTREAM_RELAY_PUBLIC=relay.example:2200] [default: "));
  // A variable that is set but empty looks the same as an unset one. The line feed right after the
  // bracket shows that no default is listed for this option.
  EXPECT_THAT(exit.out, HasSubstr("Off when unset [env: QUILLSTREAM_RELAY_HTTP=]\n"));
  // The same value would end in a UTF-8 error if the settings were really parsed.
  EXPECT_THAT(exit.out, HasSubstr("[env: QUILLSTREAM_RELAY_LISTEN=bad\xef\xbf\xbd]"));
  EXPECT_THAT(exit.out, HasSubstr("[env: QUILLSTREAM_RELAY_STATE=] [default: /var/lib/quillstream-relay]"));
}

// The program is started here under another name, which the usage line would pick up but the
// version line must not.
TEST(Cli, VersionAlwaysNamesTheCommand) {
  for (const char* flag : {"-V", "--version"}) {
    CliExit exit = parse_exit({"/opt/bin/other-name", flag});
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.out, "quillstream-relay 0.0.1\n");
    EXPECT_EQ(exit.err, "");
  }
}

TEST(Cli, ProgramNameComesFromTheFileNameOfTheFirstArgument) {
  // The name is the last real component of the path, so trailing slashes and a final "/." are
  // passed over: "./bin//qsr/" gives "qsr". Paths without such a component, like "/", "/opt/.." or
  // an empty string, fall back to the built-in name.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"/opt/bin/other-name"}, "other-name"},
      {{"other-name"}, "other-name"},
      {{"./bin//qsr/"}, "qsr"},
      {{"bin/qsr/."}, "qsr"},
      {{"/opt/r\xc3\xa9lais"}, "r\xc3\xa9lais"},
      {{"/opt/r\xe9lais"}, "quillstream-relay"},  // not UTF-8
      {{"/opt/.."}, "quillstream-relay"},
      {{"/"}, "quillstream-relay"},
      {{""}, "quillstream-relay"},
      {{}, "quillstream-relay"},
  };
  for (const auto& [args, name] : cases) {
    SCOPED_TRACE(args.empty() ? "(no arguments)" : args[0]);
    std::vector<std::string> with_help = args;
    // Appending "-h" to an empty list would make it the program name and not an option, so this
    // case only checks that parsing succeeds.
    if (with_help.empty()) {
      // Without a program argument nothing else can be given either.
      CliOutcome out = parse_cli(with_help, {}, CliStyle::plain());
      EXPECT_TRUE(std::holds_alternative<Cli>(out));
      continue;
    }
    with_help.push_back("-h");
    // The leading line feed pins the match to the start of a line, and the text after the name
    // rules out a longer one.
    EXPECT_THAT(parse_exit(with_help).out, HasSubstr("\nUsage: " + name + " [OPTIONS]\n"));
    std::vector<std::string> with_error = args;
    with_error.push_back("stray");
    EXPECT_EQ(parse_exit(with_error).err,
              "error: unexpected argument 'stray' found\n\nUsage: " + name + " [OPTIONS]" + kTrailer);
  }
}

TEST(Cli, AnsiStylesOnlyDecorateTheirStream) {
  // Removes every SGR sequence: ESC '[' digits/semicolons 'm'.
  auto strip = [](const std::string& s) {
    std::string out;
    // At an escape sequence the index jumps to the closing 'm' and the loop's own step moves past
    // it. For ESC "[1;31mX" the escape is at 0 and the 'm' at 6, so copying resumes with the X at
    // 7. An incomplete sequence is copied as it is and so makes the comparison fail.
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
        std::size_t j = s.find_first_not_of("0123456789;", i + 2);
        if (j != std::string::npos && s[j] == 'm') {
          i = j;
          continue;
        }
      }
      out += s[i];
    }
    return out;
  };

  CliExit help = parse_exit(argv_of({"-h"}), {}, CliStyle{true, false});
  // Without this check the next one would also pass if no styling had been applied at all.
  EXPECT_NE(help.out, kHelpPage);
  EXPECT_EQ(strip(help.out), kHelpPage);

  // One example of each kind of message: unexpected, repeated, missing value, bad number and
  // invalid UTF-8.
  const std::vector<std::vector<std::string>> errors = {
      {"stray"}, {"--listen", "a", "--listen", "b"}, {"--state="}, {"--per-ip", "x"}, {"--http", "\xff"}};
  for (const auto& rest : errors) {
    std::string plain = parse_exit(argv_of(rest)).err;
    // The first flag of CliStyle concerns stdout and the second stderr, so only the error text is
    // decorated here.
    CliExit styled = parse_exit(argv_of(rest), {}, CliStyle{false, true});
    EXPECT_EQ(styled.status, 2);
    EXPECT_NE(styled.err, plain);
    EXPECT_EQ(strip(styled.err), plain);
    // The stdout style leaves errors plain and vice versa.
    EXPECT_EQ(parse_exit(argv_of(rest), {}, CliStyle{true, false}).err, plain);
  }
  EXPECT_EQ(parse_exit(argv_of({"-h"}), {}, CliStyle{false, true}).out, kHelpPage);
  // The version line carries no styling even when it is enabled for both streams.
  EXPECT_EQ(parse_exit(argv_of({"-V"}), {}, CliStyle{true, true}).out, "quillstream-relay 0.0.1\n");
}

struct ColourCase {
  bool terminal;
  ColorEnv env;
  bool ansi;
};

TEST(Cli, ColourDecision) {
  // The arguments are passed on by position, so their order has to match the field order of
  // ColorEnv.
  auto env = [](std::optional<std::string> no_color, std::optional<std::string> clicolor,
                std::optional<std::string> force, std::optional<std::string> term, std::optional<std::string> ci) {
    return ColorEnv{no_color, clicolor, force, term, ci};
  };
  const std::optional<std::string> unset;
  // The rows fix an order of precedence. A non-empty NO_COLOR switches styling off whatever else
  // is set; next a CLICOLOR_FORCE other than "0" switches it on, even without a terminal; then
  // CLICOLOR=0 switches it off. After that a terminal is required, together with a usable TERM, a
  // CLICOLOR that is set, or CI.
  const std::vector<ColourCase> cases = {
      {true, env(unset, unset, unset, "xterm", unset), true},
      {false, env(unset, unset, unset, "xterm", unset), false},
      {true, env(unset, unset, unset, unset, unset), false},
      {true, env(unset, unset, unset, "dumb", unset), false},
      {true, env(unset, unset, unset, "dumb", ""), true},        // CI set
      {true, env(unset, "1", unset, unset, unset), true},        // CLICOLOR set
      {true, env(unset, "0", unset, "xterm", unset), false},     // CLICOLOR=0
      {true, env("1", unset, unset, "xterm", unset), false},     // NO_COLOR
      {true, env("", unset, unset, "xterm", unset), true},       // empty NO_COLOR does not count
      {false, env(unset, unset, "1", unset, unset), true},       // CLICOLOR_FORCE
      {false, env(unset, "0", "1", unset, unset), true},         // force beats CLICOLOR=0
      {false, env(unset, unset, "0", "xterm", unset), false},    // CLICOLOR_FORCE=0 forces nothing
      {false, env("1", unset, "1", unset, unset), false},        // NO_COLOR beats force
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The rows have no names, so the trace gives the index of the failing one.
    SCOPED_TRACE(i);
    EXPECT_EQ(ansi_wanted(cases[i].terminal, cases[i].env), cases[i].ansi);
  }
}

// The process wrapper: prints and exits for help, version and errors, and
// survives an unwritable output.
TEST(CliDeathTest, ParseCommandLineExitsWithItsStatus) {
  std::string prog = "qsr";
  std::string stray = "stray";
  std::string version = "--version";
  // The arrays imitate what main receives: writable strings and a closing null pointer that the
  // count of 2 does not include. The strings must outlive the calls because only pointers to them
  // are stored.
  char* error_argv[] = {prog.data(), stray.data(), nullptr};
  char* version_argv[] = {prog.data(), version.data(), nullptr};
  // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test program.
  // The expected text is searched for in the child's stderr.
  EXPECT_EXIT(parse_command_line(2, error_argv), ::testing::ExitedWithCode(2),
              "error: unexpected argument 'stray' found");
  // Stdout is closed in the child only. Writing the version then fails, and the status must still
  // be 0.
  EXPECT_EXIT(
      {
        ::close(STDOUT_FILENO);
        parse_command_line(2, version_argv);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Cli, ParseCommandLineReturnsTheRecord) {
  ::setenv("QUILLSTREAM_RELAY_LISTEN", "127.0.0.1:1", 1);
  std::string prog = "qsr";
  std::string per_ip = "--per-ip=4";
  char* argv[] = {prog.data(), per_ip.data(), nullptr};
  // One setting comes from an argument and one from the environment, which shows that the wrapper
  // reads the process environment itself. The variable is removed before the checks, so a failing
  // one leaves nothing behind for other tests.
  Cli cli = parse_command_line(2, argv);
  ::unsetenv("QUILLSTREAM_RELAY_LISTEN");
  EXPECT_EQ(cli.listen, "127.0.0.1:1");
  EXPECT_EQ(cli.per_ip, 4u);
}

}  // namespace
}  // namespace qs
