// The runtime layer: join outcomes and their descriptions, task ids, the
// abnormal-end report, blocking work, thread affinity of tasks, and a
// teardown that leaves nothing behind while tasks are still waiting.
#include "runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "channel.hpp"
#include "support/log_capture.hpp"

namespace quarnet::runtime {
namespace {

using namespace std::chrono_literals;
using testing::StderrCapture;

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

std::string current_thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(Join, FinishedTaskGetsItsOwnId) {
  Runtime rt(2);
  std::optional<JoinOutcome> outcome;
  TaskId seen = 0;
  TaskId handle_id = 0;
  rt.block_on([&]() -> asio::awaitable<void> {
    JoinHandle handle = rt.spawn([&](TaskId id) -> asio::awaitable<void> {
      co_await sleep_for(1ms);
      seen = id;
    });
    handle_id = handle.id();
    outcome = co_await handle.wait();
  }());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, JoinOutcome::Kind::Finished);
  EXPECT_EQ(outcome->id, handle_id);
  EXPECT_EQ(seen, handle_id);
  EXPECT_EQ(outcome->message, std::nullopt);
}

TEST(Join, AbnormalEndsAreReportedAndDescribed) {
  const struct {
    std::function<void()> fail;
    std::optional<std::string> message;
    std::string description_tail;  // after "JoinError::Panic(Id(n)"
  } cases[] = {
      {[] { panic("boom"); }, "boom", R"(, "boom", ...))"},
      {[] { panic("say \"hi\"\\\n\tnow\x1b"); }, "say \"hi\"\\\n\tnow\x1b",
       R"(, "say \"hi\"\\\n\tnow\u{1b}", ...))"},
      {[] { throw std::runtime_error("socket gone"); }, "socket gone", R"(, "socket gone", ...))"},
      {[] { throw std::string("text"); }, "text", R"(, "text", ...))"},
      {[] { throw 42; }, std::nullopt, ", ...)"},
  };
  Runtime rt(2);
  for (const auto& c : cases) {
    StderrCapture capture;
    std::optional<JoinOutcome> outcome;
    std::string thread_name;
    TaskId id = 0;
    rt.block_on([&]() -> asio::awaitable<void> {
      JoinHandle handle = rt.spawn([&](TaskId) -> asio::awaitable<void> {
        thread_name = current_thread_name();
        co_await sleep_for(1ms);
        c.fail();
      });
      id = handle.id();
      outcome = co_await handle.wait();
    }());
    const std::string what = c.message.value_or("<no text>");
    ASSERT_TRUE(outcome) << what;
    EXPECT_EQ(outcome->kind, JoinOutcome::Kind::Panicked) << what;
    EXPECT_EQ(outcome->id, id) << what;
    EXPECT_EQ(outcome->message, c.message) << what;
    EXPECT_EQ(outcome->describe(), "JoinError::Panic(Id(" + std::to_string(id) + ")" +
                                       c.description_tail)
        << what;
    // The report is on standard error by the time the waiter hears of it.
    const std::string report = capture.text();
    EXPECT_NE(report.find("'" + thread_name + "'"), std::string::npos) << report;
    if (c.message) {
      EXPECT_NE(report.find(*c.message), std::string::npos) << report;
    }
  }
}

TEST(Join, PanicReportNamesThePlace) {
  Runtime rt(1);
  StderrCapture capture;
  unsigned line = 0;
  rt.block_on([&]() -> asio::awaitable<void> {
    JoinHandle handle = rt.spawn([&](TaskId) -> asio::awaitable<void> {
      co_await sleep_for(1ms);
      line = __LINE__ + 1;
      panic("walker lost its way");
    });
    co_await handle.wait();
  }());
  const std::string report = capture.text();
  // Relative to the source tree: the build machine's paths stay out of the binary.
  EXPECT_NE(report.find(" panicked at tests/runtime_test.cpp:" + std::to_string(line) + ":"), std::string::npos)
      << report;
  EXPECT_NE(report.find("walker lost its way"), std::string::npos) << report;
  EXPECT_EQ(report.back(), '\n');
}

