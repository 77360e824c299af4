#pragma once
// Our layer over Asio's UDP socket: what the walkers, the probe and the
// bouncers need of the platform, with the behaviour they rely on.
//
// - A datagram longer than the caller's buffer is never handed out cut short:
//   it is consumed and the receive fails with "Message too long (os error 90)".
// - ICMP reports drawn by earlier sends (port, host or network unreachable)
//   come out of exactly one later receive each, as an error; a send never
//   fails because of a report that belongs to an earlier datagram.
// - Errors of the platform keep their code and print as
//   "{message} (os error {code})"; `ErrorClass` sorts them for the counters.
// - Binding and connecting take an address text ("host:port"), resolved on the
//   runtime's blocking pool when it is not a literal socket address.
// - Fair to the other tasks of the thread: after a bounded run of operations
//   that completed at once, an operation lets them run before it returns. A
//   batch counts as many operations as it has datagrams.
// - After stop_sending, no datagram leaves any more.
// - Batched receives and sends (recvmmsg, sendmmsg) keep every one of these,
//   datagram by datagram: one result per datagram or report, in order.
//
// A `Socket` belongs to one task: one receive and one send at a time, on the
// executor it was bound with (a single-threaded io_context). In steady state a
// receive or a send allocates nothing and throws nothing; only cancellation of
// the calling coroutine (a task abort, a lost branch of a wait on several
// events) ends a pending wait with asio::system_error(operation_aborted), and
// then nothing has been consumed from the socket.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <sys/socket.h>
#include <sys/uio.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "runtime.hpp"
#include <asio/ip/udp.hpp>
#include <fmt/format.h>

namespace quarnet::udp {

using Endpoint = asio::ip::udp::endpoint;

enum class ErrorClass { PortUnreachable, HostUnreachable, NetworkUnreachable, Other };

// An error of a socket operation or of a resolution. A platform error is kept
// as its code (no allocation); any other error carries its own text.
class Error {
 public:
  static Error os(int code);
  static Error other(std::string text);

  int code() const { return code_; }  // 0 when the error is not the platform's
  // Connection refused and reset are port unreachable; host and network
  // unreachable are their own classes; everything else is Other.
  ErrorClass error_class() const;
  // "Connection refused (os error 111)", or the error's own text.
  std::string text() const;

  bool operator==(const Error&) const = default;

 private:
  int code_ = 0;
  std::string text_;
};

struct Datagram {
  std::size_t size = 0;
  Endpoint source;
};
struct TimedOut {};
using ReceiveResult = std::variant<Datagram, TimedOut, Error>;
using Deadline = std::chrono::steady_clock::time_point;

// ---- Batches ----------------------------------------------------------------

// One result of a batched receive: a datagram (its bytes in the buffer of the
// same index) or the error of one failed receive.
using BatchEntry = std::variant<Datagram, Error>;

// One datagram of a batched send. `to` must stay valid until the send returns.
struct Outgoing {
  std::span<const std::uint8_t> data;
  const Endpoint* to = nullptr;
};

// The end of one batched send: `sent` datagrams from the front left; then, if
// `error` is set, the next one failed (its attempt is over) and the caller goes
// on after it. Neither: the send stopped early and the caller goes on with the
// rest, having counted what left (a send never waits while holding uncounted
// datagrams).
struct BatchSent {
  std::size_t sent = 0;
  std::optional<Error> error;
};

// A view of a caller's batch memory: `capacity()` receive buffers of `slot`
// bytes each, their results, and the system calls' headers.
struct BatchRef {
  std::span<std::uint8_t> bytes;
  std::size_t slot = 0;
  std::span<BatchEntry> entries;
  std::span<mmsghdr> messages;
  std::span<iovec> vectors;
  std::span<Endpoint> peers;

  std::size_t capacity() const { return messages.size(); }
  std::span<std::uint8_t> buffer(std::size_t i) const { return bytes.subspan(i * slot, slot); }
};

// The memory of batches of up to `Capacity` datagrams of up to `Slot` bytes,
// owned by the caller and reused for every batch, so that a turn allocates
// nothing.
template <std::size_t Capacity, std::size_t Slot>
struct Batch {
  static_assert(Capacity > 0 && Slot > 0);
  std::array<std::uint8_t, Capacity * Slot> bytes{};
  std::array<BatchEntry, Capacity> entries{};
  std::array<mmsghdr, Capacity> messages{};
  std::array<iovec, Capacity> vectors{};
  std::array<Endpoint, Capacity> peers{};

