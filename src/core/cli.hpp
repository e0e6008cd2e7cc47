// The command line: nine long options, six of them backed by environment
// variables, plus help and version pages and the messages for a bad command
// line.
//
// `parse_cli` is the whole parser as a pure function: arguments, the
// environment values and the output style go in; either the parsed record or
// the texts to print and the exit status come out. `parse_command_line` wires
// it to the process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qs {

// The parsed command line.
struct Cli {
  std::string listen;        // SSH listen address text
  std::string state;         // host key directory: any bytes, never empty
  std::uint64_t per_ip = 0;  // forwarded connections per source IP
  std::uint64_t max_conns = 0;  // forwarded connections overall
  std::string public_name;   // how clients reach the relay, host[:port]
  std::optional<std::string> http;  // AI proxy listen address; absent = off
  std::string ai_upstream;   // AI proxy upstream base URL
  std::string ai_origins;    // allowed browser origins, comma-separated
  std::uint64_t ai_max_inflight = 0;  // concurrently admitted AI requests
};

// The environment variables behind six options, as read once at start-up.
// A variable that is set counts even when its value is empty.
struct CliEnv {
  std::optional<std::string> listen;       // QUILLSTREAM_RELAY_LISTEN
  std::optional<std::string> state;        // QUILLSTREAM_RELAY_STATE
  std::optional<std::string> public_name;  // QUILLSTREAM_RELAY_PUBLIC
  std::optional<std::string> http;         // QUILLSTREAM_RELAY_HTTP
  std::optional<std::string> ai_upstream;  // QUILLSTREAM_RELAY_AI_UPSTREAM
  std::optional<std::string> ai_origins;   // QUILLSTREAM_RELAY_AI_ORIGINS

  static CliEnv from_process();
};

// The environment variables that decide whether terminal output is styled.
struct ColorEnv {
  std::optional<std::string> no_color;        // NO_COLOR
  std::optional<std::string> clicolor;        // CLICOLOR
  std::optional<std::string> clicolor_force;  // CLICOLOR_FORCE
  std::optional<std::string> term;            // TERM
  std::optional<std::string> ci;              // CI

  static ColorEnv from_process();
};

// Whether a stream gets ANSI styles: a non-empty NO_COLOR turns them off,
// CLICOLOR_FORCE (not "0") on, CLICOLOR=0 off; otherwise only a terminal
// gets them, and only when TERM is set and not "dumb", CLICOLOR is set, or
// CI is set.
bool ansi_wanted(bool is_terminal, const ColorEnv& env);

// Styling of the help page (standard output) and of error messages
// (standard error).
struct CliStyle {
  bool stdout_ansi = false;
  bool stderr_ansi = false;

  static CliStyle plain() { return {}; }
};

// What to do instead of running: print `out` on standard output and `err` on
// standard error, then exit with `status` (0 after help or version, 2 after a
// command-line error).
struct CliExit {
  int status = 0;
  std::string out;
  std::string err;
};

using CliOutcome = std::variant<Cli, CliExit>;

// Parses the arguments; args[0] is the program path (any bytes).
CliOutcome parse_cli(const std::vector<std::string>& args, const CliEnv& env, CliStyle style);

// Reads the environment once, parses the process arguments and returns the
// record; help, version and every command-line error print their text
// (a failed write is ignored) and end the process with status 0 or 2.
Cli parse_command_line(int argc, char** argv);

// Decimal texts of the numeric defaults, made once and kept.
const std::string& default_per_ip_text();
const std::string& default_max_conns_text();
const std::string& default_ai_max_inflight_text();

}  // namespace qs