TEST(Join, AbortCancelsAWaitingTask) {
  Runtime rt(2);
  StderrCapture capture;
  std::optional<JoinOutcome> outcome;
  bool woke = false;
  TaskId id = 0;
  rt.block_on([&]() -> asio::awaitable<void> {
    JoinHandle handle = rt.spawn([&](TaskId) -> asio::awaitable<void> {
      co_await sleep_for(1h);
      woke = true;
    });
    id = handle.id();
    handle.abort();
    outcome = co_await handle.wait();
  }());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, JoinOutcome::Kind::Cancelled);
  EXPECT_EQ(outcome->describe(), "JoinError::Cancelled(Id(" + std::to_string(id) + "))");
  EXPECT_FALSE(woke);
  EXPECT_EQ(capture.text(), "") << "a cancellation is not an abnormal end";
}

TEST(Join, AbortAfterTheEndChangesNothing) {
  Runtime rt(1);
  std::optional<JoinOutcome> outcome;
  rt.block_on([&]() -> asio::awaitable<void> {
    JoinHandle handle = rt.spawn([](TaskId) -> asio::awaitable<void> { co_return; });
    co_await handle.wait();
    handle.abort();
    outcome = co_await handle.wait();
  }());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, JoinOutcome::Kind::Finished);
}

// abort() hands its work to the task's thread; the handle may be gone by the
// time that thread gets to it.
TEST(Join, AbortThenDropWhileTheWorkerIsBusy) {
  Runtime rt(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  JoinHandle blocker;
  rt.block_on([&]() -> asio::awaitable<void> {
    JoinHandle done = rt.spawn([](TaskId) -> asio::awaitable<void> { co_return; });
    co_await done.wait();
    // Keep the only worker busy so that the abort is handled after the drop.
    blocker = rt.spawn([released](TaskId) -> asio::awaitable<void> {
      released.wait();
      co_return;
    });
    done.abort();
    done = JoinHandle();
    release.set_value();
    const JoinOutcome outcome = co_await blocker.wait();
    EXPECT_EQ(outcome.kind, JoinOutcome::Kind::Finished);
  }());
}

TEST(TaskIds, UniqueAndIncreasingInSpawnOrder) {
  Runtime rt(2);
  std::vector<JoinHandle> handles;
  std::vector<std::atomic<TaskId>> seen(5);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    handles.push_back(rt.spawn([&seen, i](TaskId id) -> asio::awaitable<void> {
      seen[i] = id;
      co_return;
    }));
  }
  rt.block_on([&]() -> asio::awaitable<void> {
    for (auto& h : handles) co_await h.wait();
  }());
  for (std::size_t i = 0; i < handles.size(); ++i) {
    EXPECT_EQ(seen[i].load(), handles[i].id());
    if (i > 0) {
      EXPECT_EQ(handles[i].id(), handles[i - 1].id() + 1);
    }
  }
}

