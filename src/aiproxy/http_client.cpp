#include "aiproxy/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

namespace qs::aiproxy {

namespace asio = boost::asio;

namespace {

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::string env_value(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return {};
}

constexpr std::string_view kHeadCutShort = "the connection ended inside the response head";
constexpr std::string_view kBadHeaderLine = "the response head has a malformed header line";
constexpr std::string_view kBadLength = "the response head has an invalid Content-Length";
constexpr std::string_view kUnaskedSwitch = "the upstream switched protocols unasked";
constexpr std::string_view kNoAnswer = "the upstream connection closed without an answer";
// A request body below this size goes out with the request head in one
// write (libcurl copies it there); a larger one goes out in pieces anyway.
constexpr std::size_t kInlineBodyLimit = 64 * 1024;

// RFC 9110 token characters, the only ones a field name may hold.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    bool ok = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Whether the head's Content-Length fields, if any, hold one length: each
// value is digits, or a list of the same digits (RFC 9110 8.6), and all
// fields agree. Anything else leaves the body's end unknown.
bool content_length_valid(const HeaderList& headers) {
  std::optional<std::uint64_t> length;
  for (const auto& h : headers) {
    if (h.name != "content-length") continue;
    std::string_view rest = h.value;
    for (;;) {
      auto comma = rest.find(',');
      std::string_view item = trim_ows(rest.substr(0, comma));
      if (item.empty()) return false;
      // At most the largest length libcurl can hold.
      constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max());
      std::uint64_t n = 0;
      for (char c : item) {
        if (c < '0' || c > '9') return false;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (n > (kMax - digit) / 10) return false;
        n = n * 10 + digit;
      }
      if (length && *length != n) return false;
      length = n;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return true;
}

bool is_idempotent(std::string_view method) {
  for (std::string_view m : {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE"})
    if (method == m) return true;
  return false;
}

struct HeadOutcome {
  bool ok = false;
  std::string error;
  unsigned status = 0;
  HeaderList headers;
};

// A stored completion handler with work kept on its executor until it runs.
template <class Signature>
struct Waiter;

template <class Arg>
struct Waiter<void(Arg)> {
  // Held in an optional: move-assigning an any_completion_handler is broken
  // in Boost 1.81 (it wraps the handler in itself without end).
  std::optional<asio::any_completion_handler<void(Arg)>> handler;
  asio::any_io_executor work;

  explicit operator bool() const { return handler.has_value(); }

  template <class Handler>
  void store(Handler&& h) {
    work = asio::prefer(asio::any_io_executor(asio::get_associated_executor(h)),
                        asio::execution::outstanding_work.tracked);
    handler.emplace(std::forward<Handler>(h));
  }
  // Runs the handler on its own executor, never inline.
  void complete(Arg value) {
    asio::any_completion_handler<void(Arg)> h(std::move(*handler));
    handler.reset();
    auto ex = std::move(work);
    work = {};
    // The cancellation slot is left alone: it belongs to the waiting
    // coroutine's thread. A late cancellation finds no waiter and does nothing.
    asio::post(ex, [h = std::move(h), v = std::move(value)]() mutable { std::move(h)(std::move(v)); });
  }
};

std::once_flag curl_global_once;
CURLcode curl_global_status = CURLE_OK;

}  // namespace

// ---------------------------------------------------------------------------

ProxyEnv ProxyEnv::from_environment() {
  ProxyEnv e;
  e.http = env_value("http_proxy", "HTTP_PROXY");
  e.https = env_value("https_proxy", "HTTPS_PROXY");
  e.all = env_value("all_proxy", "ALL_PROXY");
  e.no = env_value("no_proxy", "NO_PROXY");
  return e;
}

std::string ProxyEnv::proxy_for_scheme(std::string_view scheme) const {
  if (scheme == "http" && !http.empty()) return http;
  if (scheme == "https" && !https.empty()) return https;
  return all;
}

// ---------------------------------------------------------------------------

// One request. Fields marked "client thread" are touched only there; the
// rest are shared with the consumer under the mutex.
class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (slist) curl_slist_free_all(slist);
    if (url) curl_url_cleanup(url);
  }

  // Set up before the transfer starts, then owned by the client thread.
  CURL* easy = nullptr;
  ClientCore* owner = nullptr;
  // Client thread: this transfer's number, and the upstream connection its
  // current request goes out on.
  std::uint64_t id = 0;
  curl_socket_t upstream = CURL_SOCKET_BAD;
  curl_slist* slist = nullptr;
  CURLU* url = nullptr;
  // The request body (client thread once the transfer starts). One of
  // kInlineBodyLimit bytes or more is handed to libcurl as it sends it; a
  // redirect sends it again from the start, so it is kept until the final
  // answer's head has come and all of it has gone out, then freed, not held
  // while the answer streams. A smaller one libcurl reads by itself, and it
  // stays until the transfer ends.
  std::string body;
  bool body_by_callback = false;
  std::size_t body_sent = 0;
  bool body_dropped = false;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::weak_ptr<ClientCore> core;

  // Client thread: the header block being received, and where a finished
  // head waits to be handed over.
  HeaderList cur_headers;
  std::vector<std::shared_ptr<Transfer>>* heads_ready = nullptr;
  bool head_delivered = false;
  // The current header block ended with its blank line.
  bool head_ended = false;
  // Why the head was refused (its transfer is then stopped).
  std::optional<std::string> head_refused;
  // The request must not be sent a second time: libcurl sends it again
  // on a fresh connection when a reused one closes before any answer, and
  // the upstream may already have acted on it.
  bool send_once = false;
  // A request was sent and no answer to it has begun.
  bool awaiting_answer = false;
  // libcurl is done with the transfer.
  bool finished_here = false;

  // Shared.
  std::mutex m;
  std::optional<HeadOutcome> head;  // ready, not yet taken
  Waiter<void(HeadOutcome)> head_waiter;
  std::deque<std::string> chunks;
  bool paused = false;
  bool finished = false;
  bool aborted = false;
  std::optional<std::string> error;
  Waiter<void(BodyEvent)> body_waiter;

  // libcurl keeps the first text of a transfer's errors; after the failed
  // write into a retired connection that text says nothing of a later end.
  bool errbuf_stale = false;

  std::string error_text(CURLcode code) const {
    return errbuf[0] && !errbuf_stale ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  }

  // Client thread. The head is handed over once libcurl has processed what
  // arrived with it (see ClientCore::hand_over_heads), so the body bytes that
  // came in the same read are there too and can go out with the head.
  void deliver_head(HeadOutcome outcome) {
    head_delivered = true;
    {
      std::unique_lock lk(m);
      head = std::move(outcome);
    }
    if (heads_ready) heads_ready->push_back(shared_from_this());
  }

  // Client thread: gives a ready head to its waiter.
  void hand_over_head() {
    std::unique_lock lk(m);
    if (head && head_waiter) {
      head_waiter.complete(std::move(*head));
      head.reset();
    }
  }

  void deliver_current_head() {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    HeadOutcome h;
    h.ok = true;
    h.status = static_cast<unsigned>(code);
    h.headers = std::move(cur_headers);
    cur_headers.clear();
    deliver_head(std::move(h));
    drop_sent_body();
  }

  // Client thread: frees the body once nothing can ask for it again.
  void drop_sent_body() {
    if (body_dropped) return;
    if (!finished_here && !(body_by_callback && head_delivered && body_sent == body.size())) return;
    std::string().swap(body);
    body_dropped = true;
  }

  size_t on_read(char* p, size_t n) {
    if (body_dropped) return 0;
    std::size_t k = std::min(n, body.size() - body_sent);
    std::memcpy(p, body.data() + body_sent, k);
    body_sent += k;
    drop_sent_body();
    return k;
  }

  // libcurl goes back to the start of the body to send it again (after a
  // redirect, or on a fresh connection).
  int on_seek(curl_off_t offset, int origin) {
    if (body_dropped || origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > body.size())
      return CURL_SEEKFUNC_CANTSEEK;
    body_sent = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }

  size_t on_header(const char* p, size_t n) {
    if (head_delivered) return n;  // trailers
    std::string_view line(p, n);
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) {
      long code = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      // An interim answer, or a block with no status of the server's (a
      // proxy's): the final head is still to come.
      if (code == 101) {
        // A switch nobody asked for: what follows is no HTTP answer.
        head_refused = std::string(kUnaskedSwitch);
        return 0;
      }
      if (code < 200) {
        cur_headers.clear();
        return n;
      }
      if (!content_length_valid(cur_headers)) {
        head_refused = std::string(kBadLength);
        return 0;
      }
      head_ended = true;
      bool has_location = false;
      for (const auto& h : cur_headers) has_location |= h.name == "location";
      // A redirect is followed with a new header block; when it is not, the
      // head goes out with the first body bytes or at the end.
      if (code >= 300 && code < 400 && has_location) return n;
      deliver_current_head();
      return n;
    }
    if (line.starts_with("HTTP/")) {
      awaiting_answer = false;
      cur_headers.clear();
      head_ended = false;
      return n;
    }
    // A CR, LF or NUL inside a field would split it in two further on (a
    // browser takes a bare CR for a line end): such a head is broken.
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      head_refused = std::string(kBadHeaderLine);
      return 0;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !cur_headers.empty()) {
      auto folded = trim_ows(line);
      if (!folded.empty()) {
        cur_headers.back().value += ' ';
        cur_headers.back().value += folded;
      }
      return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    // White space before the colon is dropped, as a proxy must.
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (!is_token(name)) {
      head_refused = std::string(kBadHeaderLine);
      return 0;
    }
    cur_headers.push_back({to_lower(name), std::string(trim_ows(line.substr(colon + 1)))});
    return n;
  }

