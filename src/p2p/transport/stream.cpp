// Streams: moving bytes between callers' buffers and the send and
// receive buffers, and the public Stream operations.
#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "p2p/transport/connection.hpp"
#include "p2p/transport/endpoint.hpp"
#include "p2p/transport/stream.hpp"

namespace qs::p2p {

using Core = Connection::Core;

// Copies across chunk borders and uses rx_front to remember how far the first chunk has been read.
// With 100 bytes left in the front chunk, 500 in the next and room for 300 in buf, it copies 100,
// drops the first chunk, copies 200 and leaves rx_front at 200. A return of 0 says nothing about
// the end of the stream, so callers look at rx_fin next, and giving flow-control credit for the
// count is also left to them.
std::size_t take_rx(Stream::State& st, std::span<std::byte> buf) {
  std::size_t n = 0;
  while (n < buf.size() && !st.rx.empty()) {
    auto& front = st.rx.front();
    const std::size_t take = std::min(front.size - st.rx_front, buf.size() - n);
    std::memcpy(buf.data() + n, front.data.get() + st.rx_front, take);
    n += take;
    st.rx_front += take;
    if (st.rx_front == front.size) {
      st.rx.pop_front();
      st.rx_front = 0;
    }
  }
  return n;
}

// The Core refers to its Connection weakly, while the handle made here holds it strongly, so an
// open stream keeps the connection object alive. If that object has already gone, the waiter gets
// an error instead of a stream.
void Connection::Core::hand_out(Waiter<Stream>& w, std::shared_ptr<Stream::State> st) {
  auto h = std::make_shared<Stream::Handle>();
  h->conn = handle.lock();
  h->st = std::move(st);
  if (!h->conn) w.complete(Error("connection closed"));
  else w.complete(Stream(h));
}

// One pass over whatever is waiting, in order: stream credit, accepts, opens, then the reads and
// writes of each stream. Waiters already done are discarded before anything is taken for them;
// otherwise a cancelled accept would swallow a stream and a cancelled read would lose bytes.
void Connection::Core::serve_streams() {
  if (extend_remote_streams > 0 && conn) {
    ngtcp2_conn_extend_max_streams_bidi(conn, extend_remote_streams);
    extend_remote_streams = 0;
  }
  // Incoming streams.
  while (!incoming.empty()) {
    while (!accept_bi_waiters.empty() && accept_bi_waiters.front()->done) accept_bi_waiters.pop_front();
    // The stream stays in incoming until someone accepts it, so the check comes before the pop.
    if (accept_bi_waiters.empty()) break;
    auto st = incoming.front();
    incoming.pop_front();
    auto w = accept_bi_waiters.front();
    accept_bi_waiters.pop_front();
    hand_out(*w, st);
  }
  // Stream opens waiting for credit.
  while (!open_bi_waiters.empty()) {
    auto w = open_bi_waiters.front();
    if (w->done) {
      open_bi_waiters.pop_front();
      continue;
    }
    std::int64_t sid = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(conn, &sid, nullptr);
    // Out of stream credit: the waiter is still at the front of the queue, so a later pass tries
    // it again and opens are served in the order they were asked for.
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) break;
    open_bi_waiters.pop_front();
    if (rv != 0) {
      w->complete(Error(fmt::format("opening a stream: {}", ngtcp2_strerror(rv))));
      continue;
    }
    auto st = std::make_shared<Stream::State>();
    st->id = sid;
    // QUIC has no message for opening a stream; the peer learns of it from the first frame that
    // carries its id.
    st->announce = true;
    streams[sid] = st;
    hand_out(*w, st);
  }
  // Erasing from streams inside the loop would invalidate its iterator, so finished ids are
  // collected and removed afterwards.
  std::vector<std::int64_t> gone;
  for (auto& [sid, stp] : streams) {
    auto& st = *stp;
    // Reads.
    if (st.reader && st.reader->done) st.reader.reset();
    if (st.reader) {
      // Buffered bytes come first, then the end of the stream, then an error, so data that arrived
      // before either of those is still delivered. A read completes with whatever is there and
      // does not wait to fill its buffer.
      const std::size_t n = take_rx(st, st.read_buf);
      if (n > 0) {
        // A stream the stack is done with takes no more credit, but the
        // connection's credit comes back whenever its bytes are read.
        if (!st.closed) ngtcp2_conn_extend_max_stream_offset(conn, sid, n);
        ngtcp2_conn_extend_max_offset(conn, n);
        // The slot is emptied before the waiter completes, so that a following read finds no other
        // one pending.
        auto w = std::move(st.reader);
        w->complete(n);
      } else if (st.rx_fin) {
        auto w = std::move(st.reader);
        w->complete(std::size_t{0});
      } else if (st.rx_error) {
        auto w = std::move(st.reader);
        w->complete(Error(*st.rx_error));
      }
    }
    // Writes: copy into the send buffer while there is room.
    if (st.writer && st.writer->done) st.writer.reset();
    if (st.writer) {
      if (st.tx_error) {
        auto w = std::move(st.writer);
        w->complete(Error(*st.tx_error));
      } else {
        // Room is counted in bytes not yet acknowledged, since tx_buffered runs from tx_base to
        // tx_end. A write that does not fit keeps its waiter and the remainder in write_rest, and
        // a later pass goes on from there.
        const std::size_t limit = st.unlimited ? SIZE_MAX : kSendBufferLimit;
        while (!st.write_rest.empty() && st.tx_buffered() < limit) {
          if (st.tx.empty() || st.tx.back().size == kChunkSize) {
            st.tx.push_back(Stream::State::new_chunk());
          }
          auto& ch = st.tx.back();
          // If kChunkSize were 16, with 10 bytes used in the last chunk, 30 left to write and room
          // for 12, the first turn takes 6 and fills the chunk, the next takes 6 into a new one,
          // and 18 bytes stay in write_rest.
          const std::size_t take = std::min({kChunkSize - ch.size, st.write_rest.size(), limit - st.tx_buffered()});
          std::memcpy(ch.data.get() + ch.size, st.write_rest.data(), take);
          ch.size += take;
          st.tx_end += take;
          st.write_rest = st.write_rest.subspan(take);
        }
        // A write succeeds once its last byte is copied, not when it is sent or acknowledged. An
        // empty write therefore succeeds at once.
        if (st.write_rest.empty()) {
          auto w = std::move(st.writer);
          w->complete(std::monostate{});
        }
      }
    }
    if (st.released && st.closed) gone.push_back(sid);
  }
  for (auto sid : gone) streams.erase(sid);
}