TEST(TaskIds, UniqueWhenSpawnedFromManyThreads) {
  Runtime rt(4);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::vector<std::vector<JoinHandle>> handles(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&rt, &mine = handles[t]] {
      for (int i = 0; i < kPerThread; ++i) {
        mine.push_back(rt.spawn([](TaskId) -> asio::awaitable<void> { co_return; }));
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<TaskId> ids;
  rt.block_on([&]() -> asio::awaitable<void> {
    for (auto& mine : handles) {
      for (auto& h : mine) {
        const JoinOutcome outcome = co_await h.wait();
        EXPECT_EQ(outcome.id, h.id());
        ids.insert(h.id());
      }
    }
  }());
  ASSERT_EQ(ids.size(), std::size_t{kThreads * kPerThread});
  EXPECT_EQ(*ids.rbegin() - *ids.begin() + 1, TaskId{kThreads * kPerThread});
}

TEST(Isolation, PanicInOneTaskLeavesTheOthersRunning) {
  Runtime rt(1);  // one worker: both tasks share its thread
  StderrCapture capture;
  auto [sender, receiver] = make_channel<int>(1);
  std::optional<int> got;
  JoinHandle survivor =
      rt.spawn([&got, rx = std::move(receiver)](TaskId) mutable -> asio::awaitable<void> {
        got = co_await rx.receive();
      });
  std::optional<JoinOutcome> failed;
  std::optional<JoinOutcome> survived;
  rt.block_on([&]() -> asio::awaitable<void> {
    JoinHandle failing = rt.spawn([](TaskId) -> asio::awaitable<void> {
      co_await sleep_for(1ms);
      panic("first task fails");
    });
    failed = co_await failing.wait();
    // The survivor still waits for its value, and gets it.
    EXPECT_EQ(co_await sender.send(7), std::nullopt);
    survived = co_await survivor.wait();
  }());
  ASSERT_TRUE(failed && survived);
  EXPECT_EQ(failed->kind, JoinOutcome::Kind::Panicked);
  EXPECT_EQ(survived->kind, JoinOutcome::Kind::Finished);
  EXPECT_EQ(got, 7);
}

// Where `item` first appeared in `seen`; a new item is appended first.
template <typename T>
std::size_t first_appearance(std::vector<T>& seen, const T& item) {
  auto at = std::find(seen.begin(), seen.end(), item);
  if (at == seen.end()) at = seen.insert(seen.end(), item);
  return static_cast<std::size_t>(at - seen.begin());
}

// Every worker's context, in the order the runtime first hands them out.
std::vector<asio::io_context*> worker_contexts(Runtime& rt) {
  std::vector<asio::io_context*> contexts;
  for (std::size_t i = 0; i < 3 * rt.workers() && contexts.size() < rt.workers(); ++i) {
    first_appearance(contexts, &rt.next_context());
  }
  return contexts;
}

// The thread ids of every worker: one task on each.
std::set<std::thread::id> worker_threads(Runtime& rt) {
  std::set<std::thread::id> ids;
  std::vector<JoinHandle> handles;
  std::mutex mutex;
  for (asio::io_context* context : worker_contexts(rt)) {
    handles.push_back(rt.spawn_on(*context, [&](TaskId) -> asio::awaitable<void> {
      std::lock_guard lock(mutex);
      ids.insert(std::this_thread::get_id());
      co_return;
    }));
  }
  rt.block_on([&]() -> asio::awaitable<void> {
    for (auto& h : handles) co_await h.wait();
  }());
  return ids;
}

// The first tasks go two to a worker, so that few sessions keep few threads
// looking for work; from twice as many tasks as workers on, one to each in
// turn, so that many sessions are spread evenly.
TEST(Placement, TwoTasksToAWorkerUntilEachHasTwoThenOneToEachInTurn) {
  constexpr std::size_t kWorkers = 3;
  Runtime rt(kWorkers);
  // The worker each task lands on, as the index of its thread in order of
  // first appearance.
  const std::vector<std::size_t> expected{0, 0, 1, 1, 2, 2, 0, 1, 2, 0, 1};
  std::vector<std::thread::id> threads(expected.size());
  std::vector<JoinHandle> handles;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    handles.push_back(rt.spawn([&threads, i](TaskId) -> asio::awaitable<void> {
      threads[i] = std::this_thread::get_id();
      co_return;
    }));
  }
  rt.block_on([&]() -> asio::awaitable<void> {
    for (auto& h : handles) co_await h.wait();
  }());
  std::vector<std::thread::id> order;
  std::vector<std::size_t> landed;
  for (const std::thread::id& thread : threads) landed.push_back(first_appearance(order, thread));
  EXPECT_EQ(landed, expected);
  EXPECT_EQ(order.size(), kWorkers);
}

TEST(Blocking, RunsOffTheWorkersAndResumesOnTheCallersThread) {
  Runtime rt(3);
  const std::set<std::thread::id> workers = worker_threads(rt);
  ASSERT_EQ(workers.size(), 3u);

  std::thread::id before, blocking, after;
  std::string result;
  rt.block_on([&]() -> asio::awaitable<void> {
    JoinHandle h = rt.spawn([&](TaskId) -> asio::awaitable<void> {
      before = std::this_thread::get_id();
      result = co_await spawn_blocking(rt.blocking_executor(), [&blocking] {
        blocking = std::this_thread::get_id();
        return std::string("resolved");
      });
      after = std::this_thread::get_id();
    });
    co_await h.wait();
  }());
  EXPECT_EQ(result, "resolved");
  EXPECT_EQ(workers.count(blocking), 0u) << "blocking work ran on a worker";
  EXPECT_EQ(workers.count(before), 1u);
  EXPECT_EQ(after, before);

  // The function is destroyed exactly once, whatever it holds. (Named first,
  // for the g++ 12 trap told in runtime.hpp.)
  auto shared = std::make_shared<std::string>("held");
  std::string copied;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto read = [shared] { return *shared; };
    copied = co_await spawn_blocking(rt.blocking_executor(), std::move(read));
  }());
  EXPECT_EQ(copied, "held");
  // The blocking thread drops its copy just after handing the result over.
  for (int i = 0; i < 30000 && shared.use_count() > 1; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(shared.use_count(), 1);

  // From main_body's thread as well.
  const auto main_thread = std::this_thread::get_id();
  std::thread::id resumed;
  std::thread::id ran;
  rt.block_on([&]() -> asio::awaitable<void> {
    ran = co_await spawn_blocking(rt.blocking_executor(), [] { return std::this_thread::get_id(); });
    resumed = std::this_thread::get_id();
  }());
  EXPECT_NE(ran, main_thread);
  EXPECT_EQ(workers.count(ran), 0u);
  EXPECT_EQ(resumed, main_thread);
}

