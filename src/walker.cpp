#include "walker.hpp"

#include <netinet/in.h>

#include <array>
#include <cstring>
#include <utility>

#include <asio/ip/address_v4.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "log.hpp"
#include "process.hpp"

namespace quarnet {
namespace {

constexpr auto kTarget = log::Target::Walker;

// Family, address and port, and for IPv6 also flow information and scope:
// an answer counts only when it comes from exactly where the tracer went.
bool same_address(const udp::Endpoint& a, const udp::Endpoint& b) {
  if (!(a == b)) return false;
  if (a.protocol() != asio::ip::udp::v6()) return true;
  sockaddr_in6 x;
  sockaddr_in6 y;
  std::memcpy(&x, a.data(), sizeof x);
  std::memcpy(&y, b.data(), sizeof y);
  return x.sin6_flowinfo == y.sin6_flowinfo && x.sin6_scope_id == y.sin6_scope_id;
}

// Client mode safe reports every walk until one without new losses, the
// others only their first walk.
bool reports_every_walk(ClientMode mode) { return mode == ClientMode::Safe; }

std::uint64_t nanoseconds_between(std::chrono::steady_clock::time_point from,
                                  std::chrono::steady_clock::time_point to) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count());
}

// Out of line, so that the event is not kept in the walker's frame.
[[gnu::noinline]] void log_start(runtime::TaskId id, std::uint64_t key) {
  log::Event(kTarget, log::Level::Debug).message("Starting walker id {}", id).u64("key", key).emit();
}

// After a send or receive that failed, the rest of the tracer's second
// passes before the walker goes on: one attempt a second per walker, as for
// a tracer that gets no answer, instead of a flood of tracers and error lines
// aimed at the very firewall under test. The tracer is settled (neither
// received nor lost), so whatever arrives meanwhile is dropped unlogged,
// beyond the DEBUG line for a datagram.
asio::awaitable<void> wait_out(udp::Socket& socket, std::span<std::uint8_t, Tracer::kSize> buffer,
                               udp::Deadline deadline) {
  for (;;) {
    const udp::ReceiveResult result = co_await socket.receive_from(buffer, deadline);
    if (std::holds_alternative<udp::TimedOut>(result)) co_return;
    if (const auto* datagram = std::get_if<udp::Datagram>(&result)) {
      QN_DEBUG(kTarget, "Ignoring response from {}", datagram->source);
    }
  }
}

// check_tracer, with the ERROR event of a failed check. Out of line, so that
// the check is not kept in the receiving coroutine's frame.
[[gnu::noinline]] bool is_the_answer(std::uint64_t seq, std::uint64_t key, std::uint64_t payload,
                                     std::span<const std::uint8_t> buffer, std::size_t received) {
  const TracerCheck check = check_tracer(seq, key, payload, buffer, received);
  if (!check) QN_ERROR(kTarget, "{}", check);
  return static_cast<bool>(check);
}

// The answer to the tracer in flight: from exactly where it went, and passing
// check_tracer. Anything else is logged and the wait goes on.
class Answer final : public udp::Filter {
 public:
  explicit Answer(const Tracer& tracer) : tracer_(tracer) {}
  void expect_from(const udp::Endpoint& target) { target_ = &target; }

  bool wanted(const udp::Datagram& datagram, std::span<const std::uint8_t> buffer) override {
    if (!same_address(datagram.source, *target_)) {
      QN_DEBUG(kTarget, "Ignoring response from {}", datagram.source);
      return false;
    }
    return is_the_answer(tracer_.seq, tracer_.key, tracer_.payload, buffer, datagram.size);
  }

 private:
  const Tracer& tracer_;
  const udp::Endpoint* target_ = nullptr;
};

// A walker with nothing to walk has nothing more to do, but it must hold on
// to its socket and counters until the process ends, without busying a thread.
asio::awaitable<void> idle_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::hours(24));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// The helpers below are coroutines of their own, although run_walker could do
// their work itself: a coroutine frame keeps every local and temporary of
// every wait in it for the coroutine's whole life, and run_walker lives as
// long as the process, thousands of times over. Theirs last one step.

// Walker `id`'s socket, bound to 0.0.0.0:0; the process ends when it cannot be.
asio::awaitable<udp::Socket> bind_walker_socket(runtime::TaskId id) {
  auto bound = udp::Socket::bind(co_await asio::this_coro::executor,
                                 udp::Endpoint(asio::ip::address_v4::any(), 0));
  if (auto* error = std::get_if<udp::Error>(&bound)) {
    QN_ERROR(kTarget, "Walker unable to bind socket: {}", *error);
    exit_process(1);
  }
  udp::Socket socket = std::move(std::get<udp::Socket>(bound));
  QN_DEBUG(kTarget, "Walker {} bind: {}", id, socket.debug());
  co_return socket;
}

// Counts the tracer that left, or logs why it did not; false when it did not.
bool settle_send(const std::optional<udp::Error>& error, const udp::Endpoint& target, std::size_t size,
                 WalkerCounters& counters, runtime::TaskId id) {
  if (error) {
    QN_ERROR(kTarget, "Walker {} send_to() error: {}", id, *error);
    return false;
  }
  QN_DEBUG(kTarget, "Walker {} sent tracer to {} {} bytes", id, target, size);
  increment(counters.pkts_sent);
  return true;
}

