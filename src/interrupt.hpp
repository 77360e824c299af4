#pragma once
// The Ctrl+C (SIGINT) wait of an aggregator.
//
// Before any wait exists the process keeps the platform's default: SIGINT
// kills it. The first wait installs our handler. From then on, while a
// CtrlC object that has waited is alive, SIGINT completes its wait (the
// handler only writes to an eventfd); when none is, the handler restores the
// default disposition and re-raises, so the process ends as it would have
// without us. A SIGINT that arrives while the owner is busy elsewhere stays
// pending in the eventfd and completes the next wait at once: it is never lost.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

namespace quarnet::interrupt {

class CtrlC {
 public:
  explicit CtrlC(const asio::any_io_executor& executor);
  ~CtrlC();
  CtrlC(const CtrlC&) = delete;
  CtrlC& operator=(const CtrlC&) = delete;

  // Completes once per SIGINT received since the first wait began (several
  // SIGINTs before a wait completes it once).
  asio::awaitable<void> wait();

 private:
  bool take_pending();

  int event_fd_ = -1;
  int slot_ = -1;
  asio::posix::stream_descriptor descriptor_;
};

}  // namespace quarnet::interrupt
