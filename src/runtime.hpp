#pragma once
// The runtime layer: worker threads with one io_context each, tasks with ids
// and join handles, the abnormal-end convention, and blocking work off the
// I/O threads.
//
// A task is a coroutine started by `spawn` on one worker's io_context and
// stays on that thread, so its own state needs no strand or lock. Tasks meet
// only through channels, join handles and atomic counter records; how a
// completion from another thread reaches a task is told in completion.hpp.
//
// A note on g++ 12, which every coroutine here works around: a lambda or a
// brace-initialised temporary written inside a co_await expression is
// destroyed twice. Such values are named first and then moved into the
// co_await (look for "named, not a temporary").
#include <atomic>
#include <chrono>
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

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "completion.hpp"

namespace quarnet::runtime {

using TaskId = std::uint64_t;

// Where blocking work runs (host-name resolution): the runtime's blocking
// pool, as an executor the size of a pointer, since sessions keep it.
using Blocking = asio::io_context::executor_type;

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

// Writes the abnormal-end report of `failure` (its message and, for a Panic,
// its place) on standard error, and returns the message it carried.
std::optional<std::string> report_failure(std::exception_ptr failure);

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

// Shared between a running task and its join handle.
class TaskState : public std::enable_shared_from_this<TaskState> {
 public:
  using Wait = Waiter<asio::error_code, JoinOutcome>;

  TaskState(TaskId id, asio::io_context& context) : id_(id), context_(context) {}

  TaskId id() const { return id_; }
  asio::cancellation_signal& cancel_signal() { return cancel_; }
  bool abort_requested() const { return abort_requested_.load(); }

  void finish(JoinOutcome outcome);
  // The task's frame was destroyed before it finished (runtime shut down):
  // the waiter is released without being run.
  void dropped();
  void abort();

  void add_waiter(std::unique_ptr<Wait> waiter, std::uint64_t number);
  void cancel(std::uint64_t number);

 private:
  const TaskId id_;
  asio::io_context& context_;
  asio::cancellation_signal cancel_;
  std::atomic<bool> abort_requested_{false};
  std::mutex mutex_;
  std::optional<JoinOutcome> outcome_;
  std::unique_ptr<Wait> waiter_;
  std::uint64_t waiter_number_ = 0;
};

JoinOutcome outcome_from_exception(const TaskState& state, std::exception_ptr failure);

// The completion of a task's coroutine: its outcome goes to the join handle.
// Destroyed without having run (the runtime went away with the task still
// alive, or with this completion still queued), the task was dropped.
class TaskCompletion {
 public:
  explicit TaskCompletion(std::shared_ptr<TaskState> state) : state_(std::move(state)) {}
  TaskCompletion(TaskCompletion&&) noexcept = default;  // leaves state_ empty
  TaskCompletion(const TaskCompletion&) = delete;
  TaskCompletion& operator=(const TaskCompletion&) = delete;
  TaskCompletion& operator=(TaskCompletion&&) = delete;
  ~TaskCompletion() {
    if (state_) state_->dropped();
  }

  void operator()(std::exception_ptr failure) {
    const std::shared_ptr<TaskState> state = std::move(state_);
    state->finish(failure ? outcome_from_exception(*state, failure)
                          : JoinOutcome{JoinOutcome::Kind::Finished, state->id(), std::nullopt});
  }

 private:
  std::shared_ptr<TaskState> state_;
};

// Whether a worker that ran out of work may look for more before it sleeps. A
// look yields the processor between its polls; a yield that comes back only
// after a millisecond or more gave it to a thread that kept it for a whole time
// slice. When three looks in a row did that, the machine has more work than
// processors: every further look would cost a slice, and a worker that keeps
// looking is, to the scheduler, as greedy as that work, so its wake-ups no
// longer preempt it either (with eight busy loops beside it, 8 walkers x 8
// ports fell from ~280k to 2k round trips per second). The worker then sleeps
// whenever it runs out of work, as a blocking ping-pong does, and tries a look
// again after a rest. The rest is long because each try costs up to three
// slices while the machine stays busy (with busy loops beside 8 x 8, rests of
// 200 ms cost a quarter of the round trips against rests of 2 s, which were as
// good as never looking again). A slow look now and then is not enough: with
// both ends on one idle machine a yield sometimes waits for a worker of the
// other side that has much to do (with two in a row, 64 x 64 rested 5-16 times
// in 6 s; with three, 0-1 times).
class LookGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::microseconds kSlowYield{1000};
  static constexpr int kSlowLooksInARow = 3;
  static constexpr std::chrono::milliseconds kRest{1000};

  bool may_look(Clock::time_point now) const { return now >= resting_until_; }

  // After a look: whether one of its yields was slow, and the time it ended.
  void looked(bool slow, Clock::time_point now) {
    slow_in_a_row_ = slow ? slow_in_a_row_ + 1 : 0;
    if (slow_in_a_row_ < kSlowLooksInARow) return;
    slow_in_a_row_ = 0;
    resting_until_ = now + kRest;
  }

 private:
  int slow_in_a_row_ = 0;
  Clock::time_point resting_until_{};
};

