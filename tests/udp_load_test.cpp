// What the UDP layer does to stay cheap and lossless under load: the deadline
// timer that is armed lazily (one arming may serve many receives, so a stale
// expiry must never end a later wait, and an earlier deadline must re-arm
// it), the receive buffer a bouncer asks for, and a burst of tracers from
// many walkers at once answered in full by a bouncer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime.hpp"
#include "support/isolation.hpp"
#include "support/process.hpp"
#include "support/test_runtime.hpp"
#include "tracer.hpp"
#include "udp.hpp"

namespace quarnet {
namespace {

using namespace std::chrono_literals;
using testing::Env;
using testing::Process;
using testing::free_port_range;
using testing::must;
using testing::test_runtime;
using udp::Deadline;
using udp::Endpoint;
using udp::Socket;

Endpoint loopback(std::uint16_t port = 0) { return Endpoint(asio::ip::make_address("127.0.0.1"), port); }

Deadline in(std::chrono::milliseconds delay) { return std::chrono::steady_clock::now() + delay; }

std::string describe(const udp::ReceiveResult& result) {
  if (const auto* datagram = std::get_if<udp::Datagram>(&result)) return fmt::format("datagram {}", datagram->size);
  if (std::holds_alternative<udp::TimedOut>(result)) return "timed out";
  return "error " + std::get<udp::Error>(result).text();
}

// Receives on `receiver` with each deadline in turn, in a task of its own;
// `feed` runs beside it on the same thread and sends what the receives
// should get. Gives the receives' results, or "hung" for a sequence that is
// still waiting after 30 s (only a hang takes that long).
template <typename Feed>
std::vector<std::string> receive_each(std::vector<std::chrono::milliseconds> deadlines, Feed feed) {
  // Shared with the task, which a hung receive keeps alive past this call.
  auto results = std::make_shared<std::vector<std::string>>();
  auto finished = std::make_shared<std::promise<void>>();
  auto future = finished->get_future();
  auto& runtime = test_runtime();
  runtime.spawn([deadlines, feed, results, finished](runtime::TaskId) mutable -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto receiver = must(Socket::bind(executor, loopback()));
    auto sender = must(Socket::bind(executor, loopback()));
    asio::co_spawn(executor, feed(sender, receiver.local_endpoint()), asio::detached);
    std::vector<std::uint8_t> buffer(Tracer::kSize);
    for (const auto deadline : deadlines) results->push_back(describe(co_await receiver.receive_from(buffer, in(deadline))));
    finished->set_value();
  });
  if (future.wait_for(30s) != std::future_status::ready) return {"hung"};
  return *results;
}

// Lets the receive that the feed runs beside start waiting: the feed's first
// step runs inline when it is spawned, its next one only once the spawning
// task has suspended in its receive (both are on one thread).
asio::awaitable<void> after_the_receive_waits() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Waits on the current thread's loop (the receive waits meanwhile).
asio::awaitable<void> pause(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(delay);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> send(Socket& sender, const Endpoint& to) {
  const std::vector<std::uint8_t> data(Tracer::kSize, 7);
  co_await sender.send_to(data, to);
}

// The timer stays armed for the first receive's far deadline after that
// receive got its datagram; the second receive's deadline is much earlier
// and must still end it.
TEST(UdpLazyDeadline, AnEarlierDeadlineThanTheArmedOneEndsTheWait) {
  const auto results = receive_each({1h, 50ms}, [](Socket& sender, Endpoint to) -> asio::awaitable<void> {
    co_await after_the_receive_waits();  // its timer armed for an hour
    co_await send(sender, to);
  });
  EXPECT_EQ(results, (std::vector<std::string>{"datagram 28", "timed out"}));
}

// The timer armed for the first receive runs out while the second one waits
// with a later deadline: it must re-arm, not end the second wait.
TEST(UdpLazyDeadline, AnExpiryMeantForAnEarlierReceiveDoesNotEndALaterOne) {
  const auto results = receive_each({100ms, 30s}, [](Socket& sender, Endpoint to) -> asio::awaitable<void> {
    co_await after_the_receive_waits();
    co_await send(sender, to);  // ends the first receive, its timer still armed for 100 ms
    co_await pause(400ms);      // at least that long: the first deadline passes while the second receive waits
    co_await send(sender, to);
  });
  EXPECT_EQ(results, (std::vector<std::string>{"datagram 28", "datagram 28"}));
}

// Deadlines that pass one after another, each found by the expiry of an
// arming made for an earlier one, or by an arming of its own.
TEST(UdpLazyDeadline, SuccessiveDeadlinesEachEndTheirOwnWait) {
  const auto results =
      receive_each({30ms, 10ms, 60ms, 20ms}, [](Socket&, Endpoint) -> asio::awaitable<void> { co_return; });
  EXPECT_EQ(results, (std::vector<std::string>(4, "timed out")));
}

int socket_receive_buffer(const Socket& socket) {
  int size = 0;
  socklen_t length = sizeof size;
  ::getsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &size, &length);
  return size;
}

int read_sysctl(const char* path) {
  std::ifstream in(path);
  int value = 0;
  in >> value;
  return value;
}

// The kernel doubles what it is asked for (its bookkeeping); only the
// privileged FORCE passes net.core.rmem_max.
TEST(UdpReceiveBuffer, ABindAsksForTheBufferItIsGivenAsFarAsAllowed) {
  const auto executor = test_runtime().next_context().get_executor();
  const int plain_default = socket_receive_buffer(must(Socket::bind(executor, loopback())));
  constexpr int kAsked = 4 * 1024 * 1024;
  const int got = socket_receive_buffer(must(Socket::bind(executor, loopback(), kAsked)));
  const int rmem_max = read_sysctl("/proc/sys/net/core/rmem_max");
  if (::geteuid() == 0) {
    EXPECT_EQ(got, 2 * kAsked);
  } else {
    EXPECT_EQ(got, std::max(plain_default, 2 * std::min(kAsked, rmem_max)));
  }
  EXPECT_EQ(socket_receive_buffer(must(Socket::bind(executor, loopback(), 0))), plain_default);
}

// ---- A burst into one bouncer ------------------------------------------------------------

// A plain blocking socket of the test's own, with a buffer large enough for
// every answer of the burst.
class Client {
 public:
  explicit Client(int buffer) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) throw std::runtime_error("bind failed");
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(std::uint16_t port, std::uint64_t seq) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const Tracer::Bytes bytes = Tracer{.seq = seq, .key = 7}.encode();
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // The seq of the next answer, or nullopt when none came within `limit`.
  std::optional<std::uint64_t> receive(std::chrono::milliseconds limit = 30s) {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    Tracer::Bytes bytes{};
    const ssize_t n = ::recv(fd_, bytes.data(), bytes.size(), 0);
    if (n != static_cast<ssize_t>(bytes.size())) return std::nullopt;
    return Tracer::decode(bytes)->seq;
  }
  int buffer() const {
    int size = 0;
    socklen_t length = sizeof size;
    ::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, &length);
    return size;
  }

 private:
  int fd_ = -1;
};

