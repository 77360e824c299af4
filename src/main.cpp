// Program entry: builds the runtime, runs main_body on the main thread, and
// supervises the one main task of the chosen role.
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include "args.hpp"
#include "client.hpp"
#include "log.hpp"
#include "process.hpp"
#include "runtime.hpp"
#include "server.hpp"
#include "supervision.hpp"
#include "udp.hpp"

namespace quarnet {
namespace {

using log::Level;
using log::Target;
using runtime::JoinHandle;

constexpr std::string_view kBanner = "https://example.org - Quarnet";

// The main tasks run beside the aggregator on the reporting thread, not on a
// worker: each session is started only after its counters went into the
// aggregator's channel, and that hand-off then stays on one thread, with no
// wake-up across threads and no wait behind the sessions already running on a
// worker (with 10,000 walkers, most of the start-up time otherwise).
JoinHandle start_server_main_task(runtime::Runtime& rt, std::string listen_addr, const Args& args) {
  return rt.spawn_reporting([&rt, listen_addr = std::move(listen_addr), tag = args.tag, key = args.key,
                         interval = args.interval, base_port = args.base_port,
                         num_sessions = args.num_sessions,
                         output_mode = args.output_mode](runtime::TaskId) -> asio::awaitable<void> {
    co_await run_server(rt, listen_addr, tag, key, interval, base_port, num_sessions, output_mode);
  });
}

JoinHandle start_client_main_task(runtime::Runtime& rt, std::string target, const Args& args) {
  return rt.spawn_reporting([&rt, target = std::move(target), tag = args.tag, key = args.key,
                         interval = args.interval, output_mode = args.output_mode,
                         client_mode = args.client_mode, base_port = args.base_port,
                         num_sessions = args.num_sessions](runtime::TaskId) -> asio::awaitable<void> {
    co_await run_client(rt, target, key, interval, output_mode, client_mode, tag, base_port, num_sessions);
  });
}

asio::awaitable<void> main_body(runtime::Runtime& rt, int argc, char** argv) {
  // Help, version and usage errors end the process here, before logging exists.
  ParseResult parsed = Args::parse(argc, argv);
  if (parsed.kind != ParseResult::Kind::Parsed) {
    std::fputs(parsed.output.c_str(), stdout);
    std::fputs(parsed.error.c_str(), stderr);
    exit_process(parsed.exit_code);
  }
  const Args args = std::move(parsed.args);

  if (auto failure = log::install_logging(args.output_mode)) runtime::panic(std::move(*failure));
  if (log::enabled(Target::Main, Level::Debug)) {
    log::Event(Target::Main, Level::Debug).message("Args: {}", args.debug()).emit();
  }
  QN_INFO(Target::Main, "{}", kBanner);
  if (log::enabled(Target::Main, Level::Info)) {
    log::Event(Target::Main, Level::Info).text("Version", kVersion).emit();
  }

  // A server without a target listens everywhere; a client cannot guess one.
  std::string target;
  if (args.target) {
    target = *args.target;
  } else if (args.server) {
    target = "0.0.0.0";
  } else {
    QN_ERROR(Target::Main, "Target must be specified for client mode.");
    exit_process(2);
  }

  // Exactly one main task; the list keeps the supervision loop general.
  std::vector<JoinHandle> handles;
  handles.push_back(args.server ? start_server_main_task(rt, std::move(target), args)
                                : start_client_main_task(rt, std::move(target), args));

  co_await join_in_order(handles, Target::Main,
                         {"A main task closed", "A main task panicked: {}", "A main task was cancelled: {}"});
  std::fputs("Done\n", stdout);
}

// Rust-like debug form of an operating-system error.
std::string debug_os_error(const std::system_error& e) {
  return fmt::format("Os {{ code: {}, message: \"{}\" }}", e.code().value(), e.code().message());
}

}  // namespace
}  // namespace quarnet

int main(int argc, char** argv) {
  using namespace quarnet;
  // Line-buffered even into a pipe or a file, so each report line reaches its
  // reader at its own interval.
  static char stdout_buffer[BUFSIZ];
  std::setvbuf(stdout, stdout_buffer, _IOLBF, sizeof stdout_buffer);

  // Every walker and every bouncer holds one socket: thousands of sessions
  // need more descriptors than the usual soft limit.
  udp::raise_open_file_limit();

  std::unique_ptr<runtime::Runtime> rt;
  try {
    rt = std::make_unique<runtime::Runtime>();
  } catch (const std::system_error& e) {
    report_panic("Failed building the Runtime: " + debug_os_error(e));
    exit_process(101);
  }

  try {
    rt->block_on(main_body(*rt, argc, argv));
  } catch (...) {
    runtime::report_failure(std::current_exception());
    exit_process(101);
  }

  // Tasks still alive (the aggregator among them) are dropped with the
  // workers; none of them runs again. Exiting here skips their destructors,
  // which could otherwise touch state the stopped workers own.
  rt->shutdown();
  exit_process(0);
}