TEST(Affinity, TaskStaysOnItsThreadAcrossAwaits) {
  Runtime rt(4);
  const std::vector<asio::io_context*> contexts = worker_contexts(rt);
  ASSERT_EQ(contexts.size(), 4u);
  asio::io_context* other = contexts[1];
  auto [sender, receiver] = make_channel<int>(1);
  std::vector<std::thread::id> seen;
  JoinHandle feeder;
  JoinHandle task = rt.spawn_on(*contexts[0], [&, rx = std::move(receiver)](TaskId) mutable -> asio::awaitable<void> {
    seen.push_back(std::this_thread::get_id());
    co_await sleep_for(1ms);
    seen.push_back(std::this_thread::get_id());
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    seen.push_back(std::this_thread::get_id());
    co_await spawn_blocking(rt.blocking_executor(), [] { return 0; });
    seen.push_back(std::this_thread::get_id());
    // A value sent from another worker, and the end of a task on another worker.
    feeder = rt.spawn_on(*other, [tx = std::move(sender)](TaskId) mutable -> asio::awaitable<void> {
      co_await sleep_for(1ms);
      co_await tx.send(1);
    });
    co_await rx.receive();
    seen.push_back(std::this_thread::get_id());
    co_await feeder.wait();
    seen.push_back(std::this_thread::get_id());
  });
  rt.block_on([&]() -> asio::awaitable<void> { co_await task.wait(); }());
  ASSERT_EQ(seen.size(), 6u);
  for (const auto& id : seen) EXPECT_EQ(id, seen[0]);
}

// ---------------------------------------------------------------- teardown
//
// The program itself never destroys its runtime, but every test program does.
// Tasks that still wait at that point must be dropped cleanly: no leak, no
// use of a destroyed worker context.

// Counts the task frames alive: one lives in each task body.
class FrameMark {
 public:
  explicit FrameMark(std::atomic<int>& live) : live_(live) { ++live_; }
  ~FrameMark() { --live_; }
  FrameMark(const FrameMark&) = delete;
  FrameMark& operator=(const FrameMark&) = delete;

 private:
  std::atomic<int>& live_;
};

// Waits (on the calling thread) until `count` task frames are alive.
void wait_started(Runtime& rt, const std::atomic<int>& live, int count) {
  rt.block_on([&]() -> asio::awaitable<void> {
    while (live.load() < count) co_await sleep_for(1ms);
  }());
}

