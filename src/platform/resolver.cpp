// Host names: the asynchronous lookups (names to addresses, and an address back to its name) on
// a few resolver threads, the blocking name functions, this machine's addresses, and the
// hosts-file seam that keeps tests off the network.
//
// The resolver threads only turn a name into addresses: they read no program state (the
// engine thread reads the environment and hands them what they need) and write none; their
// answers go back through a descriptor watched by the loop, and the engine thread copies each
// into its caller's buffer and posts the message. A cancelled request is simply forgotten on
// the engine thread, so its answer, whenever it comes, finds nobody and is dropped.
//
// A slow name must not hold the others up: a lookup that finds no thread idle starts one, up
// to kMaxResolverThreads, and threads idle for kIdleRetireMs end. A lookup not answered
// within LOOKUP_TIMEOUT_MS is answered with WSATRY_AGAIN (what a name server's time-out gives);
// the thread's answer, should it come later, is dropped like a cancelled one's.
//
// Limits accepted: a lookup already inside getaddrinfo cannot be stopped, only ignored, so a
// slow name server holds one thread for as long as it takes; past the bound of threads new
// lookups queue, and their time-out still answers them. Time-outs are checked once a second.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/clock.h"
#include "platform/loop_internal.h"
#include "platform/socket.h"
#include "platform/socket_internal.h"

namespace qp {
namespace {

constexpr int kMaxResolverThreads = 16;
constexpr int kIdleRetireMs = 30000;
constexpr unsigned kTimeoutCheckMs = 1000;
constexpr int kEntryHeader = static_cast<int>(offsetof(HostEntry, addresses));
static_assert(kEntryHeader == 8, "family, length and count precede the addresses");

struct Answer {
  std::vector<std::uint32_t> addresses;  // network order
  std::string name;                      // of a reverse lookup
  int error = 0;
};

// Where names are looked up: the system resolver, or only the hosts file of the test seam.
struct Source {
  bool hosts_file = false;
  std::string path;
};

Source current_source() {
  const char* path = std::getenv("QUELLPORT_HOSTS_FILE");
  if (path && *path) return Source{true, path};
  return Source{};
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool dotted(const char* text, std::uint32_t& address) {
  in_addr a{};
  if (::inet_pton(AF_INET, text, &a) != 1) return false;
  address = a.s_addr;
  return true;
}

void add_unique(std::vector<std::uint32_t>& list, std::uint32_t address) {
  if (std::find(list.begin(), list.end(), address) == list.end()) list.push_back(address);
}

// Calls `each(address, names)` for every IPv4 line of a hosts-format file ("address name
// alias...", '#' to the end of a line is a comment) until it returns false.
template <typename Each>
void read_hosts_file(const std::string& path, Each each) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    line.erase(std::min(line.find('#'), line.size()));
    std::istringstream words(line);
    std::string address_text;
    std::uint32_t address = 0;
    if (!(words >> address_text) || !dotted(address_text.c_str(), address)) continue;
    std::vector<std::string> names;
    for (std::string w; words >> w;) names.push_back(w);
    if (!each(address, names)) return;
  }
}

Answer hosts_file_lookup(const std::string& path, const std::string& name) {
  Answer a;
  std::string key = lower(name);
  read_hosts_file(path, [&](std::uint32_t address, const std::vector<std::string>& names) {
    for (const std::string& n : names)
      if (lower(n) == key) add_unique(a.addresses, address);
    return true;
  });
  if (a.addresses.empty()) a.error = WSAHOST_NOT_FOUND;
  return a;
}

int wsa_from_gai(int rc) {
  switch (rc) {
    case EAI_NONAME: return WSAHOST_NOT_FOUND;
    case EAI_AGAIN: return WSATRY_AGAIN;
    case EAI_NODATA: case EAI_ADDRFAMILY: return WSANO_DATA;
    case EAI_MEMORY: return WSAENOBUFS;
    default: return WSANO_RECOVERY;
  }
}

Answer system_lookup(const std::string& name) {
  Answer a;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    a.error = wsa_from_gai(rc);
    return a;
  }
  for (addrinfo* p = list; p; p = p->ai_next) {
    if (p->ai_family != AF_INET || !p->ai_addr) continue;
    sockaddr_in sa{};
    std::memcpy(&sa, p->ai_addr, std::min<std::size_t>(sizeof sa, p->ai_addrlen));
    add_unique(a.addresses, sa.sin_addr.s_addr);
  }
  ::freeaddrinfo(list);
  if (a.addresses.empty()) a.error = WSANO_DATA;
  return a;
}

