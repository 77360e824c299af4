#include "support/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <random>
#include <regex>
#include <stdexcept>

#include "support/isolation.hpp"

extern char** environ;

namespace quarnet::testing {

std::string quarnet_binary() { return QUARNET_BINARY; }

namespace {

std::vector<std::string> build_environment(const Env& env) {
  std::map<std::string, std::optional<std::string>> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  merged.erase("RUST_LOG");
  merged.erase("NO_COLOR");
  for (const auto& [name, value] : env.changes) merged[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : merged) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::unique_ptr<Process> Process::start(std::vector<std::string> argv, const Env& env) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  // The child starts with SIGINT at its default disposition and unblocked,
  // whatever the test runner did with it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> environment = build_environment(env);
  auto env_ptrs = c_strings(environment);
  auto arg_ptrs = c_strings(argv);

  auto process = std::unique_ptr<Process>(new Process());
  const int rc = posix_spawn(&process->pid_, argv[0].c_str(), &actions, &attr, arg_ptrs.data(),
                             env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
  }
  process->reader_ = std::thread([p = process.get(), o = out_pipe[0], e = err_pipe[0]]() {
    p->read_loop(o, e);
  });
  return process;
}

std::unique_ptr<Process> Process::quarnet(std::vector<std::string> args, const Env& env) {
  args.insert(args.begin(), quarnet_binary());
  return start(std::move(args), env);
}

void Process::read_loop(int out_fd, int err_fd) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open = 2;
  char buffer[65536];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        std::lock_guard lock(mutex_);
        (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
        changed_.notify_all();
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  std::lock_guard lock(mutex_);
  streams_closed_ = true;
  changed_.notify_all();
}

Process::~Process() {
  // Never signal pid -1 (every process we may signal): a failed spawn leaves it.
  if (!exit_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait(5s);
  }
}

void Process::signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

void Process::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGSTOP);
  // The parent hears of a stop once the whole thread group has stopped.
  // WNOWAIT leaves an exit for wait() to collect.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

void Process::resume() { signal(SIGCONT); }

bool Process::wait_for(const std::function<bool(const std::string&)>& pred, bool from_stdout,
                       std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    return pred(from_stdout ? out_ : err_) || streams_closed_;
  }) && pred(from_stdout ? out_ : err_);
}

bool Process::wait_for_lines(const std::string& needle, std::size_t count, bool from_stdout,
                             std::chrono::milliseconds limit) {
  return wait_for(
      [&](const std::string& text) {
        std::size_t found = 0;
        for (const auto& line : lines(text)) {
          if (line.find(needle) != std::string::npos) ++found;
        }
        return found >= count;
      },
      from_stdout, limit);
}

std::string Process::out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string Process::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

Exit Process::wait(std::chrono::milliseconds limit) {
  if (exit_) return *exit_;
  Exit result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      result.hung = true;
      ::kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  if (WIFEXITED(status)) result.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status) && !result.hung) result.signal = WTERMSIG(status);
  // The streams close when every process holding them has gone.
  {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return streams_closed_; });
  }
  if (reader_.joinable()) reader_.join();
  result.out = out();
  result.err = err();
  exit_ = result;
  return result;
}

