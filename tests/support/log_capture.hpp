#pragma once
// In-process capture of log events: the sink writes to file descriptor 2, so a
// capture redirects that descriptor into a temporary file for its lifetime.
#include <string>
#include <vector>

#include "log.hpp"

namespace quarnet::testing {

// Installs the sink once per test program: every event of every target
// passes, in the text format without colours. Later calls do nothing.
void install_test_logging();

class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written so far.
  std::string text() const;
  // Log lines written so far, each without its timestamp and line feed.
  std::vector<std::string> events() const;

 private:
  int saved_fd_ = -1;
  int file_fd_ = -1;
};

}  // namespace quarnet::testing
