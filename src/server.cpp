#include "server.hpp"

namespace quarnet {

asio::awaitable<void> run_server(const std::string&, const std::optional<std::string>&, std::uint64_t,
                                 std::uint64_t, std::uint16_t, std::uint16_t, OutputMode) {
  co_return;
}

}  // namespace quarnet