  // Called before each request goes out, on a new or a reused connection;
  // again after an answer when a redirect is followed, and again without
  // one when libcurl retries.
  int on_prereq(ClientCore& core, const char* remote_ip, int remote_port, const char* local_ip, int local_port);

  size_t on_write(const char* p, size_t n) {
    if (!head_delivered) deliver_current_head();
    std::unique_lock lk(m);
    if (aborted) return 0;
    if (body_waiter) {
      body_waiter.complete(BodyChunk{std::string(p, n)});
      return n;
    }
    if (!chunks.empty()) {
      paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    chunks.emplace_back(p, n);
    return n;
  }

  void on_done(CURLcode result) {
    finished_here = true;
    drop_sent_body();
    if (!head_delivered) {
      if (result == CURLE_OK && head_ended) {
        deliver_current_head();
      } else {
        // libcurl takes a connection that ends inside the head for a whole
        // answer without a body; that is a broken exchange, not a response.
        HeadOutcome h;
        if (head_refused)
          h.error = *head_refused;
        else
          h.error = result != CURLE_OK ? error_text(result) : std::string(kHeadCutShort);
        deliver_head(std::move(h));
      }
    }
    std::unique_lock lk(m);
    finished = true;
    if (result != CURLE_OK && !error) error = error_text(result);
    if (body_waiter && chunks.empty()) {
      if (error) {
        body_waiter.complete(BodyError{*error});
      } else {
        body_waiter.complete(BodyEnd{});
      }
    }
  }

  // The next body event when it is there; `lk` holds `m` and is released
  // when a chunk is taken. Taking a chunk lets a paused transfer go on.
  std::optional<BodyEvent> take_ready(std::unique_lock<std::mutex>& lk);

  void on_shutdown() {
    if (!head_delivered) {
      HeadOutcome h;
      h.error = "http client shut down";
      deliver_head(std::move(h));
    }
    std::unique_lock lk(m);
    finished = true;
    if (!error) error = "http client shut down";
    if (body_waiter && chunks.empty()) body_waiter.complete(BodyError{*error});
  }
};

// ---------------------------------------------------------------------------

class ClientCore : public std::enable_shared_from_this<ClientCore> {
 public:
  struct Sock {
    explicit Sock(asio::io_context& ioc, curl_socket_t s, int dupfd) : fd(s), d(ioc, dupfd) {}
    curl_socket_t fd;
    asio::posix::stream_descriptor d;
    int what = 0;
    bool reading = false;
    bool writing = false;
    bool removed = false;
  };

