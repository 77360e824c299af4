#include "runtime.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdio>
#include <system_error>

#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <fmt/format.h>

#include "process.hpp"
#include "text.hpp"

namespace quarnet::runtime {
namespace {

// A worker that runs out of work looks again for a while before it goes to
// sleep: the answer to a datagram just sent is often back by then, and a
// sleeping thread has to be woken for it, a wake-up across processors that
// takes longer than the round trip itself (and far longer on a virtual
// machine). Between looks it lets any other runnable thread have the
// processor, so that with more threads than processors (both ends on one
// machine) the looking takes little from work.
//
// How long it looks follows the traffic: a short look while work comes
// rarely, so a quiet or slow session costs no processor; a long one once work
// has come back within a long look, since then every sleep would have been a
// wake-up for nothing (measured at 8 walkers x 8 ports on loopback: 2.4
// times the round trips, with less processor time per round trip).
//
// Each look costs two system calls (a poll of the reactor and a yield). When
// the yield comes straight back, no other thread wanted the processor, and
// the next look is spaced by a short pause instead: an answer takes longer
// than that to come back, and the pause halves the system calls per round trip
// that long looks add at 1024 walkers (measured 4.9 -> 4.3, rates unchanged).
// Short looks are not spaced, so that a single walker's answer is seen at once.
constexpr std::chrono::microseconds kShortLook{20};
constexpr std::chrono::microseconds kLongLook{400};
constexpr std::chrono::microseconds kPace{2};
constexpr std::chrono::nanoseconds kYieldReturnedAtOnce{1000};

// Gives the time it ended at: the look loop goes on from it without reading
// the clock again.
std::chrono::steady_clock::time_point pause_for(std::chrono::steady_clock::time_point until) {
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return now;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

void run_worker(asio::io_context& context) {
  using clock = std::chrono::steady_clock;
  std::chrono::microseconds look = kShortLook;
  detail::LookGate gate;
  while (!context.stopped()) {
    if (context.poll() > 0) continue;
    const auto idle_since = clock::now();
    bool found = false;
    if (gate.may_look(idle_since)) {
      bool slow = false;
      // `now` is the last clock reading, taken right before the loop's test.
      auto now = idle_since;
      while (now < idle_since + look) {
        found = context.poll() > 0;
        if (found) break;
        const auto yielded = clock::now();
        ::sched_yield();
        now = clock::now();
        slow = now - yielded >= detail::LookGate::kSlowYield;
        if (slow) break;
        if (now - idle_since > kShortLook && now - yielded < kYieldReturnedAtOnce) now = pause_for(now + kPace);
      }
      gate.looked(slow, now);
    }
    if (found) continue;
    context.run_one();
    look = clock::now() - idle_since < kLongLook ? kLongLook : kShortLook;
  }
}

// The body of every thread the runtime starts.
void run_thread(asio::io_context& context, const char* name, bool worker = false) {
  pthread_setname_np(pthread_self(), name);
  try {
    if (worker) {
      run_worker(context);
    } else {
      context.run();
    }
  } catch (...) {
    // A handler that throws has broken a promise of the layer above; going
    // on without it could leave a session or the reports silently dead.
    report_failure(std::current_exception());
    exit_process(101);
  }
}

}  // namespace

void panic(std::string message, std::source_location where) {
  throw Panic(std::move(message), where);
}

std::optional<std::string> report_failure(std::exception_ptr failure) {
  std::optional<std::string> message;
  try {
    std::rethrow_exception(failure);
  } catch (const Panic& p) {
    message = p.message();
    report_panic(message, fmt::format("{}:{}:{}", p.where().file_name(), p.where().line(), p.where().column()));
    return message;
  } catch (const std::exception& e) {
    message = e.what();
  } catch (const std::string& s) {
    message = s;
  } catch (const char* s) {
    message = std::string(s);
  } catch (...) {
  }
  report_panic(message);
  return message;
}

std::string JoinOutcome::describe() const {
  switch (kind) {
    case Kind::Cancelled: return fmt::format("JoinError::Cancelled(Id({}))", id);
    case Kind::Panicked:
      if (message) return fmt::format("JoinError::Panic(Id({}), {}, ...)", id, text::quoted(*message));
      return fmt::format("JoinError::Panic(Id({}), ...)", id);
    case Kind::Finished: break;
  }
  return fmt::format("Finished(Id({}))", id);
}

namespace detail {

void TaskState::finish(JoinOutcome outcome) {
  std::unique_ptr<Wait> waiter;
  {
    std::lock_guard lock(mutex_);
    outcome_ = outcome;
    waiter = std::move(waiter_);
  }
  if (waiter) waiter->complete({}, std::move(outcome));
}

void TaskState::dropped() {
  std::unique_ptr<Wait> waiter;
  std::lock_guard lock(mutex_);
  outcome_ = JoinOutcome{JoinOutcome::Kind::Cancelled, id_, std::nullopt};
  waiter = std::move(waiter_);
  // The waiter (and what it owns) is released here, never run: the runtime is going away.
}

void TaskState::abort() {
  abort_requested_.store(true);
  // The signal belongs to the task's own thread. The state must outlive the
  // post: the handle may be dropped, and the task gone, before it runs.
  asio::post(context_, [self = shared_from_this()]() {
    self->cancel_.emit(asio::cancellation_type::terminal);
  });
}

void TaskState::add_waiter(std::unique_ptr<Wait> waiter, std::uint64_t number) {
  std::unique_lock lock(mutex_);
  if (outcome_) {
    JoinOutcome outcome = *outcome_;
    lock.unlock();
    waiter->complete({}, std::move(outcome));
    return;
  }
  waiter_ = std::move(waiter);
  waiter_number_ = number;
}

void TaskState::cancel(std::uint64_t number) {
  std::unique_ptr<Wait> cancelled;
  {
    std::lock_guard lock(mutex_);
    if (waiter_ && waiter_number_ == number) cancelled = std::move(waiter_);
  }
  if (cancelled) cancelled->complete(asio::error::operation_aborted, JoinOutcome{});
}

JoinOutcome outcome_from_exception(const TaskState& state, std::exception_ptr failure) {
  if (state.abort_requested()) return {JoinOutcome::Kind::Cancelled, state.id(), std::nullopt};
  return {JoinOutcome::Kind::Panicked, state.id(), report_failure(failure)};
}

}  // namespace detail

asio::awaitable<JoinOutcome> JoinHandle::wait() {
  // Named, not a temporary inside co_await (see runtime.hpp; here it would
  // release the task state once too often).
  auto initiation = [state = state_](auto handler) {
    const std::uint64_t number = next_wait_number();
    on_cancel(handler, state, number);
    state->add_waiter(make_waiter<asio::error_code, JoinOutcome>(std::move(handler)), number);
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(asio::error_code, JoinOutcome)>(
      std::move(initiation), asio::use_awaitable);
}

void JoinHandle::abort() {
  if (state_) state_->abort();
}

static std::size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The processors this process may run on: under taskset or a container's
  // CPU set there are fewer than the machine has.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int count = CPU_COUNT(&set); count > 0) return static_cast<std::size_t>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

Runtime::Runtime(std::size_t workers) {
  if (workers == 0) workers = usable_processors();
  contexts_.reserve(workers);
  threads_.reserve(workers + 5);
  for (std::size_t i = 0; i < workers; ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    guards_.push_back(asio::make_work_guard(*contexts_.back()));
  }
  guards_.push_back(asio::make_work_guard(*reporting_));
  guards_.push_back(asio::make_work_guard(blocking_));
  errno = 0;
  if (const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); errno == 0) nice_ = nice;
  try {
    start_worker();
    threads_.emplace_back([context = reporting_.get()]() {
      // Ahead of the workers when the machine is short of CPUs, so a report
      // is not stamped tens of milliseconds late. It needs CAP_SYS_NICE (or
      // RLIMIT_NICE); without it the thread keeps the process's priority.
      (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), -10);
      run_thread(*context, "quarnet-report");
    });
    // Host-name resolution: a few at once is plenty (one per bouncer start).
    for (int i = 0; i < 4; ++i) {
      threads_.emplace_back([this]() { run_thread(blocking_, "quarnet-block"); });
    }
  } catch (...) {
    shutdown();
    throw;
  }
}

void Runtime::start_worker() {
  if (shut_down_) throw std::system_error(std::make_error_code(std::errc::operation_canceled));
  asio::io_context* context = contexts_[started_.load(std::memory_order_relaxed)].get();
  // A worker started from a task inherits that thread's priority; every
  // worker gets the one the runtime was built with.
  threads_.emplace_back([context, nice = nice_]() {
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice);
    run_thread(*context, "quarnet-worker", true);
  });
  started_.fetch_add(1, std::memory_order_release);
}

