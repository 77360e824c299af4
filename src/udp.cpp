#include "udp.hpp"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <asio/bind_allocator.hpp>
#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "process.hpp"
#include "runtime.hpp"

namespace quarnet::udp {
namespace {

using IoExecutor = asio::io_context::executor_type;
using Reactor = asio::detail::reactor;

// Asio's datagram socket, opened up for the receive operations of our own
// that its reactor performs (see Socket::State::Receive).
class ReactorSocket : public asio::basic_datagram_socket<asio::ip::udp, IoExecutor> {
 public:
  using basic_datagram_socket::basic_datagram_socket;
  Reactor::per_descriptor_data& reactor_data() { return impl_.get_implementation().reactor_data_; }
};

// Set once, when the process is about to print its final totals.
std::atomic<bool> g_sending_stopped{false};

// How many operations of one socket may complete at once, without waiting,
// before its task lets the other tasks of its thread run. Without the bound,
// a session whose operations keep completing (an ICMP report, a flood) would
// hold its thread, and every other session there, deadlines included,
// would freeze. 64 operations hold the thread for tens of microseconds; a
// smaller bound yields more often, and with many sessions yielding at once
// Asio's per-thread cache of coroutine memory runs dry (measured: heap
// allocations at 16, none at 64).
constexpr unsigned kImmediateBudget = 64;

// A send fails with the socket's pending error when an ICMP report of an
// earlier datagram has arrived; these are the errors such a report can carry.
bool may_be_pending_report(int code) {
  switch (code) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENONET:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
    case EPROTO:
    case EACCES:
    case EMSGSIZE:
      return true;
    default:
      return false;
  }
}

// A decimal port: digits only, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Runs on the blocking pool: the platform resolver, in its own order.
std::variant<std::vector<Endpoint>, Error> lookup(const std::string& host, std::uint16_t port) {
  if (host.find('\0') != std::string::npos) return Error::other("host name contains a nul byte");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc == EAI_SYSTEM) return Error::os(errno);
  if (rc != 0) return Error::other(fmt::format("failed to lookup address information: {}", ::gai_strerror(rc)));
  std::vector<Endpoint> endpoints;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    Endpoint endpoint;
    if (entry->ai_addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
    endpoint.resize(entry->ai_addrlen);
    endpoint.port(port);
    endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(list);
  return endpoints;
}

void throw_if_cancelled(const asio::cancellation_state& state) {
  if (state.cancelled() != asio::cancellation_type::none) {
    throw asio::system_error(asio::error::operation_aborted);
  }
}

}  // namespace

// What a socket operation's completion hands over: its error, and for a
// receive the length of the datagram.
struct Completed {
  asio::error_code ec;
  std::size_t size = 0;
  bool cancelled = false;  // the task was cancelled (looked at only on an error)
};

// The completion of a socket operation that resumes the waiting coroutine
// (whose return type is T) itself. `use_awaitable` costs twice per wait: it
// runs the initiation in a coroutine frame of its own, which stays allocated
// while the operation is pending (a walker always has one: ~260 B each), and
// its completion names the task's type-erased executor, so Asio hands every
// completion through that executor (a type-erased function, allocated, and
// outstanding-work counting) instead of running it in place. This takes over
// the suspended coroutine's thread of execution as Asio's own completion
// does (same cancellation slot), stores the outcome in the waiting frame and
// resumes it, naming the io_context's own executor.
template <typename T>
class Resume : public asio::detail::awaitable_handler_base<asio::any_io_executor, T> {
  using Base = asio::detail::awaitable_handler_base<asio::any_io_executor, T>;

 public:
  using executor_type = IoExecutor;

  Resume(asio::detail::awaitable_thread<asio::any_io_executor>* thread, IoExecutor executor, Completed* out)
      : Base(thread), executor_(executor), out_(out) {}

  executor_type get_executor() const noexcept { return executor_; }

  void operator()(const asio::error_code& ec, std::size_t size = 0) {
    out_->ec = ec;
    out_->size = size;
    if (ec) out_->cancelled = this->get_cancellation_state().cancelled() != asio::cancellation_type::none;
    (*this)();
  }

  void operator()() {
    this->frame()->attach_thread(this);
    // The finished operation's cancellation handler gives way to one that
    // does nothing, where Asio's completion clears the slot: the slot keeps
    // the handler's memory for the next wait. Cleared, the memory goes to the
    // thread's cache, two blocks per turn of the worker, which a worker of
    // many bouncers overflows; the next wait then takes it from the heap.
    if (asio::cancellation_slot slot = this->get_cancellation_slot(); slot.has_handler()) slot.emplace<Idle>();
    this->pump();
  }

 private:
  struct Idle {
    void operator()(asio::cancellation_type_t) const noexcept {}
  };

  IoExecutor executor_;  // the task's: it resumes where it waited
  Completed* out_;       // in the suspended frame, which lives until it is resumed
};

