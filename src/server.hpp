#pragma once
// The server role: one bouncer per port of the range, beside the bouncer
// aggregator.
#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "modes.hpp"
#include "runtime.hpp"

namespace quarnet {

// Starts the aggregator and one bouncer per port from `base_port` while below
// the (16-bit, wrapping) end `base_port + num_sessions`, then waits for the
// bouncers in start order. Returns at once when no bouncer starts. Every task
// it starts runs on `rt`.
asio::awaitable<void> run_server(runtime::Runtime& rt, const std::string& listen_addr, const std::optional<std::string>& tag,
                                 std::uint64_t key, std::uint64_t interval, std::uint16_t base_port,
                                 std::uint16_t num_sessions, OutputMode output_mode);

}  // namespace quarnet