  ClientCore(HttpClient::Options o, ProxyEnv e) : opts(std::move(o)), env(std::move(e)) {}

  ~ClientCore() {
    if (multi) curl_multi_cleanup(multi);
  }

  Result<void> init() {
    multi = curl_multi_init();
    if (!multi) return Error("could not create the transfer handle");
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &ClientCore::socket_cb);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &ClientCore::timer_cb);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    thread = std::thread([this] { ioc.run(); });
    return {};
  }

  void stop() {
    asio::post(ioc, [this] {
      for (auto& [easy, t] : active) {
        curl_multi_remove_handle(multi, easy);
        t->on_shutdown();
        t->hand_over_head();
      }
      active.clear();
      active_count = 0;
      for (auto& [fd, s] : socks) {
        s->removed = true;
        boost::system::error_code ec;
        s->d.close(ec);
      }
      socks.clear();
      timer.cancel();
      work.reset();
    });
    if (thread.joinable()) thread.join();
  }

  // Client thread from here on.
  void start(std::shared_ptr<Transfer> t) {
    t->heads_ready = &heads_ready;
    t->id = ++last_id;
    active.emplace(t->easy, t);
    active_count = active.size();
    CURLMcode rc = curl_multi_add_handle(multi, t->easy);
    if (rc != CURLM_OK) {
      active.erase(t->easy);
      active_count = active.size();
      t->errbuf[0] = 0;
      HeadOutcome h;
      h.error = curl_multi_strerror(rc);
      t->deliver_head(std::move(h));
      t->hand_over_head();
    }
  }