// Sends the encoded tracer and counts it; false when the send failed.
asio::awaitable<bool> send_tracer(udp::Socket& socket, std::span<const std::uint8_t, Tracer::kSize> buffer,
                                  const udp::Endpoint& target, WalkerCounters& counters, runtime::TaskId id) {
  const std::optional<udp::Error> error = co_await socket.send_to(buffer, target);
  co_return settle_send(error, target, buffer.size(), counters, id);
}

// The same when the send ends at once, as most do, in the walker's own step;
// empty when it has to wait, for send_tracer.
std::optional<bool> try_send_tracer(udp::Socket& socket, std::span<const std::uint8_t, Tracer::kSize> buffer,
                                    const udp::Endpoint& target, WalkerCounters& counters, runtime::TaskId id) {
  const udp::SendAttempt now = socket.try_send_to(buffer, target);
  if (!now.finished) return std::nullopt;
  return settle_send(now.error, target, buffer.size(), counters, id);
}

// What a walk's end reports, as the client mode asks. A report nobody can
// take any more changes nothing: the walker walks on. Gives whether the next
// walk's end is reported too.
asio::awaitable<bool> report_walk(Sender<WalkerMessage>& sender, const WalkerCounters& counters, bool every_walk,
                                  std::uint64_t& last_lost, std::chrono::steady_clock::time_point& walk_start) {
  const auto walk_end = std::chrono::steady_clock::now();
  const std::uint64_t elapsed_ns = nanoseconds_between(walk_start, walk_end);
  if (!every_walk) {
    co_await sender.send(FirstWalk{elapsed_ns});
    co_return false;
  }
  const std::uint64_t lost = read_counter(counters.pkts_lost);
  const std::uint64_t drops = lost - last_lost;
  co_await sender.send(WalkResult{elapsed_ns, drops});
  if (drops == 0) co_return false;
  last_lost = lost;
  walk_start = walk_end;
  co_return true;
}

}  // namespace

asio::awaitable<udp::ReceiveResult> receive_tracer(udp::Socket& socket, const udp::Endpoint& target,
                                                   std::span<std::uint8_t, Tracer::kSize> buffer,
                                                   std::uint64_t seq, std::uint64_t key,
                                                   std::uint64_t payload,
                                                   std::chrono::steady_clock::duration timeout) {
  const Tracer tracer{.seq = seq, .key = key, .payload = payload};
  Answer answer(tracer);
  answer.expect_from(target);
  // Fixed for this tracer: stray or wrong datagrams never extend the wait.
  co_return co_await socket.receive_from(buffer, std::chrono::steady_clock::now() + timeout, &answer);
}

asio::awaitable<void> run_walker(TargetList targets, std::uint64_t key,
                                 std::shared_ptr<WalkerCounters> counters, Sender<WalkerMessage> sender,
                                 ClientMode client_mode, runtime::TaskId id) {
  if (log::enabled(kTarget, log::Level::Debug)) log_start(id, key);
  udp::Socket socket = co_await bind_walker_socket(id);

  Tracer tracer{.seq = 0, .key = key};
  randomize_payload(tracer);
  Answer answer(tracer);
  std::array<std::uint8_t, Tracer::kSize> send_buffer{};
  std::array<std::uint8_t, Tracer::kSize> receive_buffer{};
  const bool every_walk = reports_every_walk(client_mode);
  bool reporting = true;
  std::uint64_t last_lost = 0;
  auto walk_start = std::chrono::steady_clock::now();

  for (;;) {
    for (const udp::Endpoint& target : *targets) {
      // Every attempt takes a new number, so a late answer to an earlier
      // tracer can never pass for the answer to this one.
      ++tracer.seq;
      tracer.encode(send_buffer);
      // Fixed for this tracer: stray or wrong datagrams never extend the wait.
      udp::Deadline deadline;
      const std::optional<bool> sent_now = try_send_tracer(socket, send_buffer, target, *counters, id);
      if (sent_now ? *sent_now : co_await send_tracer(socket, send_buffer, target, *counters, id)) {
        deadline = std::chrono::steady_clock::now() + kReplyTimeout;
        answer.expect_from(target);
        // In steps rather than receive_from: no coroutine frame per tracer.
        socket.begin_receive(receive_buffer, deadline, &answer);
        while (!socket.receive_done()) {
          // Named, not a temporary (see runtime.hpp).
          auto wait = socket.wait_receive<void>();
          co_await std::move(wait);
        }
        const udp::ReceiveResult result = socket.receive_result();
        if (const auto* echo = std::get_if<udp::Datagram>(&result)) {
          QN_DEBUG(kTarget, "Tracer received, len: {} src: {}", echo->size, echo->source);
          increment(counters->pkts_rcvd);
          continue;
        }
        if (std::holds_alternative<udp::TimedOut>(result)) {
          QN_DEBUG(kTarget, "Walker {} timeout on {}", id, target);
          increment(counters->pkts_lost);
          continue;
        }
        QN_ERROR(kTarget, "Walker {} receive error: {}", id, std::get<udp::Error>(result));
      } else {
        deadline = std::chrono::steady_clock::now() + kReplyTimeout;
      }
      co_await wait_out(socket, receive_buffer, deadline);
    }

    if (reporting) reporting = co_await report_walk(sender, *counters, every_walk, last_lost, walk_start);
    if (targets->empty()) co_await idle_forever();
  }
}

}  // namespace quarnet
