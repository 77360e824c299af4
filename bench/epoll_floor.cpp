// The least a loopback round trip can cost with quarnet's shape of traffic
// and none of its machinery: one UDP socket per walker bound to 0.0.0.0:0,
// each walking the server's ports one datagram at a time, one socket per port
// on the server answering in batches, a thread per processor on each side
// (at most one per socket) and an epoll per thread. No deadlines, no
// counters, no coroutines, no reports: what is left is the kernel's work for
// that many sockets, which quarnet's CPU per round trip can be set against.
//
//   epoll_floor server BASE PORTS THREADS
//   epoll_floor client BASE PORTS WALKERS THREADS WARMUP_S SECONDS SERVER_PID [edge]
//
// The client prints one JSON line after WARMUP_S + SECONDS and exits; the
// server runs until it is killed. With `edge`, the client's epoll is
// edge-triggered and each receive asks for two datagrams, as quarnet's
// walkers do, instead of one receive per level-triggered report.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kTracer = 28;
constexpr int kBatch = 64;

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int udp_socket(const sockaddr_in& local) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) die("bind");
  return fd;
}

void add(int epoll, int fd, std::uint32_t events, std::uint64_t data) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = data;
  if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) != 0) die("epoll_ctl");
}

// ---- server: every datagram goes back to its source, in batches -------------