Runtime::~Runtime() {
  shutdown();
  // Tasks that still wait are dropped now, while every context exists: a
  // frame that goes may release waits that resume on another context.
  for (asio::io_context* context : {&caller_, reporting_.get(), &blocking_}) {
    asio::use_service<detail::PendingWaits>(*context).release();
  }
  for (const auto& context : contexts_) asio::use_service<detail::PendingWaits>(*context).release();
}

// A worker starts when the first task is spawned on it, so a client of one
// walker does not spread its round trips over sleeping threads of every
// processor: with fewer sessions than processors, a wake-up more often finds
// its thread where it went to sleep.
//
// The first tasks go two to a worker, and only then one to each in turn. A
// worker with a single session spends most of its time looking for work
// between round trips; with two it has the other's answer to handle instead.
// Measured on loopback with each end on processors of its own (4 walkers x 4
// ports, 4 processors each): the same round trips per second with half the
// workers and half the processor time. With both ends on one machine the
// looks of the idle half take processors from the workers that have work:
// 8 x 8 on 8 processors made 1.3-1.9 times the round trips with four workers
// a side instead of eight. From twice as many tasks as workers on, every
// worker has its share as before.
asio::io_context& Runtime::next_context() {
  const std::size_t spawned = next_context_.fetch_add(1, std::memory_order_relaxed);
  const std::size_t workers = contexts_.size();
  const std::size_t turn =
      spawned < kTasksPerWorkerFirst * workers ? spawned / kTasksPerWorkerFirst : spawned % workers;
  if (turn >= started_.load(std::memory_order_acquire)) {
    std::lock_guard lock(start_mutex_);
    try {
      while (started_.load(std::memory_order_relaxed) <= turn) start_worker();
    } catch (const std::system_error&) {
      // No further thread: the workers running take the task in turn.
      return *contexts_[turn % started_.load(std::memory_order_relaxed)];
    }
  }
  return *contexts_[turn];
}

