/*
 * Turns filter text into ordered directives, decides per event whether a target and level may be
 * logged, and writes each passing event as one formatted line. Configuration lives in one shared
 * state behind a lock, which install replaces as a whole. A call site checks its cached verdict
 * first, and emit then passes the message to the sink, whose formatter builds the line. Before
 * install has run there is no state, so checks answer false and events are dropped. The helpers at
 * the end make client text and socket addresses fit for a log line.
 */
#include "core/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

namespace qs::log {

namespace {

// Accepts a whole level name in any letter case, or one digit from 0 to 5. An empty result is not
// yet an error, since parse_directive then tries the same text as a target.
std::optional<Level> parse_level(std::string_view s) {
  std::string lower;
  for (char c : s) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "off" || lower == "0") return Level::Off;
  if (lower == "error" || lower == "1") return Level::Error;
  if (lower == "warn" || lower == "2") return Level::Warn;
  if (lower == "info" || lower == "3") return Level::Info;
  if (lower == "debug" || lower == "4") return Level::Debug;
  if (lower == "trace" || lower == "5") return Level::Trace;
  return std::nullopt;
}

bool valid_target_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
}

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
    case Level::Off: break;
  }
  return spdlog::level::off;
}

// The five real levels survive the trip through spdlog unchanged. Everything else, including
// spdlog's off, falls to the default and is printed as ERROR.
Level from_spdlog(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace: return Level::Trace;
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warn;
    default: return Level::Error;
  }
}

// Renders our line layout for spdlog messages; the target travels as the
// message's logger name.
class LineFormatter final : public spdlog::formatter {
 public:
  explicit LineFormatter(bool colour) : colour_(colour) {}
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string line = format_line(msg.time, from_spdlog(msg.level),
                                   std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                   std::string_view(msg.payload.data(), msg.payload.size()), colour_);
    dest.append(line.data(), line.data() + line.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(colour_); }

 private:
  bool colour_;
};

// Writes each whole line to standard output in one write under the sink's
// lock; a failed write is noted on standard error and the line is lost.
class StdoutSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // An empty writer selects standard output. A given writer runs while the sink's lock is held, so
  // it must not log through this sink itself.
  explicit StdoutSink(std::function<void(std::string_view)> writer) : writer_(std::move(writer)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string_view line(buf.data(), buf.size());
    if (writer_) {
      writer_(line);
      return;
    }
    // A write may accept only part of the line, so the loop goes on with the rest. The lock held
    // by the caller keeps other lines from landing in between.
    while (!line.empty()) {
      ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        std::string note = fmt::format("log: failed to write a line to standard output: {}\n",
                                       n < 0 ? std::strerror(errno) : "no bytes accepted");
        [[maybe_unused]] auto r = ::write(STDERR_FILENO, note.data(), note.size());
        return;
      }
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void flush_() override {}

 private:
  std::function<void(std::string_view)> writer_;
};

// Filled in by install and read-only once published, so readers need no lock after they have their
// pointer.
struct State {
  Filter filter;
  Level max = Level::Off;
  std::shared_ptr<StdoutSink> sink;
};

std::shared_mutex g_mutex;
std::shared_ptr<const State> g_state;
// Starts at 1 because a fresh Site holds 0, which reads as generation 0 and so forces a real check
// on first use.
std::atomic<std::uint64_t> g_generation{1};

// Copies the pointer under the shared lock. The copy keeps the state and its sink alive for the
// caller even if install swaps in another meanwhile.
std::shared_ptr<const State> current() {
  std::shared_lock lock(g_mutex);
  return g_state;
}

}  // namespace

// A bare level is tried first, so "info" sets the default for all targets, while "info=debug"
// names a target called info. "net" and "net=" both give Trace, and "net=2" gives Warn.
Result<Directive> parse_directive(std::string_view text) {
  if (auto level = parse_level(text)) return Directive{std::nullopt, *level};
  std::string_view target = text, level_text;
  bool has_level = false;
  if (auto eq = text.find('='); eq != std::string_view::npos) {
    target = text.substr(0, eq);
    level_text = text.substr(eq + 1);
    has_level = true;
  }
  if (target.empty() || !std::all_of(target.begin(), target.end(), valid_target_char))
    return Error("invalid filter directive");
  Directive d{std::string(target), Level::Trace};
  if (has_level && !level_text.empty()) {
    auto level = parse_level(level_text);
    if (!level)
      return Error(
          "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", "
          "\"trace\", or a number 0-5");
    d.level = *level;
  }
  return d;
}