std::atomic<detail::LookupFunction> lookup_function{nullptr};

Answer lookup(const std::string& name, const Source& source) {
  if (detail::LookupFunction seam = lookup_function.load()) {
    Answer a;
    a.error = seam(name, a.addresses);
    return a;
  }
  return source.hosts_file ? hosts_file_lookup(source.path, name) : system_lookup(name);
}

// The name of an address: the first name of its first line in the hosts file of the seam, or
// the system's reverse lookup. Empty when there is none.
std::string reverse_name(std::uint32_t address, const Source& source) {
  if (source.hosts_file) {
    std::string found;
    read_hosts_file(source.path, [&](std::uint32_t a, const std::vector<std::string>& names) {
      if (a != address || names.empty()) return true;
      found = names.front();
      return false;
    });
    return found;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = address;
  char host[NI_MAXHOST] = {};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
    return "";
  return host;
}

Answer reverse_answer(std::uint32_t address, const Source& source) {
  Answer a;
  a.name = reverse_name(address, source);
  if (a.name.empty()) a.error = WSAHOST_NOT_FOUND;
  return a;
}

// Answers that need no lookup: a dotted address is itself, and this machine's own name is
// answered by its interface addresses (on Linux a lookup of it often gives 127.0.1.1).
bool immediate_answer(const char* name, Answer& out) {
  std::uint32_t address = 0;
  if (dotted(name, address)) {
    out.addresses = {address};
    return true;
  }
  std::string own = host_name();
  if (own.empty() || lower(own) != lower(name)) return false;
  for (const std::string& text : machine_addresses())
    if (dotted(text.c_str(), address)) add_unique(out.addresses, address);
  return !out.addresses.empty();
}

// ---- the resolver threads ----

struct Job {
  LookupHandle handle = 0;
  std::string name;
  std::uint32_t address = 0;  // a reverse lookup's, when `reverse`
  bool reverse = false;
  Source source;
};

struct Done {
  LookupHandle handle = 0;
  Answer answer;
};

struct Pool {
  std::mutex mutex;
  std::condition_variable work;
  std::deque<Job> jobs;
  std::vector<Done> done;
  int answers_fd = -1;  // eventfd: answers wait in `done`
  int threads = 0;      // running, started ones included
  int idle = 0;         // waiting for a job
};

// Never destroyed: the detached threads may still use it while the process exits.
Pool& pool() {
  static Pool* instance = new Pool;
  return *instance;
}

void hand_back(LookupHandle handle, Answer answer);

void resolver_thread() {
  Pool& p = pool();
  std::unique_lock<std::mutex> lock(p.mutex);
  for (;;) {
    ++p.idle;
    bool work = p.work.wait_for(lock, std::chrono::milliseconds(kIdleRetireMs), [&] { return !p.jobs.empty(); });
    --p.idle;
    if (!work) {
      --p.threads;
      return;
    }
    Job job = std::move(p.jobs.front());
    p.jobs.pop_front();
    lock.unlock();
    hand_back(job.handle, job.reverse ? reverse_answer(job.address, job.source) : lookup(job.name, job.source));
    lock.lock();
  }
}

// ---- the engine side ----

struct Request {
  Hwnd window = 0;
  unsigned message = 0;
  void* buffer = nullptr;
  int size = 0;
  bool reverse = false;
  std::uint64_t deadline = 0;  // monotonic_ms
};

std::unordered_map<LookupHandle, Request> asked;  // not answered yet
std::unordered_set<LookupHandle> answered;        // answer queued, not yet taken
LookupHandle last_handle = 0;
std::uintptr_t timeout_timer = 0;                 // runs while lookups are asked

void write_entry(void* buffer, const std::vector<std::uint32_t>& addresses, int count) {
  auto* out = static_cast<unsigned char*>(buffer);
  std::int16_t family = 2, length = 4;
  std::int32_t n = count;
  std::memcpy(out + offsetof(HostEntry, family), &family, sizeof family);
  std::memcpy(out + offsetof(HostEntry, address_length), &length, sizeof length);
  std::memcpy(out + offsetof(HostEntry, address_count), &n, sizeof n);
  std::memcpy(out + kEntryHeader, addresses.data(), static_cast<std::size_t>(count) * sizeof(std::uint32_t));
}

// Copies an answer into its caller's buffer and posts it, unless the request was cancelled.
void answer_request(LookupHandle handle, const Answer& answer) {
  auto it = asked.find(handle);
  if (it == asked.end()) return;  // cancelled
  Request r = it->second;
  asked.erase(it);
  int error = answer.error;
  int length = 0;
  if (r.reverse) {
    if (error == 0) {
      length = static_cast<int>(answer.name.size()) + 1;  // the name and its zero byte
      if (length > r.size) error = WSAENOBUFS;
      else std::memcpy(r.buffer, answer.name.c_str(), static_cast<std::size_t>(length));
    }
  } else {
    int count = std::min(static_cast<int>(answer.addresses.size()), HOST_ENTRY_MAX_ADDRESSES);
    int needed = kEntryHeader + count * static_cast<int>(sizeof(std::uint32_t));
    if (error == 0 && count == 0) error = WSANO_DATA;
    if (error == 0) {
      length = needed;  // with WSAENOBUFS, as on Windows, the size the answer would need
      if (needed > r.size) error = WSAENOBUFS;
      else write_entry(r.buffer, answer.addresses, count);
    }
  }
  answered.insert(handle);
  if (!detail::post_tagged(r.window, r.message, handle, select_lparam(length, error), detail::kLookupTag | handle))
    answered.erase(handle);
}

void on_answers(int fd, std::uint32_t, void*) {
  std::uint64_t count = 0;
  while (::read(fd, &count, sizeof count) > 0) {
  }
  std::vector<Done> done;
  {
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    done.swap(p.done);
  }
  for (const Done& d : done) answer_request(d.handle, d.answer);
}

// Answers come back through one descriptor, also those made on the engine thread itself, so
// that every buffer is written by the loop, after the caller has its handle.
bool open_answer_channel() {
  Pool& p = pool();
  if (p.answers_fd >= 0) return true;
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return false;
  if (!detail::loop_watch(fd, EPOLLIN, on_answers, nullptr)) {
    ::close(fd);
    return false;
  }
  p.answers_fd = fd;
  return true;
}

void hand_back(LookupHandle handle, Answer answer) {
  Pool& p = pool();
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    p.done.push_back(Done{handle, std::move(answer)});
  }
  std::uint64_t one = 1;
  if (::write(p.answers_fd, &one, sizeof one) != sizeof one) {
    // Only a full counter fails, and then a wake-up is pending anyway.
  }
}

