#include "bouncer.hpp"

#include <array>
#include <vector>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include <asio/this_coro.hpp>

#include "log.hpp"
#include "process.hpp"
#include "tracer.hpp"
#include "udp.hpp"

namespace quarnet {
namespace {

constexpr auto kTarget = log::Target::Bouncer;

// Walkers that start together stay in step and reach the same bouncer at
// once, one tracer in flight per walker, each holding about a kilobyte of
// kernel buffer while it waits. The default buffer takes a couple of hundred
// and the kernel drops the rest, which the client would count as losses; this
// one takes tens of thousands. It costs memory only while datagrams wait.
constexpr int kReceiveBuffer = 16 * 1024 * 1024;

// Out of line, so that the event is not kept in the bouncer's frame.
[[gnu::noinline]] void log_start(runtime::TaskId id, const std::string& listen_text) {
  log::Event(kTarget, log::Level::Debug)
      .message("Starting bouncer id {}", id)
      .text("listen_addr", listen_text)
      .emit();
}

// One failed receive or send, counted in its class; `operation` names the
// call in the event ("recv_from" or "send_to") and `other` is the counter of
// the unclassified errors on that side. The event comes before the counter,
// so a report line never shows an error that no event has explained yet.
void count_error(runtime::TaskId id, std::string_view operation, const udp::Error& error,
                 Counter& other, BouncerCounters& counters) {
  switch (error.error_class()) {
    case udp::ErrorClass::PortUnreachable:
      QN_DEBUG(kTarget, "Bouncer id {} port unreachable on {}(): {}", id, operation, error);
      increment(counters.icmp_port_unreachable);
      break;
    case udp::ErrorClass::HostUnreachable:
      QN_DEBUG(kTarget, "Bouncer id {} host unreachable on {}(): {}", id, operation, error);
      increment(counters.icmp_host_unreachable);
      break;
    case udp::ErrorClass::NetworkUnreachable:
      QN_DEBUG(kTarget, "Bouncer id {} network unreachable on {}(): {}", id, operation, error);
      increment(counters.icmp_network_unreachable);
      break;
    case udp::ErrorClass::Other:
      QN_ERROR(kTarget, "Bouncer id {} error on {}(): {}", id, operation, error);
      increment(other);
      break;
  }
}

// What one turn of a bouncer works in: the datagrams it took and its answers.
struct Turn {
  udp::Batch<kBouncerBatch, Tracer::kSize> batch;
  std::array<std::uint8_t, kBouncerBatch * Tracer::kSize> answers;
  std::array<udp::Outgoing, kBouncerBatch> outgoing;
};

// A bouncer holds a turn's memory only from the receive that found datagrams
// until its answers are out, so the bouncers of a thread share what they hold
// at once (one, short of sends that had to wait) instead of keeping a batch
// per port: a server of many mostly idle ports stays small. Spare turns stay
// with the thread that gave them back.
class TurnMemory final : public udp::BatchMemory {
 public:
  TurnMemory() = default;
  TurnMemory(const TurnMemory&) = delete;
  TurnMemory& operator=(const TurnMemory&) = delete;
  ~TurnMemory() { give_back(); }

  udp::BatchRef take() override {
    if (!held_) {
      auto& spare = spares();
      if (spare.empty()) {
        held_ = std::make_unique<Turn>();
      } else {
        held_ = std::move(spare.back());
        spare.pop_back();
      }
    }
    return held_->batch.ref();
  }
  void give_back() override {
    if (held_) spares().push_back(std::move(held_));
  }
  Turn& held() { return *held_; }

 private:
  static std::vector<std::unique_ptr<Turn>>& spares() {
    thread_local std::vector<std::unique_ptr<Turn>> spare;
    return spare;
  }
  std::unique_ptr<Turn> held_;
};

}  // namespace

asio::awaitable<void> run_bouncer(std::string listen_text, std::uint64_t key,
                                  std::shared_ptr<BouncerCounters> counters, std::uint16_t first_port,
                                  std::uint16_t last_port, runtime::TaskId id, runtime::Blocking blocking) {
  if (log::enabled(kTarget, log::Level::Debug)) log_start(id, listen_text);

  auto bound = co_await udp::bind_text(co_await asio::this_coro::executor, std::move(blocking), listen_text,
                                       kReceiveBuffer);
  if (auto* error = std::get_if<udp::Error>(&bound)) {
    QN_ERROR(kTarget, "Bouncer id {} failed to listen on {}, error: {}", id, listen_text, *error);
    // One port missing would leave a range that walkers cannot tell from a
    // firewall's drops: the whole server stops instead.
    exit_process(1);
  }
  udp::Socket socket = std::move(std::get<udp::Socket>(bound));

  TurnMemory turn;
  BouncerCounters& counts = *counters;

  for (;;) {
    const std::size_t received = co_await socket.receive_batch(turn);
    const udp::BatchRef batch = turn.held().batch.ref();
    std::size_t answers = 0;
    for (std::size_t i = 0; i < received; ++i) {
      const auto* datagram = std::get_if<udp::Datagram>(&batch.entries[i]);
      if (datagram == nullptr) {
        count_error(id, "recv_from", std::get<udp::Error>(batch.entries[i]), counts.recv_error, counts);
        continue;
      }
      increment(counts.pkts_rcvd);

      DecodeResult tracer = Tracer::decode(batch.buffer(i).first(datagram->size));
      if (!tracer) {
        QN_ERROR(kTarget, "Bouncer id {} deserialization failed on packet from {}, error: {}", id,
                 datagram->source, tracer.error());
        increment(counts.decode_error);
        continue;
      }
      if (tracer->key != key) {
        QN_DEBUG(kTarget, "Bouncer id {} invalid key {} expected key {}", id, tracer->key, key);
        increment(counts.invalid_key);
        continue;
      }

      // The client matches its answer on bytes 0..23; only the range is ours.
      tracer->first_port = first_port;
      tracer->last_port = last_port;
      const std::span<std::uint8_t, Tracer::kSize> answer(turn.held().answers.data() + answers * Tracer::kSize,
                                                         Tracer::kSize);
      tracer->encode(answer);
      turn.held().outgoing[answers] = udp::Outgoing{answer, &datagram->source};
      ++answers;
    }

    // Every attempt counts once, a failure in its class too, and the rest of
    // the batch goes on after it.
    for (std::size_t next = 0; next < answers;) {
      const udp::BatchSent result =
          co_await socket.send_batch(std::span<const udp::Outgoing>(turn.held().outgoing).subspan(next, answers - next),
                                     batch);
      add(counts.pkts_sent, result.sent);
      next += result.sent;
      if (result.error) {
        count_error(id, "send_to", *result.error, counts.send_error, counts);
        increment(counts.pkts_sent);
        ++next;
      }
    }
    turn.give_back();
  }
}

}  // namespace quarnet
