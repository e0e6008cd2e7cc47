/*
 * Turns the program arguments, a snapshot of the environment and a style choice into either a
 * filled Cli record or the text and status to exit with. One option table drives matching,
 * defaults, environment lookup, error texts and the help page. Parser::run() reads the arguments
 * first, then fills options still unset from their variable or default, passing each value through
 * take() for conversion, and last moves the results into the record. The parser does no I/O and
 * reads no environment itself; parse_command_line() gathers the real inputs, prints and exits.
 */
#include "core/cli.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "core/error.hpp"

namespace qs {

namespace {

constexpr std::string_view kCommandName = "quillstream-relay";
constexpr std::string_view kVersion = "0.0.1";
constexpr std::string_view kAbout =
    "Stateless SSH jump host that forwards to quillstream daemons over the peer-to-peer transport";

// How an option's value is converted.
enum class Kind { Text, Path, Count };

struct OptionDef {
  std::string_view id;          // field name, e.g. "per_ip"
  std::string_view long_name;   // without the dashes, e.g. "per-ip"
  std::string_view value_name;  // the id in upper case
  std::string_view env_var;     // empty when the option has none
  std::optional<std::string> CliEnv::*env_field;  // nullptr when none
  std::optional<std::string_view> default_text;   // absent for --http
  std::string_view help;
  Kind kind;
};

// Positions in the option table, which is also the order of the help page.
enum Index : std::size_t {
  // Keep this order equal to the rows of options(): values_ is indexed by it, and fill() expects a
  // fixed type under each name, so a count row swapped with a text row would make std::get throw.
  // kOptionCount must stay last, because it sizes both arrays.
  kListen, kState, kPerIp, kMaxConns, kPublic, kHttp, kAiUpstream, kAiOrigins, kAiMaxInflight, kOptionCount
};

const std::array<OptionDef, kOptionCount>& options() {
  // Built on the first call and kept. The numeric defaults are views into strings that the
  // default_*_text() functions keep as statics, so they do not dangle.
  static const std::array<OptionDef, kOptionCount> table{{
      {"listen", "listen", "LISTEN", "QUILLSTREAM_RELAY_LISTEN", &CliEnv::listen, "0.0.0.0:2222",
       "Listen address for SSH", Kind::Text},
      {"state", "state", "STATE", "QUILLSTREAM_RELAY_STATE", &CliEnv::state, "/var/lib/quillstream-relay",
       "Directory for the relay's host key (created if missing)", Kind::Path},
      {"per_ip", "per-ip", "PER_IP", "", nullptr, default_per_ip_text(),
       "Max concurrent forwarded connections per source IP", Kind::Count},
      {"max_conns", "max-conns", "MAX_CONNS", "", nullptr, default_max_conns_text(),
       "Max concurrent forwarded connections overall", Kind::Count},
      {"public", "public", "PUBLIC", "QUILLSTREAM_RELAY_PUBLIC", &CliEnv::public_name,
       "relay.quillstream.net:2222",
       "How clients reach this relay (`host[:port]`); goes into the ssh_config and known_hosts served "
       "during enrollment",
       Kind::Text},
      {"http", "http", "HTTP", "QUILLSTREAM_RELAY_HTTP", &CliEnv::http, std::nullopt,
       "Also serve the AI proxy for the web client over plain HTTP on this address (put TLS in front of "
       "it). Off when unset",
       Kind::Text},
      {"ai_upstream", "ai-upstream", "AI_UPSTREAM", "QUILLSTREAM_RELAY_AI_UPSTREAM", &CliEnv::ai_upstream,
       "https://chatgpt.com/backend-api/codex", "Upstream for `/ai/codex/*`", Kind::Text},
      {"ai_origins", "ai-origins", "AI_ORIGINS", "QUILLSTREAM_RELAY_AI_ORIGINS", &CliEnv::ai_origins,
       "https://app.quillstream.net,http://localhost:*,http://127.0.0.1:*",
       "Browser origins allowed to use the AI proxy (comma-separated; `scheme://host:*` = any port)",
       Kind::Text},
      {"ai_max_inflight", "ai-max-inflight", "AI_MAX_INFLIGHT", "", nullptr, default_ai_max_inflight_text(),
       "Max concurrent proxied AI requests", Kind::Count},
  }};
  return table;
}

// ANSI SGR styles; every styled piece ends with a reset.
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kHeading = "\x1b[1m\x1b[4m";
constexpr std::string_view kErrorStyle = "\x1b[1m\x1b[31m";
constexpr std::string_view kInvalidStyle = "\x1b[33m";
constexpr std::string_view kReset = "\x1b[0m";

// Wraps a piece of text in a style and a reset, or returns it bare when `ansi` is false, so
// callers build styled and plain output with the same code.
struct Painter {
  bool ansi;
  std::string operator()(std::string_view style, std::string_view text) const {
    std::string out;
    if (ansi) out += style;
    out += text;
    if (ansi) out += kReset;
    return out;
  }
};

bool is_utf8(std::string_view bytes) { return display_path(bytes) == bytes; }

// The file-name part of a path, as a path library sees it: trailing slashes
// and "." components are ignored, and a path ending in "..", the root or an
// empty path has none.
std::optional<std::string_view> file_name(std::string_view path) {
  // Stripping one ending can expose another, hence the loop: "/bin/relay/./" loses its slash, then
  // "/.", and ends as "/bin/relay", whose last part is "relay".
  for (;;) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.size() >= 2 && path.substr(path.size() - 2) == "/.") {
      path.remove_suffix(2);
      continue;
    }
    break;
  }
  std::string_view last = path.substr(path.find_last_of('/') + 1);  // npos + 1 == 0
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return last;
}