void Filter::add(Directive d) {
  for (auto& existing : directives_) {
    if (existing.target == d.target) {
      existing.level = d.level;
      return;
    }
  }
  // Sorts longer targets first and the directive without a target last, so that the first match in
  // Filter::enabled is the most specific. Two different targets of equal length cannot both be
  // prefixes of one text, so their mutual order does not matter.
  auto more_specific = [](const Directive& a, const Directive& b) {
    if (a.target.has_value() != b.target.has_value()) return a.target.has_value();
    if (!a.target) return false;
    return a.target->size() > b.target->size();
  };
  auto pos = std::upper_bound(directives_.begin(), directives_.end(), d, more_specific);
  directives_.insert(pos, std::move(d));
}

// The first directive whose target is a prefix decides alone, even when it refuses. With
// "debug,quillstream_relay=info", a Debug event of quillstream_relay::sftp meets the relay
// directive first, and 4 <= 3 fails, although the default would allow it.
bool Filter::enabled(Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    if (d.target && target.substr(0, d.target->size()) != *d.target) continue;
    return level != Level::Off && static_cast<int>(level) <= static_cast<int>(d.level);
  }
  return false;
}

Level Filter::max_level() const {
  Level max = Level::Off;
  for (const auto& d : directives_)
    if (static_cast<int>(d.level) > static_cast<int>(max)) max = d.level;
  return max;
}

Filter Filter::from_env_text(std::string_view text, std::string* notes) {
  Filter f;
  bool any_valid = false;
  while (true) {
    auto comma = text.find(',');
    std::string_view piece = text.substr(0, comma);
    if (!piece.empty()) {
      auto d = parse_directive(piece);
      if (d) {
        f.add(std::move(*d));
        any_valid = true;
      } else if (notes) {
        *notes += fmt::format("ignoring `{}`: {}\n", piece, d.error().text());
      }
    }
    // Must come before the next step: npos + 1 wraps to 0, so nothing would be removed and the
    // loop would never end.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // Text without one valid directive, empty text included, leaves other targets at Error.
  if (!any_valid) f.add(Directive{std::nullopt, Level::Error});
  // Added last, so it replaces a directive for the very same target: "quillstream_relay=debug"
  // ends up as info. A longer target such as "quillstream_relay::sftp=debug" keeps its own level.
  f.add(*parse_directive(kFixedDirective));
  return f;
}

std::string format_timestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  return format_timestamp_micros(duration_cast<microseconds>(t.time_since_epoch()).count());
}

