#include "interrupt.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include "runtime.hpp"

namespace quarnet::interrupt {
namespace {

// Eventfds of the active waits. Lock-free atomics only: the signal handler reads them.
constexpr std::size_t kSlots = 16;
// Slot value: the eventfd + 1, so that zero-initialisation means "empty".
std::array<std::atomic<int>, kSlots> g_active_fds{};
static_assert(std::atomic<int>::is_always_lock_free);

// What SIGINT did before our handler came: normally the default, but a
// process started with SIGINT ignored (a background job) keeps ignoring it.
struct sigaction g_previous = {};

extern "C" void on_sigint(int) {
  const int saved_errno = errno;
  bool woke = false;
  for (auto& slot : g_active_fds) {
    const int fd = slot.load() - 1;
    if (fd < 0) continue;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
    woke = true;
  }
  if (!woke && g_previous.sa_handler != SIG_IGN) {
    // Nobody waits: end the process the way the platform does by default.
    ::signal(SIGINT, SIG_DFL);
    ::raise(SIGINT);
  }
  errno = saved_errno;
}

void install_handler_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action = {};
    action.sa_handler = on_sigint;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &g_previous);
  });
}

}  // namespace

CtrlC::CtrlC(const asio::any_io_executor& executor) : descriptor_(executor) {
  event_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (event_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  const int watched = ::fcntl(event_fd_, F_DUPFD_CLOEXEC, 0);
  if (watched < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  descriptor_.assign(watched);
}

CtrlC::~CtrlC() {
  if (slot_ >= 0) g_active_fds[static_cast<std::size_t>(slot_)].store(0);
  // event_fd_ stays open for the life of the process: a handler running on
  // another thread may have loaded it just before the slot was cleared, and
  // its write must never land in a descriptor that has been reused since.
}

bool CtrlC::take_pending() {
  std::uint64_t count = 0;
  return ::read(event_fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count) && count > 0;
}

asio::awaitable<void> CtrlC::wait() {
  if (slot_ < 0) {
    install_handler_once();
    for (std::size_t i = 0; i < kSlots; ++i) {
      int expected = 0;
      if (g_active_fds[i].compare_exchange_strong(expected, event_fd_ + 1)) {
        slot_ = static_cast<int>(i);
        break;
      }
    }
    if (slot_ < 0) runtime::panic("too many Ctrl+C waits");
  }
  // The descriptor is edge-triggered in the reactor: look before waiting.
  while (!take_pending()) {
    auto [ec] = co_await descriptor_.async_wait(asio::posix::stream_descriptor::wait_read,
                                                asio::experimental::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
  }
}

}  // namespace quarnet::interrupt
