// Logging: per-target filter directives, the line format, and the bridge for
// log records of the libraries underneath (libssh, the transport).
//
// Events are written as single lines on standard output:
//   2026-03-01T12:00:00.123456Z  INFO quillstream_relay: message
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "core/error.hpp"

namespace qs::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr std::string_view kRelay = "quillstream_relay";
inline constexpr std::string_view kSftp = "quillstream_relay::sftp";
inline constexpr std::string_view kAiProxy = "quillstream_relay::aiproxy";
// The directive that is always added after those of the environment.
inline constexpr std::string_view kFixedDirective = "quillstream_relay=info";
// The environment variable holding the filter directives.
inline constexpr const char* kFilterVariable = "SPDLOG_LEVEL";

struct Directive {
  std::optional<std::string> target;
  Level level = Level::Trace;
};

// Parses one directive: "level", "target", "target=level" or "target=".
Result<Directive> parse_directive(std::string_view text);

class Filter {
 public:
  // Inserts in specificity order; a directive for the same target replaces it.
  void add(Directive d);
  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive enables.
  Level max_level() const;
  const std::vector<Directive>& directives() const { return directives_; }

  // Builds the filter from the variable's text, writing one note per invalid
  // piece to `notes`, then adds the fixed directive.
  static Filter from_env_text(std::string_view text, std::string* notes);

 private:
  std::vector<Directive> directives_;
};

// RFC 3339 UTC with microseconds, e.g. 2026-03-01T12:00:00.123456Z.
std::string format_timestamp(std::chrono::system_clock::time_point t);
// The same from microseconds since the Unix epoch (reaches years past 9999).
std::string format_timestamp_micros(std::int64_t micros);

// One whole log line, newline included.
std::string format_line(std::chrono::system_clock::time_point t, Level level, std::string_view target,
                        std::string_view message, bool colour);

// Installs the process-wide filter and writer; reads NO_COLOR and the filter
// variable. Called once, first thing at start-up.
void init_logging();

// Installs an explicit configuration; `writer` receives whole lines (tests).
void install(Filter filter, bool colour, std::function<void(std::string_view)> writer = {});

bool enabled(Level level, std::string_view target);
Level max_level();
// Formats and writes one event (no filter check).
void emit(Level level, std::string_view target, std::string_view message);
// Entry for library log records: dropped above the bridge's maximum level,
// then filtered like any event.
void bridge(Level level, std::string_view target, std::string_view message);

// Caches one event site's verdict until the configuration changes.
class Site {
 public:
  constexpr Site(Level level, std::string_view target) : level_(level), target_(target) {}
  bool enabled();

 private:
  Level level_;
  std::string_view target_;
  std::atomic<std::uint64_t> state_{0};  // generation << 1 | verdict
};

// Log text of up to 16 bytes stays whole; longer text becomes its first 12
// bytes (cut back to a character boundary) followed by "…".
std::string shorten_for_display(std::string_view text);

// A text a client gave, made safe to put into a log line: printable
// characters stay as they are; control characters (C0, DEL, C1) are escaped
// as \t, \n, \r or \u{1b}, and each sequence that is not UTF-8 becomes
// U+FFFD, so that no client can start a line of its own or reach the
// terminal of whoever reads the log.
std::string client_text(std::string_view text);

// "Some(203.0.113.7:622)", "Some([2001:db8::1]:22)" or "None".
std::string peer_debug(const std::optional<boost::asio::ip::tcp::endpoint>& peer);
// A socket address in its usual text form, IPv6 in brackets.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace qs::log

#define QS_LOG(level, target, ...)                                                   \
  do {                                                                               \
    static ::qs::log::Site qs_log_site_{level, target};                              \
    if (qs_log_site_.enabled()) ::qs::log::emit(level, target, ::fmt::format(__VA_ARGS__)); \
  } while (0)

#define QS_WARN(target, ...) QS_LOG(::qs::log::Level::Warn, target, __VA_ARGS__)
#define QS_INFO(target, ...) QS_LOG(::qs::log::Level::Info, target, __VA_ARGS__)
#define QS_DEBUG(target, ...) QS_LOG(::qs::log::Level::Debug, target, __VA_ARGS__)
