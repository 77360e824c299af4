#pragma once
// The client role: probe the target for its port range, then start the
// walkers in the way the client mode asks and follow their walk reports.
#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "args.hpp"

namespace quarnet {

asio::awaitable<void> run_client(const std::string& target, std::uint64_t key, std::uint64_t interval,
                                 OutputMode output_mode, ClientMode client_mode,
                                 const std::optional<std::string>& tag, std::uint16_t base_port,
                                 std::uint16_t num_sessions);

}  // namespace quarnet
