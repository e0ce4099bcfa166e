// A running HTTP listener in a temporary program folder, and loopback peers to drive it: the
// test plays browser and web server on 127.0.0.1 and pumps the engine's queue between steps.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "core/event_log.h"
#include "core/pools.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "core/status_list.h"
#include "http/http_proxy.h"
#include "http/origin_request.h"
#include "platform/files.h"
#include "platform/socket.h"
#include "platform/window.h"
#include "scripted_dialogs.h"
#include "test_support.h"

namespace qp::testing {

// Pumps until `done` holds; false after a generous guard (a hang fails instead of blocking).
inline bool pump_until(const std::function<bool()>& done, int guard_ms = 10000) {
  for (int waited = 0; waited < guard_ms; ++waited) {
    pump_messages();
    if (done()) return true;
    sleep_ms(1);
  }
  pump_messages();
  return done();
}

inline void pump_for(int ms) {
  for (int i = 0; i < ms; ++i) {
    pump_messages();
    sleep_ms(1);
  }
}

// A window that swallows everything: test-side sockets are registered to it for no events,
// which makes them non-blocking.
inline Hwnd sink_window() {
  static Hwnd window = 0;
  if (!window || !is_window(window)) {
    register_class("HttpTestSink", [](Hwnd w, unsigned m, WParam wp, LParam lp) -> LResult {
      return default_window_proc(w, m, wp, lp);
    });
    window = create_window("HttpTestSink", 0, "");
  }
  return window;
}

inline void make_nonblocking(Socket s) { async_select(s, sink_window(), WM_USER + 7, 0); }

// A listening socket on 127.0.0.1 and an ephemeral port.
inline Socket listen_local(int* port) {
  Socket s = open_stream_socket();
  set_reuse_address(s, true);
  bind_socket(s, make_addr(parse_ipv4("127.0.0.1"), 0));
  listen_socket(s, 50);
  SockAddr4 a;
  socket_name(s, &a);
  *port = net_to_host16(a.port);
  make_nonblocking(s);
  return s;
}

inline int free_port() { return qp::testing::unused_port(); }

inline Socket connect_local(int port) {
  Socket s = open_stream_socket();
  connect_socket(s, make_addr(parse_ipv4("127.0.0.1"), static_cast<std::uint16_t>(port)));
  make_nonblocking(s);
  return s;
}

// Waits for a connection on a test listener.
inline Socket accept_local(Socket listener) {
  Socket got = INVALID_SOCKET;
  pump_until([&] {
    got = accept_socket(listener, nullptr);
    return got != INVALID_SOCKET;
  });
  if (got != INVALID_SOCKET) make_nonblocking(got);
  return got;
}

inline bool send_all(Socket s, const std::string& data) {
  std::size_t at = 0;
  return pump_until([&] {
    int n = send_socket(s, data.data() + at, static_cast<int>(data.size() - at));
    if (n > 0) at += static_cast<std::size_t>(n);
    return at == data.size();
  });
}

// Reads what arrives until the peer closes (true) or the guard ends (false).
inline bool read_to_close(Socket s, std::string& out) {
  char buffer[65536];
  return pump_until([&] {
    for (;;) {
      int n = recv_socket(s, buffer, sizeof buffer);
      if (n > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      return n == 0 || (n < 0 && last_error() != WSAEWOULDBLOCK);
    }
  });
}

// Reads until `out` holds at least `length` bytes.
inline bool read_at_least(Socket s, std::string& out, std::size_t length) {
  char buffer[65536];
  return pump_until([&] {
    int n = recv_socket(s, buffer, sizeof buffer);
    if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
    return out.size() >= length;
  });
}

// Reads until `out` contains `marker`.
inline bool read_until(Socket s, std::string& out, const std::string& marker) {
  char buffer[65536];
  return pump_until([&] {
    int n = recv_socket(s, buffer, sizeof buffer);
    if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
    return out.find(marker) != std::string::npos;
  });
}

// The Via line the proxy adds to each request it forwards, for `version` (1.0 or 1.1).
inline std::string via(const std::string& version = "1.1") {
  return "Via: " + version + " " + std::string(own_via_pseudonym()) + "\r\n";
}

inline bool status_has(const std::string& text) {
  for (std::size_t i = 0; i < status_list().size(); ++i)
    if (status_list().line(i).text == text) return true;
  return false;
}

inline int status_count(const std::string& text) {
  int n = 0;
  for (std::size_t i = 0; i < status_list().size(); ++i)
    if (status_list().line(i).text == text) ++n;
  return n;
}

// The proxy started on a free port of 127.0.0.1 in a fresh program folder.
class ProxyFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    old_folder_ = current_folder();
    ASSERT_TRUE(set_current_folder(folder_.path().c_str()));
    forget_settings_path();
    write_settings("");
    hosts_ = folder_.file("hosts.test");
    write_file(hosts_, "127.0.0.1 localhost\n127.0.0.1 origin.test\n127.0.0.1 other.test\n");
    setenv("QUELLPORT_HOSTS_FILE", hosts_.c_str(), 1);
    std::snprintf(runtime.machine_address.data(), runtime.machine_address.size(), "127.0.0.1");
    runtime.open_http_sessions = 0;
    status_list().clear();
    status_list().attach();
    if (start_proxy_) {
      runtime.web_port = free_port();
      ASSERT_EQ(start_http_proxy(), 0);
      proxy_port_ = runtime.web_port;
    }
  }

  void TearDown() override {
    release_everything();
    destroy_http_listener();
    pump_messages();
    runtime.open_http_sessions = 0;
    status_list().detach();
    unsetenv("QUELLPORT_HOSTS_FILE");
    set_current_folder(old_folder_.c_str());
    forget_settings_path();
  }

  // [main] started=1 and the given extra text.
  void write_settings(const std::string& extra) {
    write_file(folder_.file("ps.ini"), "[main]\nstarted=1\n" + extra);
  }

  Socket browser() { return connect_local(proxy_port_); }

  bool sessions_back_to_zero() {
    return pump_until([] { return runtime.open_http_sessions == 0 && active_sessions() == 0; });
  }

  TempFolder folder_;
  ScriptedDialogs dialogs_;
  std::string old_folder_;
  std::string hosts_;
  bool start_proxy_ = true;
  int proxy_port_ = 0;
};

}  // namespace qp::testing
