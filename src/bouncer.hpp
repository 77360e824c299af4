#pragma once
// A bouncer: one task that serves one UDP port of the server's range for as
// long as the process runs. It answers every valid tracer (28 bytes, the
// server's key) with bytes 0..23 unchanged and the range's first and last
// port, answers nothing else, and counts every datagram and every network
// error into its own BouncerCounters, which the bouncer aggregator sums.
#include <cstdint>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "counters.hpp"
#include "runtime.hpp"

namespace quarnet {

// Binds `listen_text` ("host:port"); a failure to bind ends the whole process
// with exit code 1. Then takes one datagram at a time (the next receive
// starts only once the answer's send has completed or failed) and never
// returns. `id` is the task's own id, printed in every event.
//
// Counting per datagram, in this order: pkts_rcvd for every datagram a
// receive delivered, then decode_error (not 28 bytes) or invalid_key or, for
// an answer, the class of a failed send and pkts_sent after every attempt.
// A failed receive (a datagram longer than 28 bytes included) counts only in
// its class: icmp_*_unreachable or recv_error.
// A listen text that is no literal address is resolved on `blocking`.
asio::awaitable<void> run_bouncer(std::string listen_text, std::uint64_t key,
                                  std::shared_ptr<BouncerCounters> counters, std::uint16_t first_port,
                                  std::uint16_t last_port, runtime::TaskId id, runtime::Blocking blocking);

}  // namespace quarnet
