#pragma once
// The client role: probe the target for its port range, then start the
// walkers in the way the client mode asks and follow their walk reports.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include "modes.hpp"
#include "runtime.hpp"

namespace quarnet {

// The client role on `rt`: its walkers and aggregator run there, and the
// target is resolved on its blocking pool.
asio::awaitable<void> run_client(runtime::Runtime& rt, const std::string& target, std::uint64_t key, std::uint64_t interval,
                                 OutputMode output_mode, ClientMode client_mode,
                                 const std::optional<std::string>& tag, std::uint16_t base_port,
                                 std::uint16_t num_sessions);

// `ip` with every port from `first_port` to `last_port` inclusive, ascending
// (65535 included, no wrap); empty when `last_port` is below `first_port`.
// IPv6 entries carry flow information 0 and scope 0.
std::vector<asio::ip::udp::endpoint> build_targets(const asio::ip::address& ip, std::uint16_t first_port,
                                                   std::uint16_t last_port);

// "999ns", "1.23µs", "12.35ms", "60.00s": two decimals, a half rounded up;
// just below a unit boundary it reads "1000.00" of the smaller unit.
std::string format_duration(std::uint64_t ns);

}  // namespace quarnet