  BatchRef ref() { return {bytes, Slot, entries, messages, vectors, peers}; }
};

// Memory for batched receives that the caller takes only while it has
// datagrams in hand: `take` right before each attempt to receive, `give_back`
// when the attempt found nothing and the receive is about to wait. After a
// receive that returned datagrams the caller still holds it, and gives it
// back once it is done with them. Many sockets that are mostly idle can so
// share a few batches.
class BatchMemory {
 public:
  virtual BatchRef take() = 0;
  virtual void give_back() = 0;

 protected:
  ~BatchMemory() = default;
};

// What a receive hands out, when the caller gives one: a datagram it does
// not want is dropped and the receive goes on waiting, to the same deadline.
// `buffer` is the receive's, its first `datagram.size` bytes the datagram's.
// Called on the receiving task's thread, between two waits; it must not wait.
class Filter {
 public:
  virtual bool wanted(const Datagram& datagram, std::span<const std::uint8_t> buffer) = 0;

 protected:
  ~Filter() = default;
};

// What try_send_to did: `finished` when the send is over as send_to would
// have ended it (`error` empty when the datagram left); otherwise it did
// nothing, and the caller awaits send_to instead.
struct SendAttempt {
  bool finished = false;
  std::optional<Error> error;
};

// One non-blocking UDP socket with ICMP error reporting turned on, owned by
// one task. Movable; an operation in progress keeps working when the Socket
// object is moved, but the Socket must outlive it.
class Socket {
  struct State;

 public:
  // Opens a socket of the endpoint's family on `executor`, turns on the
  // reporting of ICMP errors to this socket, and binds it to `local`. A
  // `receive_buffer` above 0 asks for that many bytes of receive buffer
  // (SO_RCVBUFFORCE, else SO_RCVBUF up to net.core.rmem_max); 0 keeps the
  // system's default.
  static std::variant<Socket, Error> bind(const asio::any_io_executor& executor, const Endpoint& local,
                                          int receive_buffer = 0);

  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  Endpoint local_endpoint() const;
  int native_handle() const;

  // connect(2): later sends go to `remote` and only its datagrams arrive.
  std::optional<Error> connect(const Endpoint& remote);

  // One datagram into `buffer`, with its length and source. Waits until a
  // datagram or an error is there or, when given, until `deadline` has passed
  // (TimedOut). Errors: a datagram longer than `buffer` (EMSGSIZE, the
  // datagram is gone), an ICMP report of an earlier send (ECONNREFUSED,
  // EHOSTUNREACH, ...), other failures of the receive.
  // With a buffer of at most 32 bytes, the datagram right behind may be taken
  // in the same system call and kept for the next receive; kept so, one
  // longer than 32 bytes is too long for every later receive, however large
  // its buffer (it is never handed out cut short).
  // With a `filter`, only a datagram it wants is handed out (errors always
  // are), without a coroutine of the caller's own around every receive.
  asio::awaitable<ReceiveResult> receive_from(std::span<std::uint8_t> buffer,
                                              std::optional<Deadline> deadline = std::nullopt,
                                              Filter* filter = nullptr);

  // receive_from in steps, for a task that receives over and over: the same
  // outcomes without a coroutine frame for every receive. T is the return
  // type of the coroutine that awaits.
  //
  //   socket.begin_receive(buffer, deadline, filter);
  //   while (!socket.receive_done()) {
  //     auto wait = socket.wait_receive<T>();
  //     co_await std::move(wait);
  //   }
  //   ReceiveResult result = socket.receive_result();
  //
  // receive_done throws asio::system_error(operation_aborted) when the task
  // was cancelled during the wait; nothing was consumed then either.
  template <typename T>
  struct ReceiveWait {
    State* state;
    asio::detail::awaitable_thread<asio::any_io_executor>* operator()(
        asio::detail::awaitable_frame_base<asio::any_io_executor>* frame) const;
  };
  void begin_receive(std::span<std::uint8_t> buffer, std::optional<Deadline> deadline, Filter* filter);
  bool receive_done();
  template <typename T>
  ReceiveWait<T> wait_receive() {
    return ReceiveWait<T>{state_};
  }
  ReceiveResult receive_result() const;

  // Sends one datagram, waiting while the socket has no room.
  asio::awaitable<std::optional<Error>> send_to(std::span<const std::uint8_t> data, const Endpoint& to);
  // The same on a connected socket.
  asio::awaitable<std::optional<Error>> send(std::span<const std::uint8_t> data);
  // send_to when it can end without waiting or letting the other tasks run
  // first, in the caller's own step: no coroutine frame for the common case.
  SendAttempt try_send_to(std::span<const std::uint8_t> data, const Endpoint& to);

