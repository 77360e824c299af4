#pragma once
// The coroutine runtime of a test program, and the small helpers that let the
// test thread run a coroutine on it to its end.
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "runtime.hpp"
#include "udp.hpp"

namespace quarnet::testing {

// One for the whole program, made on first use. Two workers whatever the
// machine, so that tests see the same threads everywhere.
runtime::Runtime& test_runtime();

// Runs a coroutine body on the test thread until it ends.
template <typename Body>
void run(Body body) {
  test_runtime().block_on(body());
}

// Runs `body` on the test thread until it ends and gives its value.
template <typename T>
T block_on_value(asio::awaitable<T> body) {
  std::optional<T> out;
  test_runtime().block_on([&]() -> asio::awaitable<void> { out = co_await std::move(body); }());
  return std::move(*out);
}

// The value of a UDP call the test needs to succeed; its error otherwise
// fails the test with the error's text.
template <typename T>
T must(std::variant<T, udp::Error> result) {
  if (auto* error = std::get_if<udp::Error>(&result)) throw std::runtime_error("unexpected error: " + error->text());
  return std::move(std::get<T>(result));
}

}  // namespace quarnet::testing
