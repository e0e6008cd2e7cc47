// Load driver for the jump host: many SSH client connections at once, each
// logging in with a certificate and opening jump forwards one after another.
//
//   soak_driver --port PORT --target ENDPOINT_ID --key FILE --cert FILE
//               --connections N --forwards F --sources IP[,IP...]
//               [--host 127.0.0.1] [--timeout-s 120]
//
// Connection i binds its socket to source i % count, so a wave spreads over
// several loopback addresses (each its own per-address count in the relay).
// Phases, each started by every connection together:
//   1. connect and log in as "qs" with the key and its certificate;
//   2. open F direct-tcpip channels to ENDPOINT_ID one after another; an
//      accepted one sends an SSH identification line, reads the greeting of
//      the SSH daemon behind the machine, and is closed again, except that on
//      odd connections the last accepted channel is left open;
//   3. disconnect: every third connection drops its socket without a
//      goodbye, the others end the session politely.
// Nothing is freed before every connection reached the end of phase 2, so
// the relay holds all of a wave's forward counts at once.
//
// The outcome is one JSON object on standard output: logins, opens, refusals
// by reason code, greetings read, per-source figures, and error texts.
#include <libssh/libssh.h>
#include <sys/socket.h>

#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string target, key, cert;
  int connections = 1;
  int forwards = 1;
  std::vector<std::string> sources;
  long timeout_s = 120;
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr,
               "soak_driver: %s\nusage: soak_driver --port PORT --target ID --key FILE --cert FILE "
               "--connections N --forwards F --sources IP[,IP...] [--host IP] [--timeout-s S]\n",
               why.c_str());
  std::exit(2);
}

int to_int(const std::string& flag, const std::string& v) {
  char* end = nullptr;
  long n = std::strtol(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0' || n < 0 || n > 1000000) usage(flag + " takes a count, not `" + v + "`");
  return static_cast<int>(n);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) usage(a + " needs a value");
    std::string v = argv[++i];
    if (a == "--host") o.host = v;
    else if (a == "--port") o.port = to_int(a, v);
    else if (a == "--target") o.target = v;
    else if (a == "--key") o.key = v;
    else if (a == "--cert") o.cert = v;
    else if (a == "--connections") o.connections = to_int(a, v);
    else if (a == "--forwards") o.forwards = to_int(a, v);
    else if (a == "--timeout-s") o.timeout_s = to_int(a, v);
    else if (a == "--sources") {
      std::size_t start = 0;
      while (start <= v.size()) {
        auto comma = v.find(',', start);
        std::string piece = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!piece.empty()) o.sources.push_back(piece);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else usage("unknown option " + a);
  }
  if (o.port == 0 || o.target.empty() || o.key.empty() || o.cert.empty() || o.sources.empty() || o.connections == 0)
    usage("--port, --target, --key, --cert, --sources and a non-zero --connections are required");
  return o;
}

// Figures of one source address, and of the whole run.
struct Tally {
  int logged_in = 0;
  int opens = 0;
  int accepted = 0;
  int greeted = 0;
  std::map<int, int> refused;  // reason code (-1: no code) -> count
};

