#pragma once
// The counter records of one session: written only by the session's own task,
// read by the aggregator of its role, both without locks. Shared through
// std::shared_ptr; a record is never reset and lives until the process ends.
//
// Each record is cache-line aligned (and so padded to whole lines) so that two
// sessions on two threads never write into the same line. No other data is
// published through a counter, so relaxed ordering is all either side needs.
#include <atomic>
#include <cstdint>

namespace quarnet {

using Counter = std::atomic<std::uint64_t>;
static_assert(Counter::is_always_lock_free, "counting must never take a lock");

struct alignas(64) WalkerCounters {
  Counter pkts_sent{0};
  Counter pkts_rcvd{0};
  Counter pkts_lost{0};
};

struct alignas(64) BouncerCounters {
  Counter pkts_rcvd{0};
  Counter pkts_sent{0};
  Counter invalid_key{0};
  Counter decode_error{0};
  Counter recv_error{0};
  Counter send_error{0};
  Counter icmp_port_unreachable{0};
  Counter icmp_host_unreachable{0};
  Counter icmp_network_unreachable{0};
};

// One event counted; wraps to 0 after 2^64 - 1.
inline void increment(Counter& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

// `n` events counted at once.
inline void add(Counter& counter, std::uint64_t n) { counter.fetch_add(n, std::memory_order_relaxed); }

inline std::uint64_t read_counter(const Counter& counter) {
  return counter.load(std::memory_order_relaxed);
}

}  // namespace quarnet