// What `co_await` takes to run `start(completion)` once the calling
// coroutine (whose return type is T) is suspended, so that a completion on
// another thread cannot resume it early; `out` receives the outcome of a
// completion that has one. Every task runs on an io_context; one that did
// not would resume on `socket`'s.
template <typename T, typename Socket, typename Start>
auto resume_after(Socket& socket, Completed* out, Start start) {
  auto initiate = [&socket, out, start](asio::detail::awaitable_frame_base<asio::any_io_executor>* frame) {
    auto* thread = frame->detach_thread();
    const asio::any_io_executor task_executor = thread->get_executor();
    const auto* own = task_executor.template target<IoExecutor>();
    start(Resume<T>(thread, own != nullptr ? *own : socket.get_executor(), out));
    return static_cast<asio::detail::awaitable_thread<asio::any_io_executor>*>(nullptr);
  };
  // g++ 12 destroys a temporary inside co_await twice (see runtime.hpp);
  // for this one that does nothing, so it may be awaited as a temporary.
  static_assert(std::is_trivially_destructible_v<decltype(initiate)>);
  return initiate;
}

// ---- Error ----------------------------------------------------------------

Error Error::os(int code) {
  Error error;
  error.code_ = code;
  return error;
}

Error Error::other(std::string text) {
  Error error;
  error.text_ = std::move(text);
  return error;
}

ErrorClass Error::error_class() const {
  switch (code_) {
    case ECONNREFUSED:
    case ECONNRESET:
      return ErrorClass::PortUnreachable;
    case EHOSTUNREACH:
      return ErrorClass::HostUnreachable;
    case ENETUNREACH:
      return ErrorClass::NetworkUnreachable;
    default:
      return ErrorClass::Other;
  }
}

std::string Error::text() const { return code_ == 0 ? text_ : os_error_text(code_); }

// ---- Socket ---------------------------------------------------------------

// Memory for the yields and receives under way on one thread, so that they
// allocate nothing: with many sessions at it at once, Asio's per-thread cache
// of operation memory runs dry and the heap would be asked. Blocks come back
// to the thread that took them (both complete on their own thread) and are
// kept for the next one; there are never more than two per session of the
// thread.
class ThreadBlocks {
 public:
  static constexpr std::size_t kSize = 128;

  static void* take(std::size_t size) {
    if (size > kSize) return ::operator new(size);
    auto& free = blocks();
    if (free.empty()) return ::operator new(kSize);
    void* block = free.back();
    free.pop_back();
    return block;
  }
  static void give_back(void* block, std::size_t size) {
    if (size > kSize) {
      ::operator delete(block);
      return;
    }
    blocks().push_back(block);
  }

 private:
  // Owns the blocks it holds, so that they go with their thread.
  struct FreeList {
    std::vector<void*> blocks;
    ~FreeList() {
      for (void* block : blocks) ::operator delete(block);
    }
  };
  static std::vector<void*>& blocks() {
    thread_local FreeList free;
    return free.blocks;
  }
};

template <typename T>
struct ThreadAllocator {
  using value_type = T;

  ThreadAllocator() = default;
  template <typename U>
  ThreadAllocator(const ThreadAllocator<U>&) {}