// The handle may be dropped on any thread, so the destructor only posts; the stream's state is
// changed in the shard's task.
Stream::Handle::~Handle() {
  if (!conn) return;
  auto c = conn->core_;
  auto s = st;
  // The connection handle goes with the posted task so that its own close
  // comes after the stream's release.
  c->shard->post([c, s, keep = std::move(conn)] {
    s->released = true;
    const bool live = c->conn && c->phase != Core::Phase::Gone && c->phase != Core::Phase::Closing;
    if (live && !s->closed) {
      // Without a finish both directions are aborted. After a finish only reading is stopped, so
      // that written bytes and the end mark can still go out, and if the peer's end has arrived
      // too there is nothing to stop.
      if (!s->fin_wanted) {
        ngtcp2_conn_shutdown_stream(c->conn, s->id, 0);
      } else if (!s->rx_fin) {
        ngtcp2_conn_shutdown_stream_read(c->conn, s->id, 0);
      }
    }
    // Credit for bytes nobody will read: the stream's while it lasts, the
    // connection's in any case.
    std::size_t unread = 0;
    // Chunks of 1000 and 500 bytes with 200 already read give 1300. With rx empty, rx_front is 0
    // because take_rx resets it at each pop, so the subtraction cannot wrap.
    for (auto& b : s->rx) unread += b.size;
    unread -= s->rx_front;
    s->rx.clear();
    s->rx_front = 0;
    if (live && unread > 0) {
      if (!s->closed) ngtcp2_conn_extend_max_stream_offset(c->conn, s->id, unread);
      ngtcp2_conn_extend_max_offset(c->conn, unread);
    }
    // If the stack still uses the stream, the entry stays, and serve_streams removes it once
    // closed is set as well.
    if (s->closed) c->streams.erase(s->id);
    if (live) c->service();
  });
}

