/*
 * Keeps each context's pending waits in an intrusive doubly linked list under one mutex. A wait
 * lists itself when constructed, and completion, destruction and teardown release all reach its
 * handler through the list; whichever comes first gets the held handler, and any later one gets
 * null.
 */
#include "completion.hpp"

#include <vector>

namespace quarnet::runtime::detail {

// The key by which use_service finds the one PendingWaits of each context.
asio::execution_context::id PendingWaits::id;

PendingWait::PendingWait(asio::execution_context& context, std::unique_ptr<Held> held)
    : list_(asio::use_service<PendingWaits>(context).list()), held_(std::move(held)) {
  list_->add(this);
}

PendingWait::~PendingWait() { take(); }

std::unique_ptr<Held> PendingWait::take() { return list_->take(this); }

void WaitList::add(PendingWait* wait) {
  std::lock_guard lock(mutex_);
  wait->next_ = head_;
  if (head_ != nullptr) head_->prev_ = wait;
  head_ = wait;
}

std::unique_ptr<Held> WaitList::take(PendingWait* wait) {
  std::lock_guard lock(mutex_);
  // Already taken or released: the links were cleared then, so there is nothing to unlink.
  if (!wait->held_) return nullptr;
  if (wait->prev_ != nullptr) wait->prev_->next_ = wait->next_;
  if (wait->next_ != nullptr) wait->next_->prev_ = wait->prev_;
  if (head_ == wait) head_ = wait->next_;
  wait->prev_ = wait->next_ = nullptr;
  return std::move(wait->held_);
}

void WaitList::release() {
  std::vector<std::unique_ptr<Held>> released;
  {
    std::lock_guard lock(mutex_);
    for (PendingWait* wait = head_; wait != nullptr;) {
      PendingWait* next = wait->next_;
      wait->prev_ = wait->next_ = nullptr;
      released.push_back(std::move(wait->held_));
      wait = next;
    }
    head_ = nullptr;
  }
  // Destroyed unlocked: a frame that goes may own waits listed here, whose
  // destructors take this lock.
  released.clear();
}

}  // namespace quarnet::runtime::detail
