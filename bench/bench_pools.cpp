// Session lookups by socket as the number of active sessions grows: the indexed lookup stays
// flat, the walk of the active list (what the lookups would cost without the index) grows.
#include <benchmark/benchmark.h>

#include <vector>

#include "core/pools.h"

namespace {

constexpr qp::Socket FIRST_SOCKET = 100000;  // never a real descriptor: nothing is closed

std::vector<qp::HttpSession*> fill_sessions(int count) {
  std::vector<qp::HttpSession*> sessions;
  for (int i = 0; i < count; ++i) {
    qp::HttpSession* s = qp::obtain_session();
    s->client_socket = FIRST_SOCKET + 2 * i;
    s->server_socket = FIRST_SOCKET + 2 * i + 1;
    sessions.push_back(s);
  }
  return sessions;
}

void empty_pools(const std::vector<qp::HttpSession*>& sessions) {
  for (qp::HttpSession* s : sessions) {
    s->client_socket = qp::INVALID_SOCKET;
    s->server_socket = qp::INVALID_SOCKET;
  }
  qp::release_everything();
}

// Looks up every session's server socket in turn (the socket of a typical server read event).
void BM_SessionByServerSocket(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  auto sessions = fill_sessions(count);
  int i = 0;
  for (auto _ : state) {
    qp::HttpSession* s = qp::session_by_server_socket(FIRST_SOCKET + 2 * i + 1);
    benchmark::DoNotOptimize(s);
    if (++i == count) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  empty_pools(sessions);
}
BENCHMARK(BM_SessionByServerSocket)->Arg(10)->Arg(100)->Arg(1000)->Arg(4000);

// The same question answered by walking the active list from its head.
void BM_SessionByServerSocketWalk(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  auto sessions = fill_sessions(count);
  int i = 0;
  for (auto _ : state) {
    const qp::Socket wanted = FIRST_SOCKET + 2 * i + 1;
    qp::HttpSession* s = qp::first_session();
    while (s && s->server_socket != wanted) s = s->next;
    benchmark::DoNotOptimize(s);
    if (++i == count) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  empty_pools(sessions);
}
BENCHMARK(BM_SessionByServerSocketWalk)->Arg(10)->Arg(100)->Arg(1000)->Arg(4000);

// A socket's number changing on an active session (close and reconnect of the server side).
void BM_ServerSocketChange(benchmark::State& state) {
  auto sessions = fill_sessions(1000);
  int i = 0;
  for (auto _ : state) {
    qp::HttpSession* s = sessions[i];
    s->server_socket = qp::INVALID_SOCKET;
    s->server_socket = FIRST_SOCKET + 2 * i + 1;
    if (++i == 1000) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  empty_pools(sessions);
}
BENCHMARK(BM_ServerSocketChange);

}  // namespace