void Runtime::block_on(asio::awaitable<void> body) {
  std::exception_ptr failure;
  caller_.restart();
  asio::co_spawn(caller_, std::move(body), [&](std::exception_ptr e) { failure = e; });
  caller_.run();
  if (failure) std::rethrow_exception(failure);
}

void Runtime::quiesce(std::chrono::milliseconds limit) {
  struct Barrier {
    std::mutex mutex;
    std::condition_variable passed;
    std::size_t waiting = 0;
  };
  auto barrier = std::make_shared<Barrier>();
  // Only started workers can run tasks; one that starts later sees all the
  // caller did before through its start.
  const std::size_t started = started_.load(std::memory_order_acquire);
  {
    std::lock_guard lock(barrier->mutex);
    barrier->waiting = started;
  }
  for (std::size_t i = 0; i < started; ++i) {
    asio::io_context* context = contexts_[i].get();
    // The post and its run on the worker order the caller's earlier writes
    // before everything the worker does after it.
    asio::post(*context, [barrier]() {
      std::lock_guard lock(barrier->mutex);
      if (--barrier->waiting == 0) barrier->passed.notify_all();
    });
  }
  std::unique_lock lock(barrier->mutex);
  barrier->passed.wait_for(lock, limit, [&] { return barrier->waiting == 0; });
}

void Runtime::shutdown() {
  guards_.clear();
  for (auto& context : contexts_) context->stop();
  reporting_->stop();
  blocking_.stop();
  std::vector<std::thread> threads;
  {
    // A task may be starting a worker right now; none starts after this.
    std::lock_guard lock(start_mutex_);
    shut_down_ = true;
    threads.swap(threads_);
  }
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace quarnet::runtime
