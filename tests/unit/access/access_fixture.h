// The proxy on 127.0.0.1 with an origin server the test plays, and browsers that may connect
// from any 127.0.0.x address: a request either reaches the origin (which answers "passed") or
// is answered by the proxy itself.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "../http/http_harness.h"
#include "access/restrictions.h"
#include "platform/clock.h"
#include "platform/profile.h"

namespace qp::testing {

inline constexpr const char* ORIGIN_REPLY = "HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\npassed";

class AccessFixture : public ProxyFixture {
 protected:
  void SetUp() override {
    ProxyFixture::SetUp();
    origin_ = listen_local(&origin_port_);
  }
  void TearDown() override {
    for (auto& connection : at_origin_) close_socket(connection.first);
    close_socket(origin_);
    test_clock::reset();
    ProxyFixture::TearDown();
    replace_disallowed_lists({}, {});
  }

  std::string port() const { return std::to_string(origin_port_); }
  std::string url(const std::string& path = "/") const { return "http://origin.test:" + port() + path; }

  // A browser connected from `from` (a 127.0.0.x address).
  Socket browser_from(const char* from) {
    Socket s = open_stream_socket();
    bind_socket(s, make_addr(parse_ipv4(from), 0));
    connect_socket(s, make_addr(parse_ipv4("127.0.0.1"), static_cast<std::uint16_t>(proxy_port_)));
    make_nonblocking(s);
    return s;
  }

  // Sends the request and returns everything the browser receives until its connection closes;
  // the origin, if the request reaches it, answers ORIGIN_REPLY. `reached` tells whether it did.
  std::string exchange(const std::string& request, const char* from = "127.0.0.1", bool* reached = nullptr) {
    Socket b = browser_from(from);
    EXPECT_TRUE(send_all(b, request));
    return finish(b, reached);
  }

  // Everything the browser receives until its connection closes (then closed here too), the
  // origin answering every request that reaches it (other sessions' too).
  std::string finish(Socket b, bool* reached = nullptr) {
    std::string got;
    bool any = false;
    bool closed = pump_until([&] {
      serve_origin(&any);
      char buffer[65536];
      for (;;) {
        int n = recv_socket(b, buffer, sizeof buffer);
        if (n > 0) {
          got.append(buffer, static_cast<std::size_t>(n));
          continue;
        }
        return n == 0 || (n < 0 && last_error() != WSAEWOULDBLOCK);
      }
    });
    EXPECT_TRUE(closed) << "the browser's connection stayed open: " << got;
    close_socket(b);
    if (reached) *reached = any;
    return got;
  }

  // Accepts what reached the origin and answers each request once its head is in.
  void serve_origin(bool* any) {
    for (Socket s; (s = accept_socket(origin_, nullptr)) != INVALID_SOCKET;) {
      make_nonblocking(s);
      at_origin_.push_back({s, ""});
      *any = true;
    }
    for (auto it = at_origin_.begin(); it != at_origin_.end();) {
      char buffer[4096];
      int n = recv_socket(it->first, buffer, sizeof buffer);
      if (n > 0) it->second.append(buffer, static_cast<std::size_t>(n));
      if (it->second.find("\r\n\r\n") != std::string::npos || n == 0) {
        if (n != 0) send_all(it->first, ORIGIN_REPLY);
        close_socket(it->first);
        it = at_origin_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // GET of a URL through the proxy.
  std::string get(const std::string& target, const char* from = "127.0.0.1") {
    return exchange("GET " + target + " HTTP/1.0\r\nUser-Agent: test\r\n\r\n", from);
  }
  bool passes(const std::string& target, const char* from = "127.0.0.1") {
    return get(target, from).find("passed") != std::string::npos;
  }

  // The settings file with the access settings of the test after [main].
  void settings(const std::string& text) {
    write_settings(text);
    profile_sync_changes();
  }

  Socket origin_ = INVALID_SOCKET;
  int origin_port_ = 0;
  std::vector<std::pair<Socket, std::string>> at_origin_;  // connections and what they sent
};

}  // namespace qp::testing
