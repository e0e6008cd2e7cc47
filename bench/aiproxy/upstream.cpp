// A small, fast HTTP/1.1 upstream for the AI proxy benchmark: one thread per
// connection, keep-alive. Paths:
//   anything        a fixed JSON answer
//   ...slow...      (in the request line) a chunked body of one small chunk per second, 60 chunks
//   ...delay...     (in the request line) the fixed answer after 25 ms, so requests stay in flight
// Usage: aiproxy_bench_upstream PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// A single send may take only part of the string, so the loop resumes at off until everything is
// out. MSG_NOSIGNAL turns a closed peer into a false result instead of a signal.
bool send_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Answers requests on one connection until the peer closes or a send fails. The caller owns fd and
// closes it after the return.
void serve(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string body = R"({"models":[{"slug":"bench"}]})";
  const std::string answer = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nx-request-id: bench\r\n"
                             "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string buf;
  char tmp[65536];
  for (;;) {
    std::size_t end;
    // The buffer is searched before receiving, because bytes left from the previous round may
    // already hold a whole head.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    std::string head = buf.substr(0, end);
    std::size_t length = 0;
    // The leading line break ties the match to the start of a field name, so x-content-length is
    // not taken for it. A head with neither spelling counts as having no body.
    for (const char* key : {"\r\ncontent-length:", "\r\nContent-Length:"}) {
      auto p = head.find(key);
      if (p != std::string::npos) length = std::strtoul(head.c_str() + p + std::string(key).size(), nullptr, 10);
    }
    while (buf.size() < end + 4 + length) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    // Drops the head, its 4-byte terminator and the body. With end at 100 and a length of 20 that
    // is 124 bytes; anything beyond is the next request and stays.
    buf.erase(0, end + 4 + length);
    auto line_end = head.find("\r\n");
    if (head.substr(0, line_end).find("slow") != std::string::npos) {
      if (!send_all(fd, "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n"))
        return;
      // Chunk sizes are hexadecimal: 10 means the 16 bytes of the data line and its two newlines.
      for (int i = 0; i < 60; ++i) {
        if (!send_all(fd, "10\r\ndata: tick....\n\n\r\n")) return;
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
      // The zero-size chunk ends the body, so the connection can carry another request.
      if (!send_all(fd, "0\r\n\r\n")) return;
    } else {
      if (head.substr(0, line_end).find("delay") != std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      if (!send_all(fd, answer)) return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<unsigned short>(std::atoi(argv[1])));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1024) != 0) {
    std::perror("bind");
    return 1;
  }
  std::printf("listening\n");
  // Without the flush the line could sit in the buffer when stdout is a pipe, hiding readiness
  // from whoever waits for it.
  std::fflush(stdout);
  for (;;) {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) continue;
    std::thread([c] {
      serve(c);
      ::close(c);
    }).detach();
  }
}
