#pragma once
// Network namespaces that a test makes for itself, as root: named per test
// process so that parallel runs never meet, deleted when the object goes
// (also when the test fails), and left-overs of crashed runs swept away.
//
// Commands run to their end with full paths through Process, so a missing
// tool is a clear failure, never a spawn of whatever PATH finds.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace quarnet::testing {

inline constexpr const char* kIp = "/usr/sbin/ip";
inline constexpr const char* kNft = "/usr/sbin/nft";
inline constexpr const char* kConntrack = "/usr/sbin/conntrack";
inline constexpr const char* kSysctl = "/usr/sbin/sysctl";

// Runs a program to its end (30 s at most: that only catches a hang).
Exit run_command(const std::vector<std::string>& argv);

// Empty when this process can make network namespaces (root, `ip netns`
// works); otherwise why not, for a GTEST_SKIP message. `tools` are further
// programs the caller needs (full paths).
std::string namespaces_unavailable(const std::vector<std::string>& tools = {});

// The UDP counters of /proc/net/snmp as the calling thread's network
// namespace sees them ("RcvbufErrors", "InDatagrams", ...).
std::map<std::string, std::uint64_t> udp_counters();

class Namespace {
 public:
  // Makes "qn<pid>-<label>"; throws with the command's output on failure.
  explicit Namespace(const std::string& label);
  ~Namespace();
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  const std::string& name() const { return name_; }

  // True when process `pid` lives in this namespace (a program started with
  // exec_argv is in it only once `ip` has entered it and run the program).
  bool holds(pid_t pid) const;

  // argv prefixed so that it runs inside the namespace.
  std::vector<std::string> exec_argv(std::vector<std::string> argv) const;
  // Runs argv inside the namespace to its end; throws unless it exits 0.
  std::string run(std::vector<std::string> argv) const;
  void sysctl(const std::string& key, const std::string& value) const;

  // Runs `work` on a thread of its own that has entered the namespace:
  // sockets it opens belong to the namespace for their whole life.
  void inside(const std::function<void()>& work) const;

  // The UDP counters of /proc/net/snmp as the namespace sees them
  // ("RcvbufErrors", "InDatagrams", ...).
  std::map<std::string, std::uint64_t> udp_counters() const;

 private:
  std::string name_;
};

}  // namespace quarnet::testing
