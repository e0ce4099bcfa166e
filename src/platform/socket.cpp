// Sockets with asynchronous selection, kept to the Windows rules of when each event is posted.
//
// Each socket is added to the one epoll set once, edge-triggered, for every kind of readiness,
// and the interest set never changes again. The layer remembers what the edges and its own
// calls said (data waits, a connection waits, the peer closed, a send would block), so a
// registration is bookkeeping: it posts what holds now without asking the kernel. Only the
// first registration of a socket asks (one poll) and a receive that may have left data behind
// asks (FIONREAD, or a poll for datagrams).
//
// Limits accepted:
// - FD_OOB is never posted (no caller asks for it; urgent data is read inline).
// - A notification can be spurious when a handler read the socket between the kernel's report
//   and its handling in the same epoll batch; the engine already treats a receive that would
//   block as nothing to do, as on Windows.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/loop_internal.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/socket_internal.h"

namespace qp {
namespace {

static_assert(RECEIVE_PEEK == MSG_PEEK);

thread_local int last_wsa_error = 0;

enum class Link : std::uint8_t { fresh, connecting, connected, failed };

struct SocketState {
  bool open = false;
  bool datagram = false;
  bool listening = false;
  bool nonblocking = false;
  bool watched = false;    // in the epoll set
  bool send_shut = false;  // shutdown for sending by us
  bool timed_linger = false;  // SO_LINGER on with a time: Linux's close would wait for it
  Link link = Link::fresh;

  // The registration.
  bool registered = false;
  std::uint64_t serial = 0;  // tags its notifications; 0 when none
  Hwnd window = 0;
  unsigned message = 0;
  long events = 0;

  // What the socket holds, as the edges and our calls told us.
  bool data_waits = false;
  bool accept_waits = false;
  bool peer_closed = false;
  bool write_blocked = false;  // a send failed with would-block and no room came since
  int reset_error = 0;         // the connection broke with this error
  bool urgent_seen = false;    // urgent data came: a receive stops short at its mark
  int peeked_whole = -1;       // a peek just saw the whole queue: this many bytes (else -1)

