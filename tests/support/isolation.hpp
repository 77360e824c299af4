#pragma once
// Every test process starts in a network namespace and a mount namespace of
// its own when it can (root): the tests' main calls isolate_this_process()
// before anything else. CTest runs each test as a process of its own, so a
// test then has loopback to itself: its own ports, its own ICMP rate limits
// (at the kernel's defaults) and its own /proc/net/snmp, and the quarnet
// processes it starts inherit them. Nothing another program does on the
// machine, another copy of the suite included, can reach it.
//
// Where the namespaces cannot be made (not root), tests run on the machine's
// own loopback; a test whose result another program's traffic, a port taken
// meanwhile or the machine's shared ICMP budget could change skips with
// QUARNET_SKIP_UNLESS_ISOLATED().
#include <ostream>
#include <string>
#include <vector>

namespace quarnet::testing {

// Enters the namespaces and brings loopback up. Must run while the process
// has one thread: a mount namespace cannot be entered after that.
void isolate_this_process();

// True when this process has a network namespace of its own.
bool isolated();
// Why not, as a reason for a skip; empty when isolated.
std::string why_not_isolated();

#define QUARNET_SKIP_UNLESS_ISOLATED()                                              \
  if (::quarnet::testing::isolated()) {                                             \
  } else                                                                            \
    GTEST_SKIP() << "needs a network namespace of its own (run as root): "          \
                 << ::quarnet::testing::why_not_isolated()

// How `localhost` resolves: 127.0.0.1 alone, or ::1 first and then 127.0.0.1
// (Debian's stock hosts file).
enum class Localhost { Ipv4Only, Ipv6First };

// "Ipv4Only", "Ipv6First": for test names.
const char* name(Localhost form);
void PrintTo(Localhost form, std::ostream* out);

// The addresses getaddrinfo gives for `localhost` in that form, in order.
std::vector<std::string> localhost_addresses(Localhost form);

// Makes `localhost` resolve as `form` while the object lives: a hosts file of
// the test's own is bind-mounted over /etc/hosts in the process's private
// mount namespace (child processes started meanwhile see it too). Without a
// mount namespace of its own, the machine's hosts file must already resolve
// it so. Either way unavailable() then says why not, for a skip.
class LocalhostAs {
 public:
  explicit LocalhostAs(Localhost form);
  ~LocalhostAs();
  LocalhostAs(const LocalhostAs&) = delete;
  LocalhostAs& operator=(const LocalhostAs&) = delete;

  const std::string& unavailable() const { return unavailable_; }

 private:
  bool mounted_ = false;
  std::string unavailable_;
};

// The addresses the platform resolver gives for `host` right now, in order
// (numeric text); empty when it does not resolve.
std::vector<std::string> resolve_host(const std::string& host);

// What the resolver says about `host` ("Name or service not known" and the
// like); empty when it resolves. An unresolvable name fails differently on a
// machine whose DNS server answers and on one that cannot reach any.
std::string resolver_error(const std::string& host);

}  // namespace quarnet::testing
