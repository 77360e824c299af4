// What the tests' main promises every test process (support/isolation.hpp):
// as root, loopback of its own that the programs it starts share, and a
// hosts file that only it and its children see.
#include "support/isolation.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace quarnet::testing {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The interfaces of the calling thread's network namespace.
std::set<std::string> interfaces() {
  std::set<std::string> names;
  for (const std::string& line : lines(read_file("/proc/thread-self/net/dev"))) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;  // the two header lines
    std::istringstream name(line.substr(0, colon));
    std::string n;
    name >> n;
    names.insert(n);
  }
  return names;
}

ino_t namespace_of(const std::string& pid) {
  struct stat status {};
  return ::stat(("/proc/" + pid + "/ns/net").c_str(), &status) == 0 ? status.st_ino : 0;
}

TEST(TestProcess, HasLoopbackToItselfAndTheProgramsItStartsShareIt) {
  QUARNET_SKIP_UNLESS_ISOLATED();
  EXPECT_NE(namespace_of("self"), namespace_of("1")) << "the machine's own network namespace";
  EXPECT_EQ(interfaces(), std::set<std::string>{"lo"});

  // Loopback is up: a datagram to ourselves arrives.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof local;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size), 0);
  ASSERT_EQ(::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&local), sizeof local), 1);
  pollfd entry{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&entry, 1, 30000), 1);
  ::close(fd);

  // A program the test starts runs in the same namespace.
  const Exit child = Process::start({"/bin/sh", "-c", "stat -L -c %i /proc/self/ns/net"})->wait();
  ASSERT_TRUE(child.exited(0)) << child.err;
  EXPECT_EQ(child.out, std::to_string(namespace_of("self")) + "\n");
}

class TestHostsFile : public ::testing::TestWithParam<Localhost> {};

INSTANTIATE_TEST_SUITE_P(HostsFiles, TestHostsFile, ::testing::Values(Localhost::Ipv4Only, Localhost::Ipv6First),
                         [](const auto& param_info) { return name(param_info.param); });

// The hosts file is the test's and its children's alone, and only while the
// object lives.
TEST_P(TestHostsFile, LocalhostResolvesAsAskedForTheTestAndItsChildrenOnly) {
  QUARNET_SKIP_UNLESS_ISOLATED();
  const std::string before = read_file("/etc/hosts");
  {
    const LocalhostAs hosts(GetParam());
    ASSERT_EQ(hosts.unavailable(), "");
    EXPECT_EQ(resolve_host("localhost"), localhost_addresses(GetParam()));

    const Exit child = Process::start({"/usr/bin/getent", "ahosts", "localhost"})->wait();
    ASSERT_TRUE(child.exited(0)) << child.err;
    std::vector<std::string> addresses;
    for (const std::string& line : lines(child.out)) {
      const std::string address = line.substr(0, line.find(' '));
      if (addresses.empty() || addresses.back() != address) addresses.push_back(address);
    }
    EXPECT_EQ(addresses, localhost_addresses(GetParam()));

    // Not among the mounts of the program that started the test.
    EXPECT_EQ(read_file("/proc/" + std::to_string(::getppid()) + "/mountinfo").find("quarnet-hosts"),
              std::string::npos);
  }
  EXPECT_EQ(read_file("/etc/hosts"), before);
}

}  // namespace
}  // namespace quarnet::testing
