#include "probe.hpp"

#include <array>
#include <chrono>
#include <variant>

#include <asio/ip/address_v4.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "log.hpp"
#include "process.hpp"
#include "runtime.hpp"
#include "tracer.hpp"
#include "udp.hpp"

namespace quarnet {
namespace {

constexpr auto kTarget = log::Target::Walker;
constexpr std::chrono::seconds kProbePeriod{1};

}  // namespace

asio::awaitable<std::pair<std::uint16_t, std::uint16_t>> probe_target(runtime::Blocking blocking,
                                                                      std::string target_address_text,
                                                                      std::uint64_t key) {
  QN_INFO(kTarget, "Probing target {}", target_address_text);
  const auto executor = co_await asio::this_coro::executor;

  auto bound = udp::Socket::bind(executor, udp::Endpoint(asio::ip::address_v4::any(), 0));
  if (auto* error = std::get_if<udp::Error>(&bound)) {
    QN_ERROR(kTarget, "bind() error: {}", *error);
    exit_process(1);
  }
  udp::Socket socket = std::move(std::get<udp::Socket>(bound));
  // Connected, the socket hears only the target, so answers need no address check.
  if (auto error = co_await udp::connect_text(socket, std::move(blocking), target_address_text)) {
    QN_ERROR(kTarget, "connect() error: {}", *error);
    exit_process(1);
  }

  // Every send repeats these bytes, so an answer to any earlier send of this
  // call is as good as an answer to the last one.
  Tracer probe{.seq = 0, .key = key};
  randomize_payload(probe);
  const Tracer::Bytes message = probe.encode();
  std::array<std::uint8_t, Tracer::kSize> buffer{};

  // One send per whole second since the start. A send that falls behind (a
  // failed send sleeps a second) is made up at once, keeping the schedule.
  auto next_send = std::chrono::steady_clock::now();
  asio::steady_timer pause(executor);
  for (;;) {
    if (std::chrono::steady_clock::now() >= next_send) {
      next_send += kProbePeriod;
      if (auto error = co_await socket.send(message)) {
        QN_ERROR(kTarget, "Probe error: {}", *error);
        pause.expires_after(kProbePeriod);
        co_await pause.async_wait(asio::use_awaitable);
      } else {
        QN_INFO(kTarget, "Probe sent to {} {} bytes", target_address_text, message.size());
      }
      continue;
    }

    const udp::ReceiveResult result = co_await socket.receive_from(buffer, next_send);
    if (std::holds_alternative<udp::TimedOut>(result)) continue;
    if (const auto* error = std::get_if<udp::Error>(&result)) {
      QN_ERROR(kTarget, "Probe receive error: {}", *error);
      continue;
    }
    const auto& datagram = std::get<udp::Datagram>(result);
    const DecodeResult answer = Tracer::decode(std::span(buffer).first(datagram.size));
    if (!answer) {
      QN_ERROR(kTarget, "Decode failed: {}", answer.error());
      continue;
    }
    if (answer->key != key) {
      QN_ERROR(kTarget, "Invalid key in probe resonse");
      continue;
    }
    if (answer->payload != probe.payload) {
      QN_ERROR(kTarget, "Invalid payload in probe response");
      continue;
    }
    QN_INFO(kTarget, "Probe response ports {} to {}", answer->first_port, answer->last_port);
    co_return std::pair{answer->first_port, answer->last_port};
  }
}

}  // namespace quarnet
