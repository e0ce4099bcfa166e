/*
 * Runs the engine and its network peers in one test thread: pump_until alternates between handling
 * the engine's messages and testing a condition, while plain sockets play the remote ends. SetUp
 * moves the process into a temporary folder and resets process-wide state, and TearDown winds down
 * circuits and services before moving back. Because the thread is shared, a peer that waited for
 * data would keep the engine from ever producing it, so reads, writes and accepts return at once
 * and the test pumps between attempts.
 */
#include "services_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/event_log.h"
#include "services/relay.h"

namespace qp::testing {

void ServicesTest::SetUp() {
  char buf[4096];
  // The fallback gives TearDown a directory to return to when getcwd fails.
  old_folder_ = getcwd(buf, sizeof buf) ? buf : "/";
  ASSERT_EQ(chdir(folder_.path().c_str()), 0);
  forget_settings_path();
  std::filesystem::create_directory(folder_.file("event log"));
  set_trace_folder(folder_.path());
  std::snprintf(runtime.machine_address.data(), runtime.machine_address.size(), "127.0.0.1");
  std::snprintf(runtime.machine_name.data(), runtime.machine_name.size(), "qp-test-host");
  runtime.hidden_main_window = 0;
  status_list().attach();
  status_list().clear();
  clear_connections_rows();
  // SOCKS and PNA start by default; the tests ask for them where they want them.
  set("ProxyServices", "usesocks", 0);
  set("ProxyServices", "usepna", 0);
  // The default name servers are on the internet; a test's DNS proxy forwards on this machine.
  set("ProxyServices", "primarydns", "127.0.0.2");
  set("ProxyServices", "secondarydns", "127.0.0.3");
}

void ServicesTest::halt_everything() {
  // Asks for the head again on each pass instead of following a link from a circuit just released.
  // The loop ends only when no circuit is left, so both branches must take theirs off the list.
  for (RelayCircuit* c = first_circuit(); c; c = first_circuit()) {
    if (c->dns_mark || c->slp_mark) {
      c->client_socket = 0;
      release_circuit(c);
    } else {
      close_circuit(c);
    }
  }
  for (int i = 0; i < SERVICE_SLOTS; ++i) halt_service(i);
  // Handles messages still queued after the halts, before TearDown checks service_window.
  pump_messages();
}

void ServicesTest::TearDown() {
  halt_everything();
  EXPECT_EQ(service_window, 0u);
  if (chdir(old_folder_.c_str()) != 0) ADD_FAILURE() << "chdir back";
  forget_settings_path();
}

bool ServicesTest::pump_until(const std::function<bool()>& done, int limit_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    pump_messages();
    // Tested before the clock, so the condition gets at least one check even with a limit of 0,
    // and success on the last round still counts.
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void ServicesTest::pump_for(int ms) {
  pump_until([] { return false; }, ms);
}

bool ServicesTest::has_line(const std::string& text, int category) const {
  for (std::size_t i = 0; i < status_list().size(); ++i) {
    const StatusLine& l = status_list().line(i);
    if (l.text == text && (category == -1 || l.category == category)) return true;
  }
  return false;
}

int ServicesTest::free_port() { return unused_port(); }
int ServicesTest::free_udp_port() { return unused_port(); }

Peer& Peer::operator=(Peer&& o) noexcept {
  if (this != &o) {
    // Closes the descriptor held so far, which would otherwise leak; the source is then set to -1
    // so that only one Peer closes the new one.
    close_now();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Peer::~Peer() { close_now(); }

void Peer::close_now() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Peer Peer::connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Still a blocking call: the kernel completes a loopback handshake from the listen queue, before
  // the engine accepts. Setting O_NONBLOCK earlier could make connect fail with EINPROGRESS.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return Peer();
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return Peer(fd);
}

bool Peer::send_all(ServicesTest* test, const std::string& data) {
  std::size_t done = 0;
  // The offset outlives each attempt. If the kernel takes 60000 of 100000 bytes and then refuses
  // more, the engine is pumped and sending resumes at byte 60000. Errors are retried too, so a
  // broken connection gives false only after 10 seconds.
  bool ok = test->pump_until([&] {
    while (done < data.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
      // would end the test process.
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }, 10000);
  return ok;
}

bool Peer::read_some(std::string& into) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // Bytes read before the end are already in `into`, so false can come with new data.
    if (n == 0) return false;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

void Peer::set_receive_buffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

UdpPeer::UdpPeer(const char* address, int port) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = inet_addr(address);
  bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  // With port 0 the kernel picks one at bind, and getsockname reads it back.
  socklen_t n = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
  port_ = ntohs(a.sin_port);
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

UdpPeer::~UdpPeer() { ::close(fd_); }

void UdpPeer::send_to(int port, const std::string& data, const char* address) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = inet_addr(address);
  ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

bool UdpPeer::receive(std::string* data, int* from_port) {
  static char buffer[70000];  // more than any datagram
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ssize_t got = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&a), &n);
  // An empty datagram gives 0, not an error, and counts as received.
  if (got < 0) return false;
  data->assign(buffer, static_cast<std::size_t>(got));
  if (from_port) *from_port = ntohs(a.sin_port);
  return true;
}

std::string UdpPeer::receive() {
  std::string data;
  receive(&data);
  return data;
}

Listener::Listener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd_, 128);
  socklen_t n = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
  port_ = ntohs(a.sin_port);
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

Peer Listener::accept_one() {
  int fd = ::accept(fd_, nullptr, nullptr);
  if (fd < 0) return Peer();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return Peer(fd);
}

}  // namespace qp::testing