TEST(Teardown, TaskWaitingOnATimer) {
  std::atomic<int> live{0};
  {
    Runtime rt(1);
    rt.spawn([&live](TaskId) -> asio::awaitable<void> {
      FrameMark mark(live);
      co_await sleep_for(1h);
    });
    wait_started(rt, live, 1);
  }
  EXPECT_EQ(live.load(), 0) << "a task frame outlived its runtime";
}

// The waiting task's frame is owned only by its handler, which sits in the
// channel that the frame itself owns: a cycle that only the runtime can break.
TEST(Teardown, TaskWaitingOnAChannelOnlyItHolds) {
  std::atomic<int> live{0};
  {
    Runtime rt(1);
    auto [sender, receiver] = make_channel<std::string>(1);
    rt.spawn([&live, tx = std::move(sender),
              rx = std::move(receiver)](TaskId) mutable -> asio::awaitable<void> {
      FrameMark mark(live);
      co_await rx.receive();
    });
    wait_started(rt, live, 1);
  }
  EXPECT_EQ(live.load(), 0) << "a task frame outlived its runtime";
}

TEST(Teardown, TasksWaitingOnChannelsThatOutliveTheRuntime) {
  std::atomic<int> live{0};
  auto [idle_sender, receiver] = make_channel<std::unique_ptr<int>>(1);
  auto [sender, idle_receiver] = make_channel<std::unique_ptr<int>>(1);
  {
    Runtime rt(2);
    rt.spawn([&live, rx = std::move(receiver)](TaskId) mutable -> asio::awaitable<void> {
      FrameMark mark(live);
      co_await rx.receive();  // nothing ever comes
    });
    rt.spawn([&live, tx = std::move(sender)](TaskId) mutable -> asio::awaitable<void> {
      co_await tx.send(std::make_unique<int>(1));  // fills the buffer
      FrameMark mark(live);
      co_await tx.send(std::make_unique<int>(2));  // waits for room that never comes
    });
    wait_started(rt, live, 2);
  }
  EXPECT_EQ(live.load(), 0) << "a task frame outlived its runtime";
  // What went in before the teardown is still there for the receiver that outlived it.
  EXPECT_EQ(idle_receiver.buffered(), 1u);
}

TEST(Teardown, TasksWaitingOnTasksOfOtherWorkers) {
  std::atomic<int> live{0};
  {
    Runtime rt(2);
    const std::vector<asio::io_context*> contexts = worker_contexts(rt);
    ASSERT_EQ(contexts.size(), 2u);
    JoinHandle first = rt.spawn_on(*contexts[0], [&live](TaskId) -> asio::awaitable<void> {
      FrameMark mark(live);
      co_await sleep_for(1h);
    });
    JoinHandle second = rt.spawn_on(*contexts[1], [&live, first](TaskId) mutable -> asio::awaitable<void> {
      FrameMark mark(live);
      co_await first.wait();
    });
    rt.spawn_on(*contexts[0], [&live, second](TaskId) mutable -> asio::awaitable<void> {
      FrameMark mark(live);
      co_await second.wait();
    });
    wait_started(rt, live, 3);
  }
  EXPECT_EQ(live.load(), 0) << "a task frame outlived its runtime";
}

// What a waiter hears from `handle` once its runtime is gone.
std::optional<JoinOutcome> wait_without_the_runtime(JoinHandle& handle) {
  asio::io_context context;
  std::optional<JoinOutcome> outcome;
  asio::co_spawn(context, [&]() -> asio::awaitable<void> { outcome = co_await handle.wait(); },
                 [](std::exception_ptr) {});
  context.run();
  return outcome;
}

TEST(Teardown, DroppedTasksCountAsCancelledForLateWaiters) {
  std::atomic<int> live{0};
  JoinHandle handle;
  {
    Runtime rt(1);
    handle = rt.spawn([&live](TaskId) -> asio::awaitable<void> {
      FrameMark mark(live);
      co_await sleep_for(1h);
    });
    wait_started(rt, live, 1);
  }
  const std::optional<JoinOutcome> outcome = wait_without_the_runtime(handle);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, JoinOutcome::Kind::Cancelled);
  EXPECT_EQ(outcome->describe(), "JoinError::Cancelled(Id(" + std::to_string(handle.id()) + "))");
}

