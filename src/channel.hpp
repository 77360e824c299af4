#pragma once
// Bounded multi-producer, single-consumer channel between tasks on any threads.
//
// - `send` waits for room; it fails at once (handing the value back) when the
//   receiver is gone.
// - `receive` yields nullopt ("closed") only when every sender is gone AND
//   every buffered value has been taken: nothing sent is ever thrown away
//   while the receiver lives.
// Neither registrations nor walker reports are hot, so a mutex is fine here.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime.hpp"

namespace quarnet {

namespace detail {

template <typename T>
class ChannelState {
 public:
  explicit ChannelState(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  using SendWaiter = runtime::detail::Waiter<std::optional<T>>;   // nullopt: delivered
  using ReceiveWaiter = runtime::detail::Waiter<std::optional<T>>;

  // Completes `waiter` with nullopt when the value is accepted, or with the
  // value itself when the receiver is gone.
  void send(T value, std::unique_ptr<SendWaiter> waiter) {
    std::unique_lock lock(mutex_);
    if (!receiver_alive_) {
      lock.unlock();
      waiter->complete(std::move(value));
      return;
    }
    if (receive_waiter_) {
      auto receiver = std::move(receive_waiter_);
      lock.unlock();
      receiver->complete(std::move(value));
      waiter->complete(std::nullopt);
      return;
    }
    if (buffer_.size() < capacity_ && blocked_.empty()) {
      buffer_.push_back(std::move(value));
      lock.unlock();
      waiter->complete(std::nullopt);
      return;
    }
    blocked_.emplace_back(std::move(value), std::move(waiter));
  }

  void receive(std::unique_ptr<ReceiveWaiter> waiter) {
    std::unique_lock lock(mutex_);
    if (!buffer_.empty()) {
      T value = std::move(buffer_.front());
      buffer_.pop_front();
      std::unique_ptr<SendWaiter> unblocked;
      if (!blocked_.empty()) {
        buffer_.push_back(std::move(blocked_.front().first));
        unblocked = std::move(blocked_.front().second);
        blocked_.pop_front();
      }
      lock.unlock();
      if (unblocked) unblocked->complete(std::nullopt);
      waiter->complete(std::move(value));
      return;
    }
    if (senders_ == 0) {
      lock.unlock();
      waiter->complete(std::nullopt);
      return;
    }
    receive_waiter_ = std::move(waiter);
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }

  void drop_sender() {
    std::unique_ptr<ReceiveWaiter> receiver;
    std::lock_guard lock(mutex_);
    if (--senders_ == 0 && buffer_.empty()) receiver = std::move(receive_waiter_);
    if (receiver) receiver->complete(std::nullopt);
  }

  void drop_receiver() {
    std::deque<std::pair<T, std::unique_ptr<SendWaiter>>> blocked;
    std::deque<T> buffered;
    {
      std::lock_guard lock(mutex_);
      receiver_alive_ = false;
      blocked.swap(blocked_);
      buffered.swap(buffer_);
    }
    for (auto& [value, waiter] : blocked) waiter->complete(std::move(value));
  }

  std::size_t buffered() {
    std::lock_guard lock(mutex_);
    return buffer_.size();
  }

 private:
  std::mutex mutex_;
  const std::size_t capacity_;
  std::deque<T> buffer_;
  std::deque<std::pair<T, std::unique_ptr<SendWaiter>>> blocked_;
  std::unique_ptr<ReceiveWaiter> receive_waiter_;
  std::size_t senders_ = 0;
  bool receiver_alive_ = true;
};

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
    // Named, not a temporary inside co_await: g++ 12 destroys such a
    // temporary twice (one release too many of the channel state).
    auto initiation = [state = state_, &value](auto handler) {
      state->send(std::move(value), runtime::detail::make_waiter<std::optional<T>>(std::move(handler)));
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::optional<T>)>(
        std::move(initiation), asio::use_awaitable);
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
    auto initiation = [state = state_](auto handler) {
      state->receive(runtime::detail::make_waiter<std::optional<T>>(std::move(handler)));
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::optional<T>)>(
        std::move(initiation), asio::use_awaitable);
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
