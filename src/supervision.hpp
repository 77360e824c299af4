#pragma once
// Waiting for started tasks and telling how each one ended: the main body
// waits for its main task, the client body for its walkers, the server body
// for its bouncers, each in start order and each with texts of its own.
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "log.hpp"
#include "runtime.hpp"

namespace quarnet {

// The three events of a waited-for task: `finished` at INFO; `panicked` and
// `cancelled` at ERROR, their "{}" filled with the join failure description.
struct EndTexts {
  std::string_view finished;
  std::string_view panicked;
  std::string_view cancelled;
};

// Logs the end of `outcome` with `texts` under `target`.
void log_end(log::Target target, const runtime::JoinOutcome& outcome, const EndTexts& texts);

// Waits for each task in start order, logging each end as it comes: a task's
// end is logged only after every task started before it has ended.
asio::awaitable<void> join_in_order(std::vector<runtime::JoinHandle>& tasks, log::Target target,
                                    EndTexts texts);

}  // namespace quarnet
