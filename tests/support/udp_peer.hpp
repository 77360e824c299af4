#pragma once
// A plain UDP socket that a test drives by hand, one datagram at a time: a
// client of the server, a server of the walkers, a sender of junk. It knows
// nothing of the program's own UDP layer, so a test checks that layer against
// the system's calls rather than against itself. Every wait has a limit that
// only catches a hang.
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "support/wire.hpp"

namespace quarnet::testing {

// An IPv4 or IPv6 socket address.
struct Address {
  sockaddr_storage storage{};
  socklen_t size = 0;

  int family() const { return storage.ss_family; }
  const sockaddr* data() const { return reinterpret_cast<const sockaddr*>(&storage); }
  std::uint16_t port() const;
  // "127.0.0.1:6000", "[::1]:6000".
  std::string text() const;
};

// `ip` is numeric, IPv4 or IPv6 (without brackets).
Address address(const std::string& ip, std::uint16_t port);
// A copy of an address the system or asio holds.
Address address(const sockaddr* raw, std::size_t size);

struct Received {
  Bytes data;
  Address from;
  // When the kernel took the datagram in, once stamp_arrivals() was called.
  std::optional<std::chrono::system_clock::time_point> arrived;
};

class UdpPeer {
 public:
  // Bound to `ip`:`port`, a port of the system's choosing when 0. Throws,
  // with the system's reason, when the socket cannot be made or bound.
  explicit UdpPeer(const std::string& ip = "127.0.0.1", std::uint16_t port = 0);
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  int fd() const { return fd_; }
  Address local() const;
  std::uint16_t port() const { return local().port(); }

  // Throws unless the whole datagram went out.
  void send(const Address& to, const Bytes& data) const;
  // To 127.0.0.1:`port`.
  void send(std::uint16_t port, const Bytes& data) const;
  // For floods and for answers from a thread of the test's own, where a
  // datagram that does not go out is no failure: whether it went. `flags` as
  // sendto's (MSG_DONTWAIT).
  bool try_send(const Address& to, const Bytes& data, int flags = 0) const;

  // The next datagram, whole whatever its size; nothing when none came
  // within `limit`. Throws when the receive fails.
  std::optional<Received> receive(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // The next datagram already queued, without waiting.
  std::optional<Received> receive_now() const;

  // As root a receive buffer past the system's maximum; otherwise as large
  // as the maximum allows.
  void large_receive_buffer(int bytes) const;
  // From now on each datagram received carries its arrival time.
  void stamp_arrivals() const;

 private:
  int fd_ = -1;
};

}  // namespace quarnet::testing