// Keeps `body` alive for as long as the coroutine it makes: a lambda
// coroutine refers to its captures in place.
template <typename F>
asio::awaitable<void> run_body(F body, TaskId id) {
  co_await body(id);
}

}  // namespace detail

// The waiting side of one task. Waiting more than once is not supported.
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

  TaskId id() const { return state_->id(); }

  // Completes on the caller's executor when the task has ended. Takes part
  // in the caller's cancellation.
  asio::awaitable<JoinOutcome> wait();

  // Asks the task to stop at its next wait; its outcome becomes Cancelled.
  void abort();

 private:
  std::shared_ptr<detail::TaskState> state_;
};

// Worker threads, a reporting thread and a blocking pool. An exception that
// escapes a handler on any of them ends the process with the abnormal-end
// report and exit code 101: nothing fails silently.
class Runtime {
 public:
  // Up to `workers` worker threads (one per processor the process may run
  // on when 0), each started with the first task spawned on it. Throws
  // std::system_error when the first cannot be started.
  explicit Runtime(std::size_t workers = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The most workers there can be; they start as tasks are spawned on them.
  std::size_t workers() const { return contexts_.size(); }

  // Starts `body(id)`, a callable returning asio::awaitable<void>, as a new
  // task on the worker next_context gives.
  template <typename F>
  JoinHandle spawn(F body) {
    return spawn_on(next_context(), std::move(body));
  }

  // Starts `body(id)` on the reporting thread, which runs no sessions: a task
  // there that sleeps until a deadline wakes on time however busy the
  // workers are.
  template <typename F>
  JoinHandle spawn_reporting(F body) {
    return spawn_on(*reporting_, std::move(body));
  }

  template <typename F>
  JoinHandle spawn_on(asio::io_context& context, F body) {
    return start_on(context, [&body](TaskId id) { return detail::run_body(std::move(body), id); });
  }

  // Starts the coroutine `make(id)` returns, as a new task on the worker
  // next_context gives. `make` is called at once and not kept, so the
  // coroutine must own what it uses: `make` hands over a call of a coroutine
  // function that takes its arguments by value, and is not itself a lambda
  // coroutine with captures. One coroutine frame fewer per task than `spawn`,
  // for the tasks there are thousands of.
  template <typename Make>
  JoinHandle spawn_made(Make make) {
    return start_on(next_context(), std::move(make));
  }

  // The worker of the next task: the first two tasks go to worker 0, the
  // next two to worker 1, and so on until every worker has two; then one to
  // each in turn.
  asio::io_context& next_context();

  // Runs `body` on the calling thread until it completes; rethrows what it throws.
  void block_on(asio::awaitable<void> body);

  // Where blocking work (host-name resolution) runs, apart from the workers.
  Blocking blocking_executor() { return blocking_.get_executor(); }

  // Returns once every worker has finished the handler it was running when
  // the call began. A task's steps between two waits run in one handler, so
  // each such step is then complete, and every step that starts later sees
  // what the caller did before the call. Not to be called from a worker. A
  // worker that does not come round within `limit` is not waited for.
  void quiesce(std::chrono::milliseconds limit = std::chrono::seconds(2));

  // Stops every thread and waits for them; tasks still alive are dropped.
  void shutdown();

 private:
  // block_on's context. It lives as long as the runtime: a worker that
  // completes a wait of the caller may still be inside the post when the
  // caller's body returns.
  asio::io_context caller_{1};
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::unique_ptr<asio::io_context> reporting_ = std::make_unique<asio::io_context>(1);
  asio::io_context blocking_{4};
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  // Tasks a worker takes before the next one starts (see next_context).
  static constexpr std::size_t kTasksPerWorkerFirst = 2;
  std::atomic<std::size_t> next_context_{0};
  // Workers 0 .. started_-1 have their thread; more start under the mutex.
  std::atomic<std::size_t> started_{0};
  std::mutex start_mutex_;
  bool shut_down_ = false;
  int nice_ = 0;
  void start_worker();

  template <typename Make>
  JoinHandle start_on(asio::io_context& context, Make&& make) {
    auto state = std::make_shared<detail::TaskState>(next_id_.fetch_add(1), context);
    asio::awaitable<void> task = make(state->id());
    asio::cancellation_slot slot = state->cancel_signal().slot();
    asio::co_spawn(context, std::move(task),
                   asio::bind_cancellation_slot(slot, detail::TaskCompletion(state)));
    return JoinHandle(std::move(state));
  }
  std::atomic<TaskId> next_id_{1};
};

// Runs `fn` (no arguments) on `pool` and resumes the caller on its own
// executor with the result. An exception from `fn` ends the process (see
// Runtime).
template <typename Fn>
asio::awaitable<std::invoke_result_t<Fn&>> spawn_blocking(Blocking pool, Fn fn) {
  using Result = std::invoke_result_t<Fn&>;
  // Named, not a temporary inside co_await (see the top of this file).
  auto initiation = [pool, fn = std::move(fn)](auto handler) mutable {
    auto waiter = make_waiter<Result>(std::move(handler));
    asio::post(pool, [fn = std::move(fn), waiter = std::move(waiter)]() mutable {
      waiter->complete(fn());
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Result)>(
      std::move(initiation), asio::use_awaitable);
}

}  // namespace quarnet::runtime
