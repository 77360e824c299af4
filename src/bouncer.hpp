#pragma once
// A bouncer: one task that serves one UDP port of the server's range for as
// long as the process runs. It answers every valid tracer (28 bytes, the
// server's key) with bytes 0..23 unchanged and the range's first and last
// port, answers nothing else, and counts every datagram and every network
// error into its own BouncerCounters, which the bouncer aggregator sums.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "counters.hpp"
#include "runtime.hpp"

namespace quarnet {

// Binds `listen_text` ("host:port"); a failure to bind ends the whole process
// with exit code 1. Then, turn by turn, takes what is queued at its port in
// one batch (up to kBouncerBatch datagrams and receive errors) and answers
// the batch's valid tracers in receive order, in as few sends as it can; the
// next receive starts only once every answer of the batch has been sent or
// has failed. Never returns. `id` is the task's own id, printed in every
// event.
//
// Counting per datagram of a batch, in receive order: pkts_rcvd for every
// datagram a receive delivered, then decode_error (not 28 bytes) or
// invalid_key. A failed receive (a datagram longer than 28 bytes included)
// counts only in its class: icmp_*_unreachable or recv_error. Then for each
// answer, in the same order, the class of a failed send and pkts_sent after
// every attempt. So pkts_sent never runs ahead of pkts_rcvd - decode_error -
// invalid_key. The events are those of one datagram at a time; only a failed
// send's event comes after the receive events of the rest of its batch.
// A listen text that is no literal address is resolved on `blocking`.
// Busy bouncers hold a few to a hundred tracers at once. A batch takes about
// 240 bytes a datagram (7.5 KiB at 32), held only from the receive that
// filled it until its answers are out and shared by the bouncers of a
// thread, so it is paid per busy bouncer, not per port. Measured with 1024
// walkers on 64 ports, 16, 32 and 64 take 0.58, 0.53 and 0.48 system calls a
// round trip: 64 would double the memory for a tenth fewer.
inline constexpr std::size_t kBouncerBatch = 32;

asio::awaitable<void> run_bouncer(std::string listen_text, std::uint64_t key,
                                  std::shared_ptr<BouncerCounters> counters, std::uint16_t first_port,
                                  std::uint16_t last_port, runtime::TaskId id, runtime::Blocking blocking);

}  // namespace quarnet
