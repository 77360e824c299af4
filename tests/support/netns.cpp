/*
 * Manages network namespaces through the ip tool: making and deleting them, running commands or a
 * thread inside one, and reading UDP counters as one sees them. Every command goes through
 * run_command, which throws when a run outlasts 30 s. Names start with the creating pid, so the
 * first construction in a process can delete namespaces whose pid no longer exists. Work that must
 * live in a namespace runs on a new thread that calls setns, so the caller's thread never moves.
 */
#include "support/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quarnet::testing {
namespace {

// A killed hang reads "code -1 signal 0 (hung)", because Process::wait records no signal for it.
std::string describe(const std::vector<std::string>& argv, const Exit& exit) {
  std::string text;
  for (const auto& arg : argv) text += arg + " ";
  text += "-> code " + std::to_string(exit.code) + " signal " + std::to_string(exit.signal) +
          (exit.hung ? " (hung)" : "") + "\n" + exit.out + exit.err;
  return text;
}

// The sweep parses this pid back out of the name; pid 4242 gives "qn4242-".
std::string prefix() { return "qn" + std::to_string(::getpid()) + "-"; }

// Namespaces of earlier test processes that died before their cleanup ran.
void sweep_stale_namespaces() {
  static std::once_flag once;
  std::call_once(once, [] {
    const Exit list = run_command({kIp, "netns", "list"});
    static const std::regex ours(R"(^qn(\d+)-\S+)");
    for (const std::string& line : lines(list.out)) {
      std::smatch m;
      if (!std::regex_search(line, m, ours)) continue;
      const pid_t owner = static_cast<pid_t>(std::stol(m[1].str()));
      // Signal 0 only probes. ESRCH means the owner is gone; EPERM means a live process of another
      // user, so its namespace stays.
      if (::kill(owner, 0) != 0 && errno == ESRCH) run_command({kIp, "netns", "del", m[0].str()});
    }
  });
}

}  // namespace

Exit run_command(const std::vector<std::string>& argv) {
  Exit exit = Process::start(argv)->wait(30s);
  if (exit.hung) throw std::runtime_error("hung: " + describe(argv, exit));
  return exit;
}

std::string namespaces_unavailable(const std::vector<std::string>& tools) {
  if (::geteuid() != 0) return "needs root to make network namespaces";
  std::vector<std::string> needed = {kIp};
  needed.insert(needed.end(), tools.begin(), tools.end());
  for (const std::string& tool : needed) {
    if (::access(tool.c_str(), X_OK) != 0) return "needs " + tool;
  }
  try {
    // Making and deleting a real namespace catches hosts where root still lacks the rights.
    Namespace probe("probe");
    probe.run({kIp, "link", "set", "lo", "up"});
  } catch (const std::exception& e) {
    return std::string("cannot make a network namespace here: ") + e.what();
  }
  return "";
}

Namespace::Namespace(const std::string& label) {
  static std::atomic<int> counter{0};
  sweep_stale_namespaces();
  // The atomic counter keeps names distinct across threads: label "a" in pid 4242 gives qn4242-a0,
  // then qn4242-a1.
  name_ = prefix() + label + std::to_string(counter++);
  // A first `ip netns add` on a machine sets up /run/netns; two at once can
  // trip over each other there, so a failure is tried again.
  Exit exit;
  for (int attempt = 0; attempt < 5; ++attempt) {
    exit = run_command({kIp, "netns", "add", name_});
    if (exit.exited(0)) return;
    std::this_thread::sleep_for(100ms);
  }
  // Five failures, 100 ms apart, end with the last attempt's output.
  throw std::runtime_error(describe({kIp, "netns", "add", name_}, exit));
}

Namespace::~Namespace() {
  try {
    run_command({kIp, "netns", "del", name_});
  } catch (...) {
    // Nothing more can be done here; the next run sweeps it.
  }
}

bool Namespace::holds(pid_t pid) const {
  struct stat ours {};
  struct stat theirs {};
  // Both files must stat, so a pid that has gone yields false. Equal inode and device mean the
  // same namespace.
  return ::stat(("/run/netns/" + name_).c_str(), &ours) == 0 &&
         ::stat(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), &theirs) == 0 && ours.st_ino == theirs.st_ino &&
         ours.st_dev == theirs.st_dev;
}

std::vector<std::string> Namespace::exec_argv(std::vector<std::string> argv) const {
  argv.insert(argv.begin(), {kIp, "netns", "exec", name_});
  return argv;
}

std::string Namespace::run(std::vector<std::string> argv) const {
  const auto full = exec_argv(std::move(argv));
  const Exit exit = run_command(full);
  if (!exit.exited(0)) throw std::runtime_error(describe(full, exit));
  return exit.out;
}

void Namespace::sysctl(const std::string& key, const std::string& value) const {
  run({kSysctl, "-q", "-w", key + "=" + value});
}

void Namespace::inside(const std::function<void()>& work) const {
  std::exception_ptr failure;
  // setns moves only the calling thread, so a fresh thread enters the namespace and ends with the
  // work. An exception is carried out and rethrown after join.
  std::thread thread([&] {
    try {
      const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw std::runtime_error("open namespace " + name_ + ": " + std::strerror(errno));
      const int rc = ::setns(fd, CLONE_NEWNET);
      const int error = errno;
      ::close(fd);
      if (rc != 0) throw std::runtime_error("setns " + name_ + ": " + std::strerror(error));
      work();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  thread.join();
  if (failure) std::rethrow_exception(failure);
}

std::map<std::string, std::uint64_t> udp_counters() {
  std::map<std::string, std::uint64_t> counters;
  // thread-self: /proc/self/net would show the main thread's namespace.
  std::ifstream in("/proc/thread-self/net/snmp");
  std::string names;
  std::string values;
  std::string line;
  while (std::getline(in, line)) {
    // The file holds two "Udp: " lines, names first and values second. The trailing space leaves
    // other prefixes such as "UdpLite:" out.
    if (!line.starts_with("Udp: ")) continue;
    if (names.empty()) {
      names = line;
    } else {
      values = line;
      break;
    }
  }
  std::istringstream n(names);
  std::istringstream v(values);
  std::string name;
  std::string value;
  n >> name;
  v >> value;  // the "Udp:" labels
  while (n >> name && v >> value) counters[name] = std::stoull(value);
  if (counters.empty()) throw std::runtime_error("no Udp counters in /proc/thread-self/net/snmp");
  return counters;
}

std::map<std::string, std::uint64_t> Namespace::udp_counters() const {
  std::map<std::string, std::uint64_t> counters;
  // The free function runs on a thread inside the namespace, where thread-self shows that
  // namespace's view.
  inside([&] { counters = testing::udp_counters(); });
  return counters;
}

}  // namespace quarnet::testing
