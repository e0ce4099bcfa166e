// What the tests of the pages that run services share: the service table started from a ps.ini
// and emptied afterwards, and probes of the ports on 127.0.0.1.
#pragma once
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/pools.h"
#include "page_support.h"
#include "services/service_config.h"
#include "services/service_table.h"

namespace qp::testing {

inline sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A TCP connect to 127.0.0.1:port: true when something listens there.
inline bool accepts(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// True when a datagram socket is bound to 127.0.0.1:port (ours cannot bind it).
inline bool datagram_bound(int port) {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = loopback(port);
  bool in_use = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
  ::close(s);
  return in_use;
}

// A socket holding a port, as another program would.
struct Holder {
  int fd = -1;
  explicit Holder(int port, int type = SOCK_STREAM) {
    fd = ::socket(AF_INET, type, 0);
    sockaddr_in a = loopback(port);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::listen(fd, 1), 0);
    }
  }
  ~Holder() { ::close(fd); }
};

class ServiceTableTest : public PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    std::snprintf(runtime.machine_address.data(), runtime.machine_address.size(), "127.0.0.1");
    runtime.startup_flag = 0;
    status_list().attach();
  }
  void TearDown() override {
    PageTest::TearDown();
    for (RelayCircuit* c = first_circuit(); c; c = first_circuit()) {
      c->client_socket = 0;
      release_circuit(c);
    }
    for (int i = 0; i < SERVICE_SLOTS; ++i) halt_service(i);
    EXPECT_EQ(service_window, 0u);
  }
  // The services as start-up leaves them for these settings.
  void start_services(const std::string& settings) {
    write_file(settings_file_path(), settings);
    start_all_services();
  }
  std::size_t lines_now() const { return status_list().size(); }
  bool line(const std::string& text) const {
    for (std::size_t i = 0; i < status_list().size(); ++i)
      if (status_list().line(i).text == text) return true;
    return false;
  }
  int running(int slot) const { return service_table[slot].listener != 0; }
};

}  // namespace qp::testing
