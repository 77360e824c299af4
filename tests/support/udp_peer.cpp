/*
 * The test's hand-driven UDP socket, over plain POSIX calls. Address keeps a sockaddr_storage with
 * its length; it is built from a numeric IP and port or copied from a raw address, and reads back
 * its port and printable form. UdpPeer owns one bound datagram descriptor and closes it on
 * destruction. send throws unless the whole datagram went, while try_send only reports it. receive
 * polls until a deadline and reads with receive_now, which takes one datagram without blocking,
 * with its sender and, once stamp_arrivals was called, its kernel arrival time.
 */
#include "support/udp_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace quarnet::testing {
namespace {

std::string os_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// Past the largest UDP payload, so that nothing is ever cut.
constexpr std::size_t kReceiveBuffer = 65536;

}  // namespace

std::uint16_t Address::port() const {
  // Any family other than AF_INET6, an empty Address included, is read as IPv4. ntohs turns the
  // stored network order into host order.
  return ntohs(family() == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(storage).sin6_port
                                    : reinterpret_cast<const sockaddr_in&>(storage).sin_port);
}

std::string Address::text() const {
  char host[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(storage).sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, port());
  }
  ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(storage).sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, port());
}

Address address(const std::string& ip, std::uint16_t port) {
  Address a;
  if (ip.find(':') != std::string::npos) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(a.storage);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    // inet_pton returns 1 only on a valid numeric address, so host names and bracketed forms
    // throw.
    if (::inet_pton(AF_INET6, ip.c_str(), &v6.sin6_addr) != 1) throw std::runtime_error("bad address " + ip);
    a.size = sizeof v6;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(a.storage);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    if (::inet_pton(AF_INET, ip.c_str(), &v4.sin_addr) != 1) throw std::runtime_error("bad address " + ip);
    a.size = sizeof v4;
  }
  return a;
}

Address address(const sockaddr* raw, std::size_t size) {
  Address a;
  // Only sizes that fit sockaddr_storage are copied; the rest of storage stays zeroed.
  if (size > sizeof a.storage) throw std::runtime_error("not a socket address: " + std::to_string(size) + " bytes");
  std::memcpy(&a.storage, raw, size);
  a.size = static_cast<socklen_t>(size);
  return a;
}

UdpPeer::UdpPeer(const std::string& ip, std::uint16_t port) {
  const Address local = address(ip, port);
  // SOCK_CLOEXEC keeps the descriptor from passing into programs a test starts with exec.
  fd_ = ::socket(local.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(os_error("socket"));
  if (::bind(fd_, local.data(), local.size) != 0) {
    // The message is built before close, which may overwrite errno.
    const std::string error = os_error("bind " + local.text());
    ::close(fd_);
    throw std::runtime_error(error);
  }
}

UdpPeer::~UdpPeer() { ::close(fd_); }

Address UdpPeer::local() const {
  Address a;
  // getsockname takes the room in size and writes back the real length. For a peer bound to port
  // 0, this reads the port the system chose.
  a.size = sizeof a.storage;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a.storage), &a.size) != 0) {
    throw std::runtime_error(os_error("getsockname"));
  }
  return a;
}

void UdpPeer::send(const Address& to, const Bytes& data) const {
  const ssize_t n = ::sendto(fd_, data.data(), data.size(), 0, to.data(), to.size);
  // A UDP sendto either sends the whole datagram or fails, so a short count is treated as an error
  // as well.
  if (n != static_cast<ssize_t>(data.size())) throw std::runtime_error(os_error("sendto " + to.text()));
}

// Always IPv4 loopback, so a peer bound to an IPv6 address cannot use this form.
void UdpPeer::send(std::uint16_t port, const Bytes& data) const { send(address("127.0.0.1", port), data); }

bool UdpPeer::try_send(const Address& to, const Bytes& data, int flags) const {
  return ::sendto(fd_, data.data(), data.size(), flags, to.data(), to.size) == static_cast<ssize_t>(data.size());
}

std::optional<Received> UdpPeer::receive(std::chrono::milliseconds limit) const {
  // A datagram that poll saw may still be dropped before it is read (a bad
  // checksum): then the wait goes on for what is left of the limit.
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Rounding up keeps a remainder under one millisecond from becoming a zero-timeout poll. The
    // max below turns a passed deadline into an immediate check.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd ready{fd_, POLLIN, 0};
    // A timeout (0) or a poll error (-1) both give nothing.
    if (::poll(&ready, 1, static_cast<int>(std::max(left.count(), std::int64_t{0}))) != 1) return std::nullopt;
    // receive_now finding nothing sends the loop back to wait out the rest of the limit.
    if (auto received = receive_now()) return received;
  }
}

std::optional<Received> UdpPeer::receive_now() const {
  Received r;
  r.data.resize(kReceiveBuffer);
  iovec iov{r.data.data(), r.data.size()};
  // Room for exactly one timespec control message, aligned as cmsghdr requires.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr msg{};
  msg.msg_name = &r.from.storage;
  msg.msg_namelen = sizeof r.from.storage;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // MSG_TRUNC makes recvmsg return the datagram's full length even when it exceeds the buffer,
  // which is how the check below sees a cut datagram.
  const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT | MSG_TRUNC);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    throw std::runtime_error(os_error("recvfrom"));
  }
  if (static_cast<std::size_t>(n) > r.data.size()) throw std::runtime_error("a datagram past the largest UDP payload");
  // The kernel writes the sender's real address length into msg_namelen.
  r.from.size = msg.msg_namelen;
  r.data.resize(static_cast<std::size_t>(n));
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec at;
    // Copied out, since CMSG_DATA need not be aligned for timespec.
    std::memcpy(&at, CMSG_DATA(c), sizeof at);
    // Left empty unless a SCM_TIMESTAMPNS message came, which needs stamp_arrivals first.
    r.arrived = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(at.tv_sec) +
                                                                        std::chrono::nanoseconds(at.tv_nsec)));
  }
  return r;
}

void UdpPeer::stamp_arrivals() const {
  const int on = 1;
  if (::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
    throw std::runtime_error(os_error("SO_TIMESTAMPNS"));
  }
}

void UdpPeer::large_receive_buffer(int bytes) const {
  // SO_RCVBUFFORCE needs privilege. The fallback SO_RCVBUF is capped by the system maximum, and
  // its result is ignored.
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
}

}  // namespace quarnet::testing