  void abort(const std::shared_ptr<Transfer>& t) {
    auto it = active.find(t->easy);
    if (it == active.end()) return;
    curl_multi_remove_handle(multi, t->easy);
    release_upstream(*t);
    active.erase(it);
    active_count = active.size();
  }

  void resume(const std::shared_ptr<Transfer>& t) {
    if (!active.count(t->easy)) return;
    curl_easy_pause(t->easy, CURLPAUSE_CONT);
    process_done();
  }

  // libcurl opens and closes its upstream sockets through these, so that
  // the client knows each connection when a request is about to go out on
  // it.
  static curl_socket_t open_socket_cb(void* userp, curlsocktype purpose, curl_sockaddr* a) {
    curl_socket_t fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    if (fd != CURL_SOCKET_BAD && purpose == CURLSOCKTYPE_IPCXN) {
      auto* self = static_cast<ClientCore*>(userp);
      // A new socket: nothing known of an earlier one with its number.
      self->forget(fd);
      self->upstreams.emplace(fd, Upstream{});
    }
    return fd;
  }

  static int close_socket_cb(void* userp, curl_socket_t fd) {
    static_cast<ClientCore*>(userp)->forget(fd);
    return ::close(fd);
  }

  // Called before a request goes out on the connection named by its two
  // ends: the transfer now holds that connection. True when it is a reused
  // one that the upstream closed, or began to close, while it sat idle.
  // libcurl checks a pooled connection before it reuses it, but takes one
  // with unread bytes for alive, and a TLS upstream's close_notify is just
  // such bytes. On an idle HTTP/1.1 connection nothing may arrive that
  // belongs to a later request, so any byte (or a FIN or reset) means the
  // connection is gone. It is retired: nothing of the request reaches the
  // upstream, the write fails, and libcurl takes another connection for the
  // request. Every other idle connection that the upstream closed is
  // retired with it, so that libcurl's check sees them closed and passes
  // over them instead of failing a write on each in turn.
  bool hold_upstream(Transfer& t, std::string_view remote_ip, int remote_port, std::string_view local_ip,
                     int local_port) {
    curl_socket_t fd = find_upstream(connection_name(remote_ip, remote_port, local_ip, local_port));
    if (fd == CURL_SOCKET_BAD) return false;
    if (t.upstream != fd) release_upstream(t);
    auto& u = upstreams[fd];
    u.holder = t.id;
    t.upstream = fd;
    bool reused = std::exchange(u.used, true);
    if (!reused || !ready_now(fd, POLLIN)) return false;
    retire(fd, SHUT_RDWR);
    for (auto& [other, o] : upstreams)
      if (o.used && o.holder == 0 && ready_now(other, POLLIN)) retire(other, SHUT_RD);
    return true;
  }