std::int64_t Stream::id() const { return h_ ? h_->st->id : -1; }

asio::awaitable<Result<std::size_t>> Stream::read(std::span<std::byte> buf) {
  if (!h_) co_return Error("stream is not open");
  if (buf.empty()) co_return std::size_t{0};
  auto h = h_;
  // The operation keeps the caller's span, not a copy, so the memory must stay valid until the
  // read completes or is cancelled; cancelling empties read_buf.
  auto op = h->conn->core_->shard->run<std::size_t>([h, buf](auto w) {
    auto& st = *h->st;
    if (st.reader && !st.reader->done) {
      w->complete(Error("another read is already pending on this stream"));
      return;
    }
    auto& core = *h->conn->core_;
    if (core.phase == Core::Phase::Gone || core.phase == Core::Phase::Closing) {
      // The connection has ended: hand out what arrived before.
      const std::size_t n = take_rx(st, buf);
      if (n > 0) w->complete(n);
      else if (st.rx_fin) w->complete(std::size_t{0});
      else w->complete(Error(st.rx_error ? *st.rx_error : core.closed_text()));
      return;
    }
    st.reader = w;
    st.read_buf = buf;
    w->on_cancel = [h] { h->st->read_buf = {}; };
    core.service();
  });
  co_return co_await std::move(op);
}

namespace {

// Why the sending side cannot take another write or the finish, if so.
std::optional<std::string> write_refusal(const Stream::State& st, const Core& core) {
  if (st.writer && !st.writer->done) return "another write is already pending on this stream";
  if (st.fin_wanted) return "stream already finished";
  if (st.tx_error) return *st.tx_error;
  if (core.phase != Core::Phase::Ready) return core.closed_text();
  return std::nullopt;
}

Result<void> void_result(Result<std::monostate> r) {
  if (!r) return std::move(r).error();
  return ok();
}

}  // namespace

asio::awaitable<Result<void>> Stream::write_all(std::span<const std::byte> data) {
  if (!h_) co_return Error("stream is not open");
  auto h = h_;
  auto op = h->conn->core_->shard->run<std::monostate>([h, data](auto w) {
    auto& st = *h->st;
    auto& core = *h->conn->core_;
    if (auto no = write_refusal(st, core)) {
      w->complete(Error(*no));
      return;
    }
    st.writer = w;
    st.write_rest = data;
    w->on_cancel = [h] { h->st->write_rest = {}; };
    core.service();
  });
  co_return void_result(co_await std::move(op));
}

asio::awaitable<Result<void>> Stream::finish() {
  if (!h_) co_return Error("stream is not open");
  auto h = h_;
  auto op = h->conn->core_->shard->run<std::monostate>([h](auto w) {
    auto& st = *h->st;
    auto& core = *h->conn->core_;
    if (auto no = write_refusal(st, core)) {
      w->complete(Error(*no));
      return;
    }
    // Success means the finish is recorded, not that the peer has received it. A second finish, or
    // a write after this, is refused.
    st.fin_wanted = true;
    core.service();
    w->complete(std::monostate{});
  });
  co_return void_result(co_await std::move(op));
}

// Returns before the change takes effect. The service call afterwards lets a write that was
// stopped by the limit copy the rest of its data.
void Stream::lift_send_limit() {
  if (!h_) return;
  auto h = h_;
  auto core = h->conn->core_;
  core->shard->post([h, core] {
    h->st->unlimited = true;
    if (core->phase != Core::Phase::Gone && core->phase != Core::Phase::Closing) core->service();
  });
}

}  // namespace qs::p2p
