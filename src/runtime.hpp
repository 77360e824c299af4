#pragma once
// The runtime layer: worker threads with one io_context each, tasks with ids
// and join handles, the abnormal-end convention, blocking work off the I/O
// threads, and the immediate process exit.
//
// A task is a coroutine started by `spawn` on one worker's io_context and
// stays on that thread, so its own state needs no strand or lock. Tasks meet
// only through channels, join handles and atomic counter records.
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/execution/context.hpp>
#include <asio/query.hpp>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace quarnet::runtime {

using TaskId = std::uint64_t;

// The exception that `panic` throws: an abnormal end with a text message and
// the place where it arose.
class Panic : public std::exception {
 public:
  Panic(std::string message, std::source_location where)
      : message_(std::move(message)), where_(where) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  const std::source_location& where() const { return where_; }

 private:
  std::string message_;
  std::source_location where_;
};

// Ends the current task (or main_body) abnormally with `message`.
[[noreturn]] void panic(std::string message,
                        std::source_location where = std::source_location::current());

// Flushes standard output, then ends the process at once with `code`: no task
// is unwound or waited for.
[[noreturn]] void exit_process(int code);

// Writes the abnormal-end report ("thread '...' panicked at file:line:col:"
// and the message) on standard error. `message` is absent for an end that
// carries no text.
void report_panic(const std::optional<std::string>& message, const std::source_location* where);

// How a task ended, as its join handle tells it.
struct JoinOutcome {
  enum class Kind { Finished, Panicked, Cancelled };
  Kind kind = Kind::Finished;
  TaskId id = 0;
  std::optional<std::string> message;  // the panic's text, when it had one

  // The join failure description: "JoinError::Cancelled(Id(7))",
  // "JoinError::Panic(Id(7), \"boom\", ...)" or "JoinError::Panic(Id(7), ...)".
  std::string describe() const;
};

namespace detail {

// A completion handler kept until an event on another thread completes it;
// completion is posted to the handler's own executor, which it keeps busy.
template <typename... Args>
class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual void complete(Args... args) = 0;
};

// What a pending wait holds (its handler and the work it keeps counted);
// released apart from the wait itself.
struct Held {
  virtual ~Held() = default;
};

// A wait not yet completed, listed process-wide with the execution context
// it resumes on. A waiting task's frame is owned by nothing but its handler,
// which sits in a channel or a task state that the frame itself may own; a
// runtime that goes away therefore releases the pending waits of its workers
// while their contexts still exist: the frames are then destroyed with the
// contexts, and a later completion of such a wait does nothing.
class PendingWait {
 public:
  PendingWait(const PendingWait&) = delete;
  PendingWait& operator=(const PendingWait&) = delete;

 protected:
  explicit PendingWait(const asio::execution_context* context) : context_(context) {}
  ~PendingWait() = default;

  void enlist();
  // Takes the wait off the list, moving out what it holds; null when it was
  // completed or released before.
  std::unique_ptr<Held> settle();

 private:
  friend void release_pending_waits(const std::vector<const asio::execution_context*>& contexts);
  virtual std::unique_ptr<Held> take_held() = 0;  // called with the list locked

  const asio::execution_context* const context_;
  bool listed_ = false;
};

// Releases, without running them, the pending waits that would resume on one
// of `contexts`.
void release_pending_waits(const std::vector<const asio::execution_context*>& contexts);

template <typename Handler, typename... Args>
class HandlerWaiter final : public Waiter<Args...>, private PendingWait {
 public:
  explicit HandlerWaiter(Handler handler)
      : PendingWait(&asio::query(asio::get_associated_executor(handler), asio::execution::context)),
        held_(std::make_unique<HeldHandler>(std::move(handler))) {
    enlist();
  }
  ~HandlerWaiter() override { settle(); }

  void complete(Args... args) override {
    std::unique_ptr<Held> held = settle();
    if (!held) return;
    std::unique_ptr<HeldHandler> mine(static_cast<HeldHandler*>(held.release()));
    auto executor = mine->work.get_executor();
    asio::post(executor, [mine = std::move(mine), ... args = std::move(args)]() mutable {
      std::move(mine->handler)(std::move(args)...);
    });
  }

 private:
  struct HeldHandler final : Held {
    explicit HeldHandler(Handler h)
        : work(asio::make_work_guard(asio::get_associated_executor(h))), handler(std::move(h)) {}
    asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
    Handler handler;
  };

  std::unique_ptr<Held> take_held() override { return std::move(held_); }

  std::unique_ptr<Held> held_;
};

template <typename... Args, typename Handler>
std::unique_ptr<Waiter<Args...>> make_waiter(Handler&& handler) {
  return std::make_unique<HandlerWaiter<std::decay_t<Handler>, Args...>>(
      std::forward<Handler>(handler));
}

// Shared between a running task and its join handle.
class TaskState : public std::enable_shared_from_this<TaskState> {
 public:
  TaskState(TaskId id, asio::io_context& context) : id_(id), context_(context) {}