class Report {
 public:
  void add(const std::string& source, const Tally& t) {
    std::lock_guard lk(mu_);
    Tally& s = per_source_[source];
    s.logged_in += t.logged_in;
    s.opens += t.opens;
    s.accepted += t.accepted;
    s.greeted += t.greeted;
    for (auto [code, n] : t.refused) s.refused[code] += n;
  }
  void error(const std::string& kind, const std::string& text) {
    std::lock_guard lk(mu_);
    auto& by_text = errors_[kind];
    if (by_text.size() < 20 || by_text.count(text)) ++by_text[text];
  }
  void print(const Options& o, double login_s, double open_s, double total_s) {
    Tally all;
    for (auto& [src, t] : per_source_) {
      all.logged_in += t.logged_in;
      all.opens += t.opens;
      all.accepted += t.accepted;
      all.greeted += t.greeted;
      for (auto [code, n] : t.refused) all.refused[code] += n;
    }
    std::printf("{\"connections\": %d, \"forwards_per_connection\": %d, ", o.connections, o.forwards);
    print_tally(all);
    std::printf(", \"per_source\": {");
    const char* sep = "";
    for (auto& [src, t] : per_source_) {
      std::printf("%s\"%s\": {", sep, src.c_str());
      print_tally(t);
      std::printf("}");
      sep = ", ";
    }
    std::printf("}, \"errors\": {");
    sep = "";
    for (auto& [kind, by_text] : errors_) {
      std::printf("%s\"%s\": {", sep, kind.c_str());
      const char* sep2 = "";
      for (auto& [text, n] : by_text) {
        std::printf("%s\"%s\": %d", sep2, json_escape(text).c_str(), n);
        sep2 = ", ";
      }
      std::printf("}");
      sep = ", ";
    }
    std::printf("}, \"login_seconds\": %.3f, \"open_seconds\": %.3f, \"total_seconds\": %.3f}\n", login_s, open_s,
                total_s);
    std::fflush(stdout);
  }

 private:
  static std::string json_escape(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20) {
        char b[8];
        std::snprintf(b, sizeof b, "\\u%04x", c);
        out += b;
      } else {
        out += static_cast<char>(c);
      }
    }
    return out;
  }
  static void print_tally(const Tally& t) {
    std::printf("\"logged_in\": %d, \"opens\": %d, \"accepted\": %d, \"greeted\": %d, \"refused\": {", t.logged_in,
                t.opens, t.accepted, t.greeted);
    const char* sep = "";
    for (auto [code, n] : t.refused) {
      std::printf("%s\"%d\": %d", sep, code, n);
      sep = ", ";
    }
    std::printf("}");
  }
  std::mutex mu_;
  std::map<std::string, Tally> per_source_;
  std::map<std::string, std::map<std::string, int>> errors_;
};

// The reason code in libssh's text for a refused open, or -1.
int refusal_code(const std::string& text) {
  static const std::regex code(R"(error \((\d+)\))");
  std::smatch m;
  if (std::regex_search(text, m, code)) return std::stoi(m[1]);
  return -1;
}

class Connection {
 public:
  Connection(const Options& o, const std::string& source, Report& report) : o_(o), source_(source), report_(report) {}
  ~Connection() {
    for (auto c : open_) ssh_channel_free(c);
    if (s_) ssh_free(s_);
    if (key_) ssh_key_free(key_);
  }