  // The transfer no longer uses its connection: libcurl keeps it idle for
  // reuse (or has closed it).
  void release_upstream(Transfer& t) {
    if (t.upstream == CURL_SOCKET_BAD) return;
    if (auto it = upstreams.find(t.upstream); it != upstreams.end() && it->second.holder == t.id)
      it->second.holder = 0;
    t.upstream = CURL_SOCKET_BAD;
  }

  HttpClient::Options opts;
  ProxyEnv env;
  asio::io_context ioc{1};
  std::atomic<std::size_t> active_count{0};

 private:
  // An upstream socket: the name of its connection (empty until it is
  // connected), whether a request went out on it, and the transfer that
  // holds it (0 while it sits idle).
  struct Upstream {
    std::string name;
    bool used = false;
    std::uint64_t holder = 0;
  };

  void forget(curl_socket_t fd) {
    auto it = upstreams.find(fd);
    if (it == upstreams.end()) return;
    if (auto n = by_name.find(it->second.name); n != by_name.end() && n->second == fd) by_name.erase(n);
    upstreams.erase(it);
  }

  // Shuts a connection the upstream has closed for reading, after reading
  // what it sent last (a bounded amount): libcurl's check before reuse then
  // reads the end of the connection. `how` SHUT_RDWR also makes a write
  // fail at once.
  static void retire(curl_socket_t fd, int how) {
    char buf[4096];
    for (int i = 0; i < 16 && ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0; ++i) {
    }
    ::shutdown(fd, how);
  }

  static std::string connection_name(std::string_view remote_ip, int remote_port, std::string_view local_ip,
                                     int local_port) {
    return fmt::format("{} {} {} {}", remote_ip, remote_port, local_ip, local_port);
  }

