#pragma once
// Runs the built quarnet binary (or any program) as a user would: with a
// chosen environment, capturing standard output and standard error, sending
// signals, and waiting for lines to appear. Waits have generous limits that
// only catch hangs; no test measures time with them.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quarnet::testing {

using namespace std::chrono_literals;

// Path of build/quarnet for the configuration under test.
std::string quarnet_binary();

// Environment changes on top of the test's own environment. RUST_LOG and
// NO_COLOR are removed unless a test sets them, so runs do not depend on the
// caller's shell.
struct Env {
  std::map<std::string, std::optional<std::string>> changes;  // nullopt: unset
  Env& set(std::string name, std::string value) {
    changes[std::move(name)] = std::move(value);
    return *this;
  }
  Env& unset(std::string name) {
    changes[std::move(name)] = std::nullopt;
    return *this;
  }
};

struct Exit {
  int code = -1;        // exit status when the process exited
  int signal = 0;       // terminating signal when it was killed
  bool hung = false;    // still running at the wait's limit (then killed)
  std::string out;
  std::string err;
  bool exited(int c) const { return signal == 0 && !hung && code == c; }
};

class Process {
 public:
  // argv[0] is the program path; `quarnet_args` starts it as build/quarnet.
  static std::unique_ptr<Process> start(std::vector<std::string> argv, const Env& env = {});
  static std::unique_ptr<Process> quarnet(std::vector<std::string> args, const Env& env = {});
  ~Process();

  pid_t pid() const { return pid_; }
  void signal(int sig);

  // SIGSTOP, returning once every thread of the process has stopped (or the
  // process has ended): the signal alone only asks, and a thread running on
  // another CPU goes on for a moment.
  void stop();
  // SIGCONT.
  void resume();

  // Waits until `pred` holds for the output so far (stdout when `from_stdout`,
  // else stderr). False when the process ended or `limit` passed first.
  bool wait_for(const std::function<bool(const std::string&)>& pred, bool from_stdout,
                std::chrono::milliseconds limit = 30s);
  // Waits until the stream holds `count` lines containing `needle`.
  bool wait_for_lines(const std::string& needle, std::size_t count, bool from_stdout,
                      std::chrono::milliseconds limit = 30s);

  std::string out() const;
  std::string err() const;

  // Waits for the end (killing it with SIGKILL after `limit`) and collects
  // everything it wrote.
  Exit wait(std::chrono::milliseconds limit = 30s);

 private:
  Process() = default;
  void read_loop(int out_fd, int err_fd);

  pid_t pid_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool streams_closed_ = false;
  std::optional<Exit> exit_;
};

// Runs quarnet to its end.
Exit run_quarnet(std::vector<std::string> args, const Env& env = {},
                 std::chrono::milliseconds limit = 30s);

// Splits text into lines (without their line feeds); a last line without a
// line feed is included.
std::vector<std::string> lines(const std::string& text);

// Removes the leading "2026-...Z " timestamp of a text log line so it can be
// compared exactly.
std::string strip_log_timestamp(const std::string& line);

// The local ports of the UDP sockets (IPv4 and IPv6) that process `pid`
// holds.
std::set<std::uint16_t> bound_udp_ports(pid_t pid);

// What waiting for a server to hold its ports came to.
struct Listening {
  bool ok = false;          // it holds every port
  bool port_taken = false;  // another program on the shared loopback took a port first
  std::string why;          // unless ok: what happened, for a message
};

// Waits until `server` holds every port of [first, first + count), or ends.
// Only where tests share the machine's loopback can another program take a
// port between free_port_range and the server's bind; in a namespace of the
// test's own a bind error is a fault.
Listening wait_until_listening(Process& server, std::uint16_t first, std::uint16_t count);

// Asserts that the server listens on its ports; skips when another program
// took one of them first.
#define QUARNET_ASSERT_LISTENING(server, first, count)                                                         \
  if (const ::quarnet::testing::Listening listening_ = ::quarnet::testing::wait_until_listening(server, first, \
                                                                                               count);        \
      listening_.port_taken)                                                                                   \
    GTEST_SKIP() << listening_.why;                                                                            \
  else                                                                                                         \
    ASSERT_TRUE(listening_.ok) << listening_.why

// `count` consecutive UDP ports below the kernel's ephemeral range that were
// free on IPv4 and IPv6 when checked, and that no other range handed out by
// this process (or, on a shared loopback, by another test process of this
// user that is still running) overlaps.
std::uint16_t free_port_range(std::uint16_t count);

}  // namespace quarnet::testing
