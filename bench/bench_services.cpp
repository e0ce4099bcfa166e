// A plain port mapping of the real program on loopback, side by side with a direct connection,
// a bare splice relay and socat doing the same relay; a half-closing transfer (the client sends,
// shuts down its sending side and then takes the server's whole answer) through the mapping,
// directly and through socat; and many idle circuits with the program's memory per circuit.
// The program and socat run as child processes; the client, the sinks and the bare relay run
// here.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr std::size_t TRANSFER = 256u << 20;  // per iteration
constexpr std::size_t ANSWER = 64u << 20;     // what the half-closing transfer gets back

// The parties of a transfer on CPUs of their own where the machine has three or more: the
// figures then measure the relay, not two parties the scheduler put on one CPU.
enum Party { CLIENT = 0, SINK = 1, RELAY = 2 };
std::vector<int> allowed_cpus() {
  cpu_set_t set;
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  return cpus;
}
const std::vector<int> cpus = allowed_cpus();
cpu_set_t cpu_of(Party party) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpus[static_cast<std::size_t>(party)], &set);
  return set;
}
void pin_this_thread(Party party) {
  if (cpus.size() < 3) return;
  cpu_set_t set = cpu_of(party);
  ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
}
void pin_process(pid_t pid) {
  if (cpus.size() < 3 || pid <= 0) return;
  cpu_set_t set = cpu_of(RELAY);
  ::sched_setaffinity(pid, sizeof set, &set);
}

int listen_any(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 1024);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  *port = ntohs(a.sin_port);
  return fd;
}

int free_port() {
  int port = 0;
  ::close(listen_any(&port));
  return port;
}

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool wait_listening(int port) {
  for (int i = 0; i < 500; ++i) {
    int fd = connect_to(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A sink that takes connections and reads everything from each until it ends.
struct Sink {
  int fd = -1;
  int port = 0;
  std::thread thread;
  std::atomic<bool> stop{false};
  Sink() {
    fd = listen_any(&port);
    thread = std::thread([this] {
      std::vector<std::thread> readers;
      while (!stop) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) break;
        readers.emplace_back([c] {
          pin_this_thread(SINK);
          std::vector<char> buf(1 << 20);
          while (::recv(c, buf.data(), buf.size(), 0) > 0) {
          }
          ::close(c);
        });
      }
      for (auto& r : readers) r.join();
    });
  }
  ~Sink() {
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    thread.join();
  }
};

// A server that reads each connection to its end and only then answers with ANSWER bytes, which
// the client must still get after its own end.
struct AnsweringSink {
  int fd = -1;
  int port = 0;
  std::thread thread;
  std::atomic<bool> stop{false};
  AnsweringSink() {
    fd = listen_any(&port);
    thread = std::thread([this] {
      std::vector<std::thread> servers;
      while (!stop) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) break;
        servers.emplace_back([c] {
          pin_this_thread(SINK);
          std::vector<char> buf(1 << 20);
          while (::recv(c, buf.data(), buf.size(), 0) > 0) {
          }
          for (std::size_t sent = 0; sent < ANSWER;) {
            ssize_t n = ::send(c, buf.data(), std::min(buf.size(), ANSWER - sent), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
          }
          ::close(c);
        });
      }
      for (auto& s : servers) s.join();
    });
  }
  ~AnsweringSink() {
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    thread.join();
  }
};

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  for (const auto& e : extra_env) env_text.push_back(e);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  pin_process(pid);  // every child here is a relay
  return pid;
}

void stop_child(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

std::string program_path() {
  const char* bin = std::getenv("QUELLPORT_BIN");
  std::string dir = bin ? bin : (std::filesystem::read_symlink("/proc/self/exe").parent_path().string());
  return dir + "/quellport";
}

// The real program with one plain mapping local -> target in a temporary program folder.
struct Program {
  pid_t pid = -1;
  std::string home;
  int local = 0;
  Program(int target_port) {
    char pattern[] = "/tmp/qp-bench-XXXXXX";
    home = ::mkdtemp(pattern);
    local = free_port();
    std::ofstream ini(home + "/ps.ini");
    ini << "[main]\nstarted=1\n[options]\nlog=0\n[ProxyServices]\nusesocks=0\nusepna=0\nusedns=0\nweb=" << free_port() << "\n"
        << "[services]\ngateway0=127.0.0.1\nlocport0=" << local << "\ngwport0=" << target_port
        << "\nuse0=1\nftp0=0\n";
    ini.close();
    std::ofstream hosts(home + "/hosts.test");
    hosts << "127.0.0.1 localhost\n";
    hosts.close();
    pid = spawn({program_path()}, {"QUELLPORT_HOME=" + home, "QUELLPORT_HOSTS_FILE=" + home + "/hosts.test",
                                   "QUELLPORT_ADDRESSES=127.0.0.1"});
    if (pid > 0 && !wait_listening(local)) {
      stop_child(pid);
      pid = -1;
    }
  }
  ~Program() {
    stop_child(pid);
    std::filesystem::remove_all(home);
  }
};

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long v = 0;
      in >> v;
      return v;
    }
  }
  return 0;
}

// Sends TRANSFER bytes on a fresh connection to `port` and waits for the sink to have read
// them (the connection ends, and the sink's reader sees the end).
void push(int port) {
  pin_this_thread(CLIENT);
  int fd = connect_to(port);
  if (fd < 0) return;
  static std::vector<char> block(1 << 20, 'b');
  for (std::size_t sent = 0; sent < TRANSFER;) {
    ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char c;
  while (::recv(fd, &c, 1, 0) > 0) {
  }
  ::close(fd);
}

void report(benchmark::State& state, std::size_t per_iteration = TRANSFER) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(per_iteration));
}