  static std::optional<std::pair<std::string, int>> address_text(const sockaddr_storage& a) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
      if (!::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text)) return std::nullopt;
      return std::pair{std::string(text), static_cast<int>(ntohs(v4.sin_port))};
    }
    if (a.ss_family == AF_INET6) {
      const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
      if (!::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text)) return std::nullopt;
      return std::pair{std::string(text), static_cast<int>(ntohs(v6.sin6_port))};
    }
    return std::nullopt;
  }

  // The socket of the named connection. Names are learnt once a socket is
  // connected, so only sockets not yet named are asked.
  curl_socket_t find_upstream(const std::string& name) {
    if (auto it = by_name.find(name); it != by_name.end()) return it->second;
    for (auto& [fd, u] : upstreams) {
      if (!u.name.empty()) continue;
      sockaddr_storage local{}, remote{};
      socklen_t local_len = sizeof local, remote_len = sizeof remote;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
          ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_len) != 0)
        continue;
      auto l = address_text(local);
      auto r = address_text(remote);
      if (!l || !r) continue;
      u.name = connection_name(r->first, r->second, l->first, l->second);
      by_name[u.name] = fd;
    }
    auto it = by_name.find(name);
    return it == by_name.end() ? CURL_SOCKET_BAD : it->second;
  }

  static int socket_cb(CURL*, curl_socket_t s, int what, void* userp, void* socketp) {
    auto* self = static_cast<ClientCore*>(userp);
    self->on_socket(s, what, static_cast<Sock*>(socketp));
    return 0;
  }

  static int timer_cb(CURLM*, long timeout_ms, void* userp) {
    static_cast<ClientCore*>(userp)->on_timer(timeout_ms);
    return 0;
  }

  void on_socket(curl_socket_t s, int what, Sock* known) {
    if (what == CURL_POLL_REMOVE) {
      if (known) {
        known->removed = true;
        boost::system::error_code ec;
        known->d.close(ec);
        socks.erase(s);
      }
      curl_multi_assign(multi, s, nullptr);
      return;
    }
    std::shared_ptr<Sock> sock;
    if (known) {
      sock = socks.at(s);
    } else {
      int dupfd = ::dup(s);
      if (dupfd < 0) return;
      sock = std::make_shared<Sock>(ioc, s, dupfd);
      socks[s] = sock;
      curl_multi_assign(multi, s, sock.get());
    }
    sock->what = what;
    arm(sock);
  }

  static bool ready_now(curl_socket_t fd, short events) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (events | POLLERR | POLLHUP | POLLNVAL));
  }

  // The reactor reports edges, and libcurl may leave bytes unread (or be
  // paused): check readiness before waiting so nothing is missed. On this
  // single thread nothing can take an edge between the check and the wait.
  void arm(const std::shared_ptr<Sock>& s) {
    if (s->removed) return;
    if ((s->what & CURL_POLL_IN) && !s->reading) {
      s->reading = true;
      if (ready_now(s->fd, POLLIN)) {
        asio::post(ioc, [this, s] { on_ready(s, CURL_CSELECT_IN, {}); });
      } else {
        s->d.async_wait(asio::posix::descriptor_base::wait_read,
                        [this, s](boost::system::error_code ec) { on_ready(s, CURL_CSELECT_IN, ec); });
      }
    }
    if ((s->what & CURL_POLL_OUT) && !s->writing) {
      s->writing = true;
      if (ready_now(s->fd, POLLOUT)) {
        asio::post(ioc, [this, s] { on_ready(s, CURL_CSELECT_OUT, {}); });
      } else {
        s->d.async_wait(asio::posix::descriptor_base::wait_write,
                        [this, s](boost::system::error_code ec) { on_ready(s, CURL_CSELECT_OUT, ec); });
      }
    }
  }

  void on_ready(const std::shared_ptr<Sock>& s, int ev, boost::system::error_code ec) {
    (ev == CURL_CSELECT_IN ? s->reading : s->writing) = false;
    if (s->removed || ec == asio::error::operation_aborted) return;
    int wanted = ev == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
    if (!(s->what & wanted)) return;
    socket_action(s->fd, ec ? (ev | CURL_CSELECT_ERR) : ev);
    arm(s);
  }

  void on_timer(long timeout_ms) {
    timer.cancel();
    if (timeout_ms < 0) return;
    timer.expires_after(std::chrono::milliseconds(timeout_ms));
    timer.async_wait([this](boost::system::error_code ec) {
      if (!ec) socket_action(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  void socket_action(curl_socket_t fd, int ev) {
    int running = 0;
    curl_multi_socket_action(multi, fd, ev, &running);
    process_done();
  }

  void hand_over_heads() {
    auto ready = std::move(heads_ready);
    heads_ready.clear();
    for (auto& t : ready) t->hand_over_head();
  }

  void process_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode result = msg->data.result;
      auto it = active.find(easy);
      curl_multi_remove_handle(multi, easy);
      if (it == active.end()) continue;
      auto t = std::move(it->second);
      active.erase(it);
      active_count = active.size();
      release_upstream(*t);
      t->on_done(result);
    }
    hand_over_heads();
  }

  CURLM* multi = nullptr;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  asio::steady_timer timer{ioc};
  std::thread thread;
  std::unordered_map<curl_socket_t, std::shared_ptr<Sock>> socks;
  std::unordered_map<curl_socket_t, Upstream> upstreams;
  std::unordered_map<std::string, curl_socket_t> by_name;
  std::uint64_t last_id = 0;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
  std::vector<std::shared_ptr<Transfer>> heads_ready;
};

// ---------------------------------------------------------------------------

int Transfer::on_prereq(ClientCore& core, const char* remote_ip, int remote_port, const char* local_ip,
                        int local_port) {
  if (send_once && awaiting_answer) {
    head_refused = std::string(kNoAnswer);
    return CURL_PREREQFUNC_ABORT;
  }
  // On a connection the upstream has closed the request is not written, so
  // it is not awaiting an answer: libcurl sends it on another connection.
  if (core.hold_upstream(*this, remote_ip, remote_port, local_ip, local_port)) {
    errbuf_stale = true;
    return CURL_PREREQFUNC_OK;
  }
  awaiting_answer = true;
  return CURL_PREREQFUNC_OK;
}

std::optional<BodyEvent> Transfer::take_ready(std::unique_lock<std::mutex>& lk) {
  if (!chunks.empty()) {
    std::string chunk = std::move(chunks.front());
    chunks.pop_front();
    bool resume = paused;
    paused = false;
    lk.unlock();
    if (resume) {
      if (auto c = core.lock()) asio::post(c->ioc, [c, t = shared_from_this()] { c->resume(t); });
    }
    return BodyChunk{std::move(chunk)};
  }
  if (!finished) return std::nullopt;
  if (error) return BodyError{*error};
  return BodyEnd{};
}

namespace {

size_t write_cb(char* p, size_t size, size_t n, void* userp) {
  return static_cast<Transfer*>(userp)->on_write(p, size * n);
}
size_t header_cb(char* p, size_t size, size_t n, void* userp) {
  return static_cast<Transfer*>(userp)->on_header(p, size * n);
}
int prereq_cb(void* userp, char* remote_ip, char* local_ip, int remote_port, int local_port) {
  auto* t = static_cast<Transfer*>(userp);
  return t->on_prereq(*t->owner, remote_ip, remote_port, local_ip, local_port);
}
size_t read_cb(char* p, size_t size, size_t n, void* userp) {
  return static_cast<Transfer*>(userp)->on_read(p, size * n);
}
int seek_cb(void* userp, curl_off_t offset, int origin) { return static_cast<Transfer*>(userp)->on_seek(offset, origin); }

template <class Token>
auto async_head(std::shared_ptr<Transfer> t, std::shared_ptr<ClientCore> core, Token&& token) {
  return asio::async_initiate<Token, void(HeadOutcome)>(
      [](auto handler, std::shared_ptr<Transfer> t, std::shared_ptr<ClientCore> core) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lk(t->m);
        t->head_waiter.store(std::move(handler));
        lk.unlock();
        if (slot.is_connected()) {
          slot.assign([t, weak = std::weak_ptr<ClientCore>(core)](asio::cancellation_type) {
            std::unique_lock lk(t->m);
            if (!t->head_waiter) return;
            t->aborted = true;
            HeadOutcome h;
            h.error = "request abandoned";
            t->head_waiter.complete(std::move(h));
            lk.unlock();
            if (auto c = weak.lock()) asio::post(c->ioc, [c, t] { c->abort(t); });
          });
        }
        asio::post(core->ioc, [core, t] { core->start(t); });
      },
      token, std::move(t), std::move(core));
}

template <class Token>
auto async_next(std::shared_ptr<Transfer> t, Token&& token) {
  return asio::async_initiate<Token, void(BodyEvent)>(
      [](auto handler, std::shared_ptr<Transfer> t) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lk(t->m);
        if (auto ready = t->take_ready(lk)) {
          Waiter<void(BodyEvent)> w;
          w.store(std::move(handler));
          w.complete(std::move(*ready));
          return;
        }
        if (t->core.expired()) {
          Waiter<void(BodyEvent)> w;
          w.store(std::move(handler));
          w.complete(BodyError{"http client shut down"});
          return;
        }
        t->body_waiter.store(std::move(handler));
        if (slot.is_connected()) {
          slot.assign([t](asio::cancellation_type) {
            std::unique_lock lk(t->m);
            if (t->body_waiter) t->body_waiter.complete(BodyError{"read abandoned"});
          });
        }
      },
      token, std::move(t));
}

}  // namespace