bool start_thread() {
  // Signals are the engine thread's business: the threads inherit a mask that blocks them all.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  bool started = true;
  try {
    std::thread(resolver_thread).detach();
  } catch (const std::system_error&) {
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return started;
}

// Queues the job, with a thread of its own when every thread is busy and the bound allows.
// False when no thread exists to take it.
bool queue_job(Job job) {
  Pool& p = pool();
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    p.jobs.push_back(std::move(job));
    start = p.jobs.size() > static_cast<std::size_t>(p.idle) && p.threads < kMaxResolverThreads;
    if (start) ++p.threads;
  }
  if (start && !start_thread()) {
    std::lock_guard<std::mutex> lock(p.mutex);
    if (--p.threads == 0) {
      p.jobs.pop_back();
      return false;
    }
  }
  p.work.notify_one();
  return true;
}

void forget_job(LookupHandle handle) {
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  std::erase_if(p.jobs, [&](const Job& j) { return j.handle == handle; });  // not started: skip it
}

void check_timeouts(Hwnd, unsigned, std::uintptr_t, std::uint32_t) {
  std::uint64_t now = monotonic_ms();
  std::vector<LookupHandle> late;
  for (const auto& [handle, request] : asked)
    if (request.deadline <= now) late.push_back(handle);
  for (LookupHandle handle : late) {
    forget_job(handle);
    Answer timed_out;
    timed_out.error = WSATRY_AGAIN;
    answer_request(handle, timed_out);
  }
  if (asked.empty() && timeout_timer != 0) {
    kill_timer(0, timeout_timer);
    timeout_timer = 0;
  }
}

