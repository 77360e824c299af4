#include "client.hpp"

namespace quarnet {

asio::awaitable<void> run_client(const std::string&, std::uint64_t, std::uint64_t, OutputMode, ClientMode,
                                 const std::optional<std::string>&, std::uint16_t, std::uint16_t) {
  co_return;
}

}  // namespace quarnet