std::uint64_t summed(const std::string& out, const char* field) {
  std::uint64_t sum = 0;
  for (const std::string& line : testing::lines(out)) {
    if (line.starts_with('{')) sum += nlohmann::json::parse(line).value(field, std::uint64_t{0});
  }
  return sum;
}

// Walkers that start together reach one bouncer at once. While the server is
// stopped, 3000 tracers queue at its port (the default buffer holds 256 of
// them); after it resumes, every one is received and answered. The count is
// exact only where nothing else can send to the port.
TEST(BouncerBurst, ThousandsOfTracersQueuedAtOnePortAreAllAnswered) {
  QUARNET_SKIP_UNLESS_ISOLATED();
  constexpr std::uint64_t kBurst = 3000;
  constexpr int kTruesize = 832;  // what one queued 28-byte datagram costs on loopback
  constexpr int kNeeded = static_cast<int>(kBurst + 1) * kTruesize;
  const int rmem_max = read_sysctl("/proc/sys/net/core/rmem_max");
  if (::geteuid() != 0 && 2 * rmem_max < kNeeded) {
    GTEST_SKIP() << "net.core.rmem_max " << rmem_max << " lets an unprivileged bouncer queue fewer than " << kBurst
                 << " tracers";
  }
  Client client(2 * kNeeded);
  if (client.buffer() < kNeeded) GTEST_SKIP() << "the test's own socket cannot hold " << kBurst << " answers";

  const std::uint16_t port = free_port_range(1);
  auto server = Process::quarnet({"-s", "-k", "7", "-p", std::to_string(port), "-n", "1", "-m", "json", "-i", "50",
                                  "127.0.0.1"},
                                 Env().set("RUST_LOG", "off"));
  QUARNET_ASSERT_LISTENING(*server, port, 1);
  client.send(port, 0);
  ASSERT_EQ(client.receive(), std::optional<std::uint64_t>(0)) << server->err();

  server->stop();
  for (std::uint64_t seq = 1; seq <= kBurst; ++seq) client.send(port, seq);
  server->resume();

  std::vector<bool> answered(kBurst + 1, false);
  std::uint64_t answers = 0;
  while (answers < kBurst) {
    const auto seq = client.receive();
    if (!seq) break;
    ASSERT_LE(*seq, kBurst);
    ASSERT_FALSE(answered[*seq]) << "answered twice: " << *seq;
    answered[*seq] = true;
    ++answers;
  }
  EXPECT_EQ(answers, kBurst);
  EXPECT_TRUE(server->wait_for([&](const std::string& out) { return summed(out, "pkts_rcvd") >= kBurst + 1; }, true))
      << "the bouncer received " << summed(server->out(), "pkts_rcvd") << " of " << kBurst + 1;
  EXPECT_EQ(summed(server->out(), "pkts_rcvd"), kBurst + 1);
  EXPECT_EQ(summed(server->out(), "recv_error"), 0U);
}

}  // namespace
}  // namespace quarnet