  // Posted and not yet re-enabled, for this registration.
  bool read_posted = false;
  bool accept_posted = false;
  bool accept_queued = false;  // FD_ACCEPT waiting in the queue: an accept posts no second one
  bool accept_starved = false;  // an accept failed (no descriptor left); a close wakes it
  bool close_posted = false;
  bool connect_queued = false;  // FD_CONNECT waiting in the queue
  int connect_error = 0;
};

std::vector<SocketState> sockets;  // by descriptor
std::uint64_t next_serial = 1;
std::vector<Socket> starved_listeners;  // accept_starved set

bool have_move_pipe();  // below, with move_stream_bytes

// The tests' way to a connect failure the system gives only under exhaustion.
int injected_connect_error = 0;
int injected_connects = 0;

int fail(int error) {
  last_wsa_error = error;
  return SOCKET_ERROR;
}

SocketState* state(Socket s) {
  if (s <= 0 || static_cast<std::size_t>(s) >= sockets.size() || !sockets[static_cast<std::size_t>(s)].open) return nullptr;
  return &sockets[static_cast<std::size_t>(s)];
}

SocketState& fresh_state(Socket s, bool datagram) {
  if (static_cast<std::size_t>(s) >= sockets.size()) sockets.resize(static_cast<std::size_t>(s) + 1);
  SocketState& st = sockets[static_cast<std::size_t>(s)];
  st = SocketState{};
  st.open = true;
  st.datagram = datagram;
  return st;
}

sockaddr_in to_sockaddr(const SockAddr4& a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = a.port;
  sa.sin_addr.s_addr = a.address;
  return sa;
}

SockAddr4 from_sockaddr(const sockaddr_in& sa) {
  SockAddr4 a;
  a.family = AF_INET;
  a.port = sa.sin_port;
  a.address = sa.sin_addr.s_addr;
  return a;
}

int so_error(int fd) {
  int error = 0;
  socklen_t len = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errno;
  return error;
}

int fionread(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

bool at_urgent_mark(int fd) {
  int mark = 0;
  return ::ioctl(fd, SIOCATMARK, &mark) == 0 && mark != 0;
}

// The system's largest listen queue (somaxconn), read once. Linux drops the SYNs of a burst
// that overflows a smaller queue, and their clients wait 1, 3, 7 s before they try again.
int system_backlog() {
  static const int backlog = [] {
    int value = SOMAXCONN;
    if (FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
      if (std::fscanf(f, "%d", &value) != 1 || value < SOMAXCONN) value = SOMAXCONN;
      std::fclose(f);
    }
    return value;
  }();
  return backlog;
}

bool readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

// Errors after which the connection is gone.
bool broken_connection(int error) {
  switch (error) {
    case ECONNRESET: case EPIPE: case ETIMEDOUT: case ECONNABORTED: case EHOSTUNREACH: case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

bool post(Socket fd, const SocketState& s, long event, int error) {
  if (!(s.events & event) || s.window == 0) return false;
  return detail::post_tagged(s.window, s.message, static_cast<WParam>(fd), select_lparam(event, error), s.serial);
}

bool can_send(const SocketState& s) {
  return !s.listening && !s.write_blocked && s.reset_error == 0 && (s.datagram || s.link == Link::connected);
}

void post_connect(Socket fd, SocketState& s) {
  if (post(fd, s, FD_CONNECT, s.connect_error)) s.connect_queued = true;
}

void post_accept_if(Socket fd, SocketState& s) {
  if (!s.listening || s.accept_posted || s.accept_queued || s.accept_starved || !s.accept_waits) return;
  if (post(fd, s, FD_ACCEPT, 0)) s.accept_posted = s.accept_queued = true;
}

void post_read_if(Socket fd, SocketState& s) {
  if (!s.listening && !s.read_posted && s.data_waits && post(fd, s, FD_READ, 0)) s.read_posted = true;
}

// A reset at once; an orderly close only when nothing is left to read, so the last FD_READ
// always comes first.
void post_close_if(Socket fd, SocketState& s) {
  if (s.datagram || s.link != Link::connected || s.close_posted) return;
  if (s.reset_error != 0) {
    if (post(fd, s, FD_CLOSE, s.reset_error)) s.close_posted = true;
  } else if (s.peer_closed && !s.data_waits) {
    if (post(fd, s, FD_CLOSE, 0)) s.close_posted = true;
  }
}

struct Changes {
  bool connect_done = false;
  bool write_again = false;  // room to send came (after a would-block, or a connect completed)
};

// Takes in a readiness mask (epoll's, or poll's at the first registration: the bits agree).
Changes absorb(Socket fd, SocketState& s, std::uint32_t mask) {
  Changes c;
  if (s.listening) {
    s.accept_waits = (mask & EPOLLIN) != 0;
    if (s.accept_waits) s.accept_starved = false;  // a new connection: worth one more try
    return c;
  }
  if (s.datagram) {
    s.data_waits = (mask & EPOLLIN) != 0;
    if ((mask & EPOLLOUT) && s.write_blocked) {
      s.write_blocked = false;
      c.write_again = true;
    }
    return c;
  }
  if (s.link == Link::connecting) {
    if (!(mask & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return c;
    int error = so_error(fd);
    if (error == 0 && !(mask & EPOLLOUT)) error = ECONNABORTED;
    c.connect_done = true;
    if (error != 0) {
      s.link = Link::failed;
      s.connect_error = detail::wsa_error_from_errno(error);
      return c;
    }
    s.link = Link::connected;
    s.connect_error = 0;
    c.write_again = true;
  }
  // A fresh socket reports a hang-up, a failed one its end: neither has anything to say.
  if (s.link != Link::connected) return c;
  if (mask & EPOLLERR) {
    int error = so_error(fd);
    if (error != 0 && s.reset_error == 0) s.reset_error = detail::wsa_error_from_errno(error);
  }
  if (mask & (EPOLLRDHUP | EPOLLHUP)) s.peer_closed = true;
  if (mask & EPOLLPRI) s.urgent_seen = true;
  // Once the peer closed the socket always reads as readable; then only the count tells.
  if (!(mask & EPOLLIN)) s.data_waits = false;
  else s.data_waits = (s.peer_closed || s.reset_error != 0) ? fionread(fd) > 0 : true;
  if ((mask & EPOLLOUT) && s.write_blocked) {
    s.write_blocked = false;
    c.write_again = true;
  }
  return c;
}

void notify(Socket fd, SocketState& s, const Changes& c) {
  if (c.connect_done) post_connect(fd, s);  // before the FD_WRITE that follows it
  if (c.write_again && can_send(s)) post(fd, s, FD_WRITE, 0);
  post_accept_if(fd, s);
  post_read_if(fd, s);
  post_close_if(fd, s);
}

void on_socket_event(int fd, std::uint32_t events, void*) {
  SocketState* s = state(fd);
  if (!s || !s->watched) return;
  Changes c = absorb(fd, *s, events);
  if (s->registered) notify(fd, *s, c);
}

// A registration: notifications still queued die with the old serial, then whatever holds
// now is posted once.
int register_now(Socket fd) {
  SocketState& s = sockets[static_cast<std::size_t>(fd)];
  bool connect_was_queued = s.connect_queued;
  s.registered = true;
  s.serial = next_serial++;
  s.read_posted = s.accept_posted = s.accept_queued = s.close_posted = s.connect_queued = false;
  Changes c;
  if (!s.watched) {
    if (!detail::loop_watch(fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLPRI | EPOLLET, on_socket_event, nullptr))
      return fail(detail::wsa_error_from_errno(errno));
    s.watched = true;
    // What the socket held before it was watched; from now on the edges tell.
    pollfd p{fd, POLLIN | POLLOUT | POLLRDHUP | POLLPRI, 0};
    if (::poll(&p, 1, 0) > 0) c = absorb(fd, s, static_cast<std::uint32_t>(p.revents));
  }
  // A completed connect whose FD_CONNECT was removed undelivered is reported again: it
  // happens once and the caller waits for it.
  if (connect_was_queued || c.connect_done) post_connect(fd, s);
  if (can_send(s)) post(fd, s, FD_WRITE, 0);
  post_accept_if(fd, s);
  post_read_if(fd, s);
  post_close_if(fd, s);
  return 0;
}

// After every receive: what is left, and the re-enabled FD_READ (posted at once if data waits).
// `assume_more`: the caller receives again at once, which tells what is left without asking.
void after_receive(Socket fd, SocketState& s, long n, int error, int asked, int flags, bool assume_more = false) {
  int peeked = s.peeked_whole;
  s.peeked_whole = -1;
  if (flags & MSG_OOB) {
    // The urgent byte is not in the data queue.
  } else if (n > 0) {
    // A receive of what a short peek saw takes the whole queue as it stood: what came after
    // the peek has raised an edge of its own, as after any short receive.
    bool took_peeked = !(flags & MSG_PEEK) && peeked >= 0 && n >= peeked;
    if ((flags & MSG_PEEK) && n < asked && !s.datagram) s.peeked_whole = static_cast<int>(n);
    if ((flags & MSG_PEEK) || assume_more) s.data_waits = true;
    else if (!s.datagram && (n < asked || took_peeked) && !s.urgent_seen) s.data_waits = false;  // the queue is empty
    // Near an urgent mark the count stops at the mark, which readiness does not.
    else s.data_waits = (s.datagram || s.urgent_seen) ? readable_now(fd) : fionread(fd) > 0;
    // Once the queue is empty the urgent mark is behind us.
    if (!s.datagram && !s.data_waits) s.urgent_seen = false;
  } else if (n == 0) {
    if (s.datagram) s.data_waits = readable_now(fd);  // an empty datagram
    else if (asked > 0) {
      s.peer_closed = true;
      s.data_waits = false;
    }
  } else if (error == EAGAIN || error == EWOULDBLOCK) {
    s.data_waits = false;
  } else if (!s.datagram && s.link == Link::connected && broken_connection(error)) {
    if (s.reset_error == 0) s.reset_error = detail::wsa_error_from_errno(error);
    s.data_waits = false;
  }
  s.read_posted = false;
  if (s.registered) {
    post_read_if(fd, s);
    post_close_if(fd, s);
  }
}

int after_send_error(Socket fd, SocketState& s, int error) {
  if (error == EAGAIN || error == EWOULDBLOCK) {
    s.write_blocked = true;  // FD_WRITE comes again when there is room
    return fail(WSAEWOULDBLOCK);
  }
  if (error == EPIPE && s.send_shut) return fail(WSAESHUTDOWN);
  if (error == EPIPE && !s.datagram && s.link != Link::connected) return fail(WSAENOTCONN);  // never connected
  if (!s.datagram && s.link == Link::connected && broken_connection(error)) {
    if (s.reset_error == 0) s.reset_error = detail::wsa_error_from_errno(error);
    if (s.registered) post_close_if(fd, s);
  }
  return fail(detail::wsa_error_from_errno(error));
}

int set_option(Socket fd, int level, int name, const void* value, socklen_t size) {
  if (!state(fd)) return fail(WSAENOTSOCK);
  if (::setsockopt(fd, level, name, value, size) != 0) return fail(detail::wsa_error_from_errno(errno));
  return 0;
}

int set_int_option(Socket fd, int level, int name, int value) { return set_option(fd, level, name, &value, sizeof value); }

Socket open_socket(int type) {
  detail::start_socket_layer();
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    fail(detail::wsa_error_from_errno(errno));
    return INVALID_SOCKET;
  }
  fresh_state(fd, type == SOCK_DGRAM);
  return fd;
}

}  // namespace

// ---- inside the layer ----

namespace detail {

int wsa_error_from_errno(int error) {
  switch (error) {
    case 0: return 0;
    case EAGAIN: return WSAEWOULDBLOCK;  // EWOULDBLOCK is the same number on Linux
    case EINPROGRESS: return WSAEWOULDBLOCK;
    case EALREADY: return WSAEALREADY;
    case EINTR: return WSAEINTR;
    case EBADF: case ENOTSOCK: return WSAENOTSOCK;
    case EACCES: case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE: case ENFILE: return WSAEMFILE;
    case EMSGSIZE: return WSAEMSGSIZE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET: case EPIPE: return WSAECONNRESET;
    case ENOBUFS: case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTUNREACH: case EHOSTDOWN: return WSAEHOSTUNREACH;
    default: return WSAEINVAL;  // nothing nearer; the engine only traces it
  }
}

bool socket_tag_check(const Message& message, std::uint64_t tag) {
  if (tag & kLookupTag) return take_lookup_answer(tag & ~kLookupTag);
  auto fd = static_cast<std::size_t>(message.wparam);
  if (fd >= sockets.size()) return false;
  SocketState& s = sockets[fd];
  if (!s.open || s.serial != tag) return false;  // re-registered or closed since it was queued
  long event = select_event(message.lparam);
  if (event == FD_CONNECT) s.connect_queued = false;
  if (event == FD_ACCEPT) {
    s.accept_queued = false;
    // The accepts of a batch took every waiting connection since this notice was queued: it
    // would only meet a would-block. Nor is one delivered while accepts fail.
    if (!s.accept_waits || s.accept_starved) return false;
  }
  return true;
}

void descriptor_freed() {
  if (starved_listeners.empty()) return;
  std::vector<Socket> starved;
  starved.swap(starved_listeners);
  for (Socket fd : starved) {
    SocketState* s = state(fd);
    if (!s || !s->accept_starved) continue;
    s->accept_starved = false;
    s->accept_waits = readable_now(fd);
    if (s->registered) post_accept_if(fd, *s);
  }
}

void fail_next_connects(int wsa_error, int count) {
  injected_connect_error = wsa_error;
  injected_connects = count;
}

void raise_descriptor_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

void start_socket_layer() {
  static bool started = [] {
    ensure_standard_descriptors();
    // A send to a closed peer is an error to return: the plain sends ask for that per call,
    // a splice into a socket cannot.
    ::signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit();
    // The pipe that moves stream bytes exists from the start, so it is part of the descriptors
    // a program has when it is idle, not a late arrival that looks like a leak.
    have_move_pipe();
    return true;
  }();
  (void)started;
  set_tag_check(socket_tag_check);
}

}  // namespace detail

// ---- addresses ----

std::uint16_t host_to_net16(std::uint16_t v) { return htons(v); }
std::uint16_t net_to_host16(std::uint16_t v) { return ntohs(v); }
std::uint32_t host_to_net32(std::uint32_t v) { return htonl(v); }
std::uint32_t net_to_host32(std::uint32_t v) { return ntohl(v); }

std::uint32_t parse_ipv4(const char* text) {
  in_addr a{};
  if (!text || ::inet_pton(AF_INET, text, &a) != 1) return INADDR_NONE_NET;
  return a.s_addr;
}

std::string format_ipv4(std::uint32_t address) {
  in_addr a{};
  a.s_addr = address;
  char text[INET_ADDRSTRLEN] = {};
  return ::inet_ntop(AF_INET, &a, text, sizeof text) ? text : "";
}

SockAddr4 make_addr(std::uint32_t address_net, std::uint16_t port_host) {
  SockAddr4 a;
  a.port = htons(port_host);
  a.address = address_net;
  return a;
}

int last_error() { return last_wsa_error; }
void set_last_error(int error) { last_wsa_error = error; }

// ---- sockets ----

Socket open_stream_socket() { return open_socket(SOCK_STREAM); }
Socket open_datagram_socket() { return open_socket(SOCK_DGRAM); }

int bind_socket(Socket fd, const SockAddr4& address) {
  if (!state(fd)) return fail(WSAENOTSOCK);
  sockaddr_in sa = to_sockaddr(address);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return fail(detail::wsa_error_from_errno(errno));
  return 0;
}

int listen_socket(Socket fd, int backlog) {
  SocketState* s = state(fd);
  if (!s) return fail(WSAENOTSOCK);
  if (::listen(fd, std::max(backlog, system_backlog())) != 0) return fail(detail::wsa_error_from_errno(errno));
  s->listening = true;
  return 0;
}

Socket accept_socket(Socket fd, SockAddr4* peer) {
  SocketState* listener = state(fd);
  if (!listener) {
    fail(WSAENOTSOCK);
    return INVALID_SOCKET;
  }
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  int flags = SOCK_CLOEXEC | (listener->nonblocking ? SOCK_NONBLOCK : 0);
  int client = ::accept4(fd, reinterpret_cast<sockaddr*>(&sa), &len, flags);
  int error = errno;
  listener->accept_posted = false;  // any accept re-enables FD_ACCEPT
  if (client < 0) {
    if (error == EAGAIN) {
      listener->accept_waits = false;
    } else {
      // Mostly out of descriptors: the connection still waits, and no edge will tell of it
      // again. Posting again at once would spin; the next close of a descriptor (or a new
      // connection) posts FD_ACCEPT again.
      if (std::find(starved_listeners.begin(), starved_listeners.end(), fd) == starved_listeners.end())
        starved_listeners.push_back(fd);
      listener->accept_starved = true;
    }
    fail(detail::wsa_error_from_errno(error));
    return INVALID_SOCKET;
  }
  SocketState& a = fresh_state(client, false);  // may move the table: listener is stale now
  const SocketState& l = sockets[static_cast<std::size_t>(fd)];
  a.link = Link::connected;
  a.nonblocking = l.nonblocking;
  if (peer) *peer = from_sockaddr(sa);
  if (l.registered) {
    // As on Windows the new socket inherits the listener's registration, and is registered now.
    a.window = l.window;
    a.message = l.message;
    a.events = l.events;
    register_now(client);
    SocketState& again = sockets[static_cast<std::size_t>(fd)];
    // With a notice queued already (a handler accepting a batch) the next accept tells what
    // is left; otherwise ask, since the edge that told of this one told of no other.
    if (!again.accept_queued) {
      again.accept_waits = readable_now(fd);
      post_accept_if(fd, again);
    }
  }
  return client;
}

int connect_socket(Socket fd, const SockAddr4& address) {
  SocketState* s = state(fd);
  if (!s) return fail(WSAENOTSOCK);
  if (injected_connects > 0) {
    --injected_connects;
    return fail(injected_connect_error);
  }
  sockaddr_in sa = to_sockaddr(address);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
    s->link = Link::connected;
    s->connect_error = 0;
    s->write_blocked = false;
    if (s->registered) notify(fd, *s, Changes{true, true});
    return 0;
  }
  int error = errno;
  // An unbound socket's connect fails with EADDRNOTAVAIL when no local port is left, which
  // Windows Sockets reports as having no buffer space.
  int wsa_error = error == EADDRNOTAVAIL ? WSAENOBUFS : detail::wsa_error_from_errno(error);
  if (!s->nonblocking) return fail(wsa_error);
  if (error == EINPROGRESS) {
    s->link = Link::connecting;
    return fail(WSAEWOULDBLOCK);
  }
  if (error == ECONNREFUSED || error == ENETUNREACH || error == EHOSTUNREACH || error == ETIMEDOUT) {
    // A non-blocking connect reports its failure through FD_CONNECT, however soon it failed.
    s->link = Link::failed;
    s->connect_error = detail::wsa_error_from_errno(error);
    if (s->registered) post_connect(fd, *s);
    return fail(WSAEWOULDBLOCK);
  }
  return fail(wsa_error);
}

static_assert(RECV_PEEK == MSG_PEEK);

int recv_socket(Socket fd, void* buffer, int length, int flags) {
  SocketState* s = state(fd);
  if (!s) return fail(WSAENOTSOCK);
  if (length < 0 || (!buffer && length > 0)) return fail(WSAEFAULT);
  int sys_flags = flags & (MSG_OOB | MSG_PEEK);
  if (s->datagram) sys_flags |= MSG_TRUNC;
  ssize_t n = ::recv(fd, buffer, static_cast<std::size_t>(length), sys_flags);
  int error = n < 0 ? errno : 0;
  bool truncated = s->datagram && n > length;
  if (truncated) n = length;
  after_receive(fd, *s, static_cast<long>(n), error, length, flags);
  if (truncated) return fail(WSAEMSGSIZE);  // as on Windows: the rest of the datagram is lost
  if (n < 0) return fail(detail::wsa_error_from_errno(error));
  if (n == 0 && length > 0 && !s->datagram && s->reset_error != 0) return fail(s->reset_error);
  return static_cast<int>(n);
}

int recv_from_socket(Socket fd, void* buffer, int length, SockAddr4* from) {
  SocketState* s = state(fd);
  if (!s) return fail(WSAENOTSOCK);
  if (length < 0 || (!buffer && length > 0)) return fail(WSAEFAULT);
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  int sys_flags = s->datagram ? MSG_TRUNC : 0;
  ssize_t n = ::recvfrom(fd, buffer, static_cast<std::size_t>(length), sys_flags, reinterpret_cast<sockaddr*>(&sa), &len);
  int error = n < 0 ? errno : 0;
  bool truncated = s->datagram && n > length;
  if (truncated) n = length;
  after_receive(fd, *s, static_cast<long>(n), error, length, 0);
  if (n >= 0 && from) *from = from_sockaddr(sa);
  if (truncated) return fail(WSAEMSGSIZE);
  if (n < 0) return fail(detail::wsa_error_from_errno(error));
  return static_cast<int>(n);
}

int send_socket(Socket fd, const void* data, int length, int flags) {
  SocketState* s = state(fd);
  if (!s) return fail(WSAENOTSOCK);
  if (length < 0 || (!data && length > 0)) return fail(WSAEFAULT);
  // MSG_NOSIGNAL: a closed peer is an error to return, not a SIGPIPE.
  ssize_t n = ::send(fd, data, static_cast<std::size_t>(length), (flags & (MSG_OOB | MSG_DONTROUTE)) | MSG_NOSIGNAL);
  if (n < 0) return after_send_error(fd, *s, errno);
  return static_cast<int>(n);
}

namespace {

// The pipe stream bytes move through; empty between calls, so one serves every socket of the
// thread. -1 when none could be made (then bytes are copied).
struct MovePipe {
  int read_end = -1;
  int write_end = -1;
  bool tried = false;
};
thread_local MovePipe move_pipe;

bool have_move_pipe() {
  if (!move_pipe.tried) {
    move_pipe.tried = true;
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) == 0) {
      // A pipe holds a number of buffers, one per piece of a received packet: room for many, so
      // a receive is rarely cut short by the pipe rather than by the data there is.
      ::fcntl(ends[1], F_SETPIPE_SZ, 256 * 1024);
      move_pipe.read_end = ends[0];
      move_pipe.write_end = ends[1];
    }
  }
  return move_pipe.read_end >= 0;
}

void drop_move_pipe() {
  ::close(move_pipe.read_end);
  ::close(move_pipe.write_end);
  move_pipe.read_end = move_pipe.write_end = -1;
}

// Copies what the pipe holds (`count` bytes) into `out`. A pipe that does not give them all
// back is dropped (bytes left in it would reach the next caller's socket) and the answer is false.
bool empty_move_pipe(char* out, int count) {
  int taken = 0;
  while (taken < count) {
    ssize_t n = ::read(move_pipe.read_end, out + taken, static_cast<std::size_t>(count - taken));
    if (n <= 0) break;
    taken += static_cast<int>(n);
  }
  if (taken < count) drop_move_pipe();
  return taken == count;
}

// The copying form, for datagram sockets, urgent data and a system without the pipe.
int copy_stream_bytes(Socket from, Socket to, int length, char* rest, int* delivered, int* send_error) {
  int n = recv_socket(from, rest, length);
  if (n <= 0) return n;
  int sent = 0;
  while (sent < n) {
    int m = send_socket(to, rest + sent, n - sent);
    if (m < 0) {
      *send_error = last_error();
      break;
    }
    sent += m;
  }
  if (sent > 0 && sent < n) std::memmove(rest, rest + sent, static_cast<std::size_t>(n - sent));
  *delivered = sent;
  return n;
}

}  // namespace

int move_stream_bytes(Socket from, Socket to, int length, char* rest, int* delivered, int* send_error, bool batch) {
  *delivered = 0;
  *send_error = 0;
  SocketState* in = state(from);
  SocketState* out = state(to);
  if (!in || !out) return fail(WSAENOTSOCK);
  if (length < 0 || (!rest && length > 0)) return fail(WSAEFAULT);
  if (in->datagram || out->datagram || in->urgent_seen || length == 0 || !have_move_pipe())
    return copy_stream_bytes(from, to, length, rest, delivered, send_error);
  ssize_t n = ::splice(from, nullptr, move_pipe.write_end, nullptr, static_cast<std::size_t>(length),
                       SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  int error = n < 0 ? errno : 0;
  if (n < 0 && error == EINVAL) {
    // Not a socket the system can splice from: copy, from now on as well.
    drop_move_pipe();
    return copy_stream_bytes(from, to, length, rest, delivered, send_error);
  }
  if (n < 0 && error == EAGAIN && at_urgent_mark(from)) {
    // A splice stops at an urgent mark whose edge the layer has not seen yet, and cannot read
    // past it; a receive can.
    in->urgent_seen = true;
    return copy_stream_bytes(from, to, length, rest, delivered, send_error);
  }
  // The pipe may end a receive early, so a short one says nothing about what is left: the
  // bookkeeping asks, as after a full receive, unless the caller's next move will tell.
  after_receive(from, *in, static_cast<long>(n), error, n > 0 ? static_cast<int>(n) : length, 0, batch);
  if (n < 0) return fail(detail::wsa_error_from_errno(error));
  if (n == 0) return in->reset_error != 0 ? fail(in->reset_error) : 0;
  int taken = static_cast<int>(n);
  int sent = 0;
  while (sent < taken) {
    ssize_t m = ::splice(move_pipe.read_end, nullptr, to, nullptr, static_cast<std::size_t>(taken - sent),
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (m <= 0) {
      after_send_error(to, *out, m < 0 ? errno : EPIPE);
      *send_error = last_error();
      break;
    }
    sent += static_cast<int>(m);
  }
  *delivered = sent;
  if (sent < taken && !empty_move_pipe(rest, taken - sent)) {
    // The rest is lost: the destination's stream ends here rather than go on with a gap.
    ::shutdown(to, SHUT_RDWR);
    *send_error = WSAECONNABORTED;
  }
  return taken;
}

int send_to_socket(Socket fd, const void* data, int length, const SockAddr4& to) {
  SocketState* s = state(fd);
  if (!s) return fail(WSAENOTSOCK);
  if (length < 0 || (!data && length > 0)) return fail(WSAEFAULT);
  sockaddr_in sa = to_sockaddr(to);
  ssize_t n = ::sendto(fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  if (n < 0) return after_send_error(fd, *s, errno);
  return static_cast<int>(n);
}

int shutdown_socket(Socket fd, int how) {
  SocketState* s = state(fd);
  if (!s) return fail(WSAENOTSOCK);
  // SD_RECEIVE, SD_SEND and SD_BOTH have the values of SHUT_RD, SHUT_WR and SHUT_RDWR.
  if (::shutdown(fd, how) != 0) return fail(detail::wsa_error_from_errno(errno));
  if (how != SD_RECEIVE) s->send_shut = true;
  return 0;
}

int close_socket(Socket fd) {
  SocketState* s = state(fd);
  // Only sockets of this layer: 0 and -1 mean "no socket" to the engine and must close nothing.
  if (!s) return fail(WSAENOTSOCK);
  if (s->watched) detail::loop_unwatch(fd);
  // Linux ignores non-blocking mode for a lingering close and blocks up to the linger time,
  // which would stop the whole engine behind one slow peer. Windows never blocks a
  // non-blocking close; the nearest form is the ordinary close, which still delivers what is
  // queued, in the background.
  if (s->timed_linger && s->nonblocking) {
    linger off{0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
  }
  // Serial 0: its notifications still queued die, and cannot reach a new socket given this
  // descriptor number by the next open.
  *s = SocketState{};
  if (::close(fd) != 0 && errno != EINTR) return fail(detail::wsa_error_from_errno(errno));
  detail::descriptor_freed();
  return 0;
}

int socket_name(Socket fd, SockAddr4* out) {
  if (!state(fd)) return fail(WSAENOTSOCK);
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return fail(detail::wsa_error_from_errno(errno));
  if (out) *out = from_sockaddr(sa);
  return 0;
}

int peer_name(Socket fd, SockAddr4* out) {
  if (!state(fd)) return fail(WSAENOTSOCK);
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return fail(detail::wsa_error_from_errno(errno));
  if (out) *out = from_sockaddr(sa);
  return 0;
}

int bytes_waiting(Socket fd) {
  if (!state(fd)) return fail(WSAENOTSOCK);
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0) return fail(detail::wsa_error_from_errno(errno));
  return n;
}

int set_dont_linger(Socket fd) {
  linger l{0, 0};
  int r = set_option(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  if (r == 0) state(fd)->timed_linger = false;
  return r;
}

int set_linger(Socket fd, int seconds) {
  linger l{1, seconds < 0 ? 0 : seconds};
  int r = set_option(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  if (r == 0) state(fd)->timed_linger = l.l_linger > 0;
  return r;
}

int set_oob_inline(Socket fd, bool on) { return set_int_option(fd, SOL_SOCKET, SO_OOBINLINE, on ? 1 : 0); }

// Linux raises a small value to its own minimum, so 0 asks for the smallest buffer it allows.
int set_send_buffer(Socket fd, int bytes) { return set_int_option(fd, SOL_SOCKET, SO_SNDBUF, bytes < 0 ? 0 : bytes); }

int set_reuse_address(Socket fd, bool on) { return set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0); }

int set_broadcast(Socket fd, bool on) { return set_int_option(fd, SOL_SOCKET, SO_BROADCAST, on ? 1 : 0); }

int set_no_delay(Socket fd, bool on) { return set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }

int async_select(Socket fd, Hwnd window, unsigned message, long events) {
  detail::start_socket_layer();
  SocketState* s = state(fd);
  if (!s) return fail(WSAENOTSOCK);
  if (!s->nonblocking) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl == -1 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == -1) return fail(detail::wsa_error_from_errno(errno));
    s->nonblocking = true;
  }
  s->window = window;
  s->message = message;
  s->events = events & (FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE);
  return register_now(fd);
}

}  // namespace qp