// ------------------------------------------------------------ spawn_made
//
// The way walkers and bouncers start: a coroutine function that owns its
// arguments, with no frame of the runtime's around it. Its end must still
// reach the join handle in each of the three ways, and its arguments must go
// with its frame.

enum class Ending { Finish, Panic, Abort };

asio::awaitable<void> owned_task(std::shared_ptr<std::atomic<int>> live, Ending ending, TaskId* seen, TaskId id) {
  FrameMark mark(*live);
  *seen = id;
  if (ending == Ending::Abort) co_await sleep_for(1h);
  co_await sleep_for(1ms);
  if (ending == Ending::Panic) panic("bouncer gave up");
}

TEST(SpawnMade, EachEndingReachesTheJoinHandle) {
  const struct {
    Ending ending;
    JoinOutcome::Kind kind;
    std::optional<std::string> message;
  } cases[] = {
      {Ending::Finish, JoinOutcome::Kind::Finished, std::nullopt},
      {Ending::Panic, JoinOutcome::Kind::Panicked, "bouncer gave up"},
      {Ending::Abort, JoinOutcome::Kind::Cancelled, std::nullopt},
  };
  Runtime rt(2);
  for (const auto& c : cases) {
    StderrCapture capture;
    auto live = std::make_shared<std::atomic<int>>(0);
    std::optional<JoinOutcome> outcome;
    TaskId seen = 0;
    TaskId id = 0;
    rt.block_on([&]() -> asio::awaitable<void> {
      JoinHandle handle = rt.spawn_made(
          [live, ending = c.ending, seen = &seen](TaskId task) { return owned_task(live, ending, seen, task); });
      id = handle.id();
      if (c.ending == Ending::Abort) handle.abort();
      outcome = co_await handle.wait();
    }());
    const int kind = static_cast<int>(c.ending);
    ASSERT_TRUE(outcome) << kind;
    EXPECT_EQ(outcome->kind, c.kind) << kind;
    EXPECT_EQ(outcome->id, id) << kind;
    EXPECT_EQ(outcome->message, c.message) << kind;
    if (c.ending != Ending::Abort) {
      EXPECT_EQ(seen, id) << kind;
    }
    EXPECT_EQ(live->load(), 0) << kind << ": the frame outlived its end";
    EXPECT_EQ(live.use_count(), 1) << kind << ": an argument outlived the frame";
    EXPECT_EQ(capture.text().find("bouncer gave up") != std::string::npos, c.ending == Ending::Panic) << kind;
  }
}

TEST(SpawnMade, DroppedWithTheRuntimeCountsAsCancelledAndFreesItsArguments) {
  auto live = std::make_shared<std::atomic<int>>(0);
  TaskId seen = 0;
  JoinHandle handle;
  {
    Runtime rt(1);
    handle = rt.spawn_made([live, seen = &seen](TaskId id) { return owned_task(live, Ending::Abort, seen, id); });
    wait_started(rt, *live, 1);
  }
  EXPECT_EQ(live->load(), 0) << "a task frame outlived its runtime";
  EXPECT_EQ(live.use_count(), 1) << "an argument outlived its runtime";
  const std::optional<JoinOutcome> outcome = wait_without_the_runtime(handle);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, JoinOutcome::Kind::Cancelled);
}

