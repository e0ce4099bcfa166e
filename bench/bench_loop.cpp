// The message loop's own costs: posting and dispatching, and re-registering a socket, which
// the engine does around nearly every block it relays.
#include <benchmark/benchmark.h>

#include "platform/socket.h"
#include "platform/window.h"

namespace qp {
namespace {

constexpr unsigned kSocketMessage = 2023;
long handled = 0;

LResult counting_window(Hwnd w, unsigned m, WParam wp, LParam lp) {
  if (m == WM_USER || m == kSocketMessage) {
    ++handled;
    return 0;
  }
  // A chain: each message posts the next while the loop dispatches.
  if (m == WM_USER + 1) {
    ++handled;
    if (wp > 1) post_message(w, WM_USER + 1, wp - 1, 0);
    return 0;
  }
  return default_window_proc(w, m, wp, lp);
}

Hwnd bench_window() {
  static Hwnd w = [] {
    register_class("benchloop", counting_window);
    return create_window("benchloop", 0, "");
  }();
  return w;
}

// Posts a batch from outside any handler (as a GUI slot would), then one pump dispatches it.
void BM_PostThenPump(benchmark::State& state) {
  Hwnd w = bench_window();
  auto batch = static_cast<int>(state.range(0));
  handled = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) post_message(w, WM_USER, static_cast<WParam>(i), 0);
    pump_messages();
  }
  if (handled != state.iterations() * batch) state.SkipWithError("messages lost");
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_PostThenPump)->Arg(1)->Arg(64)->Arg(1024);

// Handlers posting to handlers: the engine's usual traffic.
void BM_PostFromHandler(benchmark::State& state) {
  Hwnd w = bench_window();
  auto chain = static_cast<WParam>(state.range(0));
  handled = 0;
  for (auto _ : state) {
    post_message(w, WM_USER + 1, chain, 0);
    pump_messages();
  }
  if (handled != state.iterations() * static_cast<long>(chain)) state.SkipWithError("messages lost");
  state.SetItemsProcessed(state.iterations() * static_cast<long>(chain));
}
BENCHMARK(BM_PostFromHandler)->Arg(1024);

struct Pair {
  Socket listener = INVALID_SOCKET, client = INVALID_SOCKET, server = INVALID_SOCKET;
  bool open() {
    listener = open_stream_socket();
    if (bind_socket(listener, make_addr(parse_ipv4("127.0.0.1"), 0)) != 0 || listen_socket(listener, 4) != 0) return false;
    SockAddr4 a;
    socket_name(listener, &a);
    client = open_stream_socket();
    if (connect_socket(client, a) != 0) return false;
    server = accept_socket(listener, nullptr);
    return server != INVALID_SOCKET;
  }
  ~Pair() {
    close_socket(server);
    close_socket(client);
    close_socket(listener);
  }
};

// A registration alternating between the sets of a relay (read and close; write and close),
// with data waiting or not. Each one removes the last one's queued notification and posts
// what holds; the loop is pumped every 64 registrations to drop the dead ones.
void BM_ReRegister(benchmark::State& state) {
  Hwnd w = bench_window();
  Pair p;
  if (!p.open()) {
    state.SkipWithError("no socket pair");
    return;
  }
  if (state.range(0)) send_socket(p.client, "data", 4);
  async_select(p.server, w, kSocketMessage, FD_READ | FD_CLOSE);
  pump_messages();
  int n = 0;
  for (auto _ : state) {
    async_select(p.server, w, kSocketMessage, (n & 1) ? (FD_WRITE | FD_CLOSE) : (FD_READ | FD_CLOSE));
    if ((++n & 63) == 0) pump_messages();
  }
  pump_messages();
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) ? "data waiting" : "idle");
}
BENCHMARK(BM_ReRegister)->Arg(0)->Arg(1);

// One relayed block's worth of work on the engine side: receive, re-register, send, pump.
void BM_RelayBlock(benchmark::State& state) {
  Hwnd w = bench_window();
  Pair p;
  if (!p.open()) {
    state.SkipWithError("no socket pair");
    return;
  }
  async_select(p.server, w, kSocketMessage, FD_READ | FD_CLOSE);
  async_select(p.client, w, kSocketMessage, FD_READ | FD_CLOSE);
  char block[4096] = {};
  for (auto _ : state) {
    send_socket(p.client, block, sizeof block);
    pump_messages();
    int got = 0;
    while (got < static_cast<int>(sizeof block)) {
      int r = recv_socket(p.server, block, sizeof block);
      if (r <= 0) break;
      got += r;
    }
    async_select(p.server, w, kSocketMessage, FD_READ | FD_CLOSE);
  }
  pump_messages();
  state.SetBytesProcessed(state.iterations() * static_cast<long>(sizeof block));
}
BENCHMARK(BM_RelayBlock);

}  // namespace
}  // namespace qp
