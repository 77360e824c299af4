// A process that runs one aggregator and nothing else, so tests can send it
// SIGINT and look at what it prints.
//   aggregator_child walker|bouncer standard|verbose|json RECORDS INTERVAL_MS [TAG]
//   aggregator_child none    (no aggregator: SIGINT must end it by default)
// Each registered record counts 10 in every field before registration.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "args.hpp"
#include "bouncer_aggregator.hpp"
#include "log.hpp"
#include "runtime.hpp"
#include "walker_aggregator.hpp"

namespace {

using namespace quarnet;

asio::awaitable<void> sleep_for_ever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(24 * 365));
  for (;;) co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

template <typename Role>
asio::awaitable<void> run(runtime::Runtime& rt, OutputMode mode, int records, std::uint64_t interval,
                          std::optional<std::string> tag) {
  auto handle = AggregatorHandle<Role>::create(rt, interval, mode, tag);
  for (int i = 0; i < records; ++i) {
    auto counters = std::make_shared<typename Role::Counters>();
    std::apply([&](auto... field) { ((counters.get()->*(field.first)).fetch_add(10), ...); },
               Role::kFields);
    co_await handle.add_counters(counters);
  }
  co_await sleep_for_ever();
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  const std::string role = argc > 1 ? argv[1] : "none";
  if (role == "none") {
    std::puts("READY");
    for (;;) pause();
  }
  if (argc < 5) return 64;
  const auto mode = parse_output_mode(argv[2]);
  if (!mode) return 64;
  const int records = std::atoi(argv[3]);
  const std::uint64_t interval = std::strtoull(argv[4], nullptr, 10);
  std::optional<std::string> tag;
  if (argc > 5) tag = argv[5];

  if (log::install_logging(*mode)) return 70;
  runtime::Runtime rt;
  rt.block_on(role == "walker" ? run<WalkerRole>(rt, *mode, records, interval, tag)
                               : run<BouncerRole>(rt, *mode, records, interval, tag));
  return 0;
}