Exit run_quarnet(std::vector<std::string> args, const Env& env, std::chrono::milliseconds limit) {
  return Process::quarnet(std::move(args), env)->wait(limit);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string strip_log_timestamp(const std::string& line) {
  static const std::regex stamp(R"(^(\x1b\[2m)?\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z(\x1b\[0m)? )");
  return std::regex_replace(line, stamp, "", std::regex_constants::format_first_only);
}

std::set<std::uint16_t> bound_udp_ports(pid_t pid) {
  // The process's sockets by inode; the tables list every socket of its
  // network namespace, whoever holds it.
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  if (DIR* fds = opendir((proc + "/fd").c_str())) {
    while (const dirent* entry = readdir(fds)) {
      char target[64] = {};
      const std::string link = proc + "/fd/" + entry->d_name;
      const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      const std::string_view text(target, n > 0 ? static_cast<std::size_t>(n) : 0);
      if (text.starts_with("socket:[") && text.ends_with("]")) inodes.emplace(text.substr(8, text.size() - 9));
    }
    closedir(fds);
  }
  std::set<std::uint16_t> ports;
  for (const char* table : {"udp", "udp6"}) {
    std::ifstream in(proc + "/net/" + table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string field[10];
      for (auto& f : field) fields >> f;
      const auto colon = field[1].rfind(':');
      if (colon == std::string::npos || !inodes.count(field[9])) continue;
      ports.insert(static_cast<std::uint16_t>(std::stoul(field[1].substr(colon + 1), nullptr, 16)));
    }
  }
  return ports;
}

Listening wait_until_listening(Process& server, std::uint16_t first, std::uint16_t count) {
  const auto limit = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    const auto ports = bound_udp_ports(server.pid());
    bool all = true;
    for (unsigned port = first; port < first + count && all; ++port) all = ports.count(static_cast<std::uint16_t>(port));
    if (all) return {.ok = true, .port_taken = false, .why = ""};
    siginfo_t info{};
    const bool ended = waitid(P_PID, static_cast<id_t>(server.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                       info.si_pid == server.pid();
    if (ended) {
      const Exit exit = server.wait();
      Listening listening;
      listening.port_taken = !isolated() && exit.err.find("Address already in use") != std::string::npos;
      listening.why = listening.port_taken
                          ? "another program took a port of " + std::to_string(first) + "-" +
                                std::to_string(first + count - 1) + " first:\n" + exit.err
                          : "the server ended (code " + std::to_string(exit.code) + ", signal " +
                                std::to_string(exit.signal) + ") before it held its ports:\n" + exit.err;
      return listening;
    }
    if (std::chrono::steady_clock::now() >= limit) {
      return {.ok = false, .port_taken = false, .why = "the server did not hold its ports within a minute:\n" + server.err()};
    }
    std::this_thread::sleep_for(10ms);
  }
}

namespace {

bool udp_port_free(int family, std::uint16_t port) {
  // Close-on-exec: a test thread that starts a program meanwhile would hand
  // it this socket, and the port with it.
  const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return family == AF_INET6;  // no IPv6 here: nothing can collide on it
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    int only = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  close(fd);
  return rc == 0;
}

// Ranges this process has handed out: a test may take several at once (a
// server's range, and a port where nobody listens), and a range stays taken
// until the process ends.
struct Reserved {
  long pid;
  int base;
  int count;
};

std::mutex reserved_mutex;
std::vector<Reserved> reserved_here;

// On a shared loopback, test processes of this user that run side by side
// also note their ranges in a file of the user's own, so that no two of them
// share a port (a stray probe from one test would otherwise show up in
// another's counters). One line per range: "pid base count". A test process
// with a network namespace of its own has every port to itself and leaves
// the file alone.
std::string registry_path() { return "/tmp/quarnet-test-ports-" + std::to_string(::geteuid()); }

int open_registry() {
  const std::string path = registry_path();
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::runtime_error("cannot open the port registry " + path + ": " + std::strerror(errno));
  // Someone else's file, or one that others may write, could hand out or
  // withhold ports at will.
  struct stat status {};
  if (fstat(fd, &status) != 0 || status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) {
    close(fd);
    throw std::runtime_error("the port registry " + path + " must be this user's own with mode 0600");
  }
  return fd;
}

std::vector<Reserved> live_reservations(int fd) {
  std::vector<Reserved> out;
  std::string text;
  char buffer[4096];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  for (const auto& line : lines(text)) {
    Reserved r{};
    if (std::sscanf(line.c_str(), "%ld %d %d", &r.pid, &r.base, &r.count) != 3) continue;
    if (r.pid == ::getpid()) continue;  // this process's own are in reserved_here
    if (::kill(static_cast<pid_t>(r.pid), 0) == 0 || errno == EPERM) out.push_back(r);
  }
  return out;
}

}  // namespace

std::uint16_t free_port_range(std::uint16_t count) {
  std::lock_guard lock(reserved_mutex);
  const bool shared = !isolated();
  int fd = -1;
  std::vector<Reserved> reserved = reserved_here;
  if (shared) {
    fd = open_registry();
    flock(fd, LOCK_EX);
    const auto others = live_reservations(fd);
    reserved.insert(reserved.end(), others.begin(), others.end());
  }

  // First fit from the bottom: small ranges pack together and leave room
  // above them for the occasional range of thousands of ports.
  int next = 12000;
  for (int base; (base = next) + count <= 32000;) {
    next = base + 1;
    bool free = true;
    for (const Reserved& r : reserved) {
      if (base < r.base + r.count && r.base < base + count) {
        free = false;
        next = std::max(next, r.base + r.count);
      }
    }
    for (int i = 0; i < count && free; ++i) {
      free = udp_port_free(AF_INET, static_cast<std::uint16_t>(base + i)) &&
             udp_port_free(AF_INET6, static_cast<std::uint16_t>(base + i));
      if (!free) next = base + i + 1;
    }
    if (!free) continue;
    reserved_here.push_back({static_cast<long>(getpid()), base, count});
    if (shared) {
      reserved.push_back(reserved_here.back());
      std::string text;
      for (const Reserved& r : reserved) {
        text += std::to_string(r.pid) + " " + std::to_string(r.base) + " " + std::to_string(r.count) + "\n";
      }
      if (ftruncate(fd, 0) != 0 || pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        close(fd);
        throw std::runtime_error("cannot write the port registry");
      }
      close(fd);  // also releases the lock
    }
    return static_cast<std::uint16_t>(base);
  }
  if (fd >= 0) close(fd);
  throw std::runtime_error("no free port range of " + std::to_string(count) + " ports in 12000-31999");
}

}  // namespace quarnet::testing