void serve(std::vector<int> sockets) {
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) die("epoll_create1");
  for (int fd : sockets) add(epoll, fd, EPOLLIN | EPOLLET, static_cast<std::uint64_t>(fd));
  std::vector<std::uint8_t> bytes(kBatch * 64);
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  sockaddr_in peers[kBatch];
  epoll_event events[256];
  for (;;) {
    const int n = ::epoll_wait(epoll, events, 256, -1);
    for (int e = 0; e < n; ++e) {
      const int fd = static_cast<int>(events[e].data.u64);
      for (;;) {
        for (int i = 0; i < kBatch; ++i) {
          iov[i] = {bytes.data() + i * 64, 64};
          msgs[i].msg_hdr = msghdr{};
          msgs[i].msg_hdr.msg_name = &peers[i];
          msgs[i].msg_hdr.msg_namelen = sizeof peers[i];
          msgs[i].msg_hdr.msg_iov = &iov[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int got = ::recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
        if (got <= 0) break;
        for (int i = 0; i < got; ++i) iov[i].iov_len = msgs[i].msg_len;
        for (int sent = 0; sent < got;) {
          const int s = ::sendmmsg(fd, msgs + sent, static_cast<unsigned>(got - sent), 0);
          if (s <= 0) break;
          sent += s;
        }
        if (got < kBatch) break;  // drained: the edge comes with the next one
      }
    }
  }
}

// ---- client: each walker has one datagram in flight ------------------------

struct alignas(64) Count {
  std::atomic<std::uint64_t> rt{0};
};

struct Walker {
  int fd;
  std::uint16_t next;
};

void walk(std::vector<Walker> walkers, std::uint16_t base, std::uint16_t ports, bool edge, Count& count) {
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) die("epoll_create1");
  std::uint8_t tracer[kTracer] = {};
  auto send_next = [&](Walker& w) {
    const sockaddr_in to = loopback(static_cast<std::uint16_t>(base + w.next));
    w.next = static_cast<std::uint16_t>((w.next + 1) % ports);
    while (::sendto(w.fd, tracer, sizeof tracer, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0 &&
           errno == EINTR) {
    }
  };
  for (std::size_t i = 0; i < walkers.size(); ++i) {
    add(epoll, walkers[i].fd, edge ? EPOLLIN | EPOLLET : EPOLLIN, i);
    send_next(walkers[i]);
  }
  std::uint64_t rt = 0;
  epoll_event events[256];
  std::uint8_t answer[64];
  std::uint8_t answer2[64];
  for (;;) {
    const int n = ::epoll_wait(epoll, events, 256, -1);
    for (int e = 0; e < n; ++e) {
      Walker& w = walkers[events[e].data.u64];
      if (!edge) {
        // Level-triggered: exactly one answer is due, and anything left comes
        // back with the next wait, so one receive per round trip.
        // The source is taken, as a walker must check it.
        sockaddr_in from{};
        socklen_t from_size = sizeof from;
        if (::recvfrom(w.fd, answer, sizeof answer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_size) <
            0) {
          continue;
        }
        ++rt;
        send_next(w);
        continue;
      }
      // Edge-triggered: a receive of two that finds one has drained the socket.
      for (;;) {
        mmsghdr two[2];
        iovec iov[2] = {{answer, sizeof answer}, {answer2, sizeof answer2}};
        sockaddr_in from[2];
        for (int i = 0; i < 2; ++i) {
          two[i].msg_hdr = msghdr{};
          two[i].msg_hdr.msg_name = &from[i];
          two[i].msg_hdr.msg_namelen = sizeof from[i];
          two[i].msg_hdr.msg_iov = &iov[i];
          two[i].msg_hdr.msg_iovlen = 1;
        }
        const int got = ::recvmmsg(w.fd, two, 2, MSG_DONTWAIT, nullptr);
        if (got <= 0) break;
        for (int i = 0; i < got; ++i) {
          ++rt;
          send_next(w);
        }
        if (got < 2) break;
      }
    }
    count.rt.store(rt, std::memory_order_relaxed);
  }
}

double process_cpu_seconds(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) {
      stime = std::stoul(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  // One descriptor per walker: as many as the hard limit allows.
  if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (argc == 5 && std::strcmp(argv[1], "server") == 0) {
    const auto base = static_cast<std::uint16_t>(std::atoi(argv[2]));
    const int ports = std::atoi(argv[3]);
    const int threads = std::atoi(argv[4]);
    std::vector<std::vector<int>> shares(static_cast<std::size_t>(threads));
    for (int i = 0; i < ports; ++i) {
      shares[static_cast<std::size_t>(i % threads)].push_back(
          udp_socket(loopback(static_cast<std::uint16_t>(base + i))));
    }
    std::vector<std::thread> running;
    for (auto& share : shares) running.emplace_back(serve, std::move(share));
    for (auto& t : running) t.join();
    return 0;
  }
  if ((argc == 9 || argc == 10) && std::strcmp(argv[1], "client") == 0) {
    const bool edge = argc == 10 && std::strcmp(argv[9], "edge") == 0;
    const auto base = static_cast<std::uint16_t>(std::atoi(argv[2]));
    const auto ports = static_cast<std::uint16_t>(std::atoi(argv[3]));
    const int walkers = std::atoi(argv[4]);
    const int threads = std::atoi(argv[5]);
    const double warmup = std::atof(argv[6]);
    const double seconds = std::atof(argv[7]);
    const long server = std::atol(argv[8]);
    std::vector<std::vector<Walker>> shares(static_cast<std::size_t>(threads));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    for (int i = 0; i < walkers; ++i) shares[static_cast<std::size_t>(i % threads)].push_back({udp_socket(any), 0});
    std::vector<Count> counts(static_cast<std::size_t>(threads));
    for (std::size_t t = 0; t < shares.size(); ++t) {
      std::thread(walk, std::move(shares[t]), base, ports, edge, std::ref(counts[t])).detach();
    }
    auto snapshot = [&] {
      std::uint64_t rt = 0;
      for (auto& c : counts) rt += c.rt.load(std::memory_order_relaxed);
      rusage self{};
      ::getrusage(RUSAGE_SELF, &self);
      const double mine = static_cast<double>(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
                          static_cast<double>(self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e6;
      return std::tuple{rt, mine, process_cpu_seconds(server), std::chrono::steady_clock::now()};
    };
    std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
    const auto [rt0, c0, s0, t0] = snapshot();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto [rt1, c1, s1, t1] = snapshot();
    const double elapsed = std::chrono::duration<double>(t1 - t0).count();
    const double rt = static_cast<double>(rt1 - rt0);
    std::printf("{\"rt_per_s\": %.0f, \"client_cpu_s\": %.3f, \"server_cpu_s\": %.3f, \"cpu_per_mrt\": %.3f}\n",
                rt / elapsed, c1 - c0, s1 - s0, (c1 - c0 + s1 - s0) / (rt / 1e6));
    std::fflush(stdout);
    std::_Exit(0);
  }
  std::fprintf(stderr,
               "usage: %s server BASE PORTS THREADS\n"
               "       %s client BASE PORTS WALKERS THREADS WARMUP_S SECONDS SERVER_PID\n",
               argv[0], argv[0]);
  return 2;
}