// ---------------------------------------------------------------------------

ResponseChunks::ResponseChunks(std::shared_ptr<Transfer> t) : transfer_(std::move(t)) {}

ResponseChunks::~ResponseChunks() {
  if (!transfer_) return;
  {
    std::unique_lock lk(transfer_->m);
    transfer_->aborted = true;
    if (transfer_->finished) return;
  }
  if (auto c = transfer_->core.lock()) asio::post(c->ioc, [c, t = transfer_] { c->abort(t); });
}

std::optional<BodyEvent> ResponseChunks::try_next() {
  std::unique_lock lk(transfer_->m);
  return transfer_->take_ready(lk);
}

asio::awaitable<BodyEvent> ResponseChunks::next() { co_return co_await async_next(transfer_, asio::use_awaitable); }

// ---------------------------------------------------------------------------

HttpClient::HttpClient(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}

HttpClient::~HttpClient() { core_->stop(); }

Result<std::shared_ptr<HttpClient>> HttpClient::build(Options options, ProxyEnv env) {
  std::call_once(curl_global_once, [] { curl_global_status = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (curl_global_status != CURLE_OK) return Error(curl_easy_strerror(curl_global_status));
  auto core = std::make_shared<ClientCore>(std::move(options), std::move(env));
  QS_TRY(core->init());
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(core)));
}