// The name goes into usage lines, so a program path without a file name, or with one that is not
// valid UTF-8, gives way to the fixed command name.
std::string program_name(const std::vector<std::string>& args) {
  if (!args.empty()) {
    if (auto name = file_name(args[0]); name && is_utf8(*name)) return std::string(*name);
  }
  return std::string(kCommandName);
}

// "--per-ip <PER_IP>", the form in which messages name an option.
std::string option_display(const OptionDef& opt) {
  return "--" + std::string(opt.long_name) + " <" + std::string(opt.value_name) + ">";
}

std::string usage_line(std::string_view prog, const Painter& paint) {
  return paint(kHeading, "Usage:") + " " + paint(kBold, prog) + " [OPTIONS]";
}

std::string help_page(std::string_view prog, const CliEnv& env, const Painter& paint) {
  constexpr std::string_view kHelpIndent = "          ";
  std::string out(kAbout);
  out += "\n\n" + usage_line(prog, paint) + "\n\n" + paint(kHeading, "Options:") + "\n";
  auto entry = [&](std::string head, std::string text) {
    out += head + "\n";
    out += kHelpIndent;
    // Keep the lines of a multi-line value under the entry's text.
    for (char c : text) {
      out += c;
      if (c == '\n') out += kHelpIndent;
    }
    out += "\n";
  };
  for (const OptionDef& opt : options()) {
    std::string text(opt.help);
    if (!opt.env_var.empty()) {
      // This dereference relies on each row with a variable name also having a member pointer, so
      // a new row must set both or neither. An unset variable is shown with nothing after the
      // equals sign.
      const auto& value = env.*opt.env_field;
      text += " [env: " + std::string(opt.env_var) + "=" + (value ? display_path(*value) : "") + "]";
    }
    if (opt.default_text) text += " [default: " + std::string(*opt.default_text) + "]";
    entry("      " + paint(kBold, "--" + std::string(opt.long_name)) + " <" + std::string(opt.value_name) + ">",
          std::move(text));
  }
  entry("  " + paint(kBold, "-h") + ", " + paint(kBold, "--help"), "Print help");
  entry("  " + paint(kBold, "-V") + ", " + paint(kBold, "--version"), "Print version");
  return out;
}

std::string version_text() { return std::string(kCommandName) + " " + std::string(kVersion) + "\n"; }

// A command-line error as it is printed: "error: ", the text, the usage line
// for the kinds that show it, and the pointer to --help.
CliExit usage_error(std::string_view prog, const Painter& paint, std::string_view text, bool with_usage) {
  std::string err = paint(kErrorStyle, "error:") + " " + std::string(text);
  if (with_usage) err += "\n\n" + usage_line(prog, paint);
  err += "\n\nFor more information, try '" + paint(kBold, "--help") + "'.\n";
  return CliExit{2, {}, std::move(err)};
}

// A converted option value.
using Value = std::variant<std::string, std::uint64_t>;

// The reason a count does not parse, or the count.
std::variant<std::uint64_t, std::string_view> parse_count(std::string_view s) {
  // Empty input and a lone "+" fail with different texts. One leading plus is accepted, so "+16"
  // gives 16, while "-1" and "++1" fail as invalid digits.
  if (s.empty()) return std::string_view("cannot parse integer from empty string");
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::string_view("invalid digit found in string");
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::string_view("invalid digit found in string");
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With n =
    // 1844674407370955161, digit 5 gives the limit 1844674407370955161 and passes, making exactly
    // UINT64_MAX; digit 6 lowers the limit to 1844674407370955160 and is refused.
    if (n > (UINT64_MAX - digit) / 10) return std::string_view("number too large to fit in target type");
    n = n * 10 + digit;
  }
  return n;
}