  TaskId id() const { return id_; }
  asio::io_context& context() { return context_; }
  asio::cancellation_signal& cancel_signal() { return cancel_; }
  bool abort_requested() const { return abort_requested_.load(); }

  void finish(JoinOutcome outcome);
  // The task's frame was destroyed before it finished (runtime shut down):
  // the waiter is released without being run.
  void dropped();
  void abort();

  template <typename Handler>
  void add_waiter(Handler&& handler) {
    std::unique_lock lock(mutex_);
    if (outcome_) {
      JoinOutcome outcome = *outcome_;
      lock.unlock();
      make_waiter<JoinOutcome>(std::forward<Handler>(handler))->complete(std::move(outcome));
      return;
    }
    waiter_ = make_waiter<JoinOutcome>(std::forward<Handler>(handler));
  }

 private:
  const TaskId id_;
  asio::io_context& context_;
  asio::cancellation_signal cancel_;
  std::atomic<bool> abort_requested_{false};
  std::mutex mutex_;
  std::optional<JoinOutcome> outcome_;
  std::unique_ptr<Waiter<JoinOutcome>> waiter_;
};

JoinOutcome outcome_from_exception(const TaskState& state, std::exception_ptr failure);

struct DropGuard {
  std::shared_ptr<TaskState> state;
  bool finished = false;
  ~DropGuard() {
    if (!finished) state->dropped();
  }
};

template <typename F>
asio::awaitable<void> run_task(std::shared_ptr<TaskState> state, F body) {
  DropGuard guard{state};
  JoinOutcome outcome{JoinOutcome::Kind::Finished, state->id(), std::nullopt};
  try {
    co_await body(state->id());
  } catch (...) {
    outcome = outcome_from_exception(*state, std::current_exception());
  }
  guard.finished = true;
  state->finish(std::move(outcome));
}

}  // namespace detail

// The waiting side of one task. Waiting more than once is not supported.
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

  TaskId id() const { return state_->id(); }

  // Completes on the caller's executor when the task has ended.
  asio::awaitable<JoinOutcome> wait();

  // Asks the task to stop at its next wait; its outcome becomes Cancelled.
  void abort();

 private:
  std::shared_ptr<detail::TaskState> state_;
};

class Runtime {
 public:
  // Starts `workers` threads (one per logical processor when 0). Throws
  // std::system_error when a thread cannot be started.
  explicit Runtime(std::size_t workers = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The runtime of the process (the one most recently built and not yet destroyed).
  static Runtime& current();

  std::size_t workers() const { return contexts_.size(); }

  // Starts `body(id)`, a callable returning asio::awaitable<void>, as a new
  // task on the next worker in turn.
  template <typename F>
  JoinHandle spawn(F body) {
    return spawn_on(next_context(), std::move(body));
  }

  // Starts `body(id)` on the runtime's reporting thread, which runs no
  // sessions: a task there that sleeps until a deadline wakes on time
  // however busy the workers are.
  template <typename F>
  JoinHandle spawn_reporting(F body) {
    return spawn_on(*reporting_, std::move(body));
  }

  template <typename F>
  JoinHandle spawn_on(asio::io_context& context, F body) {
    auto state = std::make_shared<detail::TaskState>(next_id_.fetch_add(1), context);
    asio::co_spawn(context, detail::run_task(state, std::move(body)),
                   asio::bind_cancellation_slot(state->cancel_signal().slot(),
                                                [](std::exception_ptr) {}));
    return JoinHandle(std::move(state));
  }

  asio::io_context& next_context();

  // Runs `body` on the calling thread until it completes; rethrows what it throws.
  void block_on(asio::awaitable<void> body);

  // Threads for blocking work (host-name resolution), apart from the workers.
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Stops the workers and waits for their threads; tasks still alive are dropped.
  void shutdown();

 private:
  // block_on's context. It lives as long as the runtime: a worker that
  // completes a wait of the caller may still be inside the post when the
  // caller's body returns.
  asio::io_context caller_{1};
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  // Last in its vectors' order of start: the reporting thread's context.
  std::unique_ptr<asio::io_context> reporting_ = std::make_unique<asio::io_context>(1);
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_context_{0};
  std::atomic<TaskId> next_id_{1};
  asio::thread_pool blocking_{4};
};

template <typename F>
JoinHandle spawn(F body) {
  return Runtime::current().spawn(std::move(body));
}

// Runs `fn` (no arguments, not throwing) on the blocking pool and resumes the
// caller on its own executor with the result.
template <typename Fn>
asio::awaitable<std::invoke_result_t<Fn&>> spawn_blocking(Fn fn) {
  using Result = std::invoke_result_t<Fn&>;
  auto& pool = Runtime::current().blocking_pool();
  // Named, not a temporary inside co_await: g++ 12 destroys such a temporary twice.
  auto initiation = [&pool, fn = std::move(fn)](auto handler) mutable {
    auto waiter = detail::make_waiter<Result>(std::move(handler));
    asio::post(pool, [fn = std::move(fn), waiter = std::move(waiter)]() mutable {
      waiter->complete(fn());
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Result)>(
      std::move(initiation), asio::use_awaitable);
}

}  // namespace quarnet::runtime
