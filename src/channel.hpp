#pragma once
// Bounded multi-producer, single-consumer channel between tasks on any threads.
//
// - `send` waits for room; it fails at once (handing the value back) when the
//   receiver is gone.
// - `receive` yields nullopt ("closed") only when every sender is gone AND
//   every buffered value has been taken: nothing sent is ever thrown away
//   while the receiver lives.
// - Both waits take part in cancellation (a task's abort, the losing branch
//   of && or ||): a cancelled wait throws asio::system_error(operation_aborted).
//   A send cancelled while it waits for room has not delivered its value; a
//   receive that already took a value delivers it (see completion.hpp).
// Neither registrations nor walker reports are hot, so a mutex is fine here.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include "completion.hpp"

namespace quarnet {

namespace detail {

template <typename T>
class ChannelState : public std::enable_shared_from_this<ChannelState<T>> {
 public:
  // Send: nullopt when the value went in, the value itself when the receiver
  // is gone. Receive: the value, or nullopt when the channel is closed.
  using Wait = runtime::Waiter<asio::error_code, std::optional<T>>;

  explicit ChannelState(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  std::uint64_t next_number() { return next_number_.fetch_add(1, std::memory_order_relaxed); }

  void send(T value, std::unique_ptr<Wait> waiter, std::uint64_t number) {
    std::unique_lock lock(mutex_);
    if (!receiver_alive_) {
      lock.unlock();
      waiter->complete({}, std::move(value));
      return;
    }
    if (receive_waiter_) {
      auto receiver = std::move(receive_waiter_);
      lock.unlock();
      receiver->complete({}, std::move(value));
      waiter->complete({}, std::nullopt);
      return;
    }
    if (buffer_.size() < capacity_ && blocked_.empty()) {
      buffer_.push_back(std::move(value));
      lock.unlock();
      waiter->complete({}, std::nullopt);
      return;
    }
    blocked_.push_back({std::move(value), std::move(waiter), number});
  }

  void receive(std::unique_ptr<Wait> waiter, std::uint64_t number) {
    std::unique_lock lock(mutex_);
    if (!buffer_.empty()) {
      T value = std::move(buffer_.front());
      buffer_.pop_front();
      std::unique_ptr<Wait> unblocked;
      if (!blocked_.empty()) {
        buffer_.push_back(std::move(blocked_.front().value));
        unblocked = std::move(blocked_.front().waiter);
        blocked_.pop_front();
      }
      lock.unlock();
      if (unblocked) unblocked->complete({}, std::nullopt);
      waiter->complete({}, std::move(value));
      return;
    }
    if (senders_ == 0) {
      lock.unlock();
      waiter->complete({}, std::nullopt);
      return;
    }
    receive_waiter_ = std::move(waiter);
    receive_number_ = number;
  }

  // Takes back the wait with this number, if the channel still holds it.
  void cancel(std::uint64_t number) {
    std::unique_ptr<Wait> cancelled;
    {
      std::lock_guard lock(mutex_);
      if (receive_waiter_ && receive_number_ == number) {
        cancelled = std::move(receive_waiter_);
      } else {
        for (auto it = blocked_.begin(); it != blocked_.end(); ++it) {
          if (it->number != number) continue;
          cancelled = std::move(it->waiter);
          blocked_.erase(it);
          break;
        }
      }
    }
    if (cancelled) cancelled->complete(asio::error::operation_aborted, std::nullopt);
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }

  void drop_sender() {
    std::unique_ptr<Wait> receiver;
    {
      std::lock_guard lock(mutex_);
      if (--senders_ == 0 && buffer_.empty()) receiver = std::move(receive_waiter_);
    }
    if (receiver) receiver->complete({}, std::nullopt);
  }

  void drop_receiver() {
    std::deque<Blocked> blocked;
    std::deque<T> buffered;
    {
      std::lock_guard lock(mutex_);
      receiver_alive_ = false;
      blocked.swap(blocked_);
      buffered.swap(buffer_);
    }
    for (Blocked& b : blocked) b.waiter->complete({}, std::move(b.value));
  }

  std::size_t buffered() {
    std::lock_guard lock(mutex_);
    return buffer_.size();
  }

 private:
  struct Blocked {
    T value;
    std::unique_ptr<Wait> waiter;
    std::uint64_t number;
  };

  std::mutex mutex_;
  const std::size_t capacity_;
  std::deque<T> buffer_;
  std::deque<Blocked> blocked_;
  std::unique_ptr<Wait> receive_waiter_;
  std::uint64_t receive_number_ = 0;
  std::size_t senders_ = 0;
  bool receiver_alive_ = true;
  std::atomic<std::uint64_t> next_number_{1};
};

// One wait on the channel: `start(state, waiter, number)` hands it over.
template <typename T, typename Start>
asio::awaitable<std::optional<T>> channel_wait(std::shared_ptr<ChannelState<T>> state, Start start) {
  // Named, not a temporary inside co_await (see runtime.hpp).
  auto initiation = [state = std::move(state), start = std::move(start)](auto handler) mutable {
    const std::uint64_t number = state->next_number();
    runtime::on_cancel(handler, state, number);
    start(*state, runtime::make_waiter<asio::error_code, std::optional<T>>(std::move(handler)), number);
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                          void(asio::error_code, std::optional<T>)>(std::move(initiation),
                                                                                    asio::use_awaitable);
}

}  // namespace detail

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    state_->add_sender();
  }
  Sender(const Sender& other) : Sender(other.state_) {}
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (state_) state_->drop_sender();
  }

  // Waits for room. Returns nullopt when the value went in, or the value
  // itself when the receiver is gone.
  asio::awaitable<std::optional<T>> send(T value) {
    return detail::channel_wait<T>(
        state_, [value = std::move(value)](detail::ChannelState<T>& state, auto waiter, std::uint64_t number) mutable {
          state.send(std::move(value), std::move(waiter), number);
        });
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      if (state_) state_->drop_receiver();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() {
    if (state_) state_->drop_receiver();
  }

  // The next value in sending order; nullopt once every sender is gone and
  // nothing is left.
  asio::awaitable<std::optional<T>> receive() {
    return detail::channel_wait<T>(state_, [](detail::ChannelState<T>& state, auto waiter, std::uint64_t number) {
      state.receive(std::move(waiter), number);
    });
  }

  std::size_t buffered() const { return state_->buffered(); }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace quarnet