  T* allocate(std::size_t n) { return static_cast<T*>(ThreadBlocks::take(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) { ThreadBlocks::give_back(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const ThreadAllocator<U>&) const {
    return true;
  }
};

// What a Socket owns. It lives on the heap so that a deadline handler still
// queued when the Socket goes away (or moves) finds it; the last of the
// Socket and an armed deadline frees it.
struct Socket::State {
  explicit State(const IoExecutor& executor)
      : socket(executor), timer(executor), reactor(asio::use_service<Reactor>(executor.context())) {}

  // A reference held by an armed deadline timer.
  class Ref {
   public:
    explicit Ref(State* state) : state_(state) { ++state_->refs; }
    Ref(Ref&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    Ref& operator=(Ref&&) = delete;
    ~Ref() { release(state_); }
    State* operator->() const { return state_; }

   private:
    State* state_;
  };

  // The end of one arming of the timer. An arming that was replaced by a
  // later one leaves everything to that one.
  struct Expiry {
    Ref state;
    std::uint64_t arming;
    void operator()(const asio::error_code& ec) {
      if (state->arming != arming) return;
      state->timer_armed = false;
      if (!ec) state->deadline_reached();
    }
  };

  // The timer is armed lazily: a wait whose deadline is not before the armed
  // expiry leaves it alone, and an expiry that finds a later deadline waiting
  // re-arms for that one. A walker's deadlines only move forward, so its
  // timer runs out about once a second instead of being cancelled and
  // re-armed (a timer-queue update and a timerfd syscall) for every datagram.
  void arm(Deadline at) {
    ++arming;
    timer.expires_at(at);  // a pending arming ends with operation_aborted
    timer.async_wait(Expiry{Ref(this), arming});
    timer_armed = true;
    armed_at = at;
  }

  void need_deadline(Deadline at) {
    wait_deadline = at;
    if (!timer_armed || armed_at > at) arm(at);
  }

  void deadline_reached() {
    if (!wait_deadline) return;  // no wait now; the next one arms the timer
    if (std::chrono::steady_clock::now() < *wait_deadline) {
      arm(*wait_deadline);
      return;
    }
    expired = generation;
    asio::error_code ignored;
    socket.cancel(ignored);
  }

  static void release(State* state) {
    if (state != nullptr && --state->refs == 0) delete state;
  }

  // Closes the socket now; the memory goes when nothing refers to it.
  static void close(State* state) {
    ++state->generation;
    state->wait_deadline.reset();
    state->timer.cancel();
    asio::error_code ignored;
    state->socket.close(ignored);
    release(state);
  }

  int pending_report();
  int receive_failed(int code);
  int send_now(std::span<const std::uint8_t> data, const Endpoint* to, bool& retried);

  // Lets the other tasks of the thread run before the caller (a coroutine
  // whose return type is T) goes on: behind every handler already queued
  // here, the reactor's turn (and with it the timers) among them. A post from
  // the thread's own context costs no system call, its operation comes from
  // the thread's own blocks, and the caller resumes in place.
  template <typename T>
  auto yield() {
    immediate = 0;
    return resume_after<T>(socket, nullptr, [this](auto completion) {
      asio::post(socket.get_executor(), asio::bind_allocator(ThreadAllocator<void>(), std::move(completion)));
    });
  }
  int take_report();

  // A receive that the reactor performs, into the caller's buffer (`One`) or
  // a batch (`Many`), resuming the waiting coroutine (whose return type is T)
  // with the operation's error and the datagram's length or the batch's
  // count.
  //
  // Asio's own receive tries the socket at once whenever the socket was
  // readable the last time it looked, and a walker's socket always was (the
  // previous answer), though the answer to the tracer it has just sent is
  // not there yet: one failed system call per round trip. Ours tells the
  // reactor when a receive has drained the socket, and the next one then goes
  // straight to waiting. That is sound because the reactor's registration is
  // edge-triggered and nothing on this thread can take an edge between the
  // system call and the wait: whatever arrives after the socket was found
  // empty (a datagram, an ICMP report) wakes the reactor anew.
  template <typename T, typename Kind>
  class Receive final : public asio::detail::reactor_op {
   public:
    Receive(State& state, Kind kind, Resume<T> handler)
        : reactor_op(asio::error_code(), &Receive::perform, &Receive::complete),
          state_(state),
          kind_(kind),
          handler_(std::move(handler)) {}

   private:
    static status perform(reactor_op* base) {
      auto* self = static_cast<Receive*>(base);
      return self->kind_.perform(self->state_, self->ec_, self->bytes_transferred_);
    }
    // The op's memory goes before the handler runs, so that the receive the
    // handler starts next reuses it. With no owner the runtime is going away:
    // the handler is dropped unrun.
    static void complete(void* owner, asio::detail::operation* base, const asio::error_code&, std::size_t) {
      auto* self = static_cast<Receive*>(base);
      const asio::error_code ec = self->ec_;
      const std::size_t size = self->bytes_transferred_;
      Resume<T> handler(std::move(self->handler_));
      self->~Receive();
      ThreadBlocks::give_back(self, sizeof(Receive));
      if (owner != nullptr) handler(ec, size);
    }

    State& state_;
    Kind kind_;
    Resume<T> handler_;
  };

  // Cancels the receive of a task that gave up on it.
  struct CancelReceive {
    Reactor* reactor;
    Reactor::per_descriptor_data* data;
    int fd;
    void operator()(asio::cancellation_type_t type) {
      using asio::cancellation_type;
      if (!!(type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total))) {
        reactor->cancel_ops_by_key(fd, *data, Reactor::read_op, this);
      }
    }
  };

  template <typename T, typename Kind>
  void start_receive(Kind kind, Resume<T> handler) {
    using Op = Receive<T, Kind>;
    static_assert(sizeof(Op) <= ThreadBlocks::kSize);
    asio::cancellation_slot slot = handler.get_cancellation_slot();
    auto* op = new (ThreadBlocks::take(sizeof(Op))) Op(*this, kind, std::move(handler));
    if (slot.is_connected()) {
      op->cancellation_key_ =
          &slot.template emplace<CancelReceive>(&reactor, &socket.reactor_data(), socket.native_handle());
    }
    reactor.start_op(Reactor::read_op, socket.native_handle(), socket.reactor_data(), op,
                     /*is_continuation=*/false, /*allow_speculative=*/true);
  }

  // receive_from's: a datagram that comes right behind the one received is
  // taken in the same system call and kept here for the next receive. Only
  // for buffers of up to kKept bytes.
  static constexpr std::size_t kKept = 32;
  struct One {
    std::span<std::uint8_t> buffer;
    Endpoint* source;
    asio::detail::reactor_op::status perform(State& state, asio::error_code& ec, std::size_t& size) const;
  };
  struct Kept {
    std::array<std::uint8_t, kKept> bytes;
    std::size_t size = 0;  // the datagram's whole length
    Endpoint source;
    bool held = false;
  };
  Kept kept;

  // The receive in progress of receive_from or its steps.
  struct Receiving {
    std::span<std::uint8_t> buffer;
    Filter* filter = nullptr;
    std::optional<Deadline> deadline;
    std::uint64_t generation = 0;  // of its wait
    bool waiting = false;
    Completed done;
    Datagram datagram;
    enum class Outcome : std::uint8_t { Datagram, TimedOut, Error } outcome = Outcome::Datagram;
    int error = 0;
  };
  Receiving receiving;

  // receive_batch's: memory is taken for each attempt and given back when it
  // found nothing.
  struct Many {
    BatchMemory* memory;
    asio::detail::reactor_op::status perform(State& state, asio::error_code& ec, std::size_t& size) const;
  };

  // On the io_context's own executor, not a type-erased one: every pending
  // operation carries its executor, and a walker always has one pending.
  ReactorSocket socket;
  asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, IoExecutor>
      timer;
  Reactor& reactor;
  std::uint64_t generation = 0;  // of the current wait; a deadline for another one is stale
  std::uint64_t expired = 0;     // the generation whose deadline passed
  std::optional<Deadline> wait_deadline;  // of the wait in progress, if it has one
  bool timer_armed = false;
  Deadline armed_at{};
  std::uint64_t arming = 0;  // of the timer's latest async_wait
  // Set when the error queue may hold a report that no pending socket error
  // announces (a send took that error, or one report was just taken).
  bool check_error_queue = false;
  std::uint8_t immediate = 0;  // operations completed in a row without waiting
  unsigned refs = 1;  // the Socket, and an armed deadline
};

// Takes the oldest ICMP report from the error queue and returns its error, or
// 0 when there is none. Entries of local origin were already reported by the
// send that made them and are dropped on the way.
int Socket::State::take_report() {
  const int fd = socket.native_handle();
  for (;;) {
    alignas(cmsghdr) char control[256];
    msghdr msg{};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // The offending datagram itself is not needed: no data buffer.
    const ssize_t n = ::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      const bool report = (c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) ||
                          (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR);
      if (!report) continue;
      sock_extended_err err;
      std::memcpy(&err, CMSG_DATA(c), sizeof err);
      if ((err.ee_origin == SO_EE_ORIGIN_ICMP || err.ee_origin == SO_EE_ORIGIN_ICMP6) && err.ee_errno != 0) {
        return static_cast<int>(err.ee_errno);
      }
    }
  }
}

// Each ICMP report sits on the error queue and also sets the socket's pending
// error, which the next receive returns (and clears) before any datagram.
// Taking the queue entry for every such error, and taking a queue entry moves
// the pending error on to the next report or clears it, so each report comes
// out of exactly one receive and the queue never grows.

// A report that may wait on the error queue with no pending error to
// announce it (after a failed send, or after one report was taken); 0 when
// there is none, and the queue is then not looked at again until it may.
int Socket::State::pending_report() {
  if (!check_error_queue) return 0;
  const int report = take_report();
  if (report == 0) check_error_queue = false;
  return report;
}

// The error of a receive that failed with `code`: the report it announced,
// taken off the queue, or the failure itself.
int Socket::State::receive_failed(int code) {
  check_error_queue = true;
  const int report = take_report();
  return report != 0 ? report : code;
}

std::variant<Socket, Error> Socket::bind(const asio::any_io_executor& executor, const Endpoint& local,
                                         int receive_buffer) {
  const int family = local.protocol().family();
  // The first socket on a worker brings up that worker's reactor, which needs
  // descriptors of its own and throws without them: a bind that fails like
  // any other, not an abnormal end of the task (a walker that vanished so
  // would leave its client waiting for its report for ever).
  const auto* io = executor.target<IoExecutor>();
  if (io == nullptr) return Error::other("a socket needs the executor of an io_context");
  std::unique_ptr<State> state;
  try {
    state = std::make_unique<State>(*io);
  } catch (const asio::system_error& e) {
    return e.code().category() == asio::system_category() ? Error::os(e.code().value()) : Error::other(e.what());
  }
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::os(errno);
  asio::error_code ec;
  state->socket.assign(local.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return Error::os(ec.value());
  }
  // Without these, ICMP errors never reach an unconnected socket.
  const int on = 1;
  if (family == AF_INET6) {
    if (::setsockopt(fd, SOL_IPV6, IPV6_RECVERR, &on, sizeof on) != 0) return Error::os(errno);
    // IPv4 peers of a dual-stack socket report through the IPv4 option.
    (void)::setsockopt(fd, SOL_IP, IP_RECVERR, &on, sizeof on);
  } else if (::setsockopt(fd, SOL_IP, IP_RECVERR, &on, sizeof on) != 0) {
    return Error::os(errno);
  }
  if (receive_buffer > 0) {
    // FORCE passes net.core.rmem_max where the process may (CAP_NET_ADMIN);
    // otherwise the kernel caps the plain request at rmem_max. Either way a
    // smaller buffer than asked for is no reason to fail.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receive_buffer, sizeof receive_buffer) != 0) {
      (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
  }
  if (::bind(fd, local.data(), static_cast<socklen_t>(local.size())) != 0) return Error::os(errno);
  return Socket(state.release());
}

Socket::Socket(Socket&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (state_ != nullptr) State::close(state_);
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

Socket::~Socket() {
  if (state_ != nullptr) State::close(state_);
}

Endpoint Socket::local_endpoint() const {
  asio::error_code ignored;
  return state_->socket.local_endpoint(ignored);
}

int Socket::native_handle() const { return state_->socket.native_handle(); }

std::optional<Error> Socket::connect(const Endpoint& remote) {
  if (::connect(native_handle(), remote.data(), static_cast<socklen_t>(remote.size())) != 0) {
    return Error::os(errno);
  }
  return std::nullopt;
}

namespace {

// Whether `n` more operations that complete at once use up the budget.
bool exhausts(std::uint8_t immediate, std::size_t n) { return immediate + n >= kImmediateBudget; }

// Counts `n` operations that completed at once against the socket's budget;
// true when the task must let the others run. A batch counts each of its
// datagrams: its hold on the thread grows with what it handles, as a loop of
// single operations would, so a flood still gives the thread back as often.
bool spend(std::uint8_t& immediate, std::size_t n) {
  const bool exhausted = exhausts(immediate, n);
  immediate = static_cast<std::uint8_t>(std::min<std::size_t>(immediate + n, kImmediateBudget));
  return exhausted;
}

// Points one message of a recvmmsg at `buffer` (through `vector`) and at
// `peer` for its source.
void aim_receive(mmsghdr& message, iovec& vector, std::span<std::uint8_t> buffer, Endpoint& peer) {
  vector = iovec{buffer.data(), buffer.size()};
  message = mmsghdr{};
  message.msg_hdr.msg_name = peer.data();
  message.msg_hdr.msg_namelen = static_cast<socklen_t>(peer.capacity());
  message.msg_hdr.msg_iov = &vector;
  message.msg_hdr.msg_iovlen = 1;
}

}  // namespace

// A datagram kept from the last receive comes first; otherwise one system
// call takes up to two datagrams, and tells the reactor whether it found the
// socket drained.
asio::detail::reactor_op::status Socket::State::One::perform(State& state, asio::error_code& ec,
                                                             std::size_t& size) const {
  using asio::detail::reactor_op;
  if (Kept& kept = state.kept; kept.held) {
    kept.held = false;
    std::memcpy(buffer.data(), kept.bytes.data(), std::min({kept.size, buffer.size(), kKept}));
    // Longer than what was kept, it was too long for the receive that kept
    // it, and it cannot be handed out whole to a larger buffer either.
    size = kept.size > kKept ? std::max(kept.size, buffer.size() + 1) : kept.size;
    *source = kept.source;
    return reactor_op::done;
  }
  std::array<mmsghdr, 2> messages;
  std::array<iovec, 2> vectors;
  aim_receive(messages[0], vectors[0], buffer, *source);
  Kept* next = nullptr;
  if (buffer.size() <= kKept) {
    next = &state.kept;
    aim_receive(messages[1], vectors[1], next->bytes, next->source);
  }
  int n;
  do {
    // MSG_TRUNC: msg_len is the whole datagram's length, so a longer one is seen.
    n = ::recvmmsg(state.socket.native_handle(), messages.data(), next != nullptr ? 2 : 1,
                   MSG_TRUNC | MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return reactor_op::not_done;
    ec = asio::error_code(errno, asio::system_category());
    return reactor_op::done;
  }
  size = messages[0].msg_len;
  source->resize(messages[0].msg_hdr.msg_namelen);
  if (n == 2) {
    next->size = messages[1].msg_len;
    next->source.resize(messages[1].msg_hdr.msg_namelen);
    next->held = true;
    return reactor_op::done;
  }
  // One asked for two found one: the socket was drained, unless the second
  // receive failed on an ICMP report, and such a report came in after the
  // first receive began (a pending one fails the first), so it is news to
  // the reactor too.
  return next != nullptr ? reactor_op::done_and_exhausted : reactor_op::done;
}

// The reactor performs the receive (see State::Receive), and the completion
// comes through the thread's queue, behind the other tasks there, so a socket
// whose receives keep completing cannot hold the thread. The timer cancels
// the receive when the deadline passes; a cancelled receive has consumed
// nothing.
void Socket::begin_receive(std::span<std::uint8_t> buffer, std::optional<Deadline> deadline, Filter* filter) {
  State& state = *state_;
  state.immediate = 0;
  state.receiving.buffer = buffer;
  state.receiving.filter = filter;
  state.receiving.deadline = deadline;
  state.receiving.waiting = false;
}

bool Socket::receive_done() {
  State& state = *state_;
  State::Receiving& receiving = state.receiving;
  using Outcome = State::Receiving::Outcome;
  if (receiving.waiting) {
    receiving.waiting = false;
    const auto& [ec, size, cancelled] = receiving.done;
    ++state.generation;
    state.wait_deadline.reset();
    if (!ec) {
      if (size > receiving.buffer.size()) {
        receiving.outcome = Outcome::Error;
        receiving.error = EMSGSIZE;
        return true;
      }
      receiving.datagram.size = size;
      if (receiving.filter == nullptr || receiving.filter->wanted(receiving.datagram, receiving.buffer)) {
        receiving.outcome = Outcome::Datagram;
        return true;
      }
    } else {
      // A caller that gave up on this receive has lost nothing to it.
      if (cancelled) throw asio::system_error(asio::error::operation_aborted);
      if (ec != asio::error::operation_aborted) {
        receiving.outcome = Outcome::Error;
        receiving.error = state.receive_failed(ec.value());
        return true;
      }
      if (state.expired == receiving.generation) {
        receiving.outcome = Outcome::TimedOut;
        return true;
      }
      // Otherwise the deadline of another operation on this socket.
    }
  }
  if (const int report = state.pending_report(); report != 0) {
    receiving.outcome = Outcome::Error;
    receiving.error = report;
    return true;
  }
  receiving.generation = ++state.generation;
  if (receiving.deadline) state.need_deadline(*receiving.deadline);
  receiving.waiting = true;
  return false;
}

template <typename T>
asio::detail::awaitable_thread<asio::any_io_executor>* Socket::ReceiveWait<T>::operator()(
    asio::detail::awaitable_frame_base<asio::any_io_executor>* frame) const {
  State& s = *state;
  s.receiving.done = Completed{};
  auto start = resume_after<T>(s.socket, &s.receiving.done, [&s](auto completion) {
    s.start_receive(State::One{s.receiving.buffer, &s.receiving.datagram.source}, std::move(completion));
  });
  return start(frame);
}

template struct Socket::ReceiveWait<void>;
template struct Socket::ReceiveWait<ReceiveResult>;

ReceiveResult Socket::receive_result() const {
  const State::Receiving& receiving = state_->receiving;
  using Outcome = State::Receiving::Outcome;
  switch (receiving.outcome) {
    case Outcome::Datagram: return receiving.datagram;
    case Outcome::TimedOut: return TimedOut{};
    case Outcome::Error: break;
  }
  return Error::os(receiving.error);
}

asio::awaitable<ReceiveResult> Socket::receive_from(std::span<std::uint8_t> buffer,
                                                    std::optional<Deadline> deadline, Filter* filter) {
  begin_receive(buffer, deadline, filter);
  while (!receive_done()) {
    // Named, not a temporary (see runtime.hpp).
    auto wait = wait_receive<ReceiveResult>();
    co_await std::move(wait);
  }
  co_return receive_result();
}

asio::awaitable<std::optional<Error>> Socket::send_to(std::span<const std::uint8_t> data, const Endpoint& to) {
  return send_impl(data, to);
}

asio::awaitable<std::optional<Error>> Socket::send(std::span<const std::uint8_t> data) {
  return send_impl(data, std::nullopt);
}

// The send's outcome without waiting: 0 when the datagram left, kNoRoom when
// the socket has no room for it, or the error it failed with.
constexpr int kNoRoom = -1;
int Socket::State::send_now(std::span<const std::uint8_t> data, const Endpoint* to, bool& retried) {
  const int fd = socket.native_handle();
  for (;;) {
    const ssize_t n = to != nullptr ? ::sendto(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                               to->data(), static_cast<socklen_t>(to->size()))
                                    : ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return 0;
    const int code = errno;
    if (code == EINTR) continue;
    if (code == EAGAIN || code == EWOULDBLOCK) return kNoRoom;
    // The error may have been the pending error of an ICMP report about an
    // earlier datagram: this datagram was then not sent, and the report is
    // still on the error queue for the next receive. One more try tells.
    check_error_queue = true;
    if (!retried && may_be_pending_report(code)) {
      retried = true;
      continue;
    }
    return code;
  }
}

SendAttempt Socket::try_send_to(std::span<const std::uint8_t> data, const Endpoint& to) {
  State& state = *state_;
  // A send that would have to park or to let the others run is send_to's.
  if (g_sending_stopped.load(std::memory_order_relaxed) || exhausts(state.immediate, 1)) return {};
  bool retried = false;
  const int outcome = state.send_now(data, &to, retried);
  if (outcome == kNoRoom) return {};
  spend(state.immediate, 1);
  if (outcome != 0) return {true, Error::os(outcome)};
  return {true, std::nullopt};
}

// `to` is copied into the frame: the caller's endpoint may be a temporary.
asio::awaitable<std::optional<Error>> Socket::send_impl(std::span<const std::uint8_t> data,
                                                        std::optional<Endpoint> to) {
  State& state = *state_;
  bool retried = false;
  int outcome;
  for (;;) {
    // Checked right before the datagram leaves, in the same step as the
    // caller's count after it: once the workers have come to rest after
    // stop_sending, no send is half done.
    if (g_sending_stopped.load(std::memory_order_relaxed)) co_await park(state);
    outcome = state.send_now(data, to ? &*to : nullptr, retried);
    if (outcome != kNoRoom) break;
    if (const int error = co_await writable(state); error != 0) co_return Error::os(error);
  }
  // One place to yield: every wait written here stays in the frame, and the
  // frame's memory is reused for the receive that follows a send.
  if (spend(state.immediate, 1)) co_await state.yield<std::optional<Error>>();
  if (outcome != 0) co_return Error::os(outcome);
  co_return std::nullopt;
}

// Waits until the socket can take a datagram again; gives the wait's error,
// or 0 (the deadline of another operation on the socket cancels a wait
// without an error of its own). A coroutine of its own, so that the senders'
// frames do not carry a wait they seldom make.
asio::awaitable<int> Socket::writable(State& state) {
  Completed done;
  auto wait = resume_after<int>(state.socket, &done, [&](auto completion) {
    state.socket.async_wait(asio::socket_base::wait_write, std::move(completion));
  });
  co_await std::move(wait);
  state.immediate = 0;
  throw_if_cancelled(co_await asio::this_coro::cancellation_state);
  co_return done.ec && done.ec != asio::error::operation_aborted ? done.ec.value() : 0;
}

// ---- Batches ----------------------------------------------------------------

// The single receive's rules, per message: a report the error queue may hold
// comes first and alone; recvmmsg stops at a failure after the first message
// and puts the error back as the socket's pending error, so the next call
// returns it first, and receive_from's handling applies unchanged.
std::size_t Socket::try_receive_batch(State& state, const BatchRef& batch, bool& drained) {
  drained = false;
  if (const int report = state.pending_report(); report != 0) {
    batch.entries[0] = Error::os(report);
    return 1;
  }
  const std::size_t capacity = std::min({batch.capacity(), batch.vectors.size(), batch.peers.size(),
                                         batch.entries.size(), batch.bytes.size() / batch.slot});
  for (std::size_t i = 0; i < capacity; ++i) {
    aim_receive(batch.messages[i], batch.vectors[i], batch.buffer(i), batch.peers[i]);
  }
  int n;
  do {
    // MSG_TRUNC: each message's msg_len is its whole length, so a longer one is seen.
    n = ::recvmmsg(state.socket.native_handle(), batch.messages.data(), static_cast<unsigned>(capacity),
                   MSG_TRUNC | MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int code = errno;
    if (code == EAGAIN || code == EWOULDBLOCK) return 0;
    batch.entries[0] = Error::os(state.receive_failed(code));
    return 1;
  }
  const auto count = static_cast<std::size_t>(n);
  drained = count < capacity;
  for (std::size_t i = 0; i < count; ++i) {
    const mmsghdr& message = batch.messages[i];
    if (message.msg_len > batch.slot || (message.msg_hdr.msg_flags & MSG_TRUNC) != 0) {
      batch.entries[i] = Error::os(EMSGSIZE);
      continue;
    }
    Endpoint source = batch.peers[i];
    source.resize(message.msg_hdr.msg_namelen);
    batch.entries[i] = Datagram{message.msg_len, source};
  }
  return count;
}

// Waits as receive_from does, without its deadline.
asio::awaitable<std::size_t> Socket::receive_batch(BatchRef batch) {
  struct Fixed final : BatchMemory {
    BatchRef batch;
    explicit Fixed(BatchRef b) : batch(b) {}
    BatchRef take() override { return batch; }
    void give_back() override {}
  } memory(batch);
  co_return co_await receive_batch(memory);
}

// Drained as receive_from's: a batch with room to spare found the socket
// empty (see State::One::perform).
asio::detail::reactor_op::status Socket::State::Many::perform(State& state, asio::error_code&,
                                                              std::size_t& size) const {
  using asio::detail::reactor_op;
  bool drained = false;
  size = try_receive_batch(state, memory->take(), drained);
  if (size == 0) {
    memory->give_back();
    return reactor_op::not_done;
  }
  return drained ? reactor_op::done_and_exhausted : reactor_op::done;
}

asio::awaitable<std::size_t> Socket::receive_batch(BatchMemory& memory) {
  State& state = *state_;
  state.immediate = 0;
  for (;;) {
    ++state.generation;
    Completed done;
    // Named, not a temporary (see runtime.hpp).
    auto receive = resume_after<std::size_t>(state.socket, &done, [&](auto completion) {
      state.start_receive(State::Many{&memory}, std::move(completion));
    });
    co_await std::move(receive);
    const asio::error_code ec = done.ec;
    ++state.generation;
    if (!ec) co_return done.size;
    // A caller that gave up on this receive has lost nothing to it.
    throw_if_cancelled(co_await asio::this_coro::cancellation_state);
    if (ec == asio::error::operation_aborted) continue;  // the deadline of another operation
    memory.take().entries[0] = Error::os(ec.value());
    co_return 1;
  }
}

// sendmmsg sends in order and stops at the first failure; after one or more
// have left it returns their number and the failure's error is lost. The
// caller counts those and calls again, so the failing datagram comes first
// and its error shows. A lost error may have been an earlier datagram's
// pending report, taken off the socket: the error queue is looked at before
// the next receive, as after any failed send.
asio::awaitable<BatchSent> Socket::send_batch(std::span<const Outgoing> datagrams, BatchRef batch) {
  State& state = *state_;
  const std::size_t count = std::min({datagrams.size(), batch.capacity(), batch.vectors.size()});
  if (count == 0) co_return BatchSent{};
  for (std::size_t i = 0; i < count; ++i) {
    const Outgoing& datagram = datagrams[i];
    // The kernel only reads through these pointers on a send.
    batch.vectors[i] = iovec{const_cast<std::uint8_t*>(datagram.data.data()), datagram.data.size()};
    msghdr& header = batch.messages[i].msg_hdr;
    header = msghdr{};
    if (datagram.to != nullptr) {
      header.msg_name = const_cast<sockaddr*>(datagram.to->data());
      header.msg_namelen = static_cast<socklen_t>(datagram.to->size());
    }
    header.msg_iov = &batch.vectors[i];
    header.msg_iovlen = 1;
    batch.messages[i].msg_len = 0;
  }
  bool retried = false;
  std::size_t sent = 0;
  int failure = 0;
  for (;;) {
    // Checked right before the datagrams leave, as in send_impl; whatever an
    // earlier call sent is counted by the caller already.
    if (g_sending_stopped.load(std::memory_order_relaxed)) co_await park(state);
    const int n = ::sendmmsg(state.socket.native_handle(), batch.messages.data(), static_cast<unsigned>(count),
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent = static_cast<std::size_t>(n);
      if (sent < count) state.check_error_queue = true;
      break;
    }
    const int code = n < 0 ? errno : EAGAIN;
    if (code == EINTR) continue;
    if (code == EAGAIN || code == EWOULDBLOCK) {
      if (const int error = co_await writable(state); error != 0) co_return BatchSent{0, Error::os(error)};
      continue;
    }
    // As in send_impl: the first datagram may have met an earlier one's report.
    state.check_error_queue = true;
    if (!retried && may_be_pending_report(code)) {
      retried = true;
      continue;
    }
    failure = code;
    break;
  }
  // One place to yield, as in send_impl; a failure counts as one operation.
  if (spend(state.immediate, failure != 0 ? 1 : sent)) co_await state.yield<BatchSent>();
  if (failure != 0) co_return BatchSent{0, Error::os(failure)};
  co_return BatchSent{sent, std::nullopt};
}

asio::awaitable<void> Socket::park(State& state) {
  asio::steady_timer never(state.socket.get_executor(), asio::steady_timer::time_point::max());
  for (;;) co_await never.async_wait(asio::use_awaitable);
}

void stop_sending() { g_sending_stopped.store(true, std::memory_order_relaxed); }

std::string Socket::debug() const {
  return fmt::format("UdpSocket {{ local_addr: {}, fd: {} }}", local_endpoint(), native_handle());
}

// ---- Addresses ------------------------------------------------------------

std::optional<Endpoint> parse_socket_address(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::string_view port_text;
  const bool v6 = text.starts_with('[');
  if (v6) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  const auto port = parse_port(port_text);
  if (!port) return std::nullopt;
  const std::string host_text(host);
  asio::error_code ec;
  if (v6) {
    const auto address = asio::ip::make_address_v6(host_text, ec);
    if (ec) return std::nullopt;
    return Endpoint(address, *port);
  }
  const auto address = asio::ip::make_address_v4(host_text, ec);
  if (ec) return std::nullopt;
  return Endpoint(address, *port);
}

asio::awaitable<std::variant<std::vector<Endpoint>, Error>> resolve(runtime::Blocking blocking,
                                                                  std::string address_text) {
  if (auto literal = parse_socket_address(address_text)) co_return std::vector<Endpoint>{*literal};
  const auto colon = address_text.rfind(':');
  if (colon == std::string::npos) co_return Error::other("invalid socket address");
  const auto port = parse_port(std::string_view(address_text).substr(colon + 1));
  if (!port) co_return Error::other("invalid port value");
  // Named, not a temporary inside co_await (see runtime.hpp).
  auto lookup_on_pool = runtime::spawn_blocking(
      std::move(blocking), [host = address_text.substr(0, colon), port = *port]() { return lookup(host, port); });
  co_return co_await std::move(lookup_on_pool);
}

asio::awaitable<std::variant<Socket, Error>> bind_text(asio::any_io_executor executor,
                                                       runtime::Blocking blocking, std::string address_text,
                                                       int receive_buffer) {
  const asio::any_io_executor socket_executor = std::move(executor);
  auto resolved = co_await resolve(std::move(blocking), std::move(address_text));
  if (auto* error = std::get_if<Error>(&resolved)) co_return std::move(*error);
  std::optional<Error> last;
  for (const Endpoint& endpoint : std::get<std::vector<Endpoint>>(resolved)) {
    auto bound = Socket::bind(socket_executor, endpoint, receive_buffer);
    if (auto* socket = std::get_if<Socket>(&bound)) co_return std::move(*socket);
    last = std::move(std::get<Error>(bound));
  }
  co_return last ? std::move(*last) : Error::other("could not resolve to any address");
}

asio::awaitable<std::optional<Error>> connect_text(Socket& socket, runtime::Blocking blocking,
                                                   std::string address_text) {
  auto resolved = co_await resolve(std::move(blocking), std::move(address_text));
  if (auto* error = std::get_if<Error>(&resolved)) co_return std::move(*error);
  std::optional<Error> last;
  for (const Endpoint& endpoint : std::get<std::vector<Endpoint>>(resolved)) {
    last = socket.connect(endpoint);
    if (!last) co_return std::nullopt;
  }
  co_return last ? std::move(last) : Error::other("could not resolve to any address");
}

EndpointText endpoint_text(const Endpoint& endpoint) {
  EndpointText text;
  char address[INET6_ADDRSTRLEN] = {};
  const sockaddr* base = endpoint.data();
  std::size_t size = 0;
  if (base->sa_family == AF_INET6) {
    sockaddr_in6 v6;
    std::memcpy(&v6, base, sizeof v6);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, address, sizeof address);
    size = v6.sin6_scope_id != 0
               ? fmt::format_to_n(text.data.data(), text.data.size(), "[{}%{}]:{}", address,
                                  v6.sin6_scope_id, endpoint.port())
                     .size
               : fmt::format_to_n(text.data.data(), text.data.size(), "[{}]:{}", address, endpoint.port()).size;
  } else {
    sockaddr_in v4;
    std::memcpy(&v4, base, sizeof v4);
    ::inet_ntop(AF_INET, &v4.sin_addr, address, sizeof address);
    size = fmt::format_to_n(text.data.data(), text.data.size(), "{}:{}", address, endpoint.port()).size;
  }
  text.size = std::min(size, text.data.size());
  return text;
}

std::string format_endpoint(const Endpoint& endpoint) { return std::string(endpoint_text(endpoint).view()); }

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace quarnet::udp