// Holds references to the arguments and environment, so it must not outlive them. Call run() once
// per object: fill() moves the strings out of values_.
class Parser {
 public:
  Parser(const std::vector<std::string>& args, const CliEnv& env, CliStyle style)
      : args_(args), env_(env), prog_(program_name(args)), out_{style.stdout_ansi}, err_{style.stderr_ansi} {}

  CliOutcome run() {
    // The command line must be read before the fallbacks are filled in: read_arguments() takes a
    // value already present to mean that the option was given twice.
    if (auto exit = read_arguments()) return *std::move(exit);
    // Options not on the command line fall back to their environment
    // variable, then to their default.
    for (std::size_t i = 0; i < kOptionCount; ++i) {
      const OptionDef& opt = options()[i];
      if (values_[i]) continue;
      // A variable that is set but empty still wins over the default. For a text option the empty
      // string is stored; for the state directory or a count, take() reports an error. A variable
      // hidden by a command-line value is not checked at all.
      if (opt.env_field && env_.*opt.env_field) {
        if (auto exit = take(i, *(env_.*opt.env_field))) return *std::move(exit);
      } else if (opt.default_text) {
        if (auto exit = take(i, std::string(*opt.default_text))) return *std::move(exit);
      }
    }
    return fill();
  }

 private:
  std::optional<CliExit> read_arguments() {
    bool options_ended = false;
    for (std::size_t i = 1; i < args_.size(); ++i) {
      const std::string& arg = args_[i];
      if (!options_ended) {
        if (arg == "--") {
          options_ended = true;
          continue;
        }
        // Returns at once, so arguments further right are not looked at, but an error further left
        // has already won: "--per-ip x --help" reports the bad count.
        if (arg == "-h" || arg == "--help") return CliExit{0, help_page(prog_, env_, out_), {}};
        if (arg == "-V" || arg == "--version") return CliExit{0, version_text(), {}};
        if (auto index = find_option(arg)) {
          const OptionDef& opt = options()[*index];
          std::string value;
          // Cuts at the first equals sign, as find_option() does, so "--public=a=b" yields "a=b"
          // and "--public=" yields an empty value.
          if (auto eq = arg.find('='); eq != std::string::npos) {
            value = arg.substr(eq + 1);
          } else if (i + 1 < args_.size()) {
            // The next argument is taken whatever it looks like: "--listen --help" makes "--help"
            // the listen address. The extra increment keeps it from being read again as an option.
            value = args_[++i];
          } else {
            return missing_value(opt);
          }
          // Checked after the value is fetched but before it is converted, so a repeated option
          // with a bad value is reported as a repeat, and one with no value as missing its value.
          if (values_[*index]) {
            return usage_error(prog_, err_,
                               "the argument '" + err_(kInvalidStyle, option_display(opt)) +
                                   "' cannot be used multiple times",
                               true);
          }
          if (auto exit = take(*index, std::move(value))) return exit;
          continue;
        }
      }
      // Reached by positional arguments, unknown options and everything after "--", including
      // "-h", since there are no positional parameters to receive them.
      return usage_error(prog_, err_, "unexpected argument '" + err_(kInvalidStyle, display_path(arg)) + "' found",
                         true);
    }
    return std::nullopt;
  }

  // The option an argument names: "--name" or "--name=value", full names only.
  static std::optional<std::size_t> find_option(std::string_view arg) {
    // The length test rules out a bare "--". An argument such as "--=x" gets past it but has an
    // empty name, which matches no row.
    if (arg.size() < 3 || arg.substr(0, 2) != "--") return std::nullopt;
    std::string_view name = arg.substr(2);
    name = name.substr(0, name.find('='));
    for (std::size_t i = 0; i < kOptionCount; ++i) {
      if (options()[i].long_name == name) return i;
    }
    return std::nullopt;
  }

  CliExit missing_value(const OptionDef& opt) const {
    return usage_error(prog_, err_,
                       "a value is required for '" + err_(kBold, option_display(opt)) + "' but none was supplied",
                       false);
  }

