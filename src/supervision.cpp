/*
 * Turns each waited-for task's end into a log line: a finish at INFO, a panic or cancellation at
 * ERROR with the join's description, awaiting the handles one after another in vector order.
 */
#include "supervision.hpp"

#include <fmt/format.h>

namespace quarnet {

void log_end(log::Target target, const runtime::JoinOutcome& outcome, const EndTexts& texts) {
  switch (outcome.kind) {
    case runtime::JoinOutcome::Kind::Finished: QN_INFO(target, "{}", texts.finished); break;
    case runtime::JoinOutcome::Kind::Panicked:
      // fmt::runtime is needed because the text is only known at run time; its "{}" takes the
      // description.
      QN_ERROR(target, "{}", fmt::format(fmt::runtime(texts.panicked), outcome.describe()));
      break;
    case runtime::JoinOutcome::Kind::Cancelled:
      QN_ERROR(target, "{}", fmt::format(fmt::runtime(texts.cancelled), outcome.describe()));
      break;
  }
}

asio::awaitable<void> join_in_order(std::vector<runtime::JoinHandle>& tasks, log::Target target,
                                    EndTexts texts) {
  for (runtime::JoinHandle& task : tasks) log_end(target, co_await task.wait(), texts);
}

}  // namespace quarnet
