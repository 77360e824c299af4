#pragma once
// How a completion crosses threads
// ================================
//
// Every task lives on one worker's io_context and never leaves it. Most of
// its waits are Asio's own (a socket, a timer) and complete on that context.
// A few end by something another thread does: a value sent into a channel,
// the end of another task, a result of the blocking pool. Those go through a
// Waiter, in four steps:
//
// 1. Hand-over. Inside async_initiate the waiting task wraps its completion
//    handler in a Waiter (`make_waiter`) and gives it to the owner of the
//    event: a channel, a task's state, the blocking pool. The Waiter keeps
//    the handler's context busy (a work guard), so a `run()` with nothing
//    else to do does not return while the wait is pending.
//
// 2. Completion, from any thread, at most once. `complete(args...)` posts the
//    handler with its arguments to the handler's own executor: the task
//    resumes on its own thread, and the completing thread never runs task
//    code. The owner calls it after it has let go of its lock.
//
// 3. Cancellation (JoinHandle::abort, the losing branch of a && or ||). The
//    signal is emitted on the task's own thread. The handler installed by
//    `on_cancel` asks the owner to take the wait back by its number; if the
//    owner still had it, it completes it with operation_aborted. If the owner
//    had completed it already, that completion is on its way and is
//    delivered as usual: a value taken from a channel is never dropped by a
//    cancellation that came too late. Waits are found by number, not by
//    address: the address of a finished wait may already belong to another.
//
// 4. Teardown. A waiting coroutine's frame is owned by its handler alone, and
//    the handler may sit in a Waiter that the frame itself owns (a receiver
//    whose channel holds the receive). Nothing would ever free such a frame.
//    So each pending Waiter is listed with the context it resumes on, in a
//    service of that context; when the context shuts down, its pending waits
//    are released without running, as Asio does with its own pending
//    operations. A Runtime releases the waits of all its contexts before it
//    destroys any of them, because releasing one frame can release waits
//    that resume on another context.
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>

namespace quarnet::runtime {

// One pending wait, seen from the thread that completes it.
template <typename... Args>
class Waiter {
 public:
  virtual ~Waiter() = default;
  // At most once, from any thread: the waiting task resumes on its own
  // executor with `args`. A wait that was released (teardown) does nothing.
  virtual void complete(Args... args) = 0;
};

namespace detail {

class WaitList;

// What a pending wait holds: its handler and the work guard of its context.
struct Held {
  virtual ~Held() = default;
};

// The listed part of a wait. Taking it (completion, or the release at
// teardown) happens once; whoever comes second gets nothing.
class PendingWait {
 public:
  PendingWait(const PendingWait&) = delete;
  PendingWait& operator=(const PendingWait&) = delete;

 protected:
  PendingWait(asio::execution_context& context, std::unique_ptr<Held> held);
  ~PendingWait();
  std::unique_ptr<Held> take();

 private:
  friend class WaitList;
  // Shared: a wait may outlive its context (a channel that outlives the
  // runtime), and must still find the list when it goes.
  std::shared_ptr<WaitList> list_;
  std::unique_ptr<Held> held_;  // guarded by the list's mutex
  PendingWait* prev_ = nullptr;
  PendingWait* next_ = nullptr;
};

// The pending waits that resume on one execution context.
class WaitList {
 public:
  // Releases every listed wait without running it.
  void release();

 private:
  friend class PendingWait;
  void add(PendingWait* wait);
  std::unique_ptr<Held> take(PendingWait* wait);

  std::mutex mutex_;
  PendingWait* head_ = nullptr;
};

// The context's service that owns its WaitList and releases it when the
// context shuts down.
class PendingWaits final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit PendingWaits(asio::execution_context& context)
      : asio::execution_context::service(context), list_(std::make_shared<WaitList>()) {}

  const std::shared_ptr<WaitList>& list() const { return list_; }
  void release() { list_->release(); }

 private:
  void shutdown() override { release(); }
  std::shared_ptr<WaitList> list_;
};

template <typename Handler, typename... Args>
class HandlerWaiter final : public Waiter<Args...>, private PendingWait {
 public:
  explicit HandlerWaiter(Handler handler)
      : HandlerWaiter(asio::query(asio::get_associated_executor(handler), asio::execution::context),
                      std::move(handler)) {}

  void complete(Args... args) override {
    std::unique_ptr<Held> held = take();
    if (!held) return;
    std::unique_ptr<HeldHandler> mine(static_cast<HeldHandler*>(held.release()));
    auto executor = mine->work.get_executor();
    asio::post(executor, [mine = std::move(mine), ... args = std::move(args)]() mutable {
      std::move(mine->handler)(std::move(args)...);
    });
  }

 private:
  // The context is looked up before the handler moves (a by-value handler
  // parameter beside it could be moved from first).
  HandlerWaiter(asio::execution_context& context, Handler&& handler)
      : PendingWait(context, std::make_unique<HeldHandler>(std::move(handler))) {}

  struct HeldHandler final : Held {
    explicit HeldHandler(Handler h)
        : work(asio::make_work_guard(asio::get_associated_executor(h))), handler(std::move(h)) {}
    asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
    Handler handler;
  };
};

}  // namespace detail

template <typename... Args, typename Handler>
std::unique_ptr<Waiter<Args...>> make_waiter(Handler&& handler) {
  return std::make_unique<detail::HandlerWaiter<std::decay_t<Handler>, Args...>>(
      std::forward<Handler>(handler));
}

// Installs, when the handler can be cancelled, a cancellation handler that
// calls `owner->cancel(number)` on the task's own thread. Call it before the
// handler is moved into its Waiter.
template <typename Handler, typename Owner>
void on_cancel(const Handler& handler, std::shared_ptr<Owner> owner, std::uint64_t number) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (!slot.is_connected()) return;
  slot.assign([owner = std::move(owner), number](asio::cancellation_type) { owner->cancel(number); });
}

}  // namespace quarnet::runtime