  // Converts one value and records it for option `i`.
  std::optional<CliExit> take(std::size_t i, std::string value) {
    const OptionDef& opt = options()[i];
    // A path may hold any bytes, so it skips the UTF-8 check below, but it may not be empty. Text
    // is the reverse: it must be UTF-8 and may be empty.
    if (opt.kind == Kind::Path) {
      if (value.empty()) return missing_value(opt);
      values_[i] = std::move(value);
      return std::nullopt;
    }
    if (!is_utf8(value)) {
      return usage_error(prog_, err_, "invalid UTF-8 was detected in one or more arguments", true);
    }
    if (opt.kind == Kind::Text) {
      values_[i] = std::move(value);
      return std::nullopt;
    }
    auto count = parse_count(value);
    if (auto* reason = std::get_if<std::string_view>(&count)) {
      return usage_error(prog_, err_,
                         "invalid value '" + err_(kInvalidStyle, value) + "' for '" +
                             err_(kBold, option_display(opt)) + "': " + std::string(*reason),
                         false);
    }
    values_[i] = std::get<std::uint64_t>(count);
    return std::nullopt;
  }

  Cli fill() {
    // Both helpers dereference without a check. That holds because run() has filled each option
    // that has a default, which leaves only the HTTP address possibly unset, and take() has stored
    // the type its kind calls for.
    auto text = [&](std::size_t i) { return std::get<std::string>(std::move(*values_[i])); };
    auto count = [&](std::size_t i) { return std::get<std::uint64_t>(*values_[i]); };
    Cli cli;
    cli.listen = text(kListen);
    cli.state = text(kState);
    cli.per_ip = count(kPerIp);
    cli.max_conns = count(kMaxConns);
    cli.public_name = text(kPublic);
    if (values_[kHttp]) cli.http = text(kHttp);
    cli.ai_upstream = text(kAiUpstream);
    cli.ai_origins = text(kAiOrigins);
    cli.ai_max_inflight = count(kAiMaxInflight);
    return cli;
  }

  const std::vector<std::string>& args_;
  const CliEnv& env_;
  std::string prog_;
  Painter out_;
  Painter err_;
  std::array<std::optional<Value>, kOptionCount> values_;
};

std::optional<std::string> env_value(const char* name) {
  if (const char* v = std::getenv(name)) return std::string(v);
  return std::nullopt;
}

// Writes all of `text`, giving up quietly on a failure.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    // A signal may interrupt the call before anything is written, so that case is retried. A short
    // write goes round again with the rest, and a zero result ends the loop rather than spinning.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

const std::string& default_per_ip_text() {
  static const std::string text = std::to_string(16);
  return text;
}

const std::string& default_max_conns_text() {
  static const std::string text = std::to_string(4096);
  return text;
}

const std::string& default_ai_max_inflight_text() {
  static const std::string text = std::to_string(256);
  return text;
}

CliEnv CliEnv::from_process() {
  CliEnv env;
  for (const OptionDef& opt : options()) {
    // getenv needs a terminated string, which a string_view does not promise, hence the temporary
    // copy.
    if (opt.env_field) env.*opt.env_field = env_value(std::string(opt.env_var).c_str());
  }
  return env;
}

ColorEnv ColorEnv::from_process() {
  return ColorEnv{env_value("NO_COLOR"), env_value("CLICOLOR"), env_value("CLICOLOR_FORCE"), env_value("TERM"),
                  env_value("CI")};
}

bool ansi_wanted(bool is_terminal, const ColorEnv& env) {
  // The first rule that matches decides, so the order matters: a non-empty NO_COLOR beats
  // CLICOLOR_FORCE. An empty NO_COLOR is ignored, whereas an empty CLICOLOR_FORCE counts as on
  // because it differs from "0".
  if (env.no_color && !env.no_color->empty()) return false;
  if (env.clicolor_force && *env.clicolor_force != "0") return true;
  if (env.clicolor && *env.clicolor == "0") return false;
  bool term_has_colour = env.term && *env.term != "dumb";
  return is_terminal && (term_has_colour || env.clicolor.has_value() || env.ci.has_value());
}

CliOutcome parse_cli(const std::vector<std::string>& args, const CliEnv& env, CliStyle style) {
  return Parser(args, env, style).run();
}

Cli parse_command_line(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  const CliEnv env = CliEnv::from_process();
  const ColorEnv colour = ColorEnv::from_process();
  // Each stream is judged separately, so piping the help page elsewhere can leave it plain while
  // errors on a terminal stay styled.
  CliStyle style{ansi_wanted(::isatty(STDOUT_FILENO) == 1, colour), ansi_wanted(::isatty(STDERR_FILENO) == 1, colour)};
  CliOutcome outcome = parse_cli(args, env, style);
  if (auto* cli = std::get_if<Cli>(&outcome)) return std::move(*cli);
  const auto& exit = std::get<CliExit>(outcome);
  write_all(STDOUT_FILENO, exit.out);
  write_all(STDERR_FILENO, exit.err);
  std::exit(exit.status);
}

}  // namespace qs
