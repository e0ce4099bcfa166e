// A program folder, the machine address 127.0.0.1, the status list shown, and helpers to drive
// the engine's loop from a test with plain loopback peers.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "core/connections.h"
#include "core/pools.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "core/status_list.h"
#include "platform/socket.h"
#include "platform/window.h"
#include "services/service_config.h"
#include "services/service_table.h"
#include "test_support.h"

namespace qp::testing {

class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 public:
  // Pumps the engine's queue until `done` holds or about two seconds have passed.
  bool pump_until(const std::function<bool()>& done, int limit_ms = 3000);
  void pump_for(int ms);
  // True when a status-list line equals `text`, and with `category` when it is not -1.
  bool has_line(const std::string& text, int category = -1) const;
  // A TCP port on 127.0.0.1 that nothing listens on right now.
  static int free_port();
  static int free_udp_port();
  void set(const char* section, const char* key, const std::string& value) { write_text(section, key, value.c_str()); }
  void set(const char* section, const char* key, int value) { write_int(section, key, value); }
  // Every slot halted, circuits closed, the window gone.
  void halt_everything();

 protected:
  TempFolder folder_;
  std::string old_folder_;
};

// A blocking loopback peer on a plain descriptor, made non-blocking where the test must not
// wait inside the engine's single thread.
class Peer {
 public:
  Peer() = default;
  explicit Peer(int fd) : fd_(fd) {}
  Peer(Peer&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Peer& operator=(Peer&& o) noexcept;
  ~Peer();
  static Peer connect_to(int port);  // connects (completes at once on loopback), non-blocking
  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Writes all of it (retrying while the engine pumps).
  bool send_all(ServicesTest* test, const std::string& data);
  // Whatever can be read now; appends to `into`. False once the peer saw the end (or an error).
  bool read_some(std::string& into);
  void close_now();
  void set_receive_buffer(int bytes);

 private:
  int fd_ = -1;
};

// A loopback datagram socket, non-blocking, for the UDP services' peers.
class UdpPeer {
 public:
  explicit UdpPeer(const char* address = "127.0.0.1", int port = 0);
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;
  bool bound() const { return bound_; }
  int port() const { return port_; }
  void send_to(int port, const std::string& data, const char* address = "127.0.0.1");
  // One datagram, false when none waits; *from_port gets its sender's port.
  bool receive(std::string* data, int* from_port = nullptr);
  // One datagram, or "" when none waits.
  std::string receive();

 private:
  int fd_ = -1;
  int port_ = 0;
  bool bound_ = false;
};

class Listener {
 public:
  Listener();  // 127.0.0.1, ephemeral port, non-blocking
  ~Listener();
  int port() const { return port_; }
  Peer accept_one();  // an invalid Peer when none waits
 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace qp::testing
