// A stream's buffers and waiting operations, shared by the connection
// (on the endpoint's thread) and the public Stream handles.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "p2p/transport/common.hpp"

namespace qs::p2p {

struct Stream::State {
  std::int64_t id = -1;
  // Storage of kChunkSize bytes, recycled through a small per-thread pool:
  // fresh allocations at this rate cost more in page faults than copying.
  struct ChunkPool {
    std::vector<std::uint8_t*> free;
    ~ChunkPool() {
      for (auto* p : free) delete[] p;
    }
  };
  static ChunkPool& pool() {
    thread_local ChunkPool p;
    return p;
  }
  struct ChunkFree {
    void operator()(std::uint8_t* p) const {
      auto& pl = pool();
      if (pl.free.size() < 128) pl.free.push_back(p);
      else delete[] p;
    }
  };
  struct Chunk {
    std::unique_ptr<std::uint8_t[], ChunkFree> data;
    std::size_t size = 0;
  };
  static Chunk new_chunk() {
    auto& pl = pool();
    std::uint8_t* p;
    if (!pl.free.empty()) {
      p = pl.free.back();
      pl.free.pop_back();
    } else {
      p = new std::uint8_t[kChunkSize];
    }
    return {std::unique_ptr<std::uint8_t[], ChunkFree>(p), 0};
  }
  // Received, not yet read, in chunks of kChunkSize.
  std::deque<Chunk> rx;
  std::size_t rx_front = 0;  // consumed bytes of rx.front()
  bool rx_fin = false;
  std::optional<std::string> rx_error;
  WaiterPtr<std::size_t> reader;
  std::span<std::byte> read_buf;

  // Written: chunks that stay in place until acknowledged.
  std::deque<Chunk> tx;
  std::uint64_t tx_base = 0;   // stream offset of tx.front()
  std::uint64_t tx_end = 0;    // stream offset after the last byte written
  std::uint64_t tx_sent = 0;   // offset up to which bytes went out once
  bool fin_wanted = false;
  bool fin_sent = false;
  bool announce = false;   // opened here, the peer not yet told
  bool unlimited = false;  // writes are taken whole (lift_send_limit)
  std::optional<std::string> tx_error;
  WaiterPtr<std::monostate> writer;
  std::span<const std::byte> write_rest;

  bool closed = false;     // the stack is done with it
  bool released = false;   // no handle left
  bool incoming = false;

  std::size_t tx_buffered() const { return static_cast<std::size_t>(tx_end - tx_base); }
  bool tx_pending() const { return tx_sent < tx_end || (fin_wanted && !fin_sent); }
};

struct Stream::Handle {
  std::shared_ptr<Connection> conn;
  std::shared_ptr<Stream::State> st;
  ~Handle();
};

// Moves buffered incoming bytes into `buf`; returns the count.
std::size_t take_rx(Stream::State& st, std::span<std::byte> buf);

}  // namespace qs::p2p