TEST(Join, AWaitForATaskTakesPartInCancellation) {
  using namespace asio::experimental::awaitable_operators;
  Runtime rt(1);
  bool failed = false;
  JoinHandle sleeper = rt.spawn([](TaskId) -> asio::awaitable<void> { co_await sleep_for(1h); });
  rt.block_on([&]() -> asio::awaitable<void> {
    auto fail = []() -> asio::awaitable<void> {
      co_await sleep_for(1ms);
      throw std::runtime_error("the other branch failed");
    };
    try {
      co_await (fail() && sleeper.wait());
    } catch (const std::exception&) {
      failed = true;
    }
  }());
  EXPECT_TRUE(failed) << "the wait for the sleeping task was never cancelled";
  // The handle still tells the task's end afterwards.
  sleeper.abort();
  std::optional<JoinOutcome> outcome;
  rt.block_on([&]() -> asio::awaitable<void> { outcome = co_await sleeper.wait(); }());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, JoinOutcome::Kind::Cancelled);
}

// A handler that throws past its coroutine (a broken promise of the layer
// above) must neither vanish nor end in std::terminate's silence.
TEST(RuntimeDeathTest, AnExceptionThatEscapesAnyThreadEndsTheProcessWith101AndAReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Runtime rt(2);
        asio::post(rt.next_context(), [] { throw std::runtime_error("escaped a worker"); });
        std::this_thread::sleep_for(1h);
      },
      ::testing::ExitedWithCode(101), "thread 'quarnet-worker' panicked at <unknown>:\nescaped a worker");
  EXPECT_EXIT(
      {
        Runtime rt(1);
        rt.block_on([&]() -> asio::awaitable<void> {
          co_await spawn_blocking(rt.blocking_executor(), []() -> int { throw std::runtime_error("escaped the pool"); });
        }());
        std::this_thread::sleep_for(1h);
      },
      ::testing::ExitedWithCode(101), "thread 'quarnet-block' panicked at <unknown>:\nescaped the pool");
}

TEST(Quiesce, ReturnsOnlyOnceEveryWorkerHasFinishedWhatItWasRunning) {
  Runtime rt(3);
  std::promise<void> started;
  std::atomic<bool> finished{false};
  asio::post(rt.next_context(), [&] {
    started.set_value();
    std::this_thread::sleep_for(100ms);  // long enough for quiesce to begin while it runs
    finished = true;
  });
  started.get_future().wait();
  rt.quiesce(1h);
  EXPECT_TRUE(finished.load());
}

// Each row: the looks a worker made (whether one of its yields was slow, and
// when it ended, in ms from the start) and when it next ran out of work.
TEST(LookGate, StopsLookingOnlyAfterSlowLooksInARowAndTriesAgainAfterItsRest) {
  using detail::LookGate;
  constexpr auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(LookGate::kRest).count();
  struct Look {
    bool slow;
    long at_ms;
  };
  struct Case {
    const char* name;
    std::vector<Look> looks;
    long next_ms;
    bool may_look;
  };
  const std::vector<Case> cases = {
      {"no look yet", {}, 0, true},
      {"quick looks", {{false, 1}, {false, 2}, {false, 3}}, 4, true},
      {"two slow looks in a row", {{true, 1}, {true, 2}}, 3, true},
      {"slow looks with a quick one between", {{true, 1}, {true, 2}, {false, 3}, {true, 4}, {true, 5}}, 6, true},
      {"three slow looks in a row", {{true, 1}, {true, 2}, {true, 3}}, 4, false},
      {"just before the rest ends", {{true, 1}, {true, 2}, {true, 3}}, 3 + rest - 1, false},
      {"when the rest ends", {{true, 1}, {true, 2}, {true, 3}}, 3 + rest, true},
      {"after a rest, two slow looks again", {{true, 1}, {true, 2}, {true, 3}, {true, 3 + rest}, {true, 4 + rest}},
       5 + rest, true},
      {"after a rest, three slow looks again",
       {{true, 1}, {true, 2}, {true, 3}, {true, 3 + rest}, {true, 4 + rest}, {true, 5 + rest}}, 6 + rest, false},
  };
  const LookGate::Clock::time_point start{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LookGate gate;
    for (const Look& look : c.looks) gate.looked(look.slow, start + std::chrono::milliseconds(look.at_ms));
    EXPECT_EQ(gate.may_look(start + std::chrono::milliseconds(c.next_ms)), c.may_look);
  }
}

}  // namespace
}  // namespace quarnet::runtime
