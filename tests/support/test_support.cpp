#include "test_support.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <utility>
#include <sstream>
#include <stdexcept>

#include "platform/profile.h"

namespace qp::testing {
namespace {

// Every test program gets a runtime folder of its own, so the windows that parallel tests
// publish for other programs (dial-up helpers, test peers) never meet each other.
struct PrivateRuntimeFolder {
  std::string path;
  PrivateRuntimeFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qprun-XXXXXX").string();
    if (mkdtemp(pattern.data())) {
      path = pattern;
      setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
    }
  }
  ~PrivateRuntimeFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};
PrivateRuntimeFolder private_runtime_folder;

}  // namespace

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qptest-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::string& path, const std::string& text) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // A profile file read before this edit is read afresh by the very next read.
  qp::profile_sync_changes();
}

namespace {

bool bindable(int port, int type) {
  int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);  // stricter than loopback: any holder of the port shows
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Every test process of the machine (of every build and worktree) picks its ports from the same
// range, and a port found free may be another process's by the time its listener binds. So each
// port given is reserved by a lock on a file named after it, which the system drops when the
// process ends, however it ends. The end-to-end tests' unused_port (qphelpers.py) takes the same
// locks.
constexpr const char* PORT_LOCKS = "/tmp/quellport-test-ports";

// The port's lock file, opened (and made when missing).
int open_lock(int port) {
  if (::mkdir(PORT_LOCKS, 0755) == 0) ::chmod(PORT_LOCKS, 01777);  // shared by every user's tests, as /tmp is
  std::string path = std::string(PORT_LOCKS) + "/" + std::to_string(port);
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot reserve test ports in " + std::string(PORT_LOCKS));
  return fd;
}

// The ports this process holds for its whole life.
std::set<int> held;

// False when another process, or this one, holds the port already.
bool reserve(int port) {
  if (held.count(port)) return false;
  int fd = open_lock(port);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  held.insert(port);
  return true;  // the descriptor stays open for the life of the process
}

bool usable(int port) { return reserve(port) && bindable(port, SOCK_STREAM) && bindable(port, SOCK_DGRAM); }

// The ports from which the kernel picks a connect's or bind(0)'s own: outside them is safe.
std::pair<int, int> test_port_range() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int first = 32768, last = 60999;
  if (!(range >> first >> last)) first = 32768, last = 60999;
  if (first - 20000 >= 1000) return {20000, first - 1};
  if (65535 - last >= 1000) return {last + 1, 65535};
  return {1025, 65535};  // nothing left outside the range: take the chance
}

}  // namespace

int unused_ports_in_a_row(int count) {
  static std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  auto [low, high] = test_port_range();
  std::uniform_int_distribution<int> in_range(low, high - count + 1);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int first = in_range(pick);
    int n = 0;
    while (n < count && usable(first + n)) ++n;
    if (n == count) return first;
    // The locks of a run cut short stay taken: those ports are not tried again.
  }
  throw std::runtime_error("no unused port");
}

int unused_port() { return unused_ports_in_a_row(1); }

FixedPort::FixedPort(int port) : port_(port), lock_(-1) {
  if (held.count(port)) return;  // this process holds it for good already
  lock_ = open_lock(port);
  while (::flock(lock_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

FixedPort::~FixedPort() {
  if (lock_ >= 0) ::close(lock_);
}

}  // namespace qp::testing
