#pragma once
// The probe of the target: before any walker exists, the client asks the
// server's base port for its port range.
#include <cstdint>
#include <string>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "runtime.hpp"

namespace quarnet {

// Sends one 28-byte probe (seq 0, `key`, a payload drawn once per call) from
// an IPv4 socket connected to `target_address_text` ("host:port"), at once and
// then once a second, until an answer with the same key and payload comes
// back; returns that answer's first and last port as they stand. Never gives
// up; ends the process with exit code 1 when the socket cannot be bound or
// connected (an unresolvable text or one with IPv6 addresses only included).
// A host name is resolved on `blocking`.
asio::awaitable<std::pair<std::uint16_t, std::uint16_t>> probe_target(runtime::Blocking blocking,
                                                                      std::string target_address_text,
                                                                      std::uint64_t key);

}  // namespace quarnet
