/*
 * Puts the test process into network and mount namespaces of its own when it runs as root, and
 * records whether that worked and why not. It also lets a test fix how `localhost` resolves.
 * isolate_this_process sets the three file-level flags once; isolated, why_not_isolated and
 * LocalhostAs only read them afterwards. LocalhostAs bind-mounts a hosts file only when mounts are
 * private, then checks the result through resolve_host, which uses the same lookup hints as
 * resolver_error. The namespace identifiers go into an environment variable, so a re-run of the
 * program inside those namespaces adopts them instead of making new ones.
 */
#include "support/isolation.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace quarnet::testing {
namespace {

// Written once by isolate_this_process, before any other thread exists.
bool network_isolated = false;
// True only after the recursive private remount succeeds; LocalhostAs tries its bind mount only
// then.
bool mounts_private = false;
// Kept as the reason until isolate_this_process replaces it or clears it on success.
std::string why_not = "the tests' main did not isolate this process";

std::string os_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// Loopback starts down in a new network namespace.
std::string bring_loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_error("socket");
  ifreq request{};
  // The request is zero-initialised and at most IFNAMSIZ-1 bytes are copied, so the name stays
  // terminated.
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  std::string error;
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    error = os_error("SIOCGIFFLAGS lo");
  } else {
    // Flags are read first and IFF_UP is ORed in, so the interface's other flags stay as they
    // were.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) error = os_error("SIOCSIFFLAGS lo");
  }
  ::close(fd);
  // Empty means success; the socket is closed on every path.
  return error;
}

std::string numeric(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  // Any family other than AF_INET6 is read as IPv4; resolve_host passes only these two.
  if (address->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  } else {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  }
  return text;
}

// As quarnet asks: any family, datagram sockets, the resolver's own order.
int lookup(const std::string& host, addrinfo** list) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  return ::getaddrinfo(host.c_str(), nullptr, &hints, list);
}

std::string joined(const std::vector<std::string>& addresses) {
  std::string text;
  for (const auto& a : addresses) {
    if (!text.empty()) text += ", ";
    text += a;
  }
  return "[" + text + "]";
}

const char* hosts_file(Localhost form) {
  switch (form) {
    case Localhost::Ipv4Only: return "127.0.0.1\tlocalhost\n";
    case Localhost::Ipv6First:
      // Debian's stock file.
      return "127.0.0.1\tlocalhost\n"
             "::1\t\tlocalhost ip6-localhost ip6-loopback\n"
             "ff02::1\t\tip6-allnodes\n"
             "ff02::2\t\tip6-allrouters\n";
  }
  // Reached only for a value outside the enum.
  return "";
}

// Names the namespaces a test process made, for the programs it starts.
constexpr const char* kNamespacesVariable = "QUARNET_TEST_NAMESPACES";

// "net:[4026532..] mnt:[4026532..]" for this process.
std::string namespaces_text() {
  std::string text;
  for (const char* kind : {"net", "mnt"}) {
    char target[64] = {};
    // readlink does not terminate the text, so exactly n bytes are appended; a failed read adds
    // nothing for that kind.
    const ssize_t n = ::readlink((std::string("/proc/self/ns/") + kind).c_str(), target, sizeof target - 1);
    if (!text.empty()) text += ' ';
    text.append(target, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  return text;
}

}  // namespace

void isolate_this_process() {
  // A death test's child is this program run again. It shares the
  // namespaces its parent made already; new ones would cut it off from the
  // parent's sockets.
  if (const char* made = std::getenv(kNamespacesVariable); made != nullptr && made == namespaces_text()) {
    network_isolated = true;
    mounts_private = true;
    why_not.clear();
    return;
  }
  // Only the effective uid is checked before unshare is tried.
  if (::geteuid() != 0) {
    why_not = "not root (uid " + std::to_string(::geteuid()) + ")";
    return;
  }
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    why_not = os_error("unshare(CLONE_NEWNET | CLONE_NEWNS)");
    return;
  }
  // Without this a hosts file mounted for one test could reach the machine.
  mounts_private = ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  if (const std::string error = bring_loopback_up(); !error.empty()) {
    why_not = "loopback of the new network namespace stays down: " + error;
    return;
  }
  network_isolated = true;
  why_not.clear();
  // Set only when both namespaces are usable, so a child that adopts them can rightly mark mounts
  // private.
  if (mounts_private) ::setenv(kNamespacesVariable, namespaces_text().c_str(), 1);
}

bool isolated() { return network_isolated; }

std::string why_not_isolated() { return why_not; }

const char* name(Localhost form) { return form == Localhost::Ipv4Only ? "Ipv4Only" : "Ipv6First"; }

void PrintTo(Localhost form, std::ostream* out) { *out << name(form); }

// Order matches hosts_file; the constructor compares it with the resolver's order exactly.
std::vector<std::string> localhost_addresses(Localhost form) {
  if (form == Localhost::Ipv4Only) return {"127.0.0.1"};
  return {"::1", "127.0.0.1"};
}

std::vector<std::string> resolve_host(const std::string& host) {
  addrinfo* list = nullptr;
  // A resolver failure gives an empty list, the same as a name with no addresses.
  if (lookup(host, &list) != 0) return {};
  std::vector<std::string> addresses;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET || entry->ai_family == AF_INET6) addresses.push_back(numeric(entry->ai_addr));
  }
  ::freeaddrinfo(list);
  return addresses;
}

std::string resolver_error(const std::string& host) {
  addrinfo* list = nullptr;
  const int rc = lookup(host, &list);
  if (rc == 0) {
    ::freeaddrinfo(list);
    return "";
  }
  return ::gai_strerror(rc);
}

LocalhostAs::LocalhostAs(Localhost form) {
  const std::vector<std::string> wanted = localhost_addresses(form);
  if (mounts_private) {
    char path[] = "/tmp/quarnet-hosts-XXXXXX";
    // mkstemp rewrites the XXXXXX in place, so path then names the created file.
    const int fd = ::mkstemp(path);
    if (fd < 0) {
      unavailable_ = os_error("mkstemp");
      return;
    }
    const std::string_view text = hosts_file(form);
    // A short write counts as failure. 0644 widens mkstemp's owner-only mode so other readers can
    // open the file.
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fchmod(fd, 0644) != 0) {
      unavailable_ = os_error(std::string("write ") + path);
    } else if (::mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      unavailable_ = os_error("bind-mount a hosts file over /etc/hosts");
    } else {
      mounted_ = true;
    }
    ::close(fd);
    // The mount holds the file; its name is not needed past this point.
    ::unlink(path);
    if (!mounted_) return;
  }
  const std::vector<std::string> resolved = resolve_host("localhost");
  if (resolved == wanted) return;
  if (mounted_) {
    unavailable_ = "with the hosts file " + joined(wanted) + " localhost still resolves to " + joined(resolved) +
                   " here (no IPv6 on loopback?)";
  } else {
    unavailable_ = "this machine resolves localhost to " + joined(resolved) + "; making it " + joined(wanted) +
                   " needs a mount namespace of the test's own (run as root)";
    if (!why_not.empty()) unavailable_ += ": " + why_not;
  }
}

LocalhostAs::~LocalhostAs() {
  // A lazy detach, so the unmount goes through even while the file is still open.
  if (mounted_) ::umount2("/etc/hosts", MNT_DETACH);
}

}  // namespace quarnet::testing
