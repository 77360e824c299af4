/*
 * Sets up quarnet's logging once per process, at trace level, as plain text without colours. While
 * a StderrCapture lives, it sends standard error into an unlinked temporary file. text reads that
 * file from offset zero, so every call returns everything written so far; events gives its lines
 * with the log timestamps stripped.
 */
#include "support/log_capture.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>

#include "support/process.hpp"

namespace quarnet::testing {

void install_test_logging() {
  static std::once_flag once;
  std::call_once(once, [] {
    log::Settings settings;
    settings.filter = log::Filter::parse("trace", nullptr);
    settings.format = log::Format::Text;
    settings.colours = false;
    log::install(settings);
  });
}

StderrCapture::StderrCapture() {
  char path[] = "/tmp/quarnet-stderr-XXXXXX";
  file_fd_ = mkstemp(path);
  if (file_fd_ < 0) throw std::runtime_error("mkstemp failed");
  unlink(path);
  saved_fd_ = dup(STDERR_FILENO);
  dup2(file_fd_, STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
  dup2(saved_fd_, STDERR_FILENO);
  close(saved_fd_);
  close(file_fd_);
}

std::string StderrCapture::text() const {
  std::string out;
  char buffer[4096];
  off_t offset = 0;
  for (;;) {
    // pread leaves the shared file offset alone, so writes to stderr keep appending.
    const ssize_t n = pread(file_fd_, buffer, sizeof buffer, offset);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
  return out;
}

std::vector<std::string> StderrCapture::events() const {
  std::vector<std::string> out;
  for (const auto& line : lines(text())) out.push_back(strip_log_timestamp(line));
  return out;
}

}  // namespace quarnet::testing