// Registers a request, with its deadline; the handle.
LookupHandle ask(const Request& request) {
  LookupHandle handle = ++last_handle;
  Request r = request;
  r.deadline = monotonic_ms() + LOOKUP_TIMEOUT_MS;
  asked[handle] = r;
  if (timeout_timer == 0) timeout_timer = set_timer(0, 0, kTimeoutCheckMs, check_timeouts);
  return handle;
}

}  // namespace

namespace detail {

bool take_lookup_answer(LookupHandle handle) { return answered.erase(handle) > 0; }

void set_lookup_function(LookupFunction function) { lookup_function.store(function); }

int resolver_threads() {
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  return p.threads;
}

}  // namespace detail

LookupHandle async_get_host_by_name(Hwnd window, unsigned message, const char* name, void* buffer, int size) {
  detail::start_socket_layer();
  if (!name || !buffer || size < 0) {
    set_last_error(WSAEFAULT);
    return 0;
  }
  Answer now;
  bool immediate = immediate_answer(name, now);
  if (!open_answer_channel()) {
    set_last_error(WSAENOBUFS);
    return 0;
  }
  LookupHandle handle = ask(Request{window, message, buffer, size});
  if (immediate) {
    hand_back(handle, std::move(now));
    return handle;
  }
  if (!queue_job(Job{handle, name, 0, false, current_source()})) {
    asked.erase(handle);
    set_last_error(WSAENOBUFS);
    return 0;
  }
  return handle;
}

LookupHandle async_get_host_by_address(Hwnd window, unsigned message, std::uint32_t address, void* buffer, int size) {
  detail::start_socket_layer();
  if (!buffer || size < 0) {
    set_last_error(WSAEFAULT);
    return 0;
  }
  if (!open_answer_channel()) {
    set_last_error(WSAENOBUFS);
    return 0;
  }
  LookupHandle handle = ask(Request{window, message, buffer, size, true});
  if (!queue_job(Job{handle, "", address, true, current_source()})) {
    asked.erase(handle);
    set_last_error(WSAENOBUFS);
    return 0;
  }
  return handle;
}

int cancel_async_request(LookupHandle handle) {
  if (asked.erase(handle) > 0) {
    forget_job(handle);
    return 0;
  }
  if (answered.erase(handle) > 0) return 0;  // answer queued: it is dropped before dispatch
  set_last_error(WSAEINVAL);
  return SOCKET_ERROR;
}

std::uint32_t host_entry_address(const void* buffer, int i) {
  if (!buffer || i < 0 || i >= HOST_ENTRY_MAX_ADDRESSES) return INADDR_NONE_NET;
  const auto* in = static_cast<const unsigned char*>(buffer);
  std::int32_t count = 0;
  std::memcpy(&count, in + offsetof(HostEntry, address_count), sizeof count);
  if (i >= count) return INADDR_NONE_NET;
  std::uint32_t address = 0;
  std::memcpy(&address, in + kEntryHeader + static_cast<std::size_t>(i) * sizeof address, sizeof address);
  return address;
}

std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

std::vector<std::uint32_t> resolve_blocking(const char* name) {
  if (!name) return {};
  Answer a;
  if (immediate_answer(name, a)) return a.addresses;
  a = lookup(name, current_source());
  if (a.error != 0) return {};
  return a.addresses;
}

std::string reverse_lookup(std::uint32_t address) { return reverse_name(address, current_source()); }

std::vector<std::string> machine_addresses() {
  std::vector<std::string> out;
  // Set but empty: a machine without any address.
  if (const char* seam = std::getenv("QUELLPORT_ADDRESSES"); seam) {
    std::istringstream items{std::string(seam)};
    for (std::string item; std::getline(items, item, ',');) {
      auto first = item.find_first_not_of(" \t");
      auto last = item.find_last_not_of(" \t");
      if (first == std::string::npos) continue;
      std::string text = item.substr(first, last - first + 1);
      std::uint32_t address = 0;
      if (dotted(text.c_str(), address)) out.push_back(text);
    }
    return out;
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* p = list; p; p = p->ifa_next) {
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET) continue;
    if (!(p->ifa_flags & IFF_UP) || (p->ifa_flags & IFF_LOOPBACK)) continue;
    sockaddr_in sa{};
    std::memcpy(&sa, p->ifa_addr, sizeof sa);
    out.push_back(format_ipv4(sa.sin_addr.s_addr));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace qp
