#pragma once
// A walker: one client session. It owns one unconnected IPv4 UDP socket and
// walks the shared target list without end, one tracer in flight: send to an
// address, wait up to one second for the matching echo, count what happened,
// go on to the next address. A tracer whose send or receive fails is logged
// once and counts neither as received nor as lost, and the walker waits out
// its second before the next address: a port that refuses sees one tracer a
// second from each walker, not a flood. It reports the end of its walks to
// run_client as WalkerMessage values, as the client mode asks.
//
// Started by run_client (one task per session) after its counter record was
// registered with the walker aggregator; it never returns. Its only way of
// ending the process is a socket it cannot bind (exit code 1).
//
// Per tracer nothing is allocated and nothing is locked: one encode buffer,
// one receive buffer, the target list shared read-only, one atomic increment
// per counted event, log arguments formatted only for events that pass.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "modes.hpp"
#include "channel.hpp"
#include "counters.hpp"
#include "runtime.hpp"
#include "tracer.hpp"
#include "udp.hpp"

namespace quarnet {

// The end of a walker's first walk (client modes parallel and sequential).
struct FirstWalk {
  std::uint64_t elapsed_ns = 0;
  bool operator==(const FirstWalk&) const = default;
};

// The end of one walk in client mode safe; sent until a walk has no drops.
struct WalkResult {
  std::uint64_t elapsed_ns = 0;
  std::uint64_t drops = 0;  // tracers of this walk whose deadline passed
  bool operator==(const WalkResult&) const = default;
};

using WalkerMessage = std::variant<FirstWalk, WalkResult>;

using TargetList = std::shared_ptr<const std::vector<udp::Endpoint>>;

// How long a walker waits for the answer to one tracer.
inline constexpr std::chrono::seconds kReplyTimeout{1};

// Runs the walker `id` (its task's id) until the process ends. An empty
// target list gives one report, then the walker idles.
asio::awaitable<void> run_walker(TargetList targets, std::uint64_t key,
                                 std::shared_ptr<WalkerCounters> counters, Sender<WalkerMessage> sender,
                                 ClientMode client_mode, runtime::TaskId id);

// Waits for the answer to the tracer just sent to `target`: a datagram from
// exactly that address that passes check_tracer. Datagrams from elsewhere
// and wrong answers are logged and the wait goes on, until the deadline of
// now + `timeout`, which nothing moves. Gives the answer (Datagram), TimedOut,
// or the receive's Error (a datagram longer than `buffer` among them).
asio::awaitable<udp::ReceiveResult> receive_tracer(udp::Socket& socket, const udp::Endpoint& target,
                                                   std::span<std::uint8_t, Tracer::kSize> buffer,
                                                   std::uint64_t seq, std::uint64_t key,
                                                   std::uint64_t payload,
                                                   std::chrono::steady_clock::duration timeout);

}  // namespace quarnet