// TRANSFER bytes up, the sending side shut down, and the answer read to its end: false when
// less than all of it came back.
bool push_then_take_answer(int port) {
  pin_this_thread(CLIENT);
  int fd = connect_to(port);
  if (fd < 0) return false;
  static std::vector<char> block(1 << 20, 'h');
  for (std::size_t sent = 0; sent < TRANSFER;) {
    ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::vector<char> buf(1 << 20);
  std::size_t got = 0;
  for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) got += static_cast<std::size_t>(n);
  ::close(fd);
  return got == ANSWER;
}

void half_closing_transfers(benchmark::State& state, int port) {
  for (auto _ : state) {
    if (!push_then_take_answer(port)) {
      state.SkipWithError("the answer after the client's end did not arrive whole");
      return;
    }
  }
  report(state, TRANSFER + ANSWER);
}

void BM_Direct(benchmark::State& state) {
  Sink sink;
  for (auto _ : state) push(sink.port);
  report(state);
}

void BM_DirectHalfClose(benchmark::State& state) {
  AnsweringSink sink;
  half_closing_transfers(state, sink.port);
}

void BM_QuellportHalfClose(benchmark::State& state) {
  AnsweringSink sink;
  Program program(sink.port);
  if (program.pid <= 0) {
    state.SkipWithError("the program did not start");
    return;
  }
  half_closing_transfers(state, program.local);
}

// socat ends a connection half a second after one side's end unless told otherwise (-t): the
// answer takes longer than that here.
void BM_SocatHalfClose(benchmark::State& state) {
  AnsweringSink sink;
  int local = free_port();
  pid_t pid = spawn({"socat", "-t", "60", "TCP-LISTEN:" + std::to_string(local) + ",bind=127.0.0.1,reuseaddr,fork",
                     "TCP:127.0.0.1:" + std::to_string(sink.port)},
                    {});
  if (pid <= 0 || !wait_listening(local)) {
    stop_child(pid);
    state.SkipWithError("socat did not start");
    return;
  }
  half_closing_transfers(state, local);
  stop_child(pid);
}

void BM_QuellportMapping(benchmark::State& state) {
  Sink sink;
  Program program(sink.port);
  if (program.pid <= 0) {
    state.SkipWithError("the program did not start");
    return;
  }
  for (auto _ : state) push(program.local);
  report(state);
}

void BM_Socat(benchmark::State& state) {
  Sink sink;
  int local = free_port();
  pid_t pid = spawn({"socat", "TCP-LISTEN:" + std::to_string(local) + ",bind=127.0.0.1,reuseaddr,fork",
                     "TCP:127.0.0.1:" + std::to_string(sink.port)},
                    {});
  if (pid <= 0 || !wait_listening(local)) {
    stop_child(pid);
    state.SkipWithError("socat did not start");
    return;
  }
  for (auto _ : state) push(local);
  report(state);
  stop_child(pid);
}

// The least a relay that keeps to one receive of 32,767 bytes can do: a thread that moves each
// connection's bytes with blocking splices through a pipe, and nothing else. What the kernel's
// two connections cost on this machine, whoever relays.
struct BareRelay {
  int fd = -1;
  int port = 0;
  std::thread thread;
  explicit BareRelay(int target) {
    fd = listen_any(&port);
    thread = std::thread([this, target] {
      pin_this_thread(RELAY);
      for (;;) {
        int client = ::accept(fd, nullptr, nullptr);
        if (client < 0) return;
        int upstream = connect_to(target);
        int pipe_ends[2];
        if (upstream >= 0 && ::pipe(pipe_ends) == 0) {
          for (;;) {
            ssize_t n = ::splice(client, nullptr, pipe_ends[1], nullptr, 32767, SPLICE_F_MOVE);
            if (n <= 0) break;
            while (n > 0) {
              ssize_t m = ::splice(pipe_ends[0], nullptr, upstream, nullptr, static_cast<std::size_t>(n),
                                   SPLICE_F_MOVE);
              if (m <= 0) break;
              n -= m;
            }
            if (n > 0) break;
          }
          ::close(pipe_ends[0]);
          ::close(pipe_ends[1]);
        }
        if (upstream >= 0) ::close(upstream);
        ::close(client);
      }
    });
  }
  ~BareRelay() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    thread.join();
  }
};

void BM_BareRelay(benchmark::State& state) {
  Sink sink;
  BareRelay relay(sink.port);
  for (auto _ : state) push(relay.port);
  report(state);
}

// Idle circuits held open through the mapping; the program's memory per circuit.
void BM_IdleCircuits(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Sink sink;
  Program program(sink.port);
  if (program.pid <= 0) {
    state.SkipWithError("the program did not start");
    return;
  }
  double per_circuit = 0;
  for (auto _ : state) {
    long before = rss_kib(program.pid);
    std::vector<int> clients;
    for (int i = 0; i < count; ++i) {
      int fd = connect_to(program.local);
      if (fd < 0) break;
      clients.push_back(fd);
    }
    // Each circuit is connected upstream once its echo reaches the sink; give the engine a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long after = rss_kib(program.pid);
    per_circuit = clients.empty() ? 0 : static_cast<double>(after - before) * 1024.0 / clients.size();
    state.counters["circuits"] = static_cast<double>(clients.size());
    for (int fd : clients) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  state.counters["bytes_per_circuit"] = per_circuit;
}

BENCHMARK(BM_Direct)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_QuellportMapping)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BareRelay)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Socat)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DirectHalfClose)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_QuellportHalfClose)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SocatHalfClose)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_IdleCircuits)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