std::size_t HttpClient::active_transfers() const { return core_->active_count.load(); }

asio::awaitable<Result<ResponseHead>> HttpClient::send(std::string method, std::string url, HeaderList headers,
                                                       std::optional<std::string> body) {
  auto t = std::make_shared<Transfer>();
  t->core = core_;
  t->url = curl_url();
  t->easy = curl_easy_init();
  if (!t->url || !t->easy) co_return Error("could not create a transfer");

  if (CURLUcode rc = curl_url_set(t->url, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
    co_return Error(fmt::format("invalid URL: {}", curl_url_strerror(rc)));
  std::string scheme;
  if (char* s = nullptr; curl_url_get(t->url, CURLUPART_SCHEME, &s, 0) == CURLUE_OK) {
    scheme = to_lower(s);
    curl_free(s);
  }

  const auto& opts = core_->opts;
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_CURLU, t->url);
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &write_cb);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &header_cb);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  t->send_once = !is_idempotent(method);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &prereq_cb);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
  t->owner = core_.get();
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &ClientCore::open_socket_cb);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, core_.get());
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &ClientCore::close_socket_cb);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, core_.get());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, opts.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // HTTP/1.1 keeps one upstream connection per transfer, so pausing a slow
  // reader's transfer holds back only that stream.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // The proxy variables were read when the client was built; an empty proxy
  // text keeps libcurl from reading the environment again.
  std::string proxy = core_->env.proxy_for_scheme(scheme);
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  // A tunnelling proxy's own answer to CONNECT is no part of the response.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_NOPROXY, core_->env.no.c_str());

  bool has_content_type = false;
  for (const auto& h : headers) {
    has_content_type |= to_lower(h.name) == "content-type";
    // "name;" is libcurl's form for a header with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t->slist = curl_slist_append(t->slist, line.c_str());
  }
  // No form content type of libcurl's own, and no 100-continue round trip.
  if (!has_content_type) t->slist = curl_slist_append(t->slist, "Content-Type:");
  t->slist = curl_slist_append(t->slist, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->slist);

  if (method == "GET" && !body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (body && body->size() < kInlineBodyLimit) {
    // A small body goes out in one write with the request head; it stays
    // until the transfer ends.
    t->body = std::move(*body);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
  } else if (body) {
    // A larger one is read through callbacks, so that it can be freed
    // before the transfer ends.
    t->body = std::move(*body);
    t->body_by_callback = true;
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &read_cb);
    curl_easy_setopt(e, CURLOPT_READDATA, t.get());
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &seek_cb);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, t.get());
  } else if (method == "POST") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  }

  HeadOutcome head = co_await async_head(t, core_, asio::use_awaitable);
  if (!head.ok) co_return Error(std::move(head.error));
  ResponseHead r;
  r.status = head.status;
  r.headers = std::move(head.headers);
  r.body = std::make_unique<ResponseChunks>(t);
  co_return r;
}

}  // namespace qs::aiproxy