  // Waits like receive_from without a deadline, then takes what is there in
  // one system call: returns n, 1 <= n <= batch.capacity(), and entries 0..n-1
  // hold one result each, in the order a receive_from loop would have given
  // them, with the same errors (each ICMP report once, a datagram longer than
  // `slot` consumed as EMSGSIZE).
  asio::awaitable<std::size_t> receive_batch(BatchRef batch);
  // The same into memory taken from `memory` for each attempt.
  asio::awaitable<std::size_t> receive_batch(BatchMemory& memory);

  // Sends datagrams.first(batch.capacity()) in one system call where it can,
  // each to its own `to`, with send_to's rules per datagram: nothing leaves
  // after stop_sending (the send waits for ever instead), a failure that may
  // be an earlier datagram's ICMP report is tried once more. Waits while the
  // socket has no room only as long as nothing of this call has left.
  // Uses batch's messages and vectors only.
  asio::awaitable<BatchSent> send_batch(std::span<const Outgoing> datagrams, BatchRef batch);

  // "UdpSocket { local_addr: 0.0.0.0:41234, fd: 7 }"
  std::string debug() const;

 private:
  explicit Socket(State* state) : state_(state) {}
  asio::awaitable<std::optional<Error>> send_impl(std::span<const std::uint8_t> data, std::optional<Endpoint> to);
  // One recvmmsg that never waits; 0 when nothing is there. `drained`: it
  // found fewer datagrams than it had room for.
  static std::size_t try_receive_batch(State& state, const BatchRef& batch, bool& drained);
  // Never completes (short of cancellation): what a send becomes after stop_sending.
  static asio::awaitable<void> park(State& state);
  static asio::awaitable<int> writable(State& state);

  State* state_ = nullptr;
};

// From now on no datagram leaves any Socket: a send that has not yet left
// waits for ever instead (it can still be cancelled). Called once the final
// totals are about to be read; with Runtime::quiesce after it, every send
// counted by then has left, and none leaves after.
void stop_sending();

// A literal socket address only: "1.2.3.4:5" or "[v6]:5" (a bare IPv6
// address with a port, "::1:5", is not one).
std::optional<Endpoint> parse_socket_address(std::string_view text);

// The addresses of "host:port", in the resolver's order. A literal socket
// address stands for itself; otherwise the text is split at its last colon,
// the port must be a decimal 16-bit number ("invalid port value") and the
// host goes to the platform's resolver, which runs on `blocking` (the
// runtime's blocking pool).
asio::awaitable<std::variant<std::vector<Endpoint>, Error>> resolve(runtime::Blocking blocking,
                                                                  std::string address_text);

// A socket on `executor`, bound to the first address of `address_text` that
// binds, with `receive_buffer` as in Socket::bind. Fails with the resolver's
// error, the error of the last bind tried, or "could not resolve to any
// address".
asio::awaitable<std::variant<Socket, Error>> bind_text(asio::any_io_executor executor,
                                                       runtime::Blocking blocking, std::string address_text,
                                                       int receive_buffer = 0);

// Connects `socket` to the first address of `address_text` it accepts, with
// the failures of bind_text (an IPv6 address on an IPv4 socket fails with the
// platform's error).
asio::awaitable<std::optional<Error>> connect_text(Socket& socket, runtime::Blocking blocking,
                                                   std::string address_text);

// "127.0.0.1:6000", "[::1]:6000", "[fe80::1%2]:6000"
std::string format_endpoint(const Endpoint& endpoint);

// The text of an endpoint in a fixed buffer, for formatting without allocating.
struct EndpointText {
  std::array<char, 72> data{};
  std::size_t size = 0;
  std::string_view view() const { return {data.data(), size}; }
};
EndpointText endpoint_text(const Endpoint& endpoint);

// Raises the soft limit of open files to the hard limit; failures are ignored
// (the sockets that do not fit then fail to open, with their own error).
void raise_open_file_limit();

extern template struct Socket::ReceiveWait<void>;
extern template struct Socket::ReceiveWait<ReceiveResult>;

}  // namespace quarnet::udp

template <>
struct fmt::formatter<quarnet::udp::Endpoint> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const quarnet::udp::Endpoint& endpoint, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(quarnet::udp::endpoint_text(endpoint).view(), ctx);
  }
};

template <>
struct fmt::formatter<quarnet::udp::Error> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const quarnet::udp::Error& error, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.text(), ctx);
  }
};