std::string format_timestamp_micros(std::int64_t us) {
  std::int64_t secs = us / 1'000'000;
  std::int64_t frac = us % 1'000'000;
  // Division rounds toward zero, so times before the epoch need a borrowed second. For -1, secs 0
  // and frac -1 become -1 and 999999, which prints as 1969-12-31T23:59:59.999999Z.
  if (frac < 0) {
    frac += 1'000'000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (!::gmtime_r(&tt, &tm)) return "<unknown time>";
  long long year = static_cast<long long>(tm.tm_year) + 1900;
  return fmt::format("{}{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", year > 9999 ? "+" : "", year, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::string format_line(std::chrono::system_clock::time_point t, Level level, std::string_view target,
                        std::string_view message, bool colour) {
  // Both tables are indexed by the numeric value of Level and must keep its order. Names are
  // padded to five characters so that targets line up.
  static constexpr const char* kNames[] = {"  OFF", "ERROR", " WARN", " INFO", "DEBUG", "TRACE"};
  static constexpr const char* kColours[] = {"", "31", "33", "32", "34", "35"};
  const int li = static_cast<int>(level);
  std::string out;
  out.reserve(64 + target.size() + message.size());
  if (colour) {
    out += "\x1b[2m";
    out += format_timestamp(t);
    out += "\x1b[0m ";
    out += fmt::format("\x1b[{}m{}\x1b[0m ", kColours[li], kNames[li]);
    out += "\x1b[2m";
    out += target;
    out += "\x1b[0m\x1b[2m:\x1b[0m ";
  } else {
    out += format_timestamp(t);
    out += ' ';
    out += kNames[li];
    out += ' ';
    out += target;
    out += ": ";
  }
  // The message is copied unchanged, so a newline inside it would split the event over two lines.
  // Client text should pass through client_text beforehand.
  out += message;
  out += '\n';
  return out;
}

void install(Filter filter, bool colour, std::function<void(std::string_view)> writer) {
  auto state = std::make_shared<State>();
  // Read before the filter is moved away on the next line. Taken afterwards, it would come from a
  // moved-from filter.
  state->max = filter.max_level();
  state->filter = std::move(filter);
  state->sink = std::make_shared<StdoutSink>(std::move(writer));
  state->sink->set_formatter(std::make_unique<LineFormatter>(colour));
  std::unique_lock lock(g_mutex);
  g_state = std::move(state);
  // Raised only after the new state is in place. A Site that sees the new number therefore also
  // sees the new filter, and cannot store an old verdict under it.
  g_generation.fetch_add(1);
}

void init_logging() {
  // A value that is not valid UTF-8 counts as unset: colour stays on and
  // the filter variable counts as empty.
  auto unicode_env = [](const char* name) -> std::string_view {
    const char* value = std::getenv(name);
    if (!value || !is_valid_utf8(value)) return {};
    return value;
  };
  const bool colour = unicode_env("NO_COLOR").empty();
  std::string notes;
  Filter filter = Filter::from_env_text(unicode_env(kFilterVariable), &notes);
  // Goes straight to standard error because no sink is installed yet at this point.
  if (!notes.empty()) [[maybe_unused]] auto r = ::write(STDERR_FILENO, notes.data(), notes.size());
  install(std::move(filter), colour);
}

bool enabled(Level level, std::string_view target) {
  auto s = current();
  if (!s) return false;
  // A cheap refusal before the directives are walked, as no directive allows anything above max.
  if (static_cast<int>(level) > static_cast<int>(s->max)) return false;
  return s->filter.enabled(level, target);
}

Level max_level() {
  auto s = current();
  return s ? s->max : Level::Off;
}

// Does not consult the filter, so callers check first. The message record only refers to the
// caller's text, which is enough because the sink formats and writes it before returning.
void emit(Level level, std::string_view target, std::string_view message) {
  auto s = current();
  if (!s) return;
  spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()),
                               to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
  s->sink->log(msg);
}

void bridge(Level level, std::string_view target, std::string_view message) {
  if (enabled(level, target)) emit(level, target, message);
}

// Generation and verdict share one atomic word, so they cannot be read apart. In generation 3 a
// positive verdict is stored as 7: 7 >> 1 is 3 and the low bit is 1. Threads racing here at worst
// repeat the check.
bool Site::enabled() {
  const std::uint64_t gen = g_generation.load(std::memory_order_acquire);
  std::uint64_t st = state_.load(std::memory_order_relaxed);
  if ((st >> 1) == gen) return st & 1;
  bool verdict = ::qs::log::enabled(level_, target_);
  state_.store((gen << 1) | (verdict ? 1 : 0), std::memory_order_relaxed);
  return verdict;
}

std::string shorten_for_display(std::string_view text) {
  if (text.size() <= 16) return std::string(text);
  // If byte 12 continues a character, the cut moves back to where that character starts. With a
  // three-byte character at bytes 10 to 12, the cut becomes 10. The added ellipsis takes three
  // bytes, so the result has at most 15.
  std::size_t cut = 12;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\xE2\x80\xA6";
}

std::string client_text(std::string_view text) {
  // Valid UTF-8 first (each invalid sequence becomes U+FFFD): then C0 and DEL
  // are single bytes, and C1 is U+0080..U+009F, encoded C2 80..C2 9F.
  const std::string valid = display_path(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto b = static_cast<unsigned char>(valid[i]);
    const bool c1 = b == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9F;
    if (b == '\t') out += "\\t";
    else if (b == '\n') out += "\\n";
    else if (b == '\r') out += "\\r";
    else if (b < 0x20 || b == 0x7F) out += fmt::format("\\u{{{:x}}}", b);
    else if (c1) out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(valid[++i]));
    else out.push_back(valid[i]);
  }
  return out;
}

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    auto scope = v6.scope_id();
    // Cleared so that to_string adds no scope suffix of its own. The number is then printed by
    // hand, as in [fe80::1%2]:22.
    v6.scope_id(0);
    if (scope != 0) return fmt::format("[{}%{}]:{}", v6.to_string(), scope, ep.port());
    return fmt::format("[{}]:{}", v6.to_string(), ep.port());
  }
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

std::string peer_debug(const std::optional<boost::asio::ip::tcp::endpoint>& peer) {
  if (!peer) return "None";
  return "Some(" + endpoint_text(*peer) + ")";
}

}  // namespace qs::log
