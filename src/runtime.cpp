#include "runtime.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <unordered_set>

#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <fmt/format.h>

#include "log.hpp"
#include "text.hpp"

namespace quarnet::runtime {
namespace {

std::atomic<Runtime*> g_current{nullptr};

std::string thread_name() {
  char name[32] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') {
    return "<unnamed>";
  }
  return name;
}

}  // namespace

void panic(std::string message, std::source_location where) {
  throw Panic(std::move(message), where);
}

void exit_process(int code) {
  std::fflush(stdout);
  std::_Exit(code);
}

void report_panic(const std::optional<std::string>& message, const std::source_location* where) {
  std::string place = "<unknown>";
  if (where != nullptr) {
    place = fmt::format("{}:{}:{}", where->file_name(), where->line(), where->column());
  }
  log::write_all(STDERR_FILENO,
                 fmt::format("thread '{}' panicked at {}:\n{}\n", thread_name(), place,
                             message.value_or("Box<dyn Any>")));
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
  std::unique_ptr<Waiter<JoinOutcome>> waiter;
  {
    std::lock_guard lock(mutex_);
    outcome_ = outcome;
    waiter = std::move(waiter_);
  }
  if (waiter) waiter->complete(std::move(outcome));
}

void TaskState::dropped() {
  std::unique_ptr<Waiter<JoinOutcome>> waiter;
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

namespace {

std::mutex& pending_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::unordered_set<PendingWait*>& pending_waits() {
  static std::unordered_set<PendingWait*> waits;
  return waits;
}

}  // namespace

void PendingWait::enlist() {
  std::lock_guard lock(pending_mutex());
  pending_waits().insert(this);
  listed_ = true;
}

std::unique_ptr<Held> PendingWait::settle() {
  std::lock_guard lock(pending_mutex());
  if (!listed_) return nullptr;
  pending_waits().erase(this);
  listed_ = false;
  return take_held();
}

void release_pending_waits(const std::vector<const asio::execution_context*>& contexts) {
  std::vector<std::unique_ptr<Held>> released;
  {
    std::lock_guard lock(pending_mutex());
    auto& waits = pending_waits();
    for (auto it = waits.begin(); it != waits.end();) {
      PendingWait* wait = *it;
      if (std::find(contexts.begin(), contexts.end(), wait->context_) == contexts.end()) {
        ++it;
        continue;
      }
      wait->listed_ = false;
      released.push_back(wait->take_held());
      it = waits.erase(it);
    }
  }
  // Destroyed unlocked: a handler's end hands its coroutine frames back to
  // their (stopped) context for destruction.
  released.clear();
}

JoinOutcome outcome_from_exception(const TaskState& state, std::exception_ptr failure) {
  if (state.abort_requested()) return {JoinOutcome::Kind::Cancelled, state.id(), std::nullopt};
  std::optional<std::string> message;
  const std::source_location* where = nullptr;
  try {
    std::rethrow_exception(failure);
  } catch (const Panic& p) {
    message = p.message();
    where = &p.where();
    report_panic(message, where);
    return {JoinOutcome::Kind::Panicked, state.id(), message};
  } catch (const std::exception& e) {
    message = e.what();
  } catch (const std::string& s) {
    message = s;
  } catch (const char* s) {
    message = std::string(s);
  } catch (...) {
  }
  report_panic(message, where);
  return {JoinOutcome::Kind::Panicked, state.id(), message};
}

}  // namespace detail

asio::awaitable<JoinOutcome> JoinHandle::wait() {
  // The initiation is named, not a temporary inside co_await: g++ 12 destroys
  // such a temporary twice (here: one release too many of the task state).
  auto initiation = [state = state_](auto handler) { state->add_waiter(std::move(handler)); };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(JoinOutcome)>(
      std::move(initiation), asio::use_awaitable);
}

void JoinHandle::abort() {
  if (state_) state_->abort();
}

Runtime::Runtime(std::size_t workers) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  contexts_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    guards_.push_back(asio::make_work_guard(*contexts_.back()));
  }
  guards_.push_back(asio::make_work_guard(*reporting_));
  try {
    for (std::size_t i = 0; i < workers; ++i) {
      threads_.emplace_back([context = contexts_[i].get()]() {
        pthread_setname_np(pthread_self(), "quarnet-worker");
        context->run();
      });
    }
    threads_.emplace_back([context = reporting_.get()]() {
      pthread_setname_np(pthread_self(), "quarnet-report");
      // Ahead of the workers when the machine is short of CPUs, so a report
      // is not stamped tens of milliseconds late. It needs CAP_SYS_NICE (or
      // RLIMIT_NICE); without it the thread keeps the process's priority.
      (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), -10);
      context->run();
    });
  } catch (...) {
    shutdown();
    throw;
  }
  g_current.store(this);
}

Runtime::~Runtime() {
  shutdown();
  // Tasks that still wait are dropped now, while every worker context exists;
  // their frames go with the contexts below.
  std::vector<const asio::execution_context*> contexts{&caller_, reporting_.get()};
  for (const auto& context : contexts_) contexts.push_back(context.get());
  detail::release_pending_waits(contexts);
  Runtime* self = this;
  g_current.compare_exchange_strong(self, nullptr);
}

Runtime& Runtime::current() {
  Runtime* runtime = g_current.load();
  if (runtime == nullptr) panic("no runtime is running");
  return *runtime;
}

asio::io_context& Runtime::next_context() {
  return *contexts_[next_context_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void Runtime::block_on(asio::awaitable<void> body) {
  std::exception_ptr failure;
  caller_.restart();
  asio::co_spawn(caller_, std::move(body), [&](std::exception_ptr e) { failure = e; });
  caller_.run();
  if (failure) std::rethrow_exception(failure);
}

void Runtime::shutdown() {
  guards_.clear();
  for (auto& context : contexts_) context->stop();
  reporting_->stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  blocking_.stop();
  blocking_.join();
}

}  // namespace quarnet::runtime
