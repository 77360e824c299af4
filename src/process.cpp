/*
 * Supplies the process-level helpers. write_all keeps calling ::write until every byte is out,
 * retrying on EINTR. report_panic builds the whole report first so that one write_all call carries
 * it. exit_process flushes standard output before calling _Exit, since _Exit skips the stdio
 * flush.
 */
#include "process.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace quarnet {
namespace {

std::string thread_name() {
  char name[32] = {};
  // A failed name lookup and an empty name both print as "<unnamed>".
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') {
    return "<unnamed>";
  }
  return name;
}

}  // namespace

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A short write leaves the unwritten rest in data for the next round.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::string os_error_text(int code) {
  char buffer[256];
  // The GNU strerror_r: thread-safe, returns the message (not always in buffer).
  const char* message = ::strerror_r(code, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", message, code);
}

void report_panic(const std::optional<std::string>& message, std::string_view place) {
  write_all(STDERR_FILENO, fmt::format("thread '{}' panicked at {}:\n{}\n", thread_name(), place,
                                       message.value_or("Box<dyn Any>")));
}

void exit_process(int code) {
  std::fflush(stdout);
  std::_Exit(code);
}

}  // namespace quarnet