  bool login() {
    s_ = ssh_new();
    if (!s_) return fail("login", "ssh_new failed");
    int no = 0;
    long timeout = o_.timeout_s;
    ssh_options_set(s_, SSH_OPTIONS_HOST, o_.host.c_str());
    ssh_options_set(s_, SSH_OPTIONS_PORT, &o_.port);
    ssh_options_set(s_, SSH_OPTIONS_USER, "qs");
    ssh_options_set(s_, SSH_OPTIONS_BINDADDR, source_.c_str());
    ssh_options_set(s_, SSH_OPTIONS_TIMEOUT, &timeout);
    ssh_options_set(s_, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(s_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    ssh_options_set(s_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    if (ssh_connect(s_) != SSH_OK) return fail("connect", ssh_get_error(s_));
    ssh_key cert = nullptr;
    if (ssh_pki_import_privkey_file(o_.key.c_str(), nullptr, nullptr, nullptr, &key_) != SSH_OK)
      return fail("login", "cannot read the key " + o_.key);
    if (ssh_pki_import_cert_file(o_.cert.c_str(), &cert) != SSH_OK)
      return fail("login", "cannot read the certificate " + o_.cert);
    int copied = ssh_pki_copy_cert_to_privkey(cert, key_);
    ssh_key_free(cert);
    if (copied != SSH_OK) return fail("login", "the certificate does not match the key");
    int rc = ssh_userauth_publickey(s_, nullptr, key_);
    if (rc != SSH_AUTH_SUCCESS) return fail("login", std::string("authentication: ") + ssh_get_error(s_));
    tally_.logged_in = 1;
    return true;
  }

  void forwards(bool keep_last) {
    for (int f = 0; f < o_.forwards; ++f) {
      ++tally_.opens;
      ssh_channel c = ssh_channel_new(s_);
      if (!c) {
        fail("open", "ssh_channel_new failed");
        return;
      }
      if (ssh_channel_open_forward(c, o_.target.c_str(), 22, "127.0.0.1", 40000) != SSH_OK) {
        std::string text = ssh_get_error(s_);
        int code = refusal_code(text);
        ++tally_.refused[code];
        if (code != 4) report_.error("open", text);
        ssh_channel_free(c);
        if (code < 0) return;  // the session itself failed
        continue;
      }
      ++tally_.accepted;
      if (greet(c)) ++tally_.greeted;
      if (keep_last && f == o_.forwards - 1) {
        open_.push_back(c);
      } else {
        ssh_channel_send_eof(c);
        ssh_channel_close(c);
        ssh_channel_free(c);
      }
    }
  }

  void disconnect(bool abrupt) {
    if (!s_) return;
    if (abrupt) {
      socket_t fd = ssh_get_fd(s_);
      if (fd != SSH_INVALID_SOCKET) ::shutdown(fd, SHUT_RDWR);
    } else {
      ssh_disconnect(s_);
    }
  }

  const Tally& tally() const { return tally_; }

 private:
  // Sends an identification line and reads the daemon's greeting.
  bool greet(ssh_channel c) {
    static const char hello[] = "SSH-2.0-soak\r\n";
    if (ssh_channel_write(c, hello, sizeof hello - 1) != static_cast<int>(sizeof hello - 1)) {
      report_.error("greeting", std::string("write: ") + ssh_get_error(s_));
      return false;
    }
    std::string got;
    char buf[512];
    while (got.find('\n') == std::string::npos && got.size() < 4096) {
      int n = ssh_channel_read_timeout(c, buf, sizeof buf, 0, static_cast<int>(o_.timeout_s * 1000));
      if (n <= 0) {
        report_.error("greeting", n == 0 ? "the forward ended before a greeting" : ssh_get_error(s_));
        return false;
      }
      got.append(buf, static_cast<std::size_t>(n));
    }
    if (got.rfind("SSH-2.0-", 0) != 0) {
      report_.error("greeting", "unexpected greeting: " + got.substr(0, 64));
      return false;
    }
    return true;
  }

  bool fail(const char* kind, const std::string& text) {
    report_.error(kind, text);
    return false;
  }

  const Options& o_;
  std::string source_;
  Report& report_;
  ssh_session s_ = nullptr;
  ssh_key key_ = nullptr;
  std::vector<ssh_channel> open_;
  Tally tally_;
};

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  ssh_init();
  Report report;
  const auto n = static_cast<std::ptrdiff_t>(o.connections);
  Clock::time_point start = Clock::now(), logged_in, opened;
  std::barrier after_login(n, [&]() noexcept { logged_in = Clock::now(); });
  std::barrier after_open(n, [&]() noexcept { opened = Clock::now(); });
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < o.connections; ++i) {
    threads.emplace_back([&, i] {
      const std::string& source = o.sources[static_cast<std::size_t>(i) % o.sources.size()];
      Connection c(o, source, report);
      bool in = c.login();
      after_login.arrive_and_wait();
      if (in) c.forwards(i % 2 == 1);
      after_open.arrive_and_wait();
      c.disconnect(i % 3 == 0);
      report.add(source, c.tally());
    });
  }
  for (auto& t : threads) t.join();
  report.print(o, seconds(start, logged_in), seconds(logged_in, opened), seconds(start, Clock::now()));
  ssh_finalize();
  return 0;
}
